// The daemon's data commands: reads (12, 29) answer the file's bytes packed with the
// connection's codec, writes (13, 30) unpack theirs before anything is written. A client moving
// stored blocks (the pack transport) uses the same commands and simply keeps the packed form:
// one request per block, so a block's length is bounded by ZQSD_BLOCK_MAX, which one frame holds.
#include <cstdint>
#include <vector>

#include "libpack/zcomp.h"
#include "libpal/os/os_file.h"
#include "zqsd_srv_int.h"

namespace {

// Reads len bytes at off, or up to the end of the file. A read that stops short of len without
// reaching the end (a damaged sector after good ones) is a failure of the whole request: a
// short answer would stand for an end of the data that is not there.
int read_full(srv_file* f, uint8_t* dst, uint32_t len, int64_t off) {
  uint32_t done = 0;
  while (done < len) {
    int n = os_file_pread(f->f, dst + done, len - done, off + done);
    if (n < 0) return n;
    if (n == 0) break;
    done += (uint32_t)n;
  }
  return (int)done;
}

// Codes 12 and 29: reads up to len bytes at the position (or the offset) and answers them packed.
int do_read(srv_conn* c, uint8_t cmd, const zqsd_val* v, bool positioned) {
  srv_file* f;
  int act;
  if (!need_file(c, cmd, v[0], &f, &act)) return act;
  const int32_t len = zqsd_val_i32(&v[1]);
  const int64_t off = positioned ? zqsd_val_i64(&v[2]) : f->pos;
  if (len < 0 || (uint32_t)len > ZQSD_BLOCK_MAX || off < 0) return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  const bool plain = c->codec.pack_type == ZCOMP_PACK_NONE;
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i32(m, "len", 0);
  const uint32_t len_at = m->len - 4;  // payload offset of "len" in the body
  zqsd_msg_add_i32(m, "flags", 0);
  // "none" reads straight into the reply; a codec reads into the scratch buffer and packs.
  const uint32_t cap = plain ? (uint32_t)len : zcomp_bound((uint32_t)len);
  uint8_t* p = zqsd_msg_reserve(m, "data", cap);
  if (!p) return send_error(c, cmd, VERR_NO_MEMORY) ? CLOSE : KEEP;
  uint8_t* dst = p;
  if (!plain) {
    if (c->scratch.size() < (size_t)len) c->scratch.resize((size_t)len);
    dst = c->scratch.data();
  }
  int n = read_full(f, dst, (uint32_t)len, off);
  if (n < 0) return reply_os(c, cmd, f);
  int32_t packed = n;
  if (!plain && n > 0) {
    packed = zcomp_compress(&c->codec, dst, n, p, (int32_t)cap);
    if (packed <= 0) return send_error(c, cmd, VERR_GENERAL) ? CLOSE : KEEP;
  }
  zqsd_msg_commit(m, (uint32_t)packed);
  uint8_t* lp = zqsd_msg_body(m) + len_at;
  lp[0] = (uint8_t)(n >> 24);
  lp[1] = (uint8_t)(n >> 16);
  lp[2] = (uint8_t)(n >> 8);
  lp[3] = (uint8_t)n;
  if (!positioned) f->pos += n;
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

// Codes 13 and 30: the data must unpack to exactly len bytes, else nothing is written.
int do_write(srv_conn* c, uint8_t cmd, const zqsd_val* v, bool positioned) {
  srv_file* f;
  int act;
  if (!need_file(c, cmd, v[0], &f, &act)) return act;
  const int32_t len = zqsd_val_i32(&v[2]);
  const int64_t off = positioned ? zqsd_val_i64(&v[3]) : f->pos;
  const zqsd_val& d = v[positioned ? 4 : 3];
  if (len < 0 || (uint32_t)len > ZQSD_BLOCK_MAX || off < 0) return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  if (!f->wr) return send_error(c, cmd, VERR_ACCESS_DENIED) ? CLOSE : KEEP;
  if (len == 0 && d.n != 0) return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;  // data for nothing
  const uint8_t* src = d.p;
  if (c->codec.pack_type == ZCOMP_PACK_NONE) {
    if (d.n != (uint32_t)len) return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;
  } else if (len > 0) {
    if (c->scratch.size() < (size_t)len) c->scratch.resize((size_t)len);
    int32_t got = d.n ? zcomp_decompress(&c->codec, d.p, (int32_t)d.n, c->scratch.data(), len) : -1;
    if (got != len) return send_error(c, cmd, VERR_INVALID_PARAM) ? CLOSE : KEEP;
    src = c->scratch.data();
  }
  int n = len ? os_file_pwrite(f->f, src, (uint32_t)len, off) : 0;
  if (n < 0) return reply_os(c, cmd, f);
  if (!positioned) f->pos += n;
  zqsd_msg* m = reply(c, 0);
  zqsd_msg_add_i32(m, "len", n);
  return send_reply(c, cmd) ? CLOSE : KEEP;
}

}  // namespace

int on_read(srv_conn* c, const zqsd_val* v) { return do_read(c, ZQSD_CMD_READ, v, false); }
int on_pread(srv_conn* c, const zqsd_val* v) { return do_read(c, ZQSD_CMD_PREAD, v, true); }
int on_write(srv_conn* c, const zqsd_val* v) { return do_write(c, ZQSD_CMD_WRITE, v, false); }
int on_pwrite(srv_conn* c, const zqsd_val* v) { return do_write(c, ZQSD_CMD_PWRITE, v, true); }

