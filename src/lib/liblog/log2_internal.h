// The logger record and the helpers shared by the logger's source files (not a public header).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_out.h"

struct log2_ctx {
  explicit log2_ctx(bool is_default_instance) : is_default(is_default_instance) {}

  // Re-entrancy guard: a call from the thread that is inside the logger returns at once.
  std::atomic<uint32_t> busy{0};
  std::atomic<uint64_t> owner{0};
  std::mutex mu;  // serialises whole log calls, header to dispatch

  // Settings: changed without the mutex, meant to be set before worker threads start.
  std::atomic<uint32_t> flags{LOG2_F_DEFAULT};
  std::atomic<int> level{LOG2_DBG};  // highest level processed at all
  std::atomic<bool> screen_on{true};
  std::atomic<int> screen_level{LOG2_DBG};
  std::atomic<bool> file_on{false};
  std::atomic<bool> syslog_on{false};
  std::atomic<log2_sink_fn> sink_high{nullptr};  // levels 5 and above
  std::atomic<log2_sink_fn> sink_low{nullptr};   // levels below 5
  std::atomic<log2_hook_fn> hook{nullptr};

  // Recent whole lines, oldest first; ring_len <= 1024.
  char ring[1025] = {0};
  size_t ring_len = 0;
  // Function piece, whole message and OS error text of the current call (for the log file).
  std::string short_line;

  // Log file settings kept for the file output.
  char file_mode = 'w';
  int file_size = 2097152;  // never below 1024
  char file_key[128] = {0};

  // The outputs behind the dispatch (log2_out.h); changed under mu.
  log2_file_out file;
  log2_sys_out sys;
  log2_bsv_out bsv;

  const bool is_default;
};

// The process-wide default logger, made on first use and never freed.
log2_ctx* log2_default_ctx();
log2_ctx* log2_resolve(log2_ctx* ctx);
// True for the first explicit initialisation of the default logger (log2_init_src).
bool log2_claim_default();

// Switches the logger diagnostics (log2_diag) on or off.
void log2_diag_enable(bool on);
bool log2_diag_on();

// Frees the thread-name map (log2_fini of the default logger).
void log2_names_release();
