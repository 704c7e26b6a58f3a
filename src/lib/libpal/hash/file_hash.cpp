// Hash engine: reads a stream through the caller's read function (with a read-ahead buffer) and
// digests it on one thread per algorithm (serial path, file_hash_serial.cpp) or on a thread pool
// (parallel path, file_hash_parallel.cpp). This file: the engine's set-up, its calls, the
// digests and the state text.
#include <sys/stat.h>

#include "libpal/hash/file_hash_int.h"

#include "libpal/hash/crc8.h"
#include "libpal/os/os_file.h"

namespace fh {

// Page-aligned buffer; null on failure. Large ones are aligned to 2 MiB and offered huge pages,
// which makes the copies into them from the page cache cheaper.
uint8_t* page_alloc(size_t n) {
  // The switch comes at four huge pages: 8 MiB and more gets 2 MiB alignment, anything smaller
  // 4096. aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up (5000
  // becomes 8192) and zero becomes one page. Release the buffer with free.
  const size_t huge = 2 * 1024 * 1024;
  size_t align = n >= 4 * huge ? huge : 4096;
  size_t sz = (n + align - 1) / align * align;
  if (sz == 0) sz = 4096;
  void* p = aligned_alloc(align, sz);
#ifdef MADV_HUGEPAGE
  // Only a hint: its result is ignored because the buffer works the same with ordinary pages.
  if (p && align == huge) madvise(p, sz, MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(p);
}

// Adds a digest at the next free position.
void mem_add_next(mem_add* m, const uint8_t* d) {
  // One lock covers the record, the sums and the counters, so a reader under the same lock never
  // sees a half-added digest. Records stand in the order of the calls, while the 32-bit sums wrap
  // on overflow and come out the same in whatever order blocks are added.
  std::lock_guard<std::mutex> lk(m->mu);
  pl_assert(m->count < m->cap);
  memcpy(&m->records[(size_t)m->count * m->n], d, m->n);
  for (int i = 0; i < m->n; i++) m->sums[i] += d[i];
  m->count++;
  m->total++;
}

void append_hex(std::string& s, const uint8_t* p, int n) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
}

// The state line for `name` in the initial state, without the name; false when absent.
bool find_state_line(const file_hash* c, const char* name, std::string& line) {
  if (!c->has_init_state) return false;
  const std::string& s = c->init_state;
  size_t nl = strlen(name);
  size_t pos = 0;
  // The bound includes s.size() so that a text without a final line feed ends cleanly: its last
  // line sets end to s.size(), and pos then steps past it.
  while (pos <= s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    // The length test comes first: it keeps s[pos + nl] inside the line. The space after the name
    // stops a name from matching a longer one that begins with it.
    if (end - pos > nl && s.compare(pos, nl, name) == 0 && s[pos + nl] == ' ') {
      line = s.substr(pos + nl + 1, end - pos - nl - 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() <= 4095;
    }
    pos = end + 1;
  }
  return false;
}

// Reads exactly m->n hexadecimal numbers joined by commas, the form file_hash_get_state writes.
// The values go to a local array first, so text that fails anywhere leaves the sums untouched.
bool set_sums(mem_add* m, const std::string& text) {
  uint32_t v[FILE_HASH_DIGEST_MAX];
  const char* p = text.c_str();
  for (int i = 0; i < m->n; i++) {
    char* end = nullptr;
    // strtoull would skip white space and take a sign, so the first character has to be a
    // hexadecimal digit already.
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) return false;
    unsigned long long x = strtoull(p, &end, 16);
    // The limit is on characters, not just on the value: "000000001" is refused although it equals
    // 1.
    if (end - p > 8 || x > 0xffffffffULL) return false;
    v[i] = (uint32_t)x;
    p = end;
    if (i + 1 < m->n) {
      if (*p != ',') return false;
      p++;
    }
  }
  // Anything after the last number, even a further comma, makes the whole line invalid.
  if (*p != 0) return false;
  memcpy(m->sums, v, sizeof(uint32_t) * m->n);
  return true;
}

// Resets only the record count. The sums and the total run on, which is why parallel digests cover
// the whole stream while the block list covers just the latest call.
void lists_empty(file_hash* c) {
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    mem_add* m = c->lists[i];
    if (!m) continue;
    std::lock_guard<std::mutex> lk(m->mu);
    m->count = 0;
  }
}

// With a strict state: every line of a non-empty initial state names a selected algorithm, and
// every selected algorithm has its line. 0, or -1 (recorded).
int check_state_lines(file_hash* c) {
  // An empty state text passes even when strict and means a fresh start.
  if (!c->strict_state || !c->has_init_state || c->init_state.empty()) return 0;
  const std::string& s = c->init_state;
  uint32_t seen = 0;
  // A text that ends in a line feed has an empty last line here, which names no algorithm and is
  // refused. The text from file_hash_get_state has no final line feed and so fits.
  for (size_t pos = 0; pos <= s.size();) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string name = s.substr(pos, std::min(s.find(' ', pos), end) - pos);
    uint32_t bit = 0;
    for (int i = 0; i < HASH_ALG_COUNT && !bit; i++) {
      if (name == alg(i)->name) bit = alg(i)->bit;
      else if (name == alg(i)->pname) bit = alg(i)->pbit;
    }
    // Refuses three cases alike: an unknown name, an algorithm that is not selected, and a second
    // line for one already seen.
    if (!bit || !(c->modes & bit) || (seen & bit)) {
      ERRP_SET(c->err, VERR_INVALID_PARAM, "initial state: line [%.32s] names no selected algorithm",
               s.substr(pos, end - pos).c_str());
      return -1;
    }
    seen |= bit;
    pos = end + 1;
  }
  // The loop lets only selected bits into seen, so a difference can only mean that lines are
  // missing.
  if (seen != c->modes) {
    // Named here, not by file_hash_mode_names: its static text is not for several threads.
    std::string missing;
    for (int i = 0; i < HASH_ALG_COUNT; i++) {
      if (c->modes & ~seen & alg(i)->bit) missing += std::string(missing.empty() ? "" : "|") + alg(i)->name;
      if (c->modes & ~seen & alg(i)->pbit) missing += std::string(missing.empty() ? "" : "|") + alg(i)->pname;
    }
    ERRP_SET(c->err, VERR_INVALID_PARAM, "initial state: no line for %s", missing.c_str());
    return -1;
  }
  return 0;
}

// Makes the running contexts (from the initial state when it has their line) and the block
// lists without their records. 0 or -1 (recorded).
int file_hash_make_contexts(file_hash* c) {
  if (check_state_lines(c) != 0) return -1;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->bit)) continue;
    c->sctx[i] = hash_alg_ctx_new(alg(i));
    if (!c->sctx[i]) {
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
    alg(i)->init(c->sctx[i]);
    std::string line;
    if (find_state_line(c, alg(i)->name, line) && alg(i)->state_get(c->sctx[i], line.c_str()) != 0) {
      if (c->strict_state) {
        ERRP_SET(c->err, VERR_INVALID_PARAM, "initial state of %s does not parse", alg(i)->name);
        return -1;
      }
      // A state that does not parse: this algorithm starts fresh.
      LOG_ERR(TAG, "set_state [%s] failed\n", alg(i)->name);
      // state_get may have stopped part-way through the line, so the context is initialised again
      // before use.
      alg(i)->init(c->sctx[i]);
    }
    // One serial algorithm is enough to turn the pool off: a running digest needs its bytes in
    // order. Parallel algorithms selected beside it then go the serial way too.
    c->use_pool = false;
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->pbit)) continue;
    mem_add* m = new (std::nothrow) mem_add;
    if (!m) {
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
    // Handed to the context at once, so that file_hash_close frees it if a later step fails.
    c->lists[i] = m;
    m->n = alg(i)->dsize;
    std::string line;
    if (find_state_line(c, alg(i)->pname, line) && !set_sums(m, line)) {
      if (c->strict_state) {
        ERRP_SET(c->err, VERR_INVALID_PARAM, "initial state of %s does not parse", alg(i)->pname);
        return -1;
      }
      LOG_ERR(TAG, "set_sum [%s] failed\n", line.c_str());
      memset(m->sums, 0, sizeof m->sums);
    }
  }
  return 0;
}

// Makes the block records and the buffers for buffer length c->buf_len. 0 or -1 (recorded).
int file_hash_init_env(file_hash* c) {
  // Rounded up, in 64 bits so that the addition cannot wrap: 10 bytes in blocks of 4 make 3
  // blocks. This is also the record capacity of each list, enough because file_hash_cal empties
  // the lists before every call.
  c->bs_count = (uint32_t)(((uint64_t)c->buf_len + c->hash_bs - 1) / c->hash_bs);
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    mem_add* m = c->lists[i];
    if (!m) continue;
    std::lock_guard<std::mutex> lk(m->mu);
    m->cap = (int)c->bs_count;
    if (!make_array(m->records, (size_t)m->cap * m->n)) {
      m->cap = 0;
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
  }
  size_t blen = (size_t)c->bs_count * c->hash_bs;
  if (c->use_pool) {
    c->par_read = c->concurrent_read;
    // A pool from the caller is used as it is. own_pool is set only for one made here, and
    // file_hash_close ends the pool only then.
    if (!c->pool) {
      thread_pool_param tp{0, "phash_thread_pool"};
      c->pool = thread_pool_init(&tp);
      if (!c->pool) {
        LOG_ERR(TAG, "thread_pool_init failed\n");
        ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
        return -1;
      }
      c->own_pool = true;
    }
    // Slabs for the reading loop: one per block of the call as the reader never waits for one
    // (fewer, reused within a call, measured slower); with runners only the rest of a call
    // after a short block or an unaligned tail comes this way.
    int workers = std::max(1, thread_pool_threads(c->pool));
    // Small blocks share a slab of up to ra_size bytes: with 4096-byte blocks and 2 MiB a slab
    // holds 512 blocks, and a call of 1000 blocks needs 2 slabs. A block of ra_size or more gets a
    // slab to itself.
    c->slab_blocks = c->hash_bs < c->ra_size ? c->ra_size / c->hash_bs : 1;
    c->slab_bytes = (size_t)c->slab_blocks * c->hash_bs;
    uint32_t need = (c->bs_count + c->slab_blocks - 1) / c->slab_blocks;
    c->nslabs = (int)(c->par_read ? std::min<uint32_t>(need, 4) : need);
    // From here ok carries the first failure past the remaining allocations. Whatever was already
    // made stays in the context for file_hash_close to free.
    bool ok = (c->slab_mem = page_alloc(c->slab_bytes * c->nslabs)) != nullptr;
    if (ok && c->par_read) {
      c->runners = workers;
      ok = (c->run_bufs = page_alloc((size_t)c->runners * kPiece)) != nullptr;
    }
    ok = ok && make_array(c->jobs, c->bs_count) && make_array(c->slab_refs, c->nslabs) &&
         make_array(c->slab_free, c->nslabs);
    if (ok) {
      for (int i = 0; i < c->nslabs; i++) c->slab_free[i] = i;
      c->free_head = 0;
      c->free_count = c->nslabs;
    }
    if (ok && c->par_read) {
      ok = make_array(c->blk_got, c->bs_count) && make_array(c->run_ctx, (size_t)c->runners * HASH_ALG_COUNT);
      if (ok) {
        std::fill(c->blk_got.get(), c->blk_got.get() + c->bs_count, -2);
        // Set before the contexts are made, so that file_hash_close walks the array even when
        // making one of them fails half-way.
        c->run_ctx_n = (size_t)c->runners * HASH_ALG_COUNT;
      }
      // Each runner has its own context for each selected algorithm, at r * HASH_ALG_COUNT + i, so
      // runners hash at the same time without sharing hash state.
      for (int r = 0; ok && r < c->runners; r++) {
        for (int i = 0; i < HASH_ALG_COUNT; i++) {
          if (!c->lists[i] || !c->lists[i]->n) continue;
          void*& x = c->run_ctx[(size_t)r * HASH_ALG_COUNT + i];
          if (!(x = hash_alg_ctx_new(alg(i)))) ok = false;
        }
      }
    }
    if (!ok) {
      LOG_ERR(TAG, "mbuf_init(len=%d) failed\n", (int)blen);
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
  } else if (hash_inline(c)) {
    // This branch needs one piece buffer only: it makes no ring, no event and no lanes.
    c->inline_buf = page_alloc(kPiece);
    if (!c->inline_buf) {
      ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
      return -1;
    }
  } else {
    // The ring needs only enough slots to keep reading ahead of hashing; a small one stays in
    // the CPU caches.
    uint32_t want = (kStageBytes + c->hash_bs - 1) / c->hash_bs;
    uint32_t group = c->hash_bs < c->ra_size ? c->ra_size / c->hash_bs : 1;
    // At least 2 slots, then rounded up to whole read-ahead groups: with a group of 512, 2 becomes
    // 512 and 513 becomes 1024. The next line caps this at the blocks of one call, so a call of 5
    // blocks gets 5 slots.
    want = (std::max<uint32_t>(want, 2) + group - 1) / group * group;  // whole groups
    c->slots = (int)std::min<uint32_t>(c->bs_count, want);
    blen = (size_t)c->slots * c->hash_bs;
    c->stage = page_alloc(blen);
    if (c->stage) {
      if (!make_array(c->slot_len, c->slots)) {
        free(c->stage);
        c->stage = nullptr;
      }
    }
    if (c->stage) {
      // The event has to exist before the lanes start. Each failure below undoes what came before
      // it and leaves stage null, the sign for the fallback.
      if (os_event_init(&c->ev_consumed) != 0) {
        free(c->stage);
        c->stage = nullptr;
      } else {
        c->events = true;
        if (start_lanes(c) != 0) {
          os_event_fini(&c->ev_consumed);
          c->events = false;
          c->stop.store(0);
          free(c->stage);
          c->stage = nullptr;
        }
      }
    }
    if (!c->stage) {
      LOG_ERR(TAG, "mbuf_init(len=%d) failed\n", (int)blen);
      // Failing to set up the ring or its lanes does not fail the open: one block-sized buffer is
      // enough to go on with. Only when that is missing too is an error recorded.
      c->fallback = page_alloc(c->hash_bs);
      if (!c->fallback) {
        ERRP_SET(c->err, VERR_NO_MEMORY, "%s", kNoMem);
        return -1;
      }
    }
  }
  // Set last: file_hash_cal refuses a context whose set-up did not get this far.
  c->inited = true;
  return 0;
}

}  // namespace fh

using namespace fh;

// Checks all parameters before anything is allocated. Once the context exists, every failure goes
// through file_hash_close, which therefore has to cope with a half-built context.
file_hash* file_hash_open(const file_hash_param* p, errp* e) {
  if (!p) {
    ERRP_SET(e, VERR_INVALID_PARAM, "%s", kInval);
    return nullptr;
  }
  if (p->modes > FILE_HASH_ALL) {
    LOG_ERR(TAG, "flag=0x%x\n", p->modes);
    ERRP_SET(e, VERR_NOT_SUPPORTED, "Not supported.");
    return nullptr;
  }
  if (p->modes == 0 || p->src_size < 0 || p->hash_bs == 0 || p->timeout_ms < 0) {
    ERRP_SET(e, VERR_INVALID_PARAM, "%s", kInval);
    return nullptr;
  }
  if (p->read_fn && !p->errcp_fn) {
    ERRP_SET(e, VERR_INVALID_PARAM, "an error-copy function is required with a read function");
    return nullptr;
  }
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass for "sized at the
  // first call". The limit keeps the length within a signed 32-bit int.
  uint64_t blen = (uint64_t)p->hash_bs * p->bs_count;
  if (blen > 0x7fffffffULL) {
    ERRP_SET(e, VERR_INVALID_PARAM, "hash_bs=%u x %u too large", p->hash_bs, p->bs_count);
    return nullptr;
  }
  file_hash* c = new (std::nothrow) file_hash;
  if (!c) {
    ERRP_SET(e, VERR_NO_MEMORY, "%s", kNoMem);
    return nullptr;
  }
  c->modes = p->modes;
  c->src = p->src;
  if (p->read_fn) {
    c->read_fn = p->read_fn;
    c->errcp_fn = p->errcp_fn;
  } else {
    c->read_fn = os_file_pread_fn;
    c->errcp_fn = os_file_err_copy;
    // Positioned reads of a regular file or a disk do not depend on each other.
    struct stat st;
    int fd = os_file_fd(static_cast<os_file*>(p->src));
    c->concurrent_read = fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  }
  // The caller's flag can only switch this on; zero does not override what was found out from the
  // file.
  if (p->concurrent_read) c->concurrent_read = true;
  c->err = e;
  c->timeout_ms = p->timeout_ms ? p->timeout_ms : FILE_HASH_DEF_TIMEOUT_MS;
  c->src_size = p->src_size;
  c->ra_size = p->ra_size ? p->ra_size : FILE_HASH_DEF_RA_SIZE;
  c->hash_bs = p->hash_bs;
  c->bs_count = p->bs_count;
  c->buf_len = (uint32_t)blen;
  c->use_pool = p->use_pool != 0;
  c->pool = p->pool;
  if (p->init_state) {
    // Copied, so the caller's text need not outlive the open.
    c->init_state = p->init_state;
    c->has_init_state = true;
  }
  c->strict_state = p->strict_state != 0;
  c->ra_buf = page_alloc(c->ra_size);
  if (!c->ra_buf) {
    ERRP_SET(e, VERR_NO_MEMORY, "%s", kNoMem);
    file_hash_close(c);
    return nullptr;
  }
  if (file_hash_make_contexts(c) != 0) {
    file_hash_close(c);
    return nullptr;
  }
  // With bs_count 0 the length is still unknown, and file_hash_cal does this step at its first
  // call.
  if (c->buf_len != 0 && file_hash_init_env(c) != 0) {
    file_hash_close(c);
    return nullptr;
  }
  return c;
}

int file_hash_cal(file_hash* c, int64_t off, uint32_t len) {
  if (!c) return -1;
  if (len == 0) {
    ERRP_SET(c->err, VERR_EOF, "%s", kEof);
    return -1;
  }
  if (c->buf_len == 0) {
    // The first call fixes the largest length for all later ones, rounded up to whole blocks:
    // 10000 bytes in blocks of 4096 give 12288. A length that is too large is refused before
    // buf_len is set, so a smaller call can still size the context.
    uint64_t blen = ((uint64_t)len + c->hash_bs - 1) / c->hash_bs * c->hash_bs;
    if (blen > 0x7fffffffULL) {
      ERRP_SET(c->err, VERR_INVALID_PARAM, "len=%u too large", len);
      return -1;
    }
    c->buf_len = (uint32_t)blen;
    if (file_hash_init_env(c) != 0) return -1;
  } else if (len > c->buf_len) {
    LOG_ERR(TAG, "len=%u > max_len=%u\n", len, c->buf_len);
    ERRP_SET(c->err, VERR_INVALID_PARAM, "len=%u > max_len=%u", len, c->buf_len);
    return -1;
  } else if (!c->inited) {
    // Reached when an earlier set-up failed: buf_len is set by then, so the set-up is not tried
    // again.
    return -1;
  }
  lists_empty(c);
  c->last_len = 0;
  if (!c->use_pool) return file_hash_cal_loop(c, off, len);

  // A pool with work in it is refused, not waited for. This matters for a pool handed in by the
  // caller, which others may use as well.
  if (thread_pool_busy(c->pool) != 0) {
    LOG_ERR(TAG, "thread_pool must empty");
    ERRP_SET(c->err, VERR_GENERAL, "thread_pool must empty");
    return -1;
  }
  int64_t start = os_mono_ms();
  int k0 = 0;
  if (c->par_read) {
    // k0 counts the leading blocks that are done. With len 10000, blocks of 4096 and k0 = 2, 8192
    // is short of len, so read_loop gets the last 1808 bytes, starting at block index 2. Both
    // stages get the same start time.
    k0 = run_call(c, off, len, start);
    if (k0 < 0) return -1;  // recorded
    if ((uint64_t)k0 * c->hash_bs >= len) {
      c->last_len = len;
      return 0;
    }
    // The rest from the first block that did not come back whole, read in order.
    off += (int64_t)k0 * c->hash_bs;
    len -= (uint32_t)k0 * c->hash_bs;
  }
  return read_loop(c, k0, off, len, start);
}

uint32_t file_hash_last_len(const file_hash* c) { return c ? c->last_len : 0; }

int file_hash_get_digest(file_hash* c, uint32_t mode, void* out, int size) {
  if (!c || !out) return -1;
  uint32_t m = mode & c->modes;
  if (!m) return -1;
  // Serial algorithms are looked at before parallel ones and the first hit returns, so 0x005 gives
  // the md5 digest, not pmd5.
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(m & alg(i)->bit)) continue;
    if (size < alg(i)->dsize || !c->sctx[i]) return -1;
    if (!c->sdone[i]) {
      // Finishing happens once; later asks copy the kept sdigest. The context is initialised again
      // right after, so take the state text before the digest if the stream is to be continued
      // from it.
      alg(i)->final(c->sctx[i], c->sdigest[i]);
      // Keep a valid context so that a later call cannot trip over a wiped one.
      alg(i)->init(c->sctx[i]);
      c->sdone[i] = true;
    }
    memcpy(out, c->sdigest[i], alg(i)->dsize);
    return 0;
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(m & alg(i)->pbit)) continue;
    mem_add* l = c->lists[i];
    if (size < alg(i)->dsize) return -1;
    uint32_t sums[FILE_HASH_DIGEST_MAX] = {};
    if (l) {
      std::lock_guard<std::mutex> lk(l->mu);
      memcpy(sums, l->sums, sizeof sums);
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    // Each 32-bit sum shrinks to one output byte, the CRC-8 of its four bytes, lowest first:
    // 0x1234 goes in as 34 12 00 00. The shifts make the result independent of the machine's byte
    // order. The sums stay as they are, so more blocks can follow.
    for (int k = 0; k < alg(i)->dsize; k++) {
      uint8_t le[4] = {(uint8_t)sums[k], (uint8_t)(sums[k] >> 8), (uint8_t)(sums[k] >> 16),
                       (uint8_t)(sums[k] >> 24)};
      o[k] = crc8_update(0, le, 4);
    }
    return 0;
  }
  return -1;
}

// Copies c->out without its last character, cut to size.
static void emit(const std::string& s, char* out, int size) {
  if (!out || size <= 0) return;
  // The dropped character is the final line feed. From "md5 x\n" 5 characters remain, and with
  // size 4 the caller gets "md5" and the NUL.
  size_t n = s.empty() ? 0 : s.size() - 1;
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(out, s.data(), n);
  out[n] = 0;
}

int file_hash_get_state(file_hash* c, char* out, int size) {
  if (!c) {
    if (out && size > 0) out[0] = 0;
    return 0;
  }
  // The string is kept in the context and shared with file_hash_get_blocks; each call overwrites
  // it.
  std::string& s = c->out;
  s.clear();
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->bit)) continue;
    s += alg(i)->name;
    s += ' ';
    alg(i)->state_put(c->sctx[i], s);
    s += '\n';
  }
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (!(c->modes & alg(i)->pbit)) continue;
    s += alg(i)->pname;
    s += ' ';
    mem_add* l = c->lists[i];
    uint32_t sums[FILE_HASH_DIGEST_MAX] = {};
    if (l) {
      std::lock_guard<std::mutex> lk(l->mu);
      memcpy(sums, l->sums, sizeof sums);
    }
    char tmp[16];
    for (int k = 0; k < alg(i)->dsize; k++) {
      // Sums 10 and 255 become "a,ff", which set_sums reads back.
      snprintf(tmp, sizeof tmp, k ? ",%x" : "%x", sums[k]);
      s += tmp;
    }
    s += '\n';
  }
  emit(s, out, size);
  return 0;
}

int file_hash_get_blocks(file_hash* c, char* out, int size) {
  if (!c) {
    if (out && size > 0) out[0] = 0;
    return 0;
  }
  if (out) {
    std::string& s = c->out;
    s.clear();
    for (int i = 0; i < HASH_ALG_COUNT; i++) {
      if (!(c->modes & alg(i)->pbit)) continue;
      s += alg(i)->pname;
      s += ' ';
      if (mem_add* l = c->lists[i]) {
        std::lock_guard<std::mutex> lk(l->mu);
        for (int k = 0; k < l->count; k++) {
          if (k) s += '|';
          append_hex(s, &l->records[(size_t)k * l->n], l->n);
        }
      }
      s += '\n';
    }
    emit(s, out, size);
  }
  // Runs whether or not a text was wanted, and also after a text that was cut to size, so the
  // blocks of a call can be fetched once only.
  lists_empty(c);
  return 0;
}

int file_hash_close(file_hash* c) {
  if (!c) return 0;
  // The lanes have to stop first, since the steps below free the contexts, the lists and the ring
  // they work on. A pool of the context's own ends next for the same reason.
  stop_lanes(c);
  if (c->own_pool) thread_ctx_exit(c->pool);
  c->pool = nullptr;
  for (int i = 0; i < HASH_ALG_COUNT; i++) {
    if (c->sctx[i]) {
      // Wiped before it is freed, so that no hash state of the data stays behind in the heap.
      memset(c->sctx[i], 0, alg(i)->ctx_size);
      hash_alg_ctx_free(c->sctx[i]);
    }
    c->sctx[i] = nullptr;
    delete c->lists[i];
    c->lists[i] = nullptr;
  }
  if (c->events) os_event_fini(&c->ev_consumed);
  free(c->stage);
  free(c->fallback);
  free(c->inline_buf);
  for (size_t i = 0; i < c->run_ctx_n; i++) hash_alg_ctx_free(c->run_ctx[i]);
  free(c->run_bufs);
  free(c->slab_mem);
  free(c->ra_buf);
  delete c;
  return 0;
}

int32_t file_hash_mode_parse(const char* text) {
  if (!text) return -1;
  uint32_t m = 0;
  const char* p = text;
  for (;;) {
    const char* end = strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    for (int i = 0; i < HASH_ALG_COUNT; i++) {
      const hash_alg* a = alg(i);
      // Length and bytes both have to match, so "md" does not select md5. Blanks are not trimmed:
      // in "md5, sha1" the second item starts with a space and is ignored.
      if (strlen(a->name) == n && memcmp(a->name, p, n) == 0) m |= a->bit;
      if (strlen(a->pname) == n && memcmp(a->pname, p, n) == 0) m |= a->pbit;
    }
    if (!end) break;
    p = end + 1;
  }
  return m ? (int32_t)m : -1;
}

const char* file_hash_mode_names(uint32_t modes) {
  static char text[512];
  std::string s;
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->bit) (s += alg(i)->name) += '|';
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->pbit) (s += alg(i)->pname) += '|';
  if (!s.empty()) s.pop_back();
  snprintf(text, sizeof text, "%s", s.c_str());
  return text;
}

// Searches in the same order as file_hash_get_digest, so the size fits the digest given for the
// same set, provided the set holds only modes the context was opened with.
int file_hash_digest_size(uint32_t modes) {
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->bit) return alg(i)->dsize;
  for (int i = 0; i < HASH_ALG_COUNT; i++)
    if (modes & alg(i)->pbit) return alg(i)->dsize;
  return 0;
}
