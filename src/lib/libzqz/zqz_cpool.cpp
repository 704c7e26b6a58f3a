// Ordered compression pool (zqz_cpool.h). Slots form a ring: [head, tail) are handed over, oldest
// at head; workers take slots in order from `next`. A slot is handed back only in ring order, so
// the caller sees the blocks in the order it gave them, whatever order the workers finish in.
#include "libzqz/zqz_cpool.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_thread.h"
#include "libzqz/zqz.h"

namespace {

enum slot_state { SLOT_FREE, SLOT_WAIT, SLOT_BUSY, SLOT_DONE };

struct slot {
  uint8_t* plain = nullptr;
  uint8_t* stored = nullptr;
  uint32_t len = 0;
  int32_t zlen = 0;  // compress result: > 0 stored bytes, else the failure
  int64_t tag = 0;
  int64_t ns = 0;
  slot_state state = SLOT_FREE;
};

}  // namespace

struct zqz_cpool {
  int32_t pack_type = 0;
  uint32_t block_len = 0;
  std::vector<slot> slots;
  uint64_t head = 0, tail = 0, next = 0;  // ring positions (slot = position % size)
  bool stop = false;
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::vector<os_thread*> threads;
  std::vector<zcomp> codecs;  // one per worker
  int started = 0;

  slot& at(uint64_t pos) { return slots[pos % slots.size()]; }
};

namespace {

struct worker_arg {
  zqz_cpool* p;
  int idx;
};

int cpool_worker(void* arg) {
  std::unique_ptr<worker_arg> a(static_cast<worker_arg*>(arg));
  zqz_cpool* p = a->p;
  zcomp* zc = &p->codecs[a->idx];
  std::unique_lock<std::mutex> lk(p->mu);
  for (;;) {
    p->work_cv.wait(lk, [p] { return p->stop || p->next < p->tail; });
    if (p->stop) return 0;
    slot& s = p->at(p->next++);
    s.state = SLOT_BUSY;
    lk.unlock();
    // The call and the output room of zqz_pwrite: the stored bytes are the same.
    const auto t0 = std::chrono::steady_clock::now();
    s.zlen = zcomp_compress(zc, s.plain, static_cast<int32_t>(s.len), s.stored, static_cast<int32_t>(2 * s.len));
    s.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    lk.lock();
    s.state = SLOT_DONE;
    p->done_cv.notify_all();
  }
}

void cpool_stop(zqz_cpool* p) {
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->stop = true;
  }
  p->work_cv.notify_all();
  for (os_thread* t : p->threads) os_thread_wait_kill_exit(t, -1, nullptr);
  p->threads.clear();
}

}  // namespace

int zqz_cpool_threads(uint32_t block_len) {
  // Small blocks cost more in hand-offs than compressing them takes.
  if (block_len < 16384) return 0;
  if (const char* env = getenv("ZQ_ZQZ_THREADS"); env && *env) {
    char* end = nullptr;
    long n = strtol(env, &end, 10);
    if (end && *end == 0 && n >= 0) return n <= 1 ? 0 : static_cast<int>(n > 16 ? 16 : n);
    LOG_WARN(ZQZ_TAG, "ZQ_ZQZ_THREADS=%s is not a number: ignored\n", env);
  }
  int n = os_cpu_count() - 1;
  if (n < 2) return 0;
  return n > 4 ? 4 : n;
}

zqz_cpool* zqz_cpool_new(int32_t pack_type, uint32_t block_len, int threads, int depth, errp* e) {
  if (threads < 1 || depth <= threads || block_len == 0 || block_len >= ZQZ_MAX_BLOCK_LEN_SET) {
    ERRP_SET(e, VERR_INVALID_PARAM, "compression pool: threads=%d depth=%d block_len=%u", threads, depth, block_len);
    return nullptr;
  }
  auto p = std::unique_ptr<zqz_cpool, void (*)(zqz_cpool*)>(new (std::nothrow) zqz_cpool, zqz_cpool_free);
  if (!p) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  p->pack_type = pack_type;
  p->block_len = block_len;
  p->slots.resize(static_cast<size_t>(depth));
  for (slot& s : p->slots) {
    s.plain = static_cast<uint8_t*>(malloc(block_len));
    s.stored = static_cast<uint8_t*>(malloc(2ull * block_len));
    if (!s.plain || !s.stored) {
      ERRP_SET0(e, VERR_NO_MEMORY);
      return nullptr;
    }
  }
  p->codecs.assign(static_cast<size_t>(threads), zcomp{});
  for (zcomp& zc : p->codecs) {
    zc.pack_type = pack_type;
    if (zcomp_open_ex(&zc) < 0) {
      ERRP_SET(e, VERR_INVALID_PARAM, "pack_type=%d not support", pack_type);
      return nullptr;
    }
  }
  for (int i = 0; i < threads; i++) {
    auto* a = new (std::nothrow) worker_arg{p.get(), i};
    os_thread* t = a ? os_thread_init2("zqz_pack", cpool_worker, a, 0, nullptr) : nullptr;
    if (!t) {
      delete a;
      ERRP_SET(e, VERR_GENERAL, "compression pool: thread start failed");
      return nullptr;
    }
    p->threads.push_back(t);
  }
  return p.release();
}

void zqz_cpool_free(zqz_cpool* p) {
  if (!p) return;
  cpool_stop(p);
  for (zcomp& zc : p->codecs) zcomp_close(&zc);
  for (slot& s : p->slots) {
    free(s.plain);
    free(s.stored);
  }
  delete p;
}

uint8_t* zqz_cpool_slot(zqz_cpool* p) {
  if (p->tail - p->head >= p->slots.size()) return nullptr;
  return p->at(p->tail).plain;
}

int zqz_cpool_submit(zqz_cpool* p, uint32_t len, int64_t tag) {
  if (len == 0 || len > p->block_len || p->tail - p->head >= p->slots.size()) return -1;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    slot& s = p->at(p->tail);
    s.len = len;
    s.tag = tag;
    s.zlen = 0;
    s.state = SLOT_WAIT;
    p->tail++;
  }
  p->work_cv.notify_one();
  return 0;
}

int zqz_cpool_pending(const zqz_cpool* p) { return static_cast<int>(p->tail - p->head); }

int zqz_cpool_oldest(zqz_cpool* p, zqz_cpool_blk* out, errp* e) {
  if (p->head == p->tail) {
    ERRP_SET(e, VERR_INVALID_PARAM, "compression pool: no block pending");
    return -1;
  }
  slot& s = p->at(p->head);
  {
    std::unique_lock<std::mutex> lk(p->mu);
    p->done_cv.wait(lk, [&s] { return s.state == SLOT_DONE; });
  }
  if (s.zlen <= 0) {
    ERRP_SET(e, VERR_DEV_IO, "compress len=%u failed ret=%d", s.len, s.zlen);
    return -1;
  }
  *out = zqz_cpool_blk{s.plain, s.stored, s.len, static_cast<uint32_t>(s.zlen), s.tag, s.ns};
  return 0;
}

int zqz_cpool_ready(zqz_cpool* p) {
  if (p->head == p->tail) return 0;
  std::lock_guard<std::mutex> lk(p->mu);
  return p->at(p->head).state == SLOT_DONE ? 1 : 0;
}

int64_t zqz_cpool_oldest_tag(const zqz_cpool* p) {
  return p->head == p->tail ? 0 : p->slots[p->head % p->slots.size()].tag;
}

void zqz_cpool_pop(zqz_cpool* p) {
  if (p->head == p->tail) return;
  std::unique_lock<std::mutex> lk(p->mu);
  slot& s = p->at(p->head);
  p->done_cv.wait(lk, [&s] { return s.state == SLOT_DONE; });
  s.state = SLOT_FREE;
  p->head++;
}

void zqz_cpool_drop(zqz_cpool* p) {
  while (p->head != p->tail) zqz_cpool_pop(p);
}
