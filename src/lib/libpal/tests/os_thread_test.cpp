// Threads, events, queues and sleeping.
#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>

#include "liblog/log2_capture.h"
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"

namespace {

using log_capture = log2_capture;

// ---- events ---------------------------------------------------------------------------------

TEST(OsEvent, TwoSetsSatisfyOneWaitOnly) {
  os_event* ev = os_event_create();
  ASSERT_NE(ev, nullptr);
  os_event_set(ev);
  os_event_set(ev);
  // The event is a flag and not a count. The first wait takes it and resets it, so the next one
  // finds nothing and answers -2, the time-out result.
  EXPECT_EQ(pcond_wait(ev, 0), 0);
  EXPECT_EQ(pcond_wait(ev, 0), -2);
  EXPECT_EQ(pcond_wait(ev, 20), -2);
  os_event_set(ev);
  // A clear withdraws a set that nobody has waited for yet.
  os_event_clear(ev);
  EXPECT_EQ(pcond_wait(ev, 0), -2);
  os_event_destroy(ev);
  os_event_destroy(nullptr);
}

TEST(OsEvent, TimedWaitHonoursTimeoutAndWakesOnSet) {
  // This event lives on the stack, so it is paired with init and fini instead of create and
  // destroy.
  os_event ev;
  ASSERT_EQ(os_event_init(&ev), 0);
  int64_t t0 = os_mono_ms();
  EXPECT_EQ(pcond_wait(&ev, 100), -2);
  // One millisecond of slack, since both clock readings are whole milliseconds.
  EXPECT_GE(os_mono_ms() - t0, 99);

  // Set from another thread while we wait forever.
  os_thread* t = os_thread_init2("ev_setter", [](void* p) {
    // The pause makes it likely that the main thread is already waiting. If the set came first,
    // the event would stay set and the wait would still return 0.
    os_sleep_ms(30);
    os_event_set(static_cast<os_event*>(p));
    return 0;
  }, &ev, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pcond_wait(&ev, -1), 0);
  // The setter uses ev, so it must have ended before the event is torn down.
  EXPECT_EQ(os_thread_wait(t, -1, nullptr), 0);
  os_thread_release(t);
  os_event_fini(&ev);
  os_event_fini(&ev);  // second call does nothing
}

// ---- threads --------------------------------------------------------------------------------

struct name_probe {
  char name[300];
  // The size the running thread reads about itself, to compare with what the handle claims.
  size_t stack;
};

int probe_thread(void* p) {
  name_probe* np = static_cast<name_probe*>(p);
  os_thread_get_name(np->name, sizeof np->name);
  pthread_attr_t a;
  // Stays 0 if the attributes cannot be read, which makes the callers' size checks fail instead of
  // comparing garbage.
  np->stack = 0;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &np->stack);
    pthread_attr_destroy(&a);
  }
  return 42;
}

TEST(OsThread, NamesItselfAndReturnsExitValue) {
  name_probe np{};
  os_thread* t = os_thread_init2("probe_thr", probe_thread, &np, 0, nullptr);
  ASSERT_NE(t, nullptr);
  int ev = -1;
  ASSERT_EQ(os_thread_wait(t, 5000, &ev), 0);
  EXPECT_EQ(ev, 42);
  // rfind with position 0 tests for a prefix, so the name may carry more text after probe_thr.
  EXPECT_EQ(std::string(np.name).rfind("probe_thr", 0), 0u) << np.name;
  EXPECT_TRUE(os_thread_finished(t));
  // A second wait on a joined thread: 0 with exit value 0.
  ev = -1;
  EXPECT_EQ(os_thread_wait(t, 0, &ev), 0);
  EXPECT_EQ(ev, 0);
  // Waiting does not free the handle, which is why the calls above may still use it; the release
  // ends its life.
  os_thread_release(t);
}

// A stack below the working minimum is raised to it with a warning: a thread given 16 KiB
// would die with SIGSEGV in its first deep call.
TEST(OsThread, SmallStacksAreRaisedToTheMinimum) {
  // The last value is a single byte under the limit and pins the exact comparison.
  for (size_t given : {(size_t)16384, (size_t)49152, (size_t)OS_THREAD_STACK_MIN - 1}) {
    SCOPED_TRACE(given);
    name_probe np{};
    log_capture lc;
    os_thread* t = os_thread_init2("small_stack", probe_thread, &np, given, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    // The handle reports the size in use, not the one asked for.
    EXPECT_EQ(os_thread_stack_size(t), (size_t)OS_THREAD_STACK_MIN);
    EXPECT_GE(np.stack, (size_t)OS_THREAD_STACK_MIN);
    EXPECT_EQ(lc.level_of("stack size " + std::to_string(given) + " too small, " +
                          std::to_string(OS_THREAD_STACK_MIN) + " used\n"), 4);
    os_thread_release(t);
  }
}

TEST(OsThread, StackSizes) {
  struct row {
    const char* env;  // null: unset
    // Size passed to os_thread_init2. A nonzero value wins over the environment; 0 leaves the
    // choice to the variable, and then to 256 KiB.
    size_t given;
    size_t want;
  } rows[] = {
      {nullptr, 0, 256 * 1024},
      {"1M", 0, 1024 * 1024},
      {"512k", 0, 512 * 1024},
      {"2097152", 0, 2 * 1024 * 1024},
      {"junk", 0, 256 * 1024},
      {"1M", 384 * 1024, 384 * 1024},
  };
  const char* old = getenv("ZQ_THREAD_STACK_SIZE");
  // Copied because the setenv calls below may invalidate the pointer from getenv. After this, old
  // only tells whether the variable existed.
  std::string saved = old ? old : "";
  for (const row& r : rows) {
    if (r.env) {
      setenv("ZQ_THREAD_STACK_SIZE", r.env, 1);
    } else {
      unsetenv("ZQ_THREAD_STACK_SIZE");
    }
    name_probe np{};
    log_capture lc;
    os_thread* t = os_thread_init2("stack_thr", probe_thread, &np, r.given, nullptr);
    // The size taken from the environment is logged at verb.
    if (r.given == 0 && r.want != 256 * 1024) {
      EXPECT_EQ(lc.level_of("ZQ_ENV_STACK_SIZE=" + std::to_string(r.want)), 8) << r.env;
    }
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    EXPECT_EQ(os_thread_stack_size(t), r.want) << (r.env ? r.env : "(unset)");
    // The system may hand out a larger cached stack, never a smaller one.
    EXPECT_GE(np.stack, r.want) << (r.env ? r.env : "(unset)");
    os_thread_release(t);
  }
  if (old) {
    setenv("ZQ_THREAD_STACK_SIZE", saved.c_str(), 1);
  } else {
    unsetenv("ZQ_THREAD_STACK_SIZE");
  }
}

// Its destructor raises the flag, which shows that a cancelled thread unwinds its C++ stack and
// does not just vanish.
struct unwind_flag {
  std::atomic<int>* flag;
  ~unwind_flag() { flag->store(1); }
};

int sleep_forever(void* p) {
  // Must be built before the sleep: the thread is cancelled inside that call, and only objects
  // that already exist are destroyed.
  unwind_flag u{static_cast<std::atomic<int>*>(p)};
  os_sleep_ms(-1);
  return 0;
}

TEST(OsThread, WaitTimesOutThenWaitsAgain) {
  os_thread* t = os_thread_init2("slow", [](void*) {
    os_sleep_ms(1500);
    return 3;
  }, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  int64_t t0 = os_mono_ms();
  // The thread sleeps 1500 ms, so this wait gives up about 500 ms early. A time-out leaves the
  // thread running and the handle valid for the second wait.
  EXPECT_EQ(os_thread_wait(t, 1000, nullptr), -2);
  EXPECT_GE(os_mono_ms() - t0, 1000);
  int ev = 0;
  EXPECT_EQ(os_thread_wait(t, -1, &ev), 0);
  EXPECT_EQ(ev, 3);
  os_thread_release(t);
}

TEST(OsThread, WaitTimesOutThenKillStopsThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes (GCC 12) do not follow a cancelled thread's unwinding (ASan aborts,
  // TSan loses the locks it holds); the release build runs this.
  GTEST_SKIP() << "thread cancellation under a sanitizer";
#endif
  // The thread writes to this from its destructor, so it has to stay in scope until the polling
  // loop has seen the 1.
  std::atomic<int> unwound{0};
  os_thread* t = os_thread_init2("forever", sleep_forever, &unwound, 0, nullptr);
  ASSERT_NE(t, nullptr);
  int64_t t0 = os_mono_ms();
  EXPECT_EQ(os_thread_wait(t, 1000, nullptr), -2);
  EXPECT_GE(os_mono_ms() - t0, 1000);
  EXPECT_FALSE(os_thread_finished(t));
  errp e{};
  // After this call the handle must not be used again, even though it returns -2: the thread frees
  // it while it ends, which may happen at any moment.
  EXPECT_EQ(os_thread_wait_kill_exit(t, 10, &e), -2);
  EXPECT_EQ(e.no, VERR_TIMEOUT);
  // The cancelled thread unwinds (its handle is freed by the thread itself).
  for (int i = 0; i < 5000 && !unwound.load(); i++) os_sleep_ms(1);
  EXPECT_EQ(unwound.load(), 1);
}

TEST(OsThread, WaitKillExitOnFinishedThreadReturnsZero) {
  os_thread* t = os_thread_init2("quick", [](void*) { return 7; }, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  errp e{};
  EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, &e), 0);
  EXPECT_EQ(e.no, 0);
}

TEST(OsThread, ReleaseBeforeAndAfterFinish) {
  // Released while still running: the thread frees its handle when it ends (ASan checks).
  std::atomic<int> done{0};
  os_thread* t = os_thread_init2("rel_run", [](void* p) {
    os_sleep_ms(50);
    static_cast<std::atomic<int>*>(p)->store(1);
    return 0;
  }, &done, 0, nullptr);
  ASSERT_NE(t, nullptr);
  os_thread_release(t);
  // The handle may be gone after the release, so the test polls its own flag instead of
  // os_thread_finished.
  for (int i = 0; i < 5000 && !done.load(); i++) os_sleep_ms(1);
  EXPECT_EQ(done.load(), 1);
  // The flag is stored before the thread function returns; the pause gives the thread time to end
  // and free its handle.
  os_sleep_ms(20);

  // Released after it has finished: freed at once.
  os_thread* t2 = os_thread_init2("rel_done", [](void*) { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(t2, nullptr);
  for (int i = 0; i < 5000 && !os_thread_finished(t2); i++) os_sleep_ms(1);
  EXPECT_TRUE(os_thread_finished(t2));
  os_thread_release(t2);
  os_thread_release(nullptr);
}

TEST(OsThread, CreationFailureReturnsNull) {
  // A stack the system cannot give: creation fails cleanly (logged), nothing runs.
  std::atomic<int> ran{0};
  log_capture lc;
  // The stack asked for is 2^60 bytes, one EiB, more than the address space of a process can hold.
  os_thread* t = os_thread_init2("huge_stack", [](void* p) {
    static_cast<std::atomic<int>*>(p)->store(1);
    return 0;
  }, &ran, (size_t)1 << 60, nullptr);
  EXPECT_EQ(t, nullptr);
  // Only the beginning is compared, because the rest is the error reported by the system.
  EXPECT_TRUE(lc.has_prefix("pthread_create name:huge_stack error: ", 3));
  // Gives a thread that was started after all a chance to show itself in ran.
  os_sleep_ms(10);
  EXPECT_EQ(ran.load(), 0);
}

TEST(OsThreadDeath, MissingNameOrFunctionIsFatal) {
  // This style runs each death statement in a freshly executed copy of the test program, which
  // suits a process that starts threads; a plain fork could inherit locks held by them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(os_thread_init2(nullptr, [](void*) { return 0; }, nullptr, 0, nullptr), "name!=NULL");
  EXPECT_DEATH(os_thread_init2("x", nullptr, nullptr, 0, nullptr), "func!=NULL");
}

TEST(OsSleep, SleepsAtLeastTheTime) {
  // 1100 ms goes beyond a whole second, so both the seconds and the remainder have to count.
  for (int ms : {0, 5, 1100}) {
    int64_t t0 = os_mono_ms();
    os_sleep_ms(ms);
    EXPECT_GE(os_mono_ms() - t0, ms) << ms;
  }
}

TEST(OsCpu, CountIsPositiveAndStable) {
  EXPECT_GE(os_cpu_count(), 1);
  EXPECT_EQ(os_cpu_count(), os_cpu_count());
}

// ---- queues ---------------------------------------------------------------------------------

TEST(Queue, FifoCountsAndTimeoutZeroPop) {
  // The first argument is the capacity, and 0 means no bound.
  queue* q = queue_init(0, 0, 0, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(queue_empty(q));
  int64_t t0 = os_mono_ms();
  EXPECT_EQ(queue_pop(q), nullptr);
  EXPECT_LT(os_mono_ms() - t0, 500);  // returned at once, with wide slack for a loaded machine
  int v[10];
  // The queue carries pointers. Only the addresses matter here, and the integers are never read.
  for (int i = 0; i < 10; i++) ASSERT_EQ(queue_push(q, &v[i]), 0);
  EXPECT_EQ(queue_size(q), 10);
  EXPECT_FALSE(queue_isfull(q));  // unbounded never full
  // Interleave pops and pushes: order survives the move from the shared to the private list.
  for (int i = 0; i < 5; i++) EXPECT_EQ(queue_pop(q), &v[i]);
  int w[3];
  // v[5] to v[9] are still queued at this point, so these three must come out behind them.
  for (int i = 0; i < 3; i++) ASSERT_EQ(queue_push(q, &w[i]), 0);
  for (int i = 5; i < 10; i++) EXPECT_EQ(queue_pop(q), &v[i]);
  for (int i = 0; i < 3; i++) EXPECT_EQ(queue_pop_wait(q, 10), &w[i]);
  EXPECT_EQ(queue_pop_wait(q, 20), nullptr);
  EXPECT_TRUE(queue_empty(q));
  queue_close(q);
  queue_close(nullptr);
}

TEST(Queue, BoundedPushTimesOutWhileFull) {
  queue* q = queue_init(2, 0, 0, nullptr);
  ASSERT_NE(q, nullptr);
  int a, b, c;
  ASSERT_EQ(queue_push(q, &a), 0);
  ASSERT_EQ(queue_push(q, &b), 0);
  EXPECT_TRUE(queue_isfull(q));
  EXPECT_NE(queue_push(q, &c), 0);  // time-out 0
  int64_t t0 = os_mono_ms();
  EXPECT_EQ(queue_push_wait(q, &c, 100), -2);
  EXPECT_GE(os_mono_ms() - t0, 99);
  EXPECT_EQ(queue_size(q), 2);  // not added
  // Room made by a pop lets a push through; a stale not-full set does not let a push overfill.
  EXPECT_EQ(queue_pop(q), &a);
  EXPECT_EQ(queue_push_wait(q, &c, 100), 0);
  // b and c fill the queue again, so this push has to time out as well.
  EXPECT_NE(queue_push_wait(q, &a, 30), 0);
  EXPECT_EQ(queue_size(q), 2);
  EXPECT_EQ(queue_pop(q), &b);
  EXPECT_EQ(queue_pop(q), &c);
  queue_close(q);
}

// One producer's share: it pushes the addresses of vals[base] up to vals[base + n - 1]. The vector
// must not be resized while the threads run, since the queue holds pointers into it.
struct mpsc_arg {
  queue* q;
  int base;
  int n;
  std::vector<int>* vals;
};

TEST(Queue, ManyProducersOneConsumerBoundedAndUnbounded) {
  // 0 never makes a producer wait, while 8 pushes 8000 elements through eight places and forces
  // the producers to block and retry.
  for (int cap : {0, 8}) {
    const int producers = 4, per = 2000;
    queue* q = queue_init(cap, 0, 0, nullptr);
    ASSERT_NE(q, nullptr);
    std::vector<int> vals(producers * per);
    for (int i = 0; i < producers * per; i++) vals[i] = i;
    // Sized before the first thread starts, so the &args[p] given to a producer stays valid.
    std::vector<mpsc_arg> args(producers);
    std::vector<os_thread*> th;
    for (int p = 0; p < producers; p++) {
      args[p] = {q, p * per, per, &vals};
      th.push_back(os_thread_init2("producer", [](void* x) {
        mpsc_arg* a = static_cast<mpsc_arg*>(x);
        // A push that timed out has not added its element, so repeating it cannot create a
        // duplicate.
        for (int i = 0; i < a->n; i++)
          while (queue_push_wait(a->q, &(*a->vals)[a->base + i], 100) != 0) {
          }
        return 0;
      }, &args[p], 0, nullptr));
      ASSERT_NE(th.back(), nullptr);
    }
    std::vector<int> seen(producers * per, 0);
    std::vector<int> last(producers, -1);
    for (int got = 0; got < producers * per;) {
      // The limit of five seconds turns a lost element into a test failure instead of a hang.
      int* e = static_cast<int*>(queue_pop_wait(q, 5000));
      ASSERT_NE(e, nullptr) << "cap " << cap << " after " << got;
      // Each producer owns 2000 consecutive values, so the division finds it: 4321 / 2000 is
      // producer 2.
      int p = *e / per;
      EXPECT_GT(*e, last[p]);  // one producer's elements keep their order
      last[p] = *e;
      // Counting, rather than marking, lets the final check catch duplicates as well as losses.
      seen[*e]++;
      got++;
    }
    for (os_thread* t : th) {
      EXPECT_EQ(os_thread_wait(t, -1, nullptr), 0);
      os_thread_release(t);
    }
    for (int i = 0; i < producers * per; i++) ASSERT_EQ(seen[i], 1) << i;
    EXPECT_TRUE(queue_empty(q));
    queue_close(q);
  }
}

// Collects what the delete callback receives, in order. It is global because the callback is a
// lambda without captures.
std::vector<void*> g_deleted;

TEST(Queue, DeleteFromSharedAndPrivateListsAndClear) {
  g_deleted.clear();
  queue* q = queue_init(0, 0, 0, [](void* e) { g_deleted.push_back(e); });
  ASSERT_NE(q, nullptr);
  int v[6];
  for (int i = 0; i < 4; i++) queue_push(q, &v[i]);
  EXPECT_EQ(queue_pop(q), &v[0]);  // v1..v3 now sit on the private list
  queue_push(q, &v[4]);
  queue_push(q, &v[5]);            // shared list: v4, v5
  EXPECT_EQ(queue_del(q, &v[5]), 0);  // tail of the shared list
  EXPECT_EQ(queue_del(q, &v[2]), 0);  // middle of the private list
  // v[0] was popped and is on neither list, so the call answers -1 and the callback does not run.
  EXPECT_EQ(queue_del(q, &v[0]), -1);
  ASSERT_EQ(g_deleted.size(), 2u);
  EXPECT_EQ(g_deleted[0], &v[5]);
  EXPECT_EQ(g_deleted[1], &v[2]);
  // Six were pushed, one popped and two deleted.
  EXPECT_EQ(queue_size(q), 3);
  queue_push(q, &v[0]);  // appended after v4: the tail was kept right
  EXPECT_EQ(queue_pop(q), &v[1]);
  EXPECT_EQ(queue_pop(q), &v[3]);
  EXPECT_EQ(queue_pop(q), &v[4]);
  EXPECT_EQ(queue_pop(q), &v[0]);
  for (int i = 0; i < 4; i++) queue_push(q, &v[i]);
  // The pop leaves v[1] to v[3] on the private list, so the clear has to empty that list too.
  queue_pop(q);
  queue_clear(q);
  EXPECT_EQ(queue_size(q), 0);
  EXPECT_EQ(queue_pop(q), nullptr);
  // The queue must still work after a clear; a stale tail would lose this element.
  queue_push(q, &v[5]);
  EXPECT_EQ(queue_pop(q), &v[5]);
  queue_close(q);
}

struct linked_elem {
  int value;
  // Sits behind value, so its offset is not zero and a pop has to step back from the link to the
  // start of the element.
  queue_link link;
};

TEST(Queue, ElementsCarryingTheirOwnLink) {
  queue* q = queue_init(0, QUEUE_OWN_LINK, offsetof(linked_elem, link), nullptr);
  ASSERT_NE(q, nullptr);
  // The queue chains these objects through their own link members, so they must stay in place
  // until they are popped.
  linked_elem e[5];
  for (int i = 0; i < 5; i++) {
    e[i].value = i;
    ASSERT_EQ(queue_push(q, &e[i]), 0);
  }
  for (int i = 0; i < 5; i++) {
    linked_elem* x = static_cast<linked_elem*>(queue_pop(q));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->value, i);
  }
  EXPECT_EQ(queue_pop(q), nullptr);
  queue_close(q);
}

TEST(QueueDeath, Assertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int v;
  EXPECT_DEATH(queue_push(nullptr, &v), "hq!=NULL");
  queue* q = queue_init(0, 0, 0, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_DEATH(queue_push(q, nullptr), "node!=NULL");
  // The failing pushes ran in child processes, so this queue is still intact and is closed
  // normally.
  queue_close(q);
  queue* ql = queue_init(0, QUEUE_OWN_LINK, offsetof(linked_elem, link), nullptr);
  ASSERT_NE(ql, nullptr);
  // Deleting is refused on a queue whose elements carry their own link. The assertion fires before
  // v, a plain int without a link, could be treated as an element.
  EXPECT_DEATH(queue_del(ql, &v), "ctx->not_alloc_node == FALSE");
  queue_close(ql);
}

}  // namespace
