// libFuzzer target of what the daemon's control commands take from a client: the argument texts
// of the code 8 commands (zqsd_ctl_parse), initial hash states (opened strictly, then hashed on
// from), initial counts, and chain requests run by the chain executors over a small in-memory
// device. The first input byte picks the command; the rest is its argument.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/hash/file_bcount.h"
#include "libpal/hash/file_hash.h"
#include "libpal/tframe/file_chain.h"
#include "zqsd_srv_int.h"

namespace {

constexpr int32_t kOps[] = {ZQSD_IOC_HASH_INIT,   ZQSD_IOC_HASH_CAL,     ZQSD_IOC_HASH_GET, ZQSD_IOC_BCOUNT_INIT,
                            ZQSD_IOC_BCOUNT_CAL,  ZQSD_IOC_PWRITEX,      ZQSD_IOC_PWRITEX_INIT,
                            ZQSD_IOC_HASH_ALGO,   ZQSD_IOC_HASH_BLOCKS,  ZQSD_IOC_CHAIN_READ, ZQSD_IOC_CHAIN_WRITE,
                            10199};

// 64 KiB device; writes past its end are short.
std::vector<uint8_t> g_dev(65536, 0x5a);

int dev_read(void*, void* buf, int len, int64_t off) {
  if (off < 0) __builtin_trap();  // the executors refuse such pieces first
  if (off >= (int64_t)g_dev.size()) return 0;
  int n = (int)std::min<int64_t>(len, (int64_t)g_dev.size() - off);
  memcpy(buf, g_dev.data() + off, (size_t)n);
  return n;
}
int dev_write(void*, const void* buf, int len, int64_t off) {
  if (off < 0) __builtin_trap();
  if (off >= (int64_t)g_dev.size()) return 0;
  int n = (int)std::min<int64_t>(len, (int64_t)g_dev.size() - off);
  memcpy(g_dev.data() + off, buf, (size_t)n);
  return n;
}
void dev_errcopy(void*, errp* e) { ERRP_SET(e, VERR_DEV_IO, "mem"); }

int hash_read(void*, void* buf, uint32_t len, int64_t off) { return dev_read(nullptr, buf, (int)len, off); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const int32_t op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
  // The argument as received: a copy of exactly its length, so an overrun reads outside it.
  std::vector<uint8_t> arg(data + 1, data + size);
  const int64_t fd = 0x1f;
  zqsd_ctl_arg a;
  std::string why;
  int32_t eno = zqsd_ctl_parse(op, fd, arg.data(), (uint32_t)arg.size(), &a, &why);
  if (eno != 0) {
    if (eno > 0 || why.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  switch (op) {
    case ZQSD_IOC_HASH_INIT: {
      if (a.f[0] != fd || a.f[1] < 1 || a.f[1] > FILE_HASH_ALL || a.f[2] < 1 || a.f[2] > ZQSD_CAL_MAX) __builtin_trap();
      file_hash_param p{};
      p.modes = (uint32_t)a.f[1];
      p.read_fn = hash_read;
      p.errcp_fn = dev_errcopy;
      p.hash_bs = (uint32_t)std::min<long long>(a.f[2], 4096);  // the state's parse does not depend on it
      p.init_state = a.rest.empty() ? nullptr : a.rest.c_str();
      p.strict_state = 1;
      errp e{};
      file_hash* h = file_hash_open(&p, &e);
      if (h) {
        file_hash_cal(h, 0, 8192);
        char st[16384];
        file_hash_get_state(h, st, sizeof st);
        uint8_t d[FILE_HASH_DIGEST_MAX];
        file_hash_get_digest(h, p.modes & (~p.modes + 1), d, sizeof d);
      } else if (e.no == 0) {
        __builtin_trap();
      }
      file_hash_close(h);
      break;
    }
    case ZQSD_IOC_BCOUNT_INIT: {
      uint64_t counts[256];
      if (!a.rest.empty() && file_bcount_parse_state(a.rest.c_str(), counts) != 0) __builtin_trap();
      break;
    }
    case ZQSD_IOC_HASH_CAL:
    case ZQSD_IOC_BCOUNT_CAL:
    case ZQSD_IOC_PWRITEX:
      if (a.f[0] < 0 || a.f[1] < 0 || a.f[1] > ZQSD_CAL_LEN_MAX) __builtin_trap();
      break;
    case ZQSD_IOC_CHAIN_READ:
    case ZQSD_IOC_CHAIN_WRITE: {
      // Answer capacities around the request's needs; the answer never exceeds its capacity.
      for (int cap : {0, 4, 64, 70000}) {
        std::vector<uint8_t> ans((size_t)cap + 1);
        errp e{};
        int n = op == ZQSD_IOC_CHAIN_READ
                    ? file_chain_cpread_buf(nullptr, dev_read, dev_errcopy, arg.data(), (int)arg.size(), ans.data(), cap, &e)
                    : file_chain_cpwrite_buf(nullptr, dev_write, dev_errcopy, arg.data(), (int)arg.size(), ans.data(), cap, &e);
        if (n > cap || (n < 0 && e.no == 0)) __builtin_trap();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
