// Threads, auto-reset events, single-consumer queues and sleeping: thin wrappers over POSIX
// threads that the engines, the worker thread and the logger build on.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/errp.h"

// ---------------------------------------------------------------------------------------------
// Clock and processors

// Monotonic clock in milliseconds (arbitrary origin).
int64_t os_mono_ms();
// Online processors (else configured ones), at least 1; computed once per process.
int os_cpu_count();
// Sleeps ms milliseconds; -1 sleeps forever. Whole seconds first, then the rest.
void os_sleep_ms(int ms);

// ---------------------------------------------------------------------------------------------
// Threads

// A thread function's result is its exit value (see os_thread_wait).
typedef int (*os_thread_func)(void* arg);

struct os_thread;  // opaque handle

// Reserved for options of thread creation; pass null.
struct os_thread_opts {
  uint32_t flags;
};

#define OS_THREAD_NAME_MAX 255
#define OS_THREAD_STACK_DEFAULT (256 * 1024)
// The smallest stack the threads of this code run on (their frames hold 8 KiB texts and
// buffers, several deep); a smaller size asked for is raised to it with a warning.
#define OS_THREAD_STACK_MIN (128 * 1024)

// Starts a thread named `name` (at most 255 characters kept) running func(arg). stack_size 0
// takes ZQ_THREAD_STACK_SIZE (a size with an optional K/M/G suffix), else 256 KiB; a size below
// OS_THREAD_STACK_MIN is raised to it ("stack size %zu too small, %d used"). The new
// thread names itself (os_thread_set_name) before func runs. Null on failure (logged).
// A null name or func is a fatal assertion.
os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, size_t stack_size,
                           const os_thread_opts* opts);
// Waits up to timeout_ms (-1 forever) for the thread to end and joins it. 0: joined, *exit_value
// gets func's result (0 when it had been joined before); -2: time-out; -1: join failed (the
// thread is then detached). The handle stays valid: release it with os_thread_release.
int os_thread_wait(os_thread* t, int timeout_ms, int* exit_value);
// Waits like os_thread_wait; on failure cancels the thread. Always releases the handle.
// Returns the wait's result; e (optional) gets -40 "Timeout." or the join failure.
int os_thread_wait_kill_exit(os_thread* t, int timeout_ms, errp* e);
// Gives up the handle without waiting: the thread is detached and the handle is freed now when
// the thread has finished, otherwise by the thread when it finishes. Null is ignored.
void os_thread_release(os_thread* t);
// 1 once the thread's function has returned (or the thread was cancelled), else 0.
int os_thread_finished(const os_thread* t);
// Stack size the system thread was created with, in bytes (0 when unknown).
size_t os_thread_stack_size(const os_thread* t);

// ---------------------------------------------------------------------------------------------
// Auto-reset events: set raises the flag and wakes a waiter; a successful wait clears it.

struct os_event {
  pthread_mutex_t mu;
  pthread_cond_t cond;  // on the monotonic clock
  int flag;
  int inited;
};

// In-place forms for events embedded in other records. os_event_init returns 0 or -1.
int os_event_init(os_event* ev);
void os_event_fini(os_event* ev);  // a second call does nothing
// Allocating forms: null on failure; os_event_destroy(null) does nothing.
os_event* os_event_create();
void os_event_destroy(os_event* ev);
void os_event_set(os_event* ev);
void os_event_clear(os_event* ev);
// Waits up to timeout_ms (-1 forever, 0 no waiting). 0: the event was set (now cleared);
// -2: time-out; -1: other error (logged).
int pcond_wait(os_event* ev, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// Queue: first in, first out; any number of producers, ONE consumer (pop is not locked against
// another pop). Bounded when capacity > 0.

struct queue;

// Link field for elements that carry their own (QUEUE_OWN_LINK mode): put one in the element
// and give its offset to queue_init.
struct queue_link {
  queue_link* next;
};

// Called with each element removed by queue_del.
typedef void (*queue_del_cb)(void* elem);

enum : uint32_t {
  QUEUE_OWN_LINK = 0x1,  // elements carry a queue_link at link_offset; no node is allocated
};

// capacity 0 = unbounded. flags 0: the queue allocates a link node per element.
// Null on allocation failure.
queue* queue_init(int capacity, uint32_t flags, size_t link_offset, queue_del_cb cb);
// Appends elem; when bounded and full waits up to timeout_ms for room (-2 on time-out, -1 when
// still full or on allocation failure). 0 on success. Null q or elem is a fatal assertion.
int queue_push_wait(queue* q, void* elem, int timeout_ms);
int queue_push(queue* q, void* elem);  // time-out 0
// Removes the oldest element, waiting up to timeout_ms (-1 forever) for one; null when none.
void* queue_pop_wait(queue* q, int timeout_ms);
void* queue_pop(queue* q);  // time-out 0
int queue_size(queue* q);
bool queue_isfull(queue* q);
bool queue_empty(queue* q);
// Removes the first element equal to value and calls the callback with it. 0, or -1 when
// absent. Fatal assertion in QUEUE_OWN_LINK mode.
int queue_del(queue* q, void* value);
// Drops every element (frees link nodes; the elements themselves are not touched), count 0,
// both events cleared.
void queue_clear(queue* q);
// Clears and frees the queue. Null is ignored.
void queue_close(queue* q);
