// Internals of the hash engine shared by its parts: the engine record, the per-block digest
// lists, and the steps each part offers the others. Not a public header (file_hash.h is).
//   file_hash.cpp           open, calls, digests, state text, close
//   file_hash_read.cpp      the read-ahead reader and the group reads of both paths
//   file_hash_serial.cpp    the serial path: the staging ring and its hashing lanes
//   file_hash_parallel.cpp  the parallel path: runners (concurrent reads) and the reading loop
#pragma once
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libpal/hash/file_hash_alg.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/utils/pl_assert.h"

#define TAG "pal"

namespace fh {

inline constexpr char kEof[] = "Reached the end of the file.";
inline constexpr char kNoMem[] = "Memory allocation failed.";
inline constexpr char kTimeout[] = "Timeout.";
inline constexpr char kInval[] = "Invalid parameter.";

// Bytes of the serial path's staging ring (at least two slots).
inline constexpr uint32_t kStageBytes = 8 * 1024 * 1024;
// Runners (parallel path, concurrent reads): bytes of one read, which stay in the core's
// cache until digested, and the least bytes of one unit of blocks taken at a time.
inline constexpr uint32_t kPiece = 256 * 1024;
inline constexpr uint32_t kUnitBytes = 1024 * 1024;

// n value-initialised elements, or false when memory is short (no exception).
template <typename T>
bool make_array(std::unique_ptr<T[]>& p, size_t n) {
  p.reset(new (std::nothrow) T[n ? n : 1]());
  return p != nullptr;
}

// Per-block digests of one parallel algorithm for the current call, and the running sums.
struct mem_add {
  int n = 0;                      // digest bytes
  uint32_t sums[FILE_HASH_DIGEST_MAX] = {};
  int cap = 0;                    // blocks per call
  std::unique_ptr<uint8_t[]> records;  // cap * n (zero-filled)
  int count = 0;                  // digests added since last emptied
  int64_t total = 0;              // digests added since creation
  std::mutex mu;
};

// A lane of the serial path: its algorithms (and the per-block lists) digest every staged slot
// on a thread of its own; a slot is free once every lane is past it.
inline constexpr int kMaxLanes = HASH_ALG_COUNT + 1;
struct hash_lane {
  file_hash* c = nullptr;
  uint32_t algs = 0;   // bit i: serial algorithm i
  bool lists = false;  // the per-block digests of the parallel algorithms
  int done = 0;        // pieces this lane hashed in this call (under stage_mu)
  os_event ev{};       // a piece was handed over
  os_thread* th = nullptr;
};

struct blk_job {
  file_hash* ctx;
  const uint8_t* buf;
  uint32_t len;
  int k;
  int slab;  // slab the block lies in (reading loop)
};

}  // namespace fh

using fh::blk_job;
using fh::mem_add;

struct file_hash {
  uint32_t modes = 0;
  void* src = nullptr;
  file_hash_read_fn read_fn = nullptr;
  file_hash_errcp_fn errcp_fn = nullptr;
  errp* err = nullptr;
  uint32_t hash_bs = 0;
  uint32_t bs_count = 0;
  uint32_t buf_len = 0;
  int32_t timeout_ms = 0;
  bool use_pool = false;
  bool concurrent_read = false;  // the source takes reads from several threads at once
  std::string init_state;
  bool has_init_state = false;
  bool strict_state = false;

  // Serial contexts and their final digests (a digest is kept once asked for).
  void* sctx[HASH_ALG_COUNT] = {};
  bool sdone[HASH_ALG_COUNT] = {};
  uint8_t sdigest[HASH_ALG_COUNT][FILE_HASH_DIGEST_MAX] = {};
  mem_add* lists[HASH_ALG_COUNT] = {};

  // Read-ahead reader.
  uint8_t* ra_buf = nullptr;
  uint32_t ra_size = 0;
  int64_t ra_off = 0;
  uint32_t ra_len = 0;   // valid bytes, 0 = empty
  uint32_t ra_used = 0;  // bytes handed out
  int64_t src_size = 0;

  // Parallel path.
  thread_pool* pool = nullptr;
  bool own_pool = false;
  std::unique_ptr<blk_job[]> jobs;  // one per block of a call
  // Reading loop: slabs of slab_blocks blocks each (one read-ahead's worth of small blocks, or
  // one block); a slab goes back to the free list once the caller moved on and its jobs ended.
  // The free list is taken oldest first: a slab just digested sits in another core's cache,
  // and writing into it there costs the single reader more than writing to memory.
  uint8_t* slab_mem = nullptr;
  size_t slab_bytes = 0;
  uint32_t slab_blocks = 0;
  int nslabs = 0;
  std::unique_ptr<int[]> slab_free;  // ring of nslabs entries: free slabs, oldest first
  int free_head = 0, free_count = 0;
  std::unique_ptr<std::atomic<int>[]> slab_refs;
  std::mutex slab_mu;
  std::condition_variable slab_cv;
  // Runners (concurrent reads).
  bool par_read = false;
  int runners = 0;                 // runner slots: one per pool worker
  uint8_t* run_bufs = nullptr;     // runners x kPiece
  std::unique_ptr<void*[]> run_ctx;  // runners x HASH_ALG_COUNT running contexts (parallel algs)
  size_t run_ctx_n = 0;
  std::unique_ptr<int32_t[]> blk_got;  // per block of the call: bytes read, -1 failed, -2 not read
  int64_t run_off = 0;             // the call being run
  uint32_t run_len = 0;
  int run_blocks = 0;
  int run_unit = 0;                // blocks per unit
  int run_units = 0;
  std::atomic<int> next_unit{0};
  std::atomic<int> next_slot{0};
  std::atomic<int> first_bad{0};   // lowest block that did not come back whole

  // Serial path.
  uint8_t* stage = nullptr;
  int slots = 0;     // slots of the staging ring (piece i of a call uses slot i % slots)
  std::unique_ptr<uint32_t[]> slot_len;
  int filled = 0;    // pieces handed over in this call (under stage_mu)
  int consumed = 0;  // pieces every lane hashed in this call (under stage_mu)
  std::mutex stage_mu;
  os_event ev_consumed{};
  bool events = false;
  fh::hash_lane lanes[fh::kMaxLanes];
  int nlanes = 0;    // lanes running (consumed is the slowest one's count)
  std::atomic<int> lanes_ended{0};
  std::atomic<int> stop{0};
  std::atomic<int> hc_ended{0};
  uint8_t* fallback = nullptr;
  uint8_t* inline_buf = nullptr;  // kPiece bytes: digests in the reader's thread (xxh3 alone)

  bool inited = false;  // buffers made
  uint32_t last_len = 0;  // bytes the last successful call took in
  std::string out;
};

namespace fh {

inline const hash_alg* alg(int i) { return &g_hash_algs[i]; }

// file_hash.cpp
uint8_t* page_alloc(size_t n);
void mem_add_next(mem_add* m, const uint8_t* d);
void append_hex(std::string& s, const uint8_t* p, int n);
bool find_state_line(const file_hash* c, const char* name, std::string& line);
bool set_sums(mem_add* m, const std::string& text);
void lists_empty(file_hash* c);
int file_hash_make_contexts(file_hash* c);
int file_hash_init_env(file_hash* c);

// file_hash_read.cpp: reads through the caller's read function. Bytes, 0 at the end, or a
// negative value (the group and piece reads record the reason).
int read_whole(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos);
void record_read_error(file_hash* c);
int ra_read(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos);
int ra_read_full(file_hash* c, uint8_t* dst, uint32_t len, int64_t pos);
uint32_t group_blocks(const file_hash* c, int k, int64_t off, uint32_t left);
int top_up(file_hash* c, uint8_t* dst, uint32_t got, int64_t off);
int read_piece(file_hash* c, uint8_t* dst, uint32_t piece, int64_t off);
bool end_at_piece(file_hash* c, uint64_t taken);
int read_group(file_hash* c, uint8_t* dst, uint32_t group, int64_t off, uint32_t* last);

// file_hash_serial.cpp
void hash_piece(file_hash* c, const uint8_t* p, uint32_t n);
// Starts the lanes of the serial path (one per selected serial algorithm, one for the lists,
// at most one per processor but one). 0, or -1 when no lane thread could start (none runs).
int start_lanes(file_hash* c);
// Stops and joins the lanes and frees their events.
void stop_lanes(file_hash* c);
int file_hash_cal_loop(file_hash* c, int64_t off, uint32_t len);
// True when the serial digests cost less than handing the data to another thread: they then
// run in the reader's thread (file_hash_cal_loop does it).
bool hash_inline(const file_hash* c);

// file_hash_parallel.cpp
int run_call(file_hash* c, int64_t off, uint32_t len, int64_t start);
int read_loop(file_hash* c, int k0, int64_t off, uint32_t len, int64_t start);

}  // namespace fh
