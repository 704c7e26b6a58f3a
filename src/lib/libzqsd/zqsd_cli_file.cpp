// Remote file operations of the client (zqsd_cli.h): open, device information, chunked reads
// and writes (positioned, or after a seek on older servers), seek, flush, set size, close.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libzqsd/zqsd_cli_int.h"

namespace {

constexpr char kUpgrade[] = "not supported, please upgrade zqsd to the latest version";

// Each reply table starts with "errno" and "errno_str", as the decoder requires. With a nonzero
// errno the later slots may be missing; with errno 0 all must be there. Callers read slots by
// index, so a new entry in the middle shifts every v[n] after it.
const zqsd_pol kPolErr[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
const zqsd_pol kPolFd[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"fd", ZQSD_T_INT64}};
const zqsd_pol kPolRead[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"len", ZQSD_T_INT32},
                             {"flags", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};
const zqsd_pol kPolLen[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"len", ZQSD_T_INT32}};
const zqsd_pol kPolOffset[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"offset", ZQSD_T_INT64}};
const zqsd_pol kPolInfo[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"type", ZQSD_T_INT32},
                             {"len", ZQSD_T_INT64},   {"offset", ZQSD_T_INT64},      {"sector_bytes", ZQSD_T_INT32},
                             {"info", ZQSD_T_STRING}};

int fail_status(zqsd_cli_ctx* c, int32_t st) {
  zqsd_cli_set_last_error(c, st);
  return -1;
}

}  // namespace

// The flag is cleared only once the server accepts the value, so a failed set fails this read and
// is tried again on the next. With the default rd_ms of 15000 the text sent is "14000".
int zqsd_cli_file_read_timeout(zqsd_cli_file* f) {
  if (!f->rd_timeout_pending) return 0;
  char t[32];
  snprintf(t, sizeof t, "%d", (int)(f->c->rd_ms - 1000));
  if (zqsd_cli_ioctl(f->c, f->fd, 10100, t) != 0) {
    LOG_WARN(ZQSD_CLI_TAG, "warn: set_read_timeout %s\n", zqsd_cli_errstr(f->c));
    return -1;
  }
  f->rd_timeout_pending = false;
  return 0;
}

// Tried once per file: the flag is cleared even when the ioctl fails, so later writes go ahead
// without another attempt.
void zqsd_cli_file_write_timeout(zqsd_cli_file* f) {
  if (!f->wr_timeout_pending) return;
  char t[32];
  snprintf(t, sizeof t, "%d", (int)f->c->wr_ms);
  if (zqsd_cli_ioctl(f->c, f->fd, 10105, t) != 0)
    LOG_WARN(ZQSD_CLI_TAG, "warn: set_write_timeout %s\n", zqsd_cli_errstr(f->c));
  f->wr_timeout_pending = false;
}

namespace {

// For commands whose request is just the handle and whose reply carries no more than the error
// pair.
int simple(zqsd_cli_file* f, int32_t cmd) {
  zqsd_msg* m = zqsd_cli_req(f->c);
  zqsd_msg_add_i64(m, "fd", f->fd);
  zqsd_val v[2];
  return zqsd_cli_call(f->c, cmd, m, kPolErr, 2, v) == ZQSD_ST_OK ? 0 : -1;
}

// Takes the record off the connection's list without freeing it; a record not on the list changes
// nothing.
void forget(zqsd_cli_file* f) {
  auto& v = f->c->files;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == f) {
      v.erase(v.begin() + (long)i);
      break;
    }
  }
}

}  // namespace

zqsd_cli_file* zqsd_cli_open(zqsd_cli_ctx* c, const char* path, int64_t mode) {
  const zqsd_cli_caps& k = c->caps;
  // Capability checks come before any allocation or request. A mode of 0x180000 on a server
  // without cap_flag ends here with the upgrade text; with cap_flag it passes and is refused by
  // the next test.
  if (((mode & 0x10000) && !k.open_vss) || ((mode & 0x100000) && !k.cap_flag)) {
    ERRP_SET(c->ep, VERR_NOT_IMPLEMENTED, "%s", kUpgrade);
    return nullptr;
  }
  if (mode & 0x80000) {
    ERRP_SET0(c->ep, VERR_NOT_SUPPORTED);  // path lists are not built
    return nullptr;
  }
  auto* f = new (std::nothrow) zqsd_cli_file;
  if (!f) {
    ERRP_SET0(c->ep, VERR_NO_MEMORY);
    return nullptr;
  }
  f->c = c;
  f->path = path;
  f->mode = mode;
  // On other servers both flags stay false, so the time-out setters return at once and send
  // nothing.
  f->rd_timeout_pending = f->wr_timeout_pending = k.windows;
  LOG_DBG(ZQSD_CLI_TAG, "%s mode=%d\n", path, (int)mode);
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_str(m, "path", path);
  zqsd_msg_add_i64(m, "mode", mode);
  zqsd_val v[3];
  int32_t st = zqsd_cli_call(c, ZQSD_CMD_OPEN, m, kPolFd, 3, v);
  if (st != ZQSD_ST_OK) {
    if (st == ZQSD_ST_DATA) LOG_ERR(ZQSD_CLI_TAG, "parse data error\n");
    // The record is not yet on c->files, so deleting it is the whole clean-up.
    delete f;
    return nullptr;
  }
  f->fd = zqsd_val_i64(&v[2]);
  // From here the connection can free the record too, through zqsd_cli_files_close.
  c->files.push_back(f);
  return f;
}

int zqsd_cli_close(zqsd_cli_file* f) {
  if (!f) return 0;
  zqsd_cli_ctx* c = f->c;
  int r = 0;
  // On a connection that is gone the server has ended the handle with it: nothing to say. The
  // same holds when the connection fails during the close itself: every write before it was
  // answered, so nothing is lost. Only the server's own refusal fails the close.
  if (c->n.sock && !c->n.closed && !c->n.abort && !c->broken) {
    r = simple(f, ZQSD_CMD_CLOSE);
    if (r != 0 && c->broken) {
      LOG_WARN(ZQSD_CLI_TAG, "close [%s]: %s; the server ends the handle with the connection\n", f->path.c_str(),
               zqsd_cli_errstr(c));
      r = 0;
    }
  }
  // Off the list before the delete, or zqsd_cli_files_close would free the same record again. This
  // happens even when the server refused the close, so f is invalid after any return.
  forget(f);
  delete f;
  return r;
}

void zqsd_cli_files_close(zqsd_cli_ctx* c, bool say_close) {
  while (!c->files.empty()) {
    auto* f = static_cast<zqsd_cli_file*>(c->files.back());
    // The answer is ignored: the record is freed whatever the server says.
    if (say_close) simple(f, ZQSD_CMD_CLOSE);
    c->files.pop_back();
    delete f;
  }
}

int zqsd_cli_devinfo_get(zqsd_cli_file* f, zqsd_cli_devinfo* out) {
  zqsd_msg* m = zqsd_cli_req(f->c);
  zqsd_msg_add_i64(m, "fd", f->fd);
  zqsd_val v[7];
  // On failure *out is left untouched.
  if (zqsd_cli_call(f->c, ZQSD_CMD_DEV_INFO, m, kPolInfo, 7, v) != ZQSD_ST_OK) return -1;
  *out = zqsd_cli_devinfo{};
  out->type = zqsd_val_i32(&v[2]);
  out->len = zqsd_val_i64(&v[3]);
  out->offset = zqsd_val_i64(&v[4]);
  out->sector_bytes = zqsd_val_i32(&v[5]);
  // Longer text is cut to 127 characters.
  snprintf(out->info, sizeof out->info, "%.127s", zqsd_val_str(&v[6]));
  return 0;
}

// Stores and returns the offset the server reports, not the one requested; on failure f->pos keeps
// its old value.
int64_t cli_seek(zqsd_cli_file* f, int64_t offset, int whence) {
  LOG_DBG(ZQSD_CLI_TAG, "offset=%llu mode=%d\n", (unsigned long long)offset, whence);
  zqsd_msg* m = zqsd_cli_req(f->c);
  zqsd_msg_add_i64(m, "fd", f->fd);
  zqsd_msg_add_i64(m, "offset", offset);
  zqsd_msg_add_i64(m, "mode", whence);
  zqsd_val v[3];
  if (zqsd_cli_call(f->c, ZQSD_CMD_SEEK, m, kPolOffset, 3, v) != ZQSD_ST_OK) return -1;
  f->pos = zqsd_val_i64(&v[2]);
  return f->pos;
}

int zqsd_cli_read(zqsd_cli_file* f, void* buf, uint32_t len, int64_t offset) {
  zqsd_cli_ctx* c = f->c;
  if (zqsd_cli_file_read_timeout(f) != 0) return -1;
  // An offset of -1 means "go on from the server's own position", so it uses the plain command
  // even where positioned ones exist.
  const bool positioned = offset != -1 && c->caps.pos_io;
  if (offset != -1) {
    if (!c->caps.pos_io && cli_seek(f, offset, 0) < 0) return -1;
    f->pos = offset;
  }
  auto* out = static_cast<uint8_t*>(buf);
  uint32_t total = 0;
  // With bs unset, a read of 150000 bytes goes out as chunks of 65536, 65536 and 18928.
  const uint32_t bs = c->bs > 0 ? (uint32_t)c->bs : 65536u;
  while (total < len) {
    const uint32_t chunk = len - total < bs ? len - total : bs;
    zqsd_msg* m = zqsd_cli_req(c);
    zqsd_msg_add_i64(m, "fd", f->fd);
    zqsd_msg_add_i32(m, "len", (int32_t)chunk);
    if (positioned) zqsd_msg_add_i64(m, "offset", f->pos);
    zqsd_val v[5];
    if (zqsd_cli_call(c, positioned ? ZQSD_CMD_PREAD : ZQSD_CMD_READ, m, kPolRead, 5, v) != ZQSD_ST_OK) return -1;
    // The reply must unpack to exactly its "len" bytes, and that within the chunk asked.
    const int32_t rlen = zqsd_val_i32(&v[2]);
    // This bound also keeps total from passing len, which would make the unsigned len - total
    // wrap.
    if (rlen < 0 || (uint32_t)rlen > chunk) return fail_status(c, ZQSD_ST_UNPACK);
    int32_t got = 0;
    // An empty reply skips the codec; "len" 0 with packed bytes still goes through it and must
    // unpack to 0.
    if (rlen > 0 || v[4].n > 0) {
      got = zcomp_decompress(&c->codec, v[4].p, (int32_t)v[4].n, out + total, (int32_t)chunk);
      if (got != rlen) {
        LOG_INFO(ZQSD_CLI_TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)v[4].n, (int)chunk, (int)got);
        return fail_status(c, ZQSD_ST_UNPACK);
      }
    }
    f->pos += got;
    total += (uint32_t)got;
    // A short chunk ends the read without error: 65536 and then 1000 bytes return 66536. A failure
    // in a later chunk returns -1 instead, with f->pos already moved past the earlier ones.
    if ((uint32_t)got < chunk) break;
  }
  return (int)total;
}

int zqsd_cli_write(zqsd_cli_file* f, const void* buf, uint32_t len, int64_t offset) {
  zqsd_cli_ctx* c = f->c;
  zqsd_cli_file_write_timeout(f);
  const bool positioned = offset != -1 && c->caps.pos_io;
  if (offset != -1) {
    if (!c->caps.pos_io && cli_seek(f, offset, 0) < 0) return -1;
    f->pos = offset;
  }
  auto* in = static_cast<const uint8_t*>(buf);
  uint32_t total = 0;
  const uint32_t bs = c->bs > 0 ? (uint32_t)c->bs : 65536u;
  while (total < len) {
    const uint32_t chunk = len - total < bs ? len - total : bs;
    zqsd_msg* m = zqsd_cli_req(c);
    zqsd_msg_add_i64(m, "fd", f->fd);
    zqsd_msg_add_i32(m, "flags", 0);
    zqsd_msg_add_i32(m, "len", (int32_t)chunk);
    if (positioned) zqsd_msg_add_i64(m, "offset", f->pos);
    const uint32_t cap = zcomp_bound(chunk);
    // The codec packs straight into the message, so room for its worst case is reserved first. It
    // must be the last attribute, hence the offset is added before it.
    uint8_t* p = zqsd_msg_reserve(m, "data", cap);
    if (!p) return fail_status(c, ZQSD_ST_MEM);
    int32_t packed = zcomp_compress(&c->codec, in + total, (int32_t)chunk, p, (int32_t)cap);
    if (packed <= 0 && chunk > 0) return fail_status(c, ZQSD_ST_UNPACK);
    // Shrinks the attribute to the packed size; uncommitted, the full reserve would be sent with
    // its payload zeroed.
    zqsd_msg_commit(m, (uint32_t)packed);
    zqsd_val v[3];
    if (zqsd_cli_call(c, positioned ? ZQSD_CMD_PWRITE : ZQSD_CMD_WRITE, m, kPolLen, 3, v) != ZQSD_ST_OK) return -1;
    const int32_t wrote = zqsd_val_i32(&v[2]);
    if (wrote < 0 || (uint32_t)wrote > chunk) return fail_status(c, ZQSD_ST_DATA);  // more than sent
    f->pos += wrote;
    total += (uint32_t)wrote;
    // A short write is not an error here; the caller has to compare the result with len.
    if ((uint32_t)wrote < chunk) break;
  }
  return (int)total;
}

int zqsd_cli_flush(zqsd_cli_file* f) { return simple(f, ZQSD_CMD_FLUSH); }

// The seek by 0 in mode 1 fetches the server's offset into f->pos after the resize. If only that
// seek fails the result is still -1, though the size has changed.
int zqsd_cli_set_size(zqsd_cli_file* f, int64_t size) {
  zqsd_msg* m = zqsd_cli_req(f->c);
  zqsd_msg_add_i64(m, "fd", f->fd);
  zqsd_msg_add_i64(m, "len", size);
  zqsd_val v[2];
  if (zqsd_cli_call(f->c, ZQSD_CMD_SET_SIZE, m, kPolErr, 2, v) != ZQSD_ST_OK) return -1;
  return cli_seek(f, 0, 1) < 0 ? -1 : 0;
}

zqsd_cli_ctx* zqsd_cli_file_conn(zqsd_cli_file* f) { return f->c; }
// The client's own record of the position; no request is sent.
int64_t zqsd_cli_file_pos(const zqsd_cli_file* f) { return f->pos; }
int64_t zqsd_cli_file_fd(const zqsd_cli_file* f) { return f->fd; }
int32_t zqsd_cli_pack_type(const zqsd_cli_ctx* c) { return c->codec.pack_type; }

