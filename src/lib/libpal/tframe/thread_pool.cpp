// Thread pool: per-worker FIFO queues, round-robin dealing, an idle event polled every
// millisecond, and a wait that is decided by the outstanding counts alone.
#include "libpal/tframe/thread_pool.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_thread.h"

namespace {

struct pool_job {
  thread_pool_func func;
  void* arg;
};

struct pool_worker {
  std::atomic<int> running{0};
  os_thread* thread = nullptr;
  queue* q = nullptr;
  std::atomic<int> outstanding{0};  // queued or running on this worker
  char name[256] = {};
  int idx = 0;
  thread_pool* pool = nullptr;
};

thread_local int t_worker_index = -1;

// Pools whose workers had to be cancelled stay allocated (a cancelled thread may still be
// unwinding through its records); kept here so that they remain reachable.
std::mutex g_kept_mu;
std::vector<void*> g_kept;
void keep_pool(void* p) {
  std::lock_guard<std::mutex> lk(g_kept_mu);
  g_kept.push_back(p);
}

}  // namespace

struct thread_pool {
  int count = 0;
  int32_t deal = 0;  // jobs submitted so far; only the submitting thread touches it
  pool_worker* workers = nullptr;
  os_event idle;
};

int thread_pool_busy(thread_pool* pool) {
  if (!pool) return 0;
  int n = 0;
  for (int i = 0; i < pool->count; i++) n += pool->workers[i].outstanding.load(std::memory_order_acquire);
  return n;
}

static int thread_pool_worker(void* p) {
  pool_worker* w = static_cast<pool_worker*>(p);
  thread_pool* pool = w->pool;
  t_worker_index = w->idx;
  LOG_DBG("pal", "==>\n");
  while (w->running.load()) {
    pool_job* j = static_cast<pool_job*>(queue_pop(w->q));
    if (!j) {
      if (thread_pool_busy(pool) == 0) os_event_set(&pool->idle);
      j = static_cast<pool_job*>(queue_pop_wait(w->q, 1));
      if (!j) continue;
    }
    if (j->func) j->func(j->arg);
    w->outstanding.fetch_sub(1, std::memory_order_release);
    delete j;
  }
  LOG_DBG("pal", "<==\n");
  return 0;
}

// Stops and frees workers [0, n). Returns false when a worker had to be cancelled: its records
// are then left allocated, since the cancelled thread may still be unwinding through them.
static bool stop_workers(thread_pool* pool, int n) {
  bool clean = true;
  for (int i = 0; i < n; i++) {
    pool_worker* w = &pool->workers[i];
    LOG_DBG("pal", "[%s]\n", w->name);
    w->running.store(0);
    if (w->thread) {
      int r = os_thread_wait_kill_exit(w->thread, 1000, nullptr);
      w->thread = nullptr;
      if (r != 0) {
        LOG_INFO("pal", "os_thread_wait_kill_exit [%s] ret=%d\n", w->name, r);
        clean = false;
        continue;
      }
    }
    while (pool_job* j = static_cast<pool_job*>(queue_pop(w->q))) {
      w->outstanding.fetch_sub(1);
      delete j;
    }
    queue_close(w->q);
    w->q = nullptr;
  }
  return clean;
}

thread_pool* thread_pool_init(thread_pool_param* param) {
  if (!param || param->thread_count < 0) return nullptr;
  thread_pool* pool = new (std::nothrow) thread_pool;
  if (!pool) return nullptr;
  if (param->thread_count == 0) param->thread_count = os_cpu_count();
  int n = param->thread_count;
  const char* prefix = param->name ? param->name : "thread_pool";
  pool->workers = new (std::nothrow) pool_worker[n];
  if (!pool->workers) {
    LOG_ERR("pal", "malloc workq failed!\n");
    delete pool;
    return nullptr;
  }
  if (os_event_init(&pool->idle) != 0) {
    delete[] pool->workers;
    delete pool;
    return nullptr;
  }
  pool->count = n;  // thread_pool_busy sums every record; unstarted ones count 0
  for (int i = 0; i < n; i++) {
    pool_worker* w = &pool->workers[i];
    snprintf(w->name, sizeof w->name, "%s_%d", prefix, i);
    w->idx = i;
    w->pool = pool;
    w->q = queue_init(0, 0, 0, nullptr);
    w->running.store(1);
    if (w->q) w->thread = os_thread_init2(w->name, thread_pool_worker, w, 0, nullptr);
    if (!w->q || !w->thread) {
      LOG_ERR("pal", "start worker [%s] failed\n", w->name);
      if (stop_workers(pool, i + 1)) {
        os_event_fini(&pool->idle);
        delete[] pool->workers;
        delete pool;
      } else {
        keep_pool(pool);
      }
      return nullptr;
    }
  }
  pool->deal = 0;
  return pool;
}

int thead_ctx_create(thread_pool* pool, thread_pool_func func, void* arg) {
  if (!pool) return -1;
  // A set left over from the previous batch must not end the next wait early.
  if (thread_pool_busy(pool) == 0) os_event_clear(&pool->idle);
  pool->deal++;
  pool_worker* w = &pool->workers[(uint32_t)pool->deal % (uint32_t)pool->count];
  pool_job* j = new (std::nothrow) pool_job;
  if (!j) return -1;
  j->func = func;
  j->arg = arg;
  w->outstanding.fetch_add(1, std::memory_order_release);
  if (queue_push(w->q, j) != 0) {
    LOG_ERR("pal", "Failed to push task to queue");
    w->outstanding.fetch_sub(1);
    delete j;
    return -1;
  }
  return 0;
}

int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) {
  if (!pool) return 0;
  int64_t start = os_mono_ms();
  int wait = timeout_ms < 0 ? 1 : timeout_ms;
  for (;;) {
    pcond_wait(&pool->idle, wait);
    wait = 1;
    if (thread_pool_busy(pool) == 0) return 0;
    if (timeout_ms >= 0 && os_mono_ms() - start >= timeout_ms) return -2;
  }
}

int thread_ctx_exit(thread_pool* pool) {
  if (!pool) return 0;
  if (!stop_workers(pool, pool->count)) {
    LOG_WARN("pal", "thread pool left allocated after a forced stop\n");
    keep_pool(pool);
    return 0;
  }
  os_event_fini(&pool->idle);
  delete[] pool->workers;
  pool->workers = nullptr;
  delete pool;
  return 0;
}

int thread_pool_threads(const thread_pool* pool) { return pool ? pool->count : 0; }

int thread_pool_worker_busy(const thread_pool* pool, int idx) {
  if (!pool || idx < 0 || idx >= pool->count) return -1;
  return pool->workers[idx].outstanding.load();
}

int thread_pool_worker_index() { return t_worker_index; }
