// Thread pool: dealing order, waits, idle signalling, destruction.
#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_thread.h"

namespace {

// Stops the pool at scope end, so an ASSERT that returns early still shuts the workers down. A
// failed init is fine here because thread_ctx_exit accepts null. Records declared after the owner
// are destroyed before the pool stops, so their jobs must have finished by then.
struct pool_owner {
  thread_pool* p;
  explicit pool_owner(thread_pool* pool) : p(pool) {}
  ~pool_owner() { thread_ctx_exit(p); }
};

// The worker field starts at -2 because -1 is already the answer thread_pool_worker_index gives
// off the pool; a job that never ran stays distinguishable.
struct where_job {
  std::atomic<int> worker{-2};
  char name[300] = {};
};

int record_where(void* a) {
  where_job* j = static_cast<where_job*>(a);
  os_thread_get_name(j->name, sizeof j->name);
  j->worker.store(thread_pool_worker_index());
  return 0;
}

TEST(ThreadPool, CountZeroTakesProcessorsAndNamesWorkers) {
  thread_pool_param prm{0, "tpname"};
  pool_owner po(thread_pool_init(&prm));
  ASSERT_NE(po.p, nullptr);
  EXPECT_EQ(prm.thread_count, os_cpu_count());
  EXPECT_EQ(thread_pool_threads(po.p), os_cpu_count());
  // Init has overwritten the zero in prm with the real count, so this is the number of workers.
  int n = prm.thread_count;
  std::vector<where_job> jobs(n);
  for (int i = 0; i < n; i++) ASSERT_EQ(thead_ctx_create(po.p, record_where, &jobs[i]), 0);
  ASSERT_EQ(thread_pool_wait_idle(po.p, 10000), 0);
  // Job i+1 goes to worker (i+1) % n; its thread is named "tpname_<index>".
  for (int i = 0; i < n; i++) {
    // The deal counter is raised before the modulo, so the first job skips worker 0. With n = 4,
    // jobs 0, 1, 2, 3 land on workers 1, 2, 3, 0.
    int w = (i + 1) % n;
    EXPECT_EQ(jobs[i].worker.load(), w);
    // The closing underscore keeps "tpname_1_" from matching a thread called "tpname_10_...". Only
    // the start of the name is compared.
    std::string want = "tpname_" + std::to_string(w) + "_";
    EXPECT_EQ(std::string(jobs[i].name).rfind(want, 0), 0u) << jobs[i].name;
  }
  EXPECT_EQ(thread_pool_worker_index(), -1);
}

TEST(ThreadPool, DealsRoundRobinFromTheDealCounter) {
  struct row {
    int threads;
    std::vector<int> want;
  } rows[] = {
      {4, {1, 2, 3, 0, 1}},
      {1, {0, 0, 0}},
      {3, {1, 2, 0, 1, 2, 0, 1}},
  };
  for (const row& r : rows) {
    thread_pool_param prm{r.threads, "deal"};
    pool_owner po(thread_pool_init(&prm));
    ASSERT_NE(po.p, nullptr);
    std::vector<where_job> jobs(r.want.size());
    for (auto& j : jobs) ASSERT_EQ(thead_ctx_create(po.p, record_where, &j), 0);
    ASSERT_EQ(thread_pool_wait_idle(po.p, 10000), 0);
    for (size_t i = 0; i < jobs.size(); i++)
      EXPECT_EQ(jobs[i].worker.load(), r.want[i]) << r.threads << " threads, job " << i + 1;
    // A second batch continues the cycle where the first left off.
    where_job next;
    ASSERT_EQ(thead_ctx_create(po.p, record_where, &next), 0);
    ASSERT_EQ(thread_pool_wait_idle(po.p, 10000), 0);
    // With 4 threads and 5 jobs dealt, this is the sixth, and 6 % 4 = 2. Waiting for idle does not
    // reset the counter.
    EXPECT_EQ(next.worker.load(), (int)((r.want.size() + 1) % r.threads));
  }
}

TEST(ThreadPool, WaitOnUnusedPoolReturnsAtOnce) {
  thread_pool_param prm{3, "idle"};
  pool_owner po(thread_pool_init(&prm));
  ASSERT_NE(po.p, nullptr);
  EXPECT_EQ(thread_pool_busy(po.p), 0);
  EXPECT_EQ(thread_pool_wait_idle(po.p, 1000), 0);
  // A zero timeout still succeeds because the wait checks the outstanding counts before it checks
  // the deadline.
  EXPECT_EQ(thread_pool_wait_idle(po.p, 0), 0);
}

// Since done counts runs rather than flagging one, a single record can be submitted many times.
struct sleep_job {
  int ms;
  std::atomic<int> done{0};
};

int sleeper(void* a) {
  sleep_job* j = static_cast<sleep_job*>(a);
  os_sleep_ms(j->ms);
  j->done.fetch_add(1);
  return 0;
}

TEST(ThreadPool, WaitTimesOutThenSecondWaitSucceeds) {
  thread_pool_param prm{2, "tmo"};
  pool_owner po(thread_pool_init(&prm));
  ASSERT_NE(po.p, nullptr);
  sleep_job j{400};
  ASSERT_EQ(thead_ctx_create(po.p, sleeper, &j), 0);
  // The submitting thread raises the count before it queues the job, so this reads 1 whether or
  // not the worker has picked it up.
  EXPECT_EQ(thread_pool_busy(po.p), 1);
  int64_t t0 = os_mono_ms();
  EXPECT_EQ(thread_pool_wait_idle(po.p, 100), -2);
  EXPECT_GE(os_mono_ms() - t0, 100);
  EXPECT_EQ(j.done.load(), 0);
  // A zero timeout works as a poll while the job is still sleeping. Neither timeout cancels the
  // job, so the longer wait below can see it finish.
  EXPECT_EQ(thread_pool_wait_idle(po.p, 0), -2);
  EXPECT_EQ(thread_pool_wait_idle(po.p, 10000), 0);
  EXPECT_EQ(j.done.load(), 1);
  EXPECT_EQ(thread_pool_busy(po.p), 0);
}

TEST(ThreadPool, JobsOfOneWorkerRunInOrderAndAllRunOnce) {
  thread_pool_param prm{5, "order"};
  pool_owner po(thread_pool_init(&prm));
  ASSERT_NE(po.p, nullptr);
  const int n = 2000;
  struct rec {
    std::atomic<int>* seq;
    int order;
    int worker;
    int runs;
  };
  std::atomic<int> seq{0};
  std::vector<rec> r(n);
  for (int i = 0; i < n; i++) {
    // The plain int fields need no atomics: the worker writes them before its release decrement of
    // the outstanding count, and the wait reads that count with acquire before returning 0.
    r[i] = {&seq, -1, -1, 0};
    ASSERT_EQ(thead_ctx_create(po.p, [](void* a) {
      rec* x = static_cast<rec*>(a);
      x->order = x->seq->fetch_add(1);
      x->worker = thread_pool_worker_index();
      x->runs++;
      return 0;
    }, &r[i]), 0);
  }
  ASSERT_EQ(thread_pool_wait_idle(po.p, 30000), 0);
  // Tickets from seq are global, so one worker's jobs have gaps but must still rise. Starting at
  // -1 lets ticket 0 pass.
  std::vector<int> last(5, -1);
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(r[i].runs, 1) << i;
    ASSERT_EQ(r[i].worker, (i + 1) % 5);
    EXPECT_GT(r[i].order, last[r[i].worker]) << i;
    last[r[i].worker] = r[i].order;
  }
}

// A worker may see zero outstanding jobs, then set the event just after a submission has cleared
// it. The wait survives this because it treats the event as a wake-up only and rechecks the
// counts.
TEST(ThreadPool, NoJobLostToStaleIdleSignal) {
  thread_pool_param prm{4, "stale"};
  pool_owner po(thread_pool_init(&prm));
  ASSERT_NE(po.p, nullptr);
  // The pool idles between batches, so its workers keep setting the idle event; a job
  // submitted right after a batch must still be waited for.
  sleep_job j{2};
  for (int i = 1; i <= 150; i++) {
    ASSERT_EQ(thead_ctx_create(po.p, sleeper, &j), 0);
    ASSERT_EQ(thread_pool_wait_idle(po.p, 10000), 0);
    ASSERT_EQ(j.done.load(), i) << "batch " << i;
    if (i % 10 == 0) os_sleep_ms(3);  // let the idle workers set the event meanwhile
  }
}

TEST(ThreadPool, ExitDropsQueuedJobsWithoutRunningThem) {
  thread_pool_param prm{1, "drop"};
  thread_pool* p = thread_pool_init(&prm);
  ASSERT_NE(p, nullptr);
  struct first_job {
    std::atomic<int> started{0};
    std::atomic<int> done{0};
  } first;
  sleep_job rest{0};
  ASSERT_EQ(thead_ctx_create(p, [](void* a) {
    first_job* f = static_cast<first_job*>(a);
    f->started.store(1);
    os_sleep_ms(200);
    f->done.store(1);
    return 0;
  }, &first), 0);
  for (int i = 0; i < 5; i++) ASSERT_EQ(thead_ctx_create(p, sleeper, &rest), 0);
  // The first job counts until it completes, so the total is 1 + 5 whether it is running or still
  // queued.
  EXPECT_EQ(thread_pool_busy(p), 6);
  // Exit must not begin before the first job is running; otherwise the worker could leave its loop
  // without taking it, and done would stay 0.
  for (int i = 0; i < 5000 && !first.started.load(); i++) os_sleep_ms(1);
  ASSERT_EQ(first.started.load(), 1);
  // The 200 ms job fits in the 1000 ms that stop_workers allows a worker. The worker then finds
  // running cleared and leaves the rest in the queue.
  EXPECT_EQ(thread_ctx_exit(p), 0);
  EXPECT_EQ(first.done.load(), 1);  // the job in hand finishes
  EXPECT_EQ(rest.done.load(), 0);   // the queued ones are dropped (ASan checks they are freed)
}

TEST(ThreadPool, ExitCancelsAJobThatRunsTooLong) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes (GCC 12) do not follow a cancelled thread's unwinding (ASan aborts,
  // TSan loses the locks it holds); the release build runs this.
  GTEST_SKIP() << "thread cancellation under a sanitizer";
#endif
  thread_pool_param prm{2, "cut"};
  thread_pool* p = thread_pool_init(&prm);
  ASSERT_NE(p, nullptr);
  // Static, because the cancelled thread may still be unwinding after exit returns and must not
  // write to a dead stack frame.
  static std::atomic<int> unwound{0};
  struct guard {
    ~guard() { unwound.store(1); }
  };
  ASSERT_EQ(thead_ctx_create(p, [](void*) {
    guard g;
    os_sleep_ms(20000);
    return 0;
  }, nullptr), 0);
  // Gives the worker time to take the job; a job still queued at exit would be dropped and its
  // guard never built.
  os_sleep_ms(20);
  int64_t t0 = os_mono_ms();
  EXPECT_EQ(thread_ctx_exit(p), 0);
  EXPECT_LT(os_mono_ms() - t0, 15000);  // did not wait for the job to end by itself
  for (int i = 0; i < 5000 && !unwound.load(); i++) os_sleep_ms(1);
  EXPECT_EQ(unwound.load(), 1);
}

TEST(ThreadPool, InitFailsCleanlyWhenWorkersCannotStart) {
  const char* old = getenv("ZQ_THREAD_STACK_SIZE");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved = old ? old : "";
  setenv("ZQ_THREAD_STACK_SIZE", "1073741824G", 1);  // no system gives such a stack
  thread_pool_param prm{3, "nostack"};
  EXPECT_EQ(thread_pool_init(&prm), nullptr);
  if (old) {
    setenv("ZQ_THREAD_STACK_SIZE", saved.c_str(), 1);
  } else {
    unsetenv("ZQ_THREAD_STACK_SIZE");
  }
  prm = {3, "stack_ok"};
  pool_owner po(thread_pool_init(&prm));
  EXPECT_NE(po.p, nullptr);
}

// Workers and the test thread both log through the hook, so appends to g_log are locked.
std::mutex g_log_mu;
std::vector<std::pair<int, std::string>> g_log;
void log_hook(uint32_t level, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_log.emplace_back((int)(level & 0xff), buf);
}

TEST(ThreadPool, WorkersLogTheirStartAndEnd) {
  g_log.clear();
  log2_set_hook(nullptr, log_hook);
  thread_pool_param prm{2, "logd"};
  thread_pool* p = thread_pool_init(&prm);
  ASSERT_NE(p, nullptr);
  // The hook stays installed until exit returns, so that the workers' closing lines are captured.
  EXPECT_EQ(thread_ctx_exit(p), 0);
  log2_set_hook(nullptr, nullptr);
  std::map<std::string, int> dbg;
  for (auto& l : g_log)
    if (l.first == 7) dbg[l.second]++;
  EXPECT_EQ(dbg["==>\n"], 2);
  EXPECT_EQ(dbg["<==\n"], 2);
  // The bracketed names are logged by stop_workers on the thread calling exit, once per worker;
  // the arrows come from the workers themselves.
  EXPECT_EQ(dbg["[logd_0]\n"], 1);
  EXPECT_EQ(dbg["[logd_1]\n"], 1);
}

TEST(ThreadPool, BadArguments) {
  thread_pool_param neg{-1, "neg"};
  EXPECT_EQ(thread_pool_init(&neg), nullptr);
  EXPECT_EQ(thread_pool_init(nullptr), nullptr);
  EXPECT_EQ(thead_ctx_create(nullptr, sleeper, nullptr), -1);
  EXPECT_EQ(thread_ctx_exit(nullptr), 0);
  thread_pool_param prm{2, nullptr};
  pool_owner po(thread_pool_init(&prm));
  ASSERT_NE(po.p, nullptr);
  EXPECT_EQ(thread_pool_worker_busy(po.p, 2), -1);
  EXPECT_EQ(thread_pool_worker_busy(po.p, -1), -1);
  // A job without a function is counted and completed.
  ASSERT_EQ(thead_ctx_create(po.p, nullptr, nullptr), 0);
  // The worker skips the call when the function is null but still lowers its count, so the wait
  // can end.
  EXPECT_EQ(thread_pool_wait_idle(po.p, 10000), 0);
}

}  // namespace
