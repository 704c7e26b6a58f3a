// Progress line, final report and status report of a transfer job, and the human-readable
// number formats they use (sizes, rates, durations).
// Everything here writes to the standard streams under one process-wide report lock, so that
// a status report asked for by a signal and the worker's progress line never interleave.
#pragma once
#include <cstddef>
#include <cstdint>

struct dd_ctx;

// Buffer sizes that always hold the texts below (terminating zero included).
enum : size_t {
  DD_SIZE_STR_MAX = 21,      // human-readable size: at most 20 characters
  DD_RATE_STR_MAX = 16,      // rate: at most 15 characters
  DD_DURATION_STR_MAX = 64,  // duration: at most 63 characters
};

// Human-readable size: "0", a decimal number below 1024, else value, tenth and unit letter
// ("1.5K", "976.6K", "1.0M"). Writes at most size-1 characters; returns buf.
char* dd_size_str(uint64_t value, char* buf, size_t size);
// Rate of bytes per second: "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S". Returns buf.
char* dd_rate_str(double bytes_per_second, char* buf, size_t size);
// Duration in seconds: "1 day 2 hours 3 minutes", "1 hour 2 minutes", "0.500 second". Returns buf.
char* dd_duration_str(double seconds, char* buf, size_t size);

// Progress line on standard error, rewritten in place at most once a second.
// total_blocks: the job's block count, -1 when unknown; bad_off: the offset reached by the
// damaged-sector walk, else -1; countdown: seconds of cool-down rest left, else -1.
// Prints nothing with status=noxfer; the first call of a job only takes the starting point.
void dd_show_progress(dd_ctx* c, int64_t total_blocks, int64_t bad_off, int countdown);

// Final report of the job with its result (0 finished, -1..-8 failures). Returns the result as
// the report counted it: a difference report that found differences makes a 0 result -5.
// The worker calls it at the end unless status=none.
int dd_show_report(dd_ctx* c, int result);

// Status report while the job runs (SIGUSR1): the final report's record and bytes lines with
// the counts reached so far. It leaves the digest contexts and the mode's results alone, so the
// final report still covers the whole job. Safe to call from a signal callback on any thread,
// also one interrupted while it was writing a progress line (the report is then written as
// soon as that line is out).
void dd_show_status(dd_ctx* c);
// Called by the worker before it frees the job's buffers and mode records: from then on a status
// report prints nothing (taken under the report lock, so no status report is half-way through).
void dd_report_end(dd_ctx* c);

// Writes text to a standard stream (fd 1 or 2) under the report lock, in one write call where
// the system allows. For other lines of the engine that must not cut into the progress line;
// a progress line on the screen gets its line feed first.
void dd_report_puts(int fd, const char* text);

// Clears the process-wide progress-line state (the length of the last line). For tests that
// run several jobs in one process.
void dd_report_reset();

// ---- report parts supplied by the mode sources of the engine ----
// hash (result 0): the digest lines on standard output; bcount: the distribution text and a
// line feed on standard error.
void dd_mode_report(dd_ctx* c, int result);
// diff_hash / diff_bin: the difference report on standard output. 0 same, -5 different,
// -6 lengths differ, -8 stop requested.
int dd_diff_report(dd_ctx* c);
// Progress and report counter of the compare modes: sync the bytes rewritten so far,
// diff_hash the differences found so far.
int64_t dd_diff_report_count(const dd_ctx* c);
