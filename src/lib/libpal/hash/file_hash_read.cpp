// The hash engine's read-ahead reader: reads of the caller's source through one buffer (a
// stream is never read twice), whole-piece reads, and the group reads that put several small
// blocks straight into their places.
#include "libpal/hash/file_hash_int.h"

namespace fh {

// Reads len bytes at pos straight from the source (no set source size is passed), going on
// after short answers until the piece is full or the source answers nothing. Bytes, or a
// negative value on a failure (also after part of the piece was read).
int read_whole(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos) {
  if (c->src_size > 0) {
    if (pos >= c->src_size) return 0;
    if ((int64_t)len > c->src_size - pos) len = (uint32_t)(c->src_size - pos);
  }
  uint32_t got = 0;
  while (got < len) {
    int r = c->read_fn(c->src, dst + got, len - got, pos + got);
    if (r < 0) return r;
    if (r == 0) break;
    got += (uint32_t)r > len - got ? len - got : (uint32_t)r;
  }
  return (int)got;
}

void record_read_error(file_hash* c) {
  if (c->errcp_fn) c->errcp_fn(c->src, c->err);
  if (c->err && c->err->no == 0) ERRP_SET(c->err, VERR_DEV_IO, "read failed");
}

// Reads through the read-ahead buffer. Bytes, 0 at the end, or the read function's negative.
// Data already in the buffer that continues at pos is handed out first, whatever the length
// asked: a stream cannot be read twice, so what was read ahead must never be passed over.
int ra_read(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos) {
  uint32_t got = 0;
  if (c->ra_len > 0 && pos == c->ra_off + c->ra_used && c->ra_used < c->ra_len) {
    uint32_t take = c->ra_len - c->ra_used;
    if (take > len) take = len;
    memcpy(dst, c->ra_buf + c->ra_used, take);
    c->ra_used += take;
    if (take == len) return (int)len;
    got = take;
    dst += take;
    pos += take;
    len -= take;
  }
  c->ra_len = 0;
  c->ra_used = 0;
  if (len >= c->ra_size) {
    if (c->src_size > 0) {
      if (pos >= c->src_size) return (int)got;
      if ((int64_t)len > c->src_size - pos) len = (uint32_t)(c->src_size - pos);
    }
    int r = c->read_fn(c->src, dst, len, pos);
    if (r < 0) return got ? (int)got : r;
    return (int)got + (r > (int)len ? (int)len : r);
  }
  uint32_t want = c->ra_size;
  if (c->src_size > 0) {
    if (pos >= c->src_size) return (int)got;
    if ((int64_t)want > c->src_size - pos) want = (uint32_t)(c->src_size - pos);
  }
  int r = c->read_fn(c->src, c->ra_buf, want, pos);
  if (r < 0) return r;
  if ((uint32_t)r > want) r = (int)want;
  c->ra_off = pos;
  c->ra_len = (uint32_t)r;
  uint32_t take = (uint32_t)r < len ? (uint32_t)r : len;
  memcpy(dst, c->ra_buf, take);
  c->ra_used = take;
  return (int)(got + take);
}

// Reads len bytes through the reader, going on after a short answer until the piece is full,
// the source answers nothing (its end) or fails. A source that hands out less than asked
// without being at its end (a pipe, a network stream) therefore never cuts a piece short, so a
// call never hashes less than it was asked for while reporting success.
int ra_read_full(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos) {
  uint32_t got = 0;
  while (got < len) {
    int r = ra_read(c, dst + got, len - got, pos + got);
    if (r < 0) return r;
    if (r == 0) break;
    got += (uint32_t)r;
  }
  return (int)got;
}

// Whole hash blocks (at most one read-ahead's worth) that can be read in one direct read at
// off: 0 or 1 when the read-ahead path applies.
uint32_t group_blocks(const file_hash* c, int k, int64_t off, uint32_t left) {
  if (c->hash_bs >= c->ra_size) return 0;  // blocks are read directly anyway
  if (c->ra_len > 0 && off == c->ra_off + c->ra_used) return 0;  // buffered data continues here
  uint32_t n = c->ra_size / c->hash_bs;
  // Only a full read-ahead's worth: a shorter rest of the call goes through the buffer, which
  // reads ahead past the call.
  if (left / c->hash_bs < n || c->bs_count - (uint32_t)k < n) return 0;
  return n;
}

// After a direct read of `got` bytes into blocks at dst (file offset off): a block left part
// filled is completed through the read-ahead reader, as a read through the buffer would have
// gone on (a pipe hands out less than asked without being at its end). Returns the length of
// that last block (rest plus what the reader gave), 0 when got ends on a block boundary, or -1
// after a failed read (recorded). A short result therefore still ends the call.
int top_up(file_hash* c, uint8_t* dst, uint32_t got, int64_t off) {
  uint32_t rest = got % c->hash_bs;
  if (!rest) return 0;
  int r = ra_read_full(c, dst + got, c->hash_bs - rest, off + got);
  if (r < 0) {
    record_read_error(c);
    return -1;
  }
  return (int)(rest + (uint32_t)r);
}

// Reads one block's piece at off through the read-ahead reader. Returns its length (0 at the
// end of the source), or -1 with the reason recorded.
int read_piece(file_hash* c, uint8_t* dst, uint32_t piece, int64_t off) {
  int r = ra_read_full(c, dst, piece, off);
  if (r < 0) {
    record_read_error(c);
    return -1;
  }
  return r;
}

// The source ended at a piece's start: the end of the call when it already took bytes in (a
// stream that ends on a block boundary), a failure when it is the call's first piece.
bool end_at_piece(file_hash* c, uint64_t taken) {
  if (taken > 0) return false;
  ERRP_SET(c->err, VERR_EOF, "%s", kEof);
  return true;
}

// Reads a group of small blocks at off straight into their adjacent places at dst, then tops
// up a last block left part filled. Returns the number of whole blocks read, with *last the
// length of a following last block (0 when the read ended on a block boundary; both 0 at the
// end of the source), or -1 with the reason recorded.
int read_group(file_hash* c, uint8_t* dst, uint32_t group, int64_t off, uint32_t* last) {
  uint32_t want = group * c->hash_bs;
  if (c->src_size > 0 && (int64_t)want > c->src_size - off) want = (uint32_t)(c->src_size - off);
  c->ra_len = 0;
  int r = want ? c->read_fn(c->src, dst, want, off) : 0;
  if (r < 0) {
    record_read_error(c);
    return -1;
  }
  if ((uint32_t)r > want) r = (int)want;
  uint32_t got = (uint32_t)r;
  if (got == 0) {
    *last = 0;
    return 0;
  }
  int t = top_up(c, dst, got, off);
  if (t < 0) return -1;
  *last = got % c->hash_bs ? (uint32_t)t : 0;
  return (int)(got / c->hash_bs);
}

}  // namespace fh
