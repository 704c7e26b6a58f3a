// Physical memory size and the sparse in-memory disk (see pl_mem.h).
#include "libpal/memory/pl_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

int64_t pl_mem_phys_size(errp* e) {
  // sysconf also returns -1 for a value it cannot determine, and then leaves errno alone. Clearing
  // errno first lets the branch below tell a real OS error from that case.
  errno = 0;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) {
    if (errno)
      ERRP_SET_OS(e);
    else
      ERRP_SET(e, VERR_GENERAL, "physical memory size unknown");
    return -1;
  }
  int64_t n;
  // A product too large for int64_t saturates instead of wrapping to a negative size.
  if (__builtin_mul_overflow((int64_t)pages, (int64_t)page, &n)) n = INT64_MAX;
  return n;
}

namespace {

// Chunks come straight from the system: zero-filled, handed back whole at close, and their pages
// made present at once (the first write is about to touch them; one call instead of a fault per
// page).
void* sys_chunk_alloc(void*) {
  void* p = mmap(nullptr, MEM_DISK_CHUNK, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, while the write path tests for null.
  return p == MAP_FAILED ? nullptr : p;
}

void sys_chunk_release(void*, void* p) { munmap(p, MEM_DISK_CHUNK); }

}  // namespace

struct mem_disk {
  int64_t size;                      // size > 0
  int64_t nchunks;                   // ceil(size / MEM_DISK_CHUNK)
  // An entry goes from null to a chunk once and then stays put until close, so a loaded pointer
  // remains usable without a lock.
  std::atomic<uint8_t*>* chunks;     // null: never written (reads as zeros)
  std::atomic<int64_t> used;         // chunks taken x MEM_DISK_CHUNK
  void* (*alloc)(void*);
  void (*release)(void*, void*);
  void* arg;
};

mem_disk* mem_disk_open(int64_t size, errp* e) {
  if (size < 1) {
    ERRP_SET(e, VERR_INVALID_PARAM, "mem disk size=%lld", (long long)size);
    return nullptr;
  }
  // The braces zero the fields not set below, so used starts at 0 and arg at null.
  auto* md = new (std::nothrow) mem_disk{};
  if (!md) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  md->size = size;
  // Rounds up by adding the remainder test, since size + MEM_DISK_CHUNK - 1 could overflow for a
  // huge size.
  md->nchunks = size / MEM_DISK_CHUNK + (size % MEM_DISK_CHUNK != 0);
  md->chunks = new (std::nothrow) std::atomic<uint8_t*>[(size_t)md->nchunks];
  if (!md->chunks) {
    delete md;
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  for (int64_t i = 0; i < md->nchunks; i++) md->chunks[i].store(nullptr, std::memory_order_relaxed);
  md->alloc = sys_chunk_alloc;
  md->release = sys_chunk_release;
  return md;
}

void mem_disk_close(mem_disk* md) {
  if (!md) return;
  // Every read and write must have finished before this runs, as chunks are released without
  // waiting for anyone.
  for (int64_t i = 0; i < md->nchunks; i++) {
    uint8_t* p = md->chunks[i].exchange(nullptr);
    if (p) md->release(md->arg, p);
  }
  delete[] md->chunks;
  md->chunks = nullptr;
  delete md;
}

int64_t mem_disk_size(const mem_disk* md) { return md ? md->size : -1; }

int64_t mem_disk_used(const mem_disk* md) { return md ? md->used.load() : 0; }

// Takes effect only as a pair: if either function is null, both fall back to the system source.
// Chunks don't record where they came from, so set the source before the first write, or close
// hands old chunks to the new release. alloc must return MEM_DISK_CHUNK zeroed bytes, because a
// write fills only its own part and the rest is read back as is.
void mem_disk_set_chunk_source(mem_disk* md, void* (*alloc)(void*), void (*release)(void*, void*), void* arg) {
  if (!md) return;
  md->alloc = alloc && release ? alloc : sys_chunk_alloc;
  md->release = alloc && release ? release : sys_chunk_release;
  md->arg = alloc && release ? arg : nullptr;
}

// Bytes of a request at off that lie inside the disk: 0 at or past its end. off >= 0.
static uint32_t mem_disk_cut(const mem_disk* md, int64_t off, uint32_t len) {
  if (off >= md->size) return 0;
  // Comparing with size - off avoids overflow in off + len. With size 1000, off 900 and len 200
  // this gives 100. The INT32_MAX cap keeps the count within the int that read and write return.
  int64_t n = std::min<int64_t>({(int64_t)len, md->size - off, (int64_t)INT32_MAX});
  return (uint32_t)n;
}

int mem_disk_read(mem_disk* md, int64_t off, void* buf, uint32_t len, errp* e) {
  if (!md) {
    ERRP_SET0(e, VERR_INVALID_HANDLE);
    return VERR_INVALID_HANDLE;
  }
  if (off < 0) {
    ERRP_SET(e, VERR_INVALID_PARAM, "offset=%lld", (long long)off);
    return VERR_INVALID_PARAM;
  }
  const uint32_t n = mem_disk_cut(md, off, len);
  auto* out = static_cast<uint8_t*>(buf);
  for (uint32_t done = 0; done < n;) {
    const int64_t at = off + done;
    const int64_t idx = at / MEM_DISK_CHUNK;
    const uint32_t in = (uint32_t)(at % MEM_DISK_CHUNK);
    // Stops each piece at the chunk's end. Starting 10 bytes before a boundary with n = 30, the
    // first pass copies 10 bytes and the second copies 20 from offset 0 of the next chunk.
    const uint32_t piece = std::min<uint32_t>(n - done, MEM_DISK_CHUNK - in);
    // Acquire pairs with the exchange in mem_disk_write, so a reader that sees the pointer also
    // sees the chunk's initial zeros.
    const uint8_t* c = md->chunks[idx].load(std::memory_order_acquire);
    if (c)
      memcpy(out + done, c + in, piece);
    else
      memset(out + done, 0, piece);
    done += piece;
  }
  return (int)n;
}

int mem_disk_write(mem_disk* md, int64_t off, const void* buf, uint32_t len, errp* e) {
  if (!md) {
    ERRP_SET0(e, VERR_INVALID_HANDLE);
    return VERR_INVALID_HANDLE;
  }
  if (off < 0) {
    ERRP_SET(e, VERR_INVALID_PARAM, "offset=%lld", (long long)off);
    return VERR_INVALID_PARAM;
  }
  const uint32_t n = mem_disk_cut(md, off, len);
  const auto* in_buf = static_cast<const uint8_t*>(buf);
  for (uint32_t done = 0; done < n;) {
    const int64_t at = off + done;
    const int64_t idx = at / MEM_DISK_CHUNK;
    const uint32_t in = (uint32_t)(at % MEM_DISK_CHUNK);
    const uint32_t piece = std::min<uint32_t>(n - done, MEM_DISK_CHUNK - in);
    uint8_t* c = md->chunks[idx].load(std::memory_order_acquire);
    if (!c) {
      auto* fresh = static_cast<uint8_t*>(md->alloc(md->arg));
      if (!fresh) {
        // Pieces copied in earlier passes stay on the disk, although the caller gets only the
        // error.
        ERRP_SET0(e, VERR_NO_MEMORY);
        return VERR_NO_MEMORY;
      }
      uint8_t* expected = nullptr;
      // Two writers may both find null and allocate. One exchange succeeds; the loser's expected
      // then holds the winner's pointer, which it uses after releasing its own chunk. Only the
      // winner adds to used, so each chunk counts once.
      if (md->chunks[idx].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        c = fresh;
        md->used.fetch_add(MEM_DISK_CHUNK);
      } else {
        md->release(md->arg, fresh);  // another writer was first
        c = expected;
      }
    }
    memcpy(c + in, in_buf + done, piece);
    done += piece;
  }
  return (int)n;
}
