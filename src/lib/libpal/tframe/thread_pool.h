// Fixed-size pool of named worker threads. Each worker owns a FIFO queue; jobs are dealt to the
// workers in turn (round robin from the deal counter) and waited on as a batch.
// One thread submits and waits; jobs report through the memory their argument points to.
#pragma once
#include <cstdint>

// A job; its result is ignored.
typedef int (*thread_pool_func)(void* arg);

struct thread_pool_param {
  int32_t thread_count;  // 0: one worker per processor (written back by thread_pool_init)
  const char* name;      // prefix of the worker names "%s_%d"; null is taken as "thread_pool"
};

struct thread_pool;  // opaque

// Creates the workers and starts their threads. Null on failure (nothing is left running).
thread_pool* thread_pool_init(thread_pool_param* param);
// Submits one job: 0, or -1 (allocation or queue failure; the pool is unchanged).
int thead_ctx_create(thread_pool* pool, thread_pool_func func, void* arg);
// 0 once every job submitted so far has finished; -2 when timeout_ms passed first.
int thread_pool_wait_idle(thread_pool* pool, int timeout_ms);
// Jobs queued or running.
int thread_pool_busy(thread_pool* pool);
// Stops the workers (a worker still busy after 1000 ms is cancelled), drops queued jobs
// without running them and frees the pool. Returns 0; null is ignored.
int thread_ctx_exit(thread_pool* pool);

// Number of workers.
int thread_pool_threads(const thread_pool* pool);
// Jobs queued or running on worker idx (0-based); -1 for a bad index.
int thread_pool_worker_busy(const thread_pool* pool, int idx);
// Index of the pool worker running the caller, or -1 outside a pool worker.
int thread_pool_worker_index();
