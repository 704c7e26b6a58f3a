// Remote control operations of the client (zqsd_cli.h): hashing and byte counting on the server,
// the hash-algorithm query, chained reads and writes, and the fill write. All but the fill
// write's code 50 travel in the code 8 envelope: a command number, an argument (a text with its
// terminating 0, or the chain bytes) and the largest answer accepted ("olen").
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libzqsd/zqsd_cli_int.h"

namespace {

constexpr char kUpgrade[] = "not supported, please upgrade zqsd to the latest version";
constexpr uint32_t kFillBs = 1u << 20;  // fill block size when no set-up named one
constexpr size_t kScratch = 8192;     // state text kept nowhere (the caller gave no buffer)

const zqsd_pol kPolErr[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
const zqsd_pol kPolData[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"data", ZQSD_T_BYTES}};
const zqsd_pol kPolLen[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"len", ZQSD_T_INT32}};

int upgrade(zqsd_cli_ctx* c) {
  ERRP_SET(c->ep, VERR_NOT_IMPLEMENTED, "%s", kUpgrade);
  return -1;
}

int fail_status(zqsd_cli_ctx* c, int32_t st) {
  zqsd_cli_set_last_error(c, st);
  return -1;
}

// Sends a text argument (with its 0) and takes a text answer into out: the answer must end
// within cap bytes (its 0 included, or one byte left for it), else it is refused.
int text_call(zqsd_cli_file* f, int32_t cmd, const char* arg, char* out, uint32_t cap) {
  if (!out || cap == 0) {
    ERRP_SET(f->c->ep, VERR_INVALID_PARAM, "no room for the answer of command %d", (int)cmd);
    return -1;
  }
  int n = zqsd_cli_ioctl_out(f->c, f->fd, cmd, arg, (uint32_t)strlen(arg) + 1, out, cap);
  if (n < 0) return -1;
  if (memchr(out, 0, (size_t)n)) return 0;
  if ((uint32_t)n >= cap) {
    LOG_INFO(ZQSD_CLI_TAG, "cmd=%d answer of %d bytes not terminated within olen=%u\n", (int)cmd, n, cap);
    return fail_status(f->c, ZQSD_ST_DATA_LEN);
  }
  out[n] = 0;
  return 0;
}

// Sends a text argument to a command that answers nothing. 0 or -1.
int plain_call(zqsd_cli_file* f, int32_t cmd, const char* arg) {
  return zqsd_cli_ioctl_out(f->c, f->fd, cmd, arg, (uint32_t)strlen(arg) + 1, nullptr, 0) < 0 ? -1 : 0;
}

// A decimal count from a text answer, within 0..most; -1 when it is none.
int64_t parse_count(const char* t, int64_t most) {
  if (!t || *t < '0' || *t > '9') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(t, &end, 10);
  if (errno || *end || v > (unsigned long long)most) return -1;
  return (int64_t)v;
}

}  // namespace

int zqsd_cli_ioctl_out(zqsd_cli_ctx* c, int64_t fd, int32_t cmd, const void* data, uint32_t n, void* out,
                       uint32_t olen) {
  if (olen > (uint32_t)INT32_MAX || (olen && !out)) {
    ERRP_SET(c->ep, VERR_INVALID_PARAM, "olen=%u", olen);
    return -1;
  }
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_i64(m, "fd", fd);
  zqsd_msg_add_i32(m, "cmd", cmd);
  zqsd_msg_add_bytes(m, "data", data, n);
  zqsd_msg_add_i32(m, "olen", (int32_t)olen);
  zqsd_val v[3];
  // An answer is only looked for where one is expected: commands that answer nothing may come
  // back without "data".
  if (zqsd_cli_call(c, ZQSD_CMD_IOCTL_OUT, m, olen ? kPolData : kPolErr, olen ? 3 : 2, v) != ZQSD_ST_OK) return -1;
  if (!olen) return 0;
  if (v[2].n > olen) {
    LOG_INFO(ZQSD_CLI_TAG, "cmd=%d answer len=%u > olen=%u\n", (int)cmd, v[2].n, olen);
    return fail_status(c, ZQSD_ST_DATA_LEN);
  }
  if (v[2].n) memcpy(out, v[2].p, v[2].n);
  return (int)v[2].n;
}

int zqsd_cli_hash_init(zqsd_cli_file* f, uint32_t modes, uint32_t hash_bs, uint8_t use_pool, const char* init_state) {
  const zqsd_cli_caps& k = f->c->caps;
  if (!k.dev_hash || (modes >= 1024 && !k.xxh3)) return upgrade(f->c);
  const char* st = init_state ? init_state : "";
  std::string arg(strlen(st) + 96, '\0');
  int n = snprintf(arg.data(), arg.size(), "%llx\t%u\t%u\t%u\t%s", (unsigned long long)f->fd, modes, hash_bs,
                   use_pool ? 1u : 0u, st);
  arg.resize((size_t)n);
  return plain_call(f, ZQSD_IOC_HASH_INIT, arg.c_str());
}

// One hash or count step over [offset, offset + len) on the server; the state text answered goes
// to text (a scratch buffer when the caller wants none).
static int cal_call(zqsd_cli_file* f, int32_t code, int64_t offset, uint32_t len, char* text, uint32_t cap) {
  char arg[64];
  snprintf(arg, sizeof arg, "%lld\t%u", (long long)offset, len);
  char scratch[kScratch];
  if (!text || cap == 0) {
    text = scratch;
    cap = sizeof scratch;
  }
  return text_call(f, code, arg, text, cap);
}

int zqsd_cli_hash_cal(zqsd_cli_file* f, int64_t offset, uint32_t len, char* text, uint32_t cap) {
  if (!f->c->caps.dev_hash) return upgrade(f->c);
  return cal_call(f, ZQSD_IOC_HASH_CAL, offset, len, text, cap);
}

int zqsd_cli_hash_get(zqsd_cli_file* f, uint32_t mode, void* out, uint32_t cap) {
  if (!f->c->caps.dev_hash) return upgrade(f->c);
  // One algorithm's digest, exactly as long as that algorithm's: anything else is no digest.
  const int want = (mode & (mode - 1)) == 0 ? file_hash_digest_size(mode) : 0;
  if (want <= 0 || cap < (uint32_t)want) {
    ERRP_SET(f->c->ep, VERR_INVALID_PARAM, "mode=0x%x cap=%u", mode, cap);
    return -1;
  }
  char arg[16];
  snprintf(arg, sizeof arg, "%u", mode);
  uint8_t d[FILE_HASH_DIGEST_MAX];
  int n = zqsd_cli_ioctl_out(f->c, f->fd, ZQSD_IOC_HASH_GET, arg, (uint32_t)strlen(arg) + 1, d, (uint32_t)want);
  if (n < 0) return -1;
  if (n != want) {
    LOG_INFO(ZQSD_CLI_TAG, "digest of mode 0x%x: %d bytes, not %d\n", mode, n, want);
    return fail_status(f->c, ZQSD_ST_DATA);
  }
  memcpy(out, d, (size_t)want);
  return want;
}

int zqsd_cli_hash_get2(zqsd_cli_file* f, char* out, uint32_t cap) {
  if (!out) return 0;
  if (!f->c->caps.hash_state2) return upgrade(f->c);
  return text_call(f, ZQSD_IOC_HASH_BLOCKS, "", out, cap);
}

int zqsd_cli_hash_algo(zqsd_cli_file* f, uint64_t* out) {
  if (!f->c->caps.xxh3) {
    *out = 1023;
    return 0;
  }
  char t[256];
  if (text_call(f, ZQSD_IOC_HASH_ALGO, "", t, sizeof t) != 0) return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(t, &end, 16);
  if (end == t || *end || errno) {
    LOG_INFO(ZQSD_CLI_TAG, "hash algorithms [%.64s] do not parse\n", t);
    return fail_status(f->c, ZQSD_ST_DATA);
  }
  *out = v;
  return 0;
}

int zqsd_cli_bcount_init(zqsd_cli_file* f, int32_t mode, uint32_t chunk, uint8_t use_pool, const char* init_counts) {
  if (!f->c->caps.dev_bcount) return upgrade(f->c);
  const char* st = init_counts ? init_counts : "";
  std::string arg(strlen(st) + 96, '\0');
  int n = snprintf(arg.data(), arg.size(), "%llx\t%d\t%u\t%d\t%s", (unsigned long long)f->fd, (int)mode, chunk,
                   use_pool ? 1 : 0, st);
  arg.resize((size_t)n);
  return plain_call(f, ZQSD_IOC_BCOUNT_INIT, arg.c_str());
}

int zqsd_cli_bcount_cal(zqsd_cli_file* f, int64_t offset, uint32_t len, char* text, uint32_t cap) {
  if (!f->c->caps.dev_bcount) return upgrade(f->c);
  return cal_call(f, ZQSD_IOC_BCOUNT_CAL, offset, len, text, cap);
}

int zqsd_cli_chain_supported(const zqsd_cli_ctx* c) { return c->caps.cap_flag ? 1 : 0; }

int zqsd_cli_chain_pread(zqsd_cli_file* f, const void* req, uint32_t req_len, void* ans, uint32_t cap) {
  if (!f->c->caps.cap_flag) return upgrade(f->c);
  return zqsd_cli_ioctl_out(f->c, f->fd, ZQSD_IOC_CHAIN_READ, req, req_len, ans, cap);
}

int zqsd_cli_chain_pwrite(zqsd_cli_file* f, const void* req, uint32_t req_len, void* ans, uint32_t cap) {
  if (!f->c->caps.cap_flag) return upgrade(f->c);
  zqsd_cli_file_write_timeout(f);
  return zqsd_cli_ioctl_out(f->c, f->fd, ZQSD_IOC_CHAIN_WRITE, req, req_len, ans, cap);
}

int zqsd_cli_pwritex_init(zqsd_cli_file* f, uint32_t fill, uint32_t bs) {
  if (fill > 256 || bs == 0) {
    ERRP_SET(f->c->ep, VERR_INVALID_PARAM, "fill=%u bs=%u", fill, bs);
    return -1;
  }
  if (f->c->caps.dev_bcount) {
    char arg[64];
    snprintf(arg, sizeof arg, "%llx\t%u\t%u", (unsigned long long)f->fd, fill, bs);
    if (plain_call(f, ZQSD_IOC_PWRITEX_INIT, arg) != 0) return -1;
  }
  f->fill = (int32_t)fill;
  f->fill_bs = bs;
  return 0;
}

int64_t zqsd_cli_pwritex(zqsd_cli_file* f, uint32_t fill, uint32_t len, int64_t offset) {
  zqsd_cli_ctx* c = f->c;
  if (!c->caps.fill_write) return upgrade(c);
  if (fill > 256 || offset < 0) {
    ERRP_SET(c->ep, VERR_INVALID_PARAM, "fill=%u offset=%lld", fill, (long long)offset);
    return -1;
  }
  zqsd_cli_file_write_timeout(f);
  // The set-up names the fill of 10108: a fill of another value sets it up again first.
  if (c->caps.dev_bcount && f->fill != (int32_t)fill &&
      zqsd_cli_pwritex_init(f, fill, f->fill_bs ? f->fill_bs : kFillBs) != 0)
    return -1;
  int64_t total = 0;
  // One request writes at most the server's limit: a longer fill goes in pieces.
  while (total < (int64_t)len) {
    const uint32_t piece = (uint32_t)std::min<int64_t>((int64_t)len - total, ZQSD_CAL_LEN_MAX);
    const int64_t at = offset + total;
    int64_t got;
    if (!c->caps.dev_bcount) {
      zqsd_msg* m = zqsd_cli_req(c);
      zqsd_msg_add_i64(m, "fd", f->fd);
      zqsd_msg_add_i32(m, "mode", (int32_t)fill);
      zqsd_msg_add_i32(m, "len", (int32_t)piece);
      zqsd_msg_add_i64(m, "offset", at);
      zqsd_val v[3];
      if (zqsd_cli_call(c, ZQSD_CMD_PFILL, m, kPolLen, 3, v) != ZQSD_ST_OK) return -1;
      got = zqsd_val_i32(&v[2]);
      if (got < 0 || got > piece) return fail_status(c, ZQSD_ST_DATA);
    } else {
      char arg[64], ans[512];
      snprintf(arg, sizeof arg, "%lld\t%u", (long long)at, piece);
      if (text_call(f, ZQSD_IOC_PWRITEX, arg, ans, sizeof ans) != 0) return -1;
      got = parse_count(ans, piece);
      if (got < 0) {
        LOG_INFO(ZQSD_CLI_TAG, "fill count [%.32s] not a count of 0..%u\n", ans, piece);
        return fail_status(c, ZQSD_ST_DATA);
      }
    }
    total += got;
    if (got < piece) break;
  }
  return total;
}
