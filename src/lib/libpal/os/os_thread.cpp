// Threads, events, queues and sleeping on POSIX threads.
#include "libpal/os/os_thread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "liblog/log2.h"
#include "libpal/utils/pl_assert.h"

namespace {


// Builds the absolute CLOCK_MONOTONIC time that pcond_wait hands to pthread_cond_timedwait;
// os_event_init puts its conditions on the same clock, and the two must stay matched. At 10.7 s
// with 1500 ms, the parts are 11 s and 1200000000 ns, which carries to 12 s and 200000000 ns. One
// carry is enough because both nanosecond parts are below one second.
timespec mono_deadline(int timeout_ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// "256K", "1M", "1m", "2097152", "1MiB" -> bytes; 0 when unreadable.
size_t parse_size(const char* s) {
  if (!s) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || end == s) return 0;
  unsigned long long mul = 1;
  switch (*end) {
    case 'k': case 'K': mul = 1ULL << 10; end++; break;
    case 'm': case 'M': mul = 1ULL << 20; end++; break;
    case 'g': case 'G': mul = 1ULL << 30; end++; break;
    default: break;
  }
  // The "i" and "b" are optional and independent of the multiplier, so "1Mi" and "512B" are read
  // too. Anything left after them makes the whole text unreadable.
  if (*end == 'i' || *end == 'I') end++;
  if (*end == 'b' || *end == 'B') end++;
  if (*end != 0) return 0;
  // Checked by division before multiplying, since the product itself would wrap silently.
  if (v > (~0ULL) / mul) return 0;
  return (size_t)(v * mul);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clock, processors, sleep

int64_t os_mono_ms() {
  // The monotonic clock keeps time-outs measured from this value unaffected when the wall clock is
  // set.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int os_cpu_count() {
  // Computed once, on the first call; processors brought online later are not counted. The
  // fallbacks guarantee at least 1.
  static const int n = [] {
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    if (c < 1) c = sysconf(_SC_NPROCESSORS_CONF);
    return c < 1 ? 1 : (int)c;
  }();
  return n;
}

// A signal ends nanosleep early with the unslept part in rem, so sleeping goes on from there
// instead of starting over or returning short.
static void sleep_exact(time_t sec, long nsec) {
  timespec req{sec, nsec}, rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// A negative ms never returns. Otherwise the time is slept in two parts because tv_nsec must stay
// below one second: 2500 becomes 2 s, then 500000000 ns.
void os_sleep_ms(int ms) {
  if (ms < 0) {
    for (;;) sleep_exact(3600, 0);
  }
  if (ms >= 1000) sleep_exact(ms / 1000, 0);
  if (ms % 1000) sleep_exact(0, (long)(ms % 1000) * 1000000L);
}

// ---------------------------------------------------------------------------------------------
// Threads

namespace {
// Two bits that decide who frees the handle of a thread that was not joined. Each side sets its
// own bit with fetch_or and looks at the previous value; whoever finds the other's bit already set
// is last and deletes.
enum : uint32_t { TH_FINISHED = 1, TH_RELEASED = 2 };

// Carries the start arguments to the new thread, which deletes it. The name is copied in, so the
// caller's string need not outlive os_thread_init2.
struct start_rec {
  char name[OS_THREAD_NAME_MAX + 1];
  os_thread_func func;
  void* arg;
  os_thread* t;
};
}  // namespace

struct os_thread {
  pthread_t tid{};
  std::atomic<uint32_t> state{0};  // TH_FINISHED by the thread, TH_RELEASED by the owner
  // joined and detached are plain fields touched only by the owner's calls, not by the thread
  // itself, so one handle must not be waited on or released from two threads at once.
  bool joined = false;
  bool detached = false;
  size_t stack_size = 0;
};

// Runs when the function returns or the thread is cancelled: drop the name, mark finished, and
// free the handle when its owner has already let go of it.
static void thread_end(void* p) {
  os_thread* t = static_cast<os_thread*>(p);
  os_thread_set_name(nullptr);
  uint32_t prev = t->state.fetch_or(TH_FINISHED);
  if (prev & TH_RELEASED) delete t;
}

// Everything needed is copied out of the record before it is deleted, so a cancelled func leaves
// no record behind. The cleanup handler runs thread_end on cancellation, and the pop with 1 runs
// it on a normal return as well.
static void* thread_start(void* p) {
  start_rec* s = static_cast<start_rec*>(p);
  os_thread* t = s->t;
  os_thread_func func = s->func;
  void* arg = s->arg;
  os_thread_set_name(s->name);
  delete s;
  int r = 0;
  pthread_cleanup_push(thread_end, t);
  r = func(arg);
  pthread_cleanup_pop(1);
  return (void*)(intptr_t)r;
}

// Returns null on failure with nothing left allocated. On success the caller owns the handle and
// must give it back through os_thread_release, also after a successful wait.
os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, size_t stack_size,
                           const os_thread_opts* opts) {
  pl_assert(name!=NULL);
  pl_assert(func!=NULL);
  (void)opts;
  start_rec* s = new (std::nothrow) start_rec;
  if (!s) return nullptr;
  snprintf(s->name, sizeof s->name, "%s", name);
  s->func = func;
  s->arg = arg;
  os_thread* t = new (std::nothrow) os_thread;
  if (!t) {
    delete s;
    return nullptr;
  }
  s->t = t;
  // A size of 0 means the environment decides, and an unset or unreadable value gives the default.
  // "256K" yields 262144; the minimum below applies to this value as well as to a size passed in.
  if (stack_size == 0) {
    const char* env = getenv("ZQ_THREAD_STACK_SIZE");
    size_t v = parse_size(env);
    if (v) {
      LOG_VERB("pal", "ZQ_ENV_STACK_SIZE=%d", (int)v);
      stack_size = v;
    } else {
      stack_size = OS_THREAD_STACK_DEFAULT;
    }
  }
  if (stack_size < OS_THREAD_STACK_MIN) {
    // A thread whose stack overflows dies with SIGSEGV and no report at all.
    LOG_WARN("pal", "stack size %zu too small, %d used\n", stack_size, OS_THREAD_STACK_MIN);
    stack_size = OS_THREAD_STACK_MIN;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    LOG_WARN("pal", "stack size %zu refused, default used\n", stack_size);
  }
  // Read back from the attributes so that the handle records the size in effect even when the
  // requested one was refused.
  pthread_attr_getstacksize(&attr, &t->stack_size);
  int r = pthread_create(&t->tid, &attr, thread_start, s);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // pthread_create returns its error instead of setting errno, so it is stored for the log call.
    // It is stored again before returning because logging and freeing may change errno.
    errno = r;
    LOG2(LOG2_ERR | LOG2_OS_ERR, "pal", "pthread_create name:%s error: ", name);
    delete s;
    delete t;
    errno = r;
    return nullptr;
  }
  return t;
}

// Returns 0 once joined, -2 on time-out with the thread still running and the handle still usable,
// and -1 on failure. A negative timeout_ms waits without limit. Waiting again after a join returns
// 0 with an exit value of 0, since the real value was handed out by the first join.
int os_thread_wait(os_thread* t, int timeout_ms, int* exit_value) {
  if (!t) return -1;
  if (t->joined) {
    if (exit_value) *exit_value = 0;
    return 0;
  }
  if (t->detached) return -1;
  if (timeout_ms >= 0) {
    int64_t start = os_mono_ms();
    // Polls the finished bit every millisecond; a time-out of 0 checks just once. The bit is set
    // shortly before the thread really ends, so the join below still has to wait for that last
    // stretch.
    while (!(t->state.load() & TH_FINISHED)) {
      if (os_mono_ms() - start >= timeout_ms) return -2;
      os_sleep_ms(1);
    }
  }
  void* rv = nullptr;
  int r = pthread_join(t->tid, &rv);
  if (r != 0) {
    LOG_WARN("pal", "pthread_join ret=%d failed", r);
    pthread_detach(t->tid);
    t->detached = true;
    return -1;
  }
  t->joined = true;
  if (exit_value) *exit_value = rv == PTHREAD_CANCELED ? -1 : (int)(intptr_t)rv;
  return 0;
}

// Consumes the handle whatever the result, so the caller must not use t afterwards. The exception
// is a null t, which is only reported.
int os_thread_wait_kill_exit(os_thread* t, int timeout_ms, errp* e) {
  if (!t) {
    ERRP_SET0(e, VERR_INVALID_HANDLE);
    return -1;
  }
  int r = os_thread_wait(t, timeout_ms, nullptr);
  if (r == -2) {
    ERRP_SET(e, VERR_TIMEOUT, "thread did not end within %d ms", timeout_ms);
    // Cancellation is only a request, and the thread may run on after this function returns. The
    // tid is still valid here because the thread has been neither joined nor detached; the release
    // below then leaves the freeing to thread_end if the thread is still running.
    pthread_cancel(t->tid);
  } else if (r != 0) {
    ERRP_SET(e, VERR_GENERAL, "pthread_join failed");
  }
  os_thread_release(t);
  return r;
}

void os_thread_release(os_thread* t) {
  if (!t) return;
  // After a join the thread has already been through thread_end, so nobody else can touch the
  // handle.
  if (t->joined) {
    delete t;
    return;
  }
  if (!t->detached) {
    pthread_detach(t->tid);
    t->detached = true;
  }
  // After this the thread may free t at any moment, so t may be touched again only when the
  // finished bit was already set.
  uint32_t prev = t->state.fetch_or(TH_RELEASED);
  if (prev & TH_FINISHED) delete t;
}

int os_thread_finished(const os_thread* t) {
  return t && (t->state.load() & TH_FINISHED) ? 1 : 0;
}

size_t os_thread_stack_size(const os_thread* t) { return t ? t->stack_size : 0; }

// ---------------------------------------------------------------------------------------------
// Events

int os_event_init(os_event* ev) {
  if (!ev) return -1;
  memset(ev, 0, sizeof *ev);
  if (pthread_mutex_init(&ev->mu, nullptr) != 0) return -1;
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  int r = pthread_cond_init(&ev->cond, &ca);
  pthread_condattr_destroy(&ca);
  if (r != 0) {
    pthread_mutex_destroy(&ev->mu);
    return -1;
  }
  // Set last, so that os_event_fini does nothing on an event whose init failed.
  ev->inited = 1;
  return 0;
}

void os_event_fini(os_event* ev) {
  if (!ev || !ev->inited) return;
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mu);
  ev->inited = 0;
  ev->flag = 0;
}

os_event* os_event_create() {
  os_event* ev = new (std::nothrow) os_event;
  if (!ev) return nullptr;
  if (os_event_init(ev) != 0) {
    delete ev;
    return nullptr;
  }
  return ev;
}

void os_event_destroy(os_event* ev) {
  if (!ev) return;
  os_event_fini(ev);
  delete ev;
}

// The flag stays set until one waiter consumes it, so a set before the wait is not lost. Several
// sets without a wait between them count as one, which is why the queue rechecks its count after
// waking.
void os_event_set(os_event* ev) {
  if (!ev) return;
  pthread_mutex_lock(&ev->mu);
  ev->flag = 1;
  pthread_cond_signal(&ev->cond);
  pthread_mutex_unlock(&ev->mu);
}

void os_event_clear(os_event* ev) {
  if (!ev) return;
  pthread_mutex_lock(&ev->mu);
  ev->flag = 0;
  pthread_mutex_unlock(&ev->mu);
}

// A thread cancelled inside a condition wait leaves it with the mutex held: release it.
static void unlock_mutex(void* mu) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mu)); }

// Returns 0 after consuming the flag, -2 on time-out and -1 on error. A time-out of 0 only tests
// the flag, and a negative one waits without limit.
int pcond_wait(os_event* ev, int timeout_ms) {
  if (!ev) return -1;
  // The result is gathered in ret because leaving by return between pthread_cleanup_push and its
  // pop is not allowed. The pop with 1 does the unlocking on the normal path.
  int ret = 0;
  pthread_mutex_lock(&ev->mu);
  pthread_cleanup_push(unlock_mutex, &ev->mu);
  if (timeout_ms < 0) {
    while (!ev->flag) {
      int r = pthread_cond_wait(&ev->cond, &ev->mu);
      if (r != 0) {
        LOG_ERR("pal", "pthread_cond_timedwait error ret=%d", r);
        ret = -1;
        break;
      }
    }
  } else if (timeout_ms > 0 && !ev->flag) {
    timespec dl = mono_deadline(timeout_ms);
    while (!ev->flag) {
      int r = pthread_cond_timedwait(&ev->cond, &ev->mu, &dl);
      // Falls through to the flag test below, so a set that arrives just as the time runs out
      // still counts as success.
      if (r == ETIMEDOUT) break;
      if (r != 0) {
        LOG_ERR("pal", "pthread_cond_timedwait error ret=%d", r);
        ret = -1;
        break;
      }
    }
  }
  if (ret == 0) {
    if (ev->flag) {
      ev->flag = 0;
    } else {
      ret = -2;
    }
  }
  pthread_cleanup_pop(1);
  return ret;
}

// ---------------------------------------------------------------------------------------------
// Queue

namespace {
struct qnode {
  queue_link link;  // first member: a qnode* is its queue_link*
  void* elem;
};
}  // namespace

// Producers share the sh list under mu, while pv_head is used without a lock. Popping, queue_del
// and queue_clear must therefore stay with one consumer at a time.
struct queue {
  std::atomic<int> count{0};
  int capacity = 0;
  bool own_link = false;
  size_t link_off = 0;
  queue_del_cb cb = nullptr;
  pthread_mutex_t mu;
  queue_link* sh_head = nullptr;  // producers append here under mu
  queue_link* sh_tail = nullptr;
  queue_link* pv_head = nullptr;  // the consumer's private list
  os_event not_empty;
  os_event not_full;
};

// With own_link the link lies inside the element, so the element is found by stepping back: a link
// at address 1016 with link_off 16 belongs to the element at 1000.
static void* link_elem(const queue* q, queue_link* l) {
  if (q->own_link) return reinterpret_cast<char*>(l) - q->link_off;
  return reinterpret_cast<qnode*>(l)->elem;
}

static void free_link(const queue* q, queue_link* l) {
  if (!q->own_link) delete reinterpret_cast<qnode*>(l);
}

queue* queue_init(int capacity, uint32_t flags, size_t link_offset, queue_del_cb cb) {
  queue* q = new (std::nothrow) queue;
  if (!q) return nullptr;
  // A capacity of 0 stands for no limit, and negative values are folded into it.
  q->capacity = capacity > 0 ? capacity : 0;
  q->own_link = (flags & QUEUE_OWN_LINK) != 0;
  q->link_off = link_offset;
  q->cb = cb;
  if (pthread_mutex_init(&q->mu, nullptr) != 0) {
    delete q;
    return nullptr;
  }
  if (os_event_init(&q->not_empty) != 0) {
    pthread_mutex_destroy(&q->mu);
    delete q;
    return nullptr;
  }
  if (os_event_init(&q->not_full) != 0) {
    os_event_fini(&q->not_empty);
    pthread_mutex_destroy(&q->mu);
    delete q;
    return nullptr;
  }
  return q;
}

int queue_push_wait(queue* hq, void* node, int timeout_ms) {
  pl_assert(hq!=NULL);
  pl_assert(node!=NULL);
  queue* q = hq;
  if (q->capacity > 0 && q->count.load() >= q->capacity) {
    // A set left over from an earlier pop may wake us while still full: wait again for the rest
    // of the time-out.
    int64_t start = os_mono_ms();
    while (q->count.load() >= q->capacity) {
      int left = timeout_ms;
      if (timeout_ms > 0) {
        int64_t el = os_mono_ms() - start;
        if (el >= timeout_ms) break;
        left = (int)(timeout_ms - el);
      }
      int r = pcond_wait(&q->not_full, left);
      if (r != 0) return r;
      // With a time-out of 0 the wait merely used up a leftover set, so the count gets one last
      // check instead of another round.
      if (timeout_ms == 0) break;
    }
    if (q->count.load() >= q->capacity) return -1;
  }
  queue_link* l;
  if (q->own_link) {
    l = reinterpret_cast<queue_link*>(static_cast<char*>(node) + q->link_off);
  } else {
    qnode* n = new (std::nothrow) qnode;
    if (!n) return -1;
    n->elem = node;
    l = &n->link;
  }
  l->next = nullptr;
  pthread_mutex_lock(&q->mu);
  if (q->sh_tail) {
    q->sh_tail->next = l;
  } else {
    q->sh_head = l;
  }
  q->sh_tail = l;
  pthread_mutex_unlock(&q->mu);
  // Counted only after the link is in the list, so a consumer that sees a count above 0 finds an
  // element. The event comes last, so that a woken consumer sees the new count.
  q->count.fetch_add(1);
  os_event_set(&q->not_empty);
  return 0;
}

int queue_push(queue* q, void* elem) { return queue_push_wait(q, elem, 0); }

void* queue_pop_wait(queue* q, int timeout_ms) {
  if (!q) return nullptr;
  if (q->count.load() == 0) {
    if (timeout_ms == 0) return nullptr;
    int64_t start = os_mono_ms();
    while (q->count.load() == 0) {
      int left = timeout_ms;
      if (timeout_ms > 0) {
        int64_t el = os_mono_ms() - start;
        if (el >= timeout_ms) break;
        left = (int)(timeout_ms - el);
      }
      if (pcond_wait(&q->not_empty, left) == -1) break;
    }
    if (q->count.load() == 0) return nullptr;
  }
  // Takes the whole shared list in one locking, and only when the private list is empty, which
  // keeps the order. After pushes of A, B and C, the first pop moves all three and returns A; a
  // later D waits in the shared list until B and C are gone.
  if (!q->pv_head) {
    pthread_mutex_lock(&q->mu);
    q->pv_head = q->sh_head;
    q->sh_head = q->sh_tail = nullptr;
    pthread_mutex_unlock(&q->mu);
  }
  queue_link* l = q->pv_head;
  if (!l) return nullptr;
  // The next link and the element must be read first, because free_link may delete the node
  // holding both.
  q->pv_head = l->next;
  void* elem = link_elem(q, l);
  free_link(q, l);
  q->count.fetch_sub(1);
  os_event_set(&q->not_full);
  return elem;
}

void* queue_pop(queue* q) { return queue_pop_wait(q, 0); }

int queue_size(queue* q) { return q ? q->count.load() : 0; }

bool queue_isfull(queue* q) { return q && q->capacity > 0 && q->count.load() >= q->capacity; }

bool queue_empty(queue* q) { return !q || q->count.load() == 0; }

// Unlinks the first link of *head whose element is value; *tail (optional) is kept right.
static queue_link* unlink_value(const queue* q, queue_link** head, queue_link** tail, void* value) {
  queue_link* prev = nullptr;
  for (queue_link* l = *head; l; prev = l, l = l->next) {
    if (link_elem(q, l) != value) continue;
    if (prev) {
      prev->next = l->next;
    } else {
      *head = l->next;
    }
    // If the last link goes, the tail moves back to prev, or to null when the list is now empty;
    // otherwise the next push would append to an unlinked node.
    if (tail && *tail == l) *tail = prev;
    return l;
  }
  return nullptr;
}

// Removes the first match, looking in the shared list before the private one, so with duplicates
// the newer part of the queue is searched first. The callback runs after unlocking and gets the
// element already out of the queue. Returns -1 when the value is not found.
int queue_del(queue* ctx, void* value) {
  if (!ctx) return -1;
  if (ctx->own_link) pl_assert_fail("ctx->not_alloc_node == FALSE", LOG2_SRC_FILE, __LINE__, __func__);
  pthread_mutex_lock(&ctx->mu);
  queue_link* l = unlink_value(ctx, &ctx->sh_head, &ctx->sh_tail, value);
  pthread_mutex_unlock(&ctx->mu);
  if (!l) l = unlink_value(ctx, &ctx->pv_head, nullptr, value);
  if (!l) return -1;
  void* elem = link_elem(ctx, l);
  free_link(ctx, l);
  ctx->count.fetch_sub(1);
  os_event_set(&ctx->not_full);
  if (ctx->cb) ctx->cb(elem);
  return 0;
}

// Frees only the queue's own nodes and does not call cb, so the elements remain the caller's to
// dispose of. No producer may push meanwhile: the count is simply set to 0, and a push in between
// would leave an element uncounted.
void queue_clear(queue* q) {
  if (!q) return;
  pthread_mutex_lock(&q->mu);
  queue_link* l = q->sh_head;
  q->sh_head = q->sh_tail = nullptr;
  pthread_mutex_unlock(&q->mu);
  while (l) {
    queue_link* n = l->next;
    free_link(q, l);
    l = n;
  }
  l = q->pv_head;
  q->pv_head = nullptr;
  while (l) {
    queue_link* n = l->next;
    free_link(q, l);
    l = n;
  }
  q->count.store(0);
  os_event_clear(&q->not_empty);
  os_event_clear(&q->not_full);
}

void queue_close(queue* q) {
  if (!q) return;
  // Must come first, since clearing still uses the mutex and both events. No thread may be inside
  // a queue call or waiting in one by now.
  queue_clear(q);
  os_event_fini(&q->not_empty);
  os_event_fini(&q->not_full);
  pthread_mutex_destroy(&q->mu);
  delete q;
}
