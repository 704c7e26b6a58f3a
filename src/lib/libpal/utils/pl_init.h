// Platform start-up and shutdown, the application identity and the process-wide signal handler.
// The application frame above it (libapp/app.h) runs them first.
//
// Start-up of the command, in order:
//   pl_app_set_info("zqdd", "1.7.7.0", "2025-11-27", "...");  pl_set_sig_hook(callback);
//   app_opt_init(argc, argv);      // pl_init (ZQ_LOG_LEVEL, signal handler), thread "main",
//                                  // proc_start_time and pid in the environment, command line
//   app_log_init("zqdd.ini");      // logger from <exe dir>/zqdd.ini, screen level per ZQ_SH_DBG
//   ... app_log_set_level(name) for level=, the job ...
//   log2_fini(nullptr); app_opt_fini();
#pragma once
#include <cstdint>

// Application identity (name, version, date, description); texts are copied. Used by the
// fatal-signal report ("app_ver=") and available to the banner and usage text.
struct pl_app_info {
  const char* name;
  const char* ver;
  const char* date;
  const char* desc;
};
void pl_app_set_info(const char* name, const char* ver, const char* date, const char* desc);
// Never null; fields are "" until set.
const pl_app_info* pl_app_get_info();

// The application's signal callback: 0 when it handled the signal, -1 to let the platform's
// handling go on. For SIGINT, SIGQUIT, SIGTERM and SIGUSR1 it runs on the signal thread, in
// ordinary thread context (it may log, allocate, take locks); for the fatal signals it runs in
// the signal handler and may do only async-signal-safe work.
typedef int (*pl_sig_cb)(int signo);
void pl_set_sig_hook(pl_sig_cb cb);
// Called on the fatal path (fatal signal or failed pl_assert) after the report lines, before
// the process ends with status 254.
typedef void (*pl_panic_cb)(int signo);
void pl_set_panic_hook(pl_panic_cb cb);

// Starts the platform layer: guards the closed standard descriptors (pl_guard_std_fds), ignores
// SIGXFSZ (a file-size limit then fails the write with "File too large"), applies ZQ_LOG_LEVEL
// (log2_set_level) when set, installs the
// handler of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), blocks SIGTERM,
// SIGQUIT, SIGINT and SIGUSR1 in the calling thread and starts the signal thread ("sig"), which
// takes them with sigwait and handles them as sig_panic_handler says. Call it before any other
// thread starts: threads inherit the blocked set, so only the signal thread takes these signals
// (a signal sent to one thread, as raise() does, stays pending there: send them to the process).
// A forked child gets them unblocked and starts its own thread with its own pl_init. A second
// call does nothing. Returns 0.
int pl_init();
// Standard descriptors closed when the process started: each of 0, 1, 2 that was closed is
// opened on /dev/null, so that no file opened later takes its number (an output must never
// become "standard error" and receive the progress text). pl_init runs it first. Returns the
// mask of the descriptors that were closed (bit fd).
unsigned pl_guard_std_fds();
// True when standard descriptor fd (0, 1 or 2) was closed at start: opening that standard
// stream fails with "Bad file descriptor".
bool pl_std_fd_closed(int fd);
// Ends the signal thread and restores the default actions of the fatal signals; the stop
// signals and SIGUSR1 stay blocked.
void pl_fini();
// What a signal does (the fatal signals' handler, and the signal thread for the others): the
// application's callback first, then fatal signals end with status 254, unhandled
// SIGINT/SIGQUIT/SIGTERM with 253, SIGCHLD reaps ended children, anything else is logged as
// unprocessed.
void sig_panic_handler(int signo);
// The fatal path in thread context (a failed pl_assert): logs the recent-message ring,
// "signo=%d [%s]" and the "Info:" line, calls the panic hook and ends the process with status
// 254. A fatal signal writes the same lines from its handler with write(2) only.
[[noreturn]] void pl_panic(int signo);
// Name of a signal ("SIGSEGV"; "SIG%d" for one without a name; thread-local text for those).
const char* pl_sig_name(int signo);

// Directory of the running executable (no trailing "/"). Length, or -1 (buffer too small or
// unknown).
int pl_exe_dir(char* buf, int size);
