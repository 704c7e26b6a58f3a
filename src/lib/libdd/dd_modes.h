// The mode table of the transfer engine: one descriptor per mode says what the mode needs of
// each side and which of its functions the job, the set-up, the block loop and the report call.
// The engine asks the descriptor (ctx->md), never which mode it runs; a mode's own sources may
// still tell their variants apart.
#pragma once
#include <cstdint>

struct dd_ctx;
struct dd_opts;
struct dd_run_opts;

// A step of the block loop: 0 to go on, DD_STEP_END when the data is done, or a job result
// (DD_ERR_DIFF ends the loop with that verdict; other negative values end the run).
enum : int { DD_STEP_END = 1 };

struct dd_mode_desc {
  int32_t mode;                 // DD_MODE_*
  const char* name;             // the mode's name ("copy", "hash", ...: the job record)
  const char* done_word;        // the report's word for what was done ("copied", "hash", ...)
  uint8_t need_in, need_out;    // the mode reads an input / opens an output
  // A copy: the output is made from the input (digests of the data written, the job's cipher,
  // pack transport, re-blocking and padding, the output cut at its end, completeness checks).
  uint8_t copies;
  // The mode compares the sides (diff, sync): an empty source has nothing to compare.
  uint8_t compares;
  uint8_t own_buffers;          // the job allocates ibuf (and obuf) for the loop's reads
  uint8_t sized_by_out;         // without an input size the output's size bounds the job (clear)
  // Output open flags of a first run; 0: the copy's rules (create, notrunc, resume). Another
  // value never truncates; oflag=direct applies unless the output is only read.
  uint32_t out_open;
  const char* progress_count;   // name of the progress line's extra count, or null
  uint8_t sync_report;          // the last report line tells checked and synced bytes

  // dd_work: the mode's records and block sizes. 0, or 1 to refuse the job (reason printed).
  int (*prepare)(dd_ctx* ctx, const dd_opts* o);
  // dd_work: start-up lines after the side lines (and the structured-log line).
  void (*print_start)(dd_ctx* ctx);
  // dd_work, last step before the worker: the mode's threads. 0, or 1 to refuse the job.
  int (*start)(dd_ctx* ctx);
  // Worker, before the loop: the mode's debug lines.
  void (*print_ctx)(dd_ctx* ctx);
  // Device set-up, after the input / the output was opened or reopened. 0 or -1.
  int (*open_in)(dd_ctx* ctx);
  int (*open_out)(dd_ctx* ctx);
  // Device set-up, every run, once both sides are open and the output size is known. 0 or -1.
  int (*open_both)(dd_ctx* ctx);
  // Device set-up, first run: the two sides' sizes differ.
  void (*sizes_differ)(dd_ctx* ctx);
  // Block read of n bytes at i_offset when the mode reads through the device (null: into ibuf).
  int (*read)(dd_ctx* ctx, int32_t n);
  // One step of the block loop (see DD_STEP_END).
  int (*step)(dd_ctx* ctx);
  // After the loop of a run: the run's result (normally ret).
  int (*finish)(dd_ctx* ctx, int ret);
  // The mode's part of the final report; returns the result (a verdict may replace 0).
  int (*report)(dd_ctx* ctx, int result);
  // After the report, for a result of 0 or DD_ERR_DIFF: the job's verdict.
  int (*result)(dd_ctx* ctx, int ret);
};

// The descriptor of a mode (DD_MODE_DIFF, an options mode, gives that of DD_MODE_DIFF_HASH),
// or null for a number that is no mode.
const dd_mode_desc* dd_mode_of(int32_t mode);
// The descriptor of the job's mode; never null (a number that is no mode, as in a job dd_work
// refused, gives a descriptor of zeros and null functions).
const dd_mode_desc* dd_md(const dd_run_opts* ctx);

// The functions of the table that are not a mode file's own hooks (dd_int.h has those):
// steps of the block loop, the copy's end of a run and its verdict (dd_worker.cpp),
int dd_step_copy(dd_ctx* ctx);
int dd_step_calc(dd_ctx* ctx);  // clear, hash, bcount: through the device's engines
int dd_step_diff(dd_ctx* ctx);
int dd_copy_finish(dd_ctx* ctx, int ret);
int dd_copy_result(dd_ctx* ctx, int ret);
// the copy's start-up line in the structured log (dd_job.cpp),
void dd_copy_print_start(dd_ctx* ctx);
// sync's end of a run: the output cut at the source's end (dd_diff.cpp),
int dd_sync_finish(dd_ctx* ctx, int ret);
// the report parts of the modes (dd_report.cpp).
int dd_report_calc(dd_ctx* ctx, int result);
int dd_report_diff(dd_ctx* ctx, int result);
