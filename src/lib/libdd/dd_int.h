// Engine-internal interface of libdd: the hooks of each mode (the mode table, dd_modes.h, names
// them for the job, the set-up, the loop and the report), and the read step, error mapping and
// message helpers that the mode sources share.
//
// Mode hooks are implemented by the mode sources:
//   dd_mode.cpp   clear, hash and bcount
//   dd_diff.cpp   diff_hash, diff_bin, sync
//   dd_pack.cpp   pack transport
//   dd_crypt.cpp  the job's cipher
// A group implements every function of its block.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "libdd/dd.h"
#include "libpal/basic/errp.h"

#define DD_TAG "dd_a"
// "acquiry_soft_ver" of a new output: application name and version.
#define DD_SOFT_VER "zqdd 1.7.7.0"

// ---- clear, hash, bcount (dd_mode*.cpp) ----
// dd_work step "mode set-up" for DD_MODE_CLEAR / HASH / BCOUNT: make the mode record
// (clear_ctx / hash_ctx / bcount_ctx), set ibs = obs = ibs * bs_count, need_in / need_out.
// Returns 0, or 1 to refuse the job (the reason printed).
int dd_mode_prepare(dd_ctx* ctx, const dd_opts* o);
// The mode's start-up lines on standard error and its structured-log line.
void dd_mode_print_start(dd_ctx* ctx);
// The mode's debug lines of dd_print_ctx (worker, before the loop).
void dd_mode_print_ctx(dd_ctx* ctx);
// After the input was opened or reopened (bd_hash_init / bd_count_init). 0 or -1.
int dd_mode_open_in(dd_ctx* ctx);
// After the output was opened or reopened (clear: bd_pwritex_init). 0 or -1.
int dd_mode_open_out(dd_ctx* ctx);
// Block read of hash / bcount: n bytes at i_offset through the device's calculator.
// Returns n, or a read-step result (-1, -3, -7).
int dd_mode_read(dd_ctx* ctx, int32_t n);
// Write step of clear (bd_pwritex of len bytes at o_offset); hash / bcount write nothing and
// return 0. Returns 0 or a write-step result (-1, -4). The engine then flushes and counts.
int dd_mode_write(dd_ctx* ctx, int32_t len);
// After the loop (hash: fetch the digests). Returns the job result (normally ret).
int dd_mode_finish(dd_ctx* ctx, int ret);
// Frees the mode record; a second call does nothing.
void dd_mode_free(dd_ctx* ctx);

// ---- diff_hash, diff_bin, sync (dd_diff*.cpp) ----
// Mode set-up of dd_work (hash_bs checks, diff_ctx, ibs = obs = bs_count * hash_bs). 0 or 1.
int dd_diff_prepare(dd_ctx* ctx, const dd_opts* o);
void dd_diff_print_start(dd_ctx* ctx);
void dd_diff_print_ctx(dd_ctx* ctx);
// dd_work: creates the engine's pool "dd_thread_pool" (ctx->pool). 0 or 1.
int dd_diff_pool_init(dd_ctx* ctx);
// Device set-up, every run, once both devices are open: chain support, hash set-up of both
// sides. 0 or -1.
int dd_diff_open(dd_ctx* ctx);
// Device set-up, first run: the two sizes differ (recorder marked, both sizes the smaller one).
void dd_diff_sizes(dd_ctx* ctx);
// One comparison step of the block loop: 0, -5, -8 or another negative job result.
int dd_diff_step(dd_ctx* ctx);
// Final result of the worker after the report: the verdict of diff (-5 differences, -6 lengths
// that differ over an equal common part, 0 the same) and -3 for diff and sync when part of the
// data could not be read (those ranges were neither compared nor written).
int dd_diff_result(dd_ctx* ctx, int ret);
// Frees diff_ctx and stops and frees the engine's pool (ctx->pool). A second call does nothing.
void dd_diff_free(dd_ctx* ctx);

// ---- pack transport (dd_pack.cpp) ----
// Called by the device set-up of the copy mode: first = 1 after the first open (offsets set),
// 0 after every reopen. Returns 0 or -1.
int dd_pack_mode(dd_ctx* ctx, int first);

// ---- job cipher (dd_crypt*.cpp) ----
// Reads ZQ_CRYPT_* once (dd_work). 0, or 1 to refuse the job.
int dd_crypt_init(dd_ctx* ctx);
// Encrypts or decrypts len bytes read at input offset off, in place. 0 or negative.
int dd_crypt_run(dd_ctx* ctx, int64_t off, uint8_t* buf, int32_t len);
void dd_crypt_free(dd_ctx* ctx);
// The 512-byte rules of the job's cipher and of encrypted devices, on the first run of the
// device set-up: stage 0 once the input is open and before the output is (block sizes, the size
// to copy, the offsets known so far), stage 1 once the offsets are set. i_off / o_off are the
// input and output byte offsets, -1 when not known yet. 0, or -1 with the reason printed.
int dd_crypt_check(dd_ctx* ctx, int64_t i_off, int64_t o_off, int stage);

// ---- compression of image blocks on threads (dd_zwrite.cpp) ----
// Copy-mode write of len bytes at buf (c input bytes) to the output: queued for compression when
// the output is an image that takes stored blocks (0), or not taken (1: write it as today).
// Negative: an earlier queued block failed (a write-step result; counts as after that block).
int dd_zw_write(dd_ctx* ctx, uint8_t* buf, int32_t len, int32_t c);
// Writes every queued block. 0 or a write-step result.
int dd_zw_drain(dd_ctx* ctx);
// Blocks queued and not yet written.
int dd_zw_queued(const dd_ctx* ctx);
void dd_zw_free(dd_ctx* ctx);
// Write step of the worker (dd_worker.cpp): a stored block of zlen bytes standing for the len
// plain bytes at plain (the digests take those), counted as a write of len. 0 or -1 / -4.
int dd_write_stored(dd_ctx* ctx, const uint8_t* stored, uint32_t zlen, const uint8_t* plain, int32_t len);
// The error line and job result of a failed write of len bytes at output offset off.
int dd_write_failed(dd_ctx* ctx, int64_t off, int32_t len);
// ---- rescue map (dd_map.cpp) ----
// dd_work: reads an existing map (a malformed one, or one without conv=resume, is refused with
// the reason printed). 0, or 1 to refuse the job.
int dd_map_open(dd_ctx* ctx, const char* path);
// First set-up, once the input is open and before the output is: the input's size against the
// map's, and whether the output can take a retry pass. 0 or -1.
int dd_map_check_in(dd_ctx* ctx);
// First set-up with conv=resume, output open: the retry pass's extent and the offset where the
// copy goes on (*cont, -1 to go on at the output's end as without a map). 0 or -1.
int dd_map_resume(dd_ctx* ctx, int64_t* cont);
// The set-up's last steps (first run) and the worker (every run): marks past i_offset are void;
// the first call writes the map before anything is copied. 0, or -1 when it cannot be written.
int dd_map_run_start(dd_ctx* ctx);
// After dd_map_run_start (the set-up's first run, then every run until it is through): the retry
// pass (reads the unreadable and untried ranges below the finished area again, writes what
// reads). It changes the output's existing part: whatever reads that part back (the resumed
// digests) comes after it. 0 or a negative job result.
int dd_map_retry(dd_ctx* ctx);
// Read step: len bytes at input offset off were filled. The block loop: the block of len
// bytes at off is counted (finished, but for its filled pieces).
void dd_map_note_bad(dd_ctx* ctx, int64_t off, int64_t len);
void dd_map_block(dd_ctx* ctx, int64_t off, int32_t len);
// Block loop, after every block: saves the map when 10 s passed since the last save.
void dd_map_tick(dd_ctx* ctx);
// End of every run (ret: its result): saves the map. 0, or -1 when it could not be written.
int dd_map_save(dd_ctx* ctx, int ret);
void dd_map_free(dd_ctx* ctx);

// ---- shared by the engine's sources ----
// Read step: len bytes at off from dev (input or output side of ctx) into buf. With zero
// non-null, reads with bd_preadz (a stored block may arrive; *zero = its stored length).
// Returns bytes, 0 at the end, or -1 / -3 / -8.
int dd_preadz_imp(bd_dev* dev, dd_ctx* ctx, void* buf, int32_t len, int64_t off, uint32_t* zero);
// Maps a device error of a read to a job result: -1 (not retried), -3 (retried), or 0 for a
// media error ("Device i/o: CRC error.", "Device i/o error.") that the read step fills.
int dd_map_read_err(const dd_ctx* ctx, const bd_dev* dev, verrno no);
// True for the errors that say the data itself is malformed (an image's header, records or
// magic): a retry reads the same bytes again, so such a failure is never retried.
bool dd_is_format_err(verrno no);
// Maps a device error of a write: -1 or -4.
int dd_map_write_err(const dd_ctx* ctx, const bd_dev* dev, verrno no);
// Error line on standard error in bold red (ESC[01;31m ... ESC[0m), one write.
void dd_eprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Plain line on standard error, one write; nothing while the job has status=none.
void dd_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Progress line unless status=none (forwards to the report module).
void dd_progress(dd_ctx* ctx, int64_t total_blocks, int64_t bad_off, int countdown);
// Device error number and text (the device's last error; "" for a null device).
verrno dd_dev_errno(const bd_dev* dev);
const char* dd_dev_errtext(const bd_dev* dev);
// The worker thread's body (dd_worker.cpp): set-up, block loop, retries, report. Job result.
int dd_work_thread(dd_ctx* ctx);
// Block read of the worker: one block at i_offset into ibuf (hash / bcount: through the
// device's calculator). Bytes, 0 at the end, or a negative job result.
int dd_block_read(dd_ctx* ctx, uint32_t* zero);
// The same read at input offset i_off into buf (the read-ahead thread reads at its own offset).
int dd_block_read_at(dd_ctx* ctx, uint8_t* buf, int64_t i_off, uint32_t* zero);

// ---- read-ahead and write-behind of the copy (dd_pipe.cpp) ----
// The copy loop's block read: the next block from the read-ahead ring, which the first call of a
// run starts when the devices allow it (ctx->ibuf then points at the block's slot until the run
// ends), else dd_block_read. Same results as dd_block_read. Each call hands the block taken
// before to the digests and back to the reader: the worker is done with it.
int dd_pipe_read(dd_ctx* ctx, uint32_t* zero);
// The data of status=md5 / status=sha1: bytes just written. Bytes of the worker's current block
// go to the digest threads; any other bytes are added on the worker once the threads are idle.
void dd_pipe_digest(dd_ctx* ctx, const uint8_t* buf, int32_t len);
// True while the run's digests take the worker's current block on threads of their own.
bool dd_pipe_digests_on_threads(const dd_ctx* ctx);
// End of a run (after the block loop, whatever its result): stops the run's threads (a written
// block still reaches the digests) and puts back the job's own ibuf.
void dd_pipe_end(dd_ctx* ctx);
// Copies the next block inside the kernel when the copy changes no byte and both sides are files
// of one driver that allow it: bytes copied (the loop then counts the block as read and
// written), or 0 to let the loop read and write this block. ZQ_PIPE=0 turns it off.
int dd_pipe_copy_range(dd_ctx* ctx);
// Runs of this process that read ahead, and blocks the kernel copied (for the tests).
int64_t dd_pipe_runs();
int64_t dd_pipe_range_blocks();
// Frees the ring (dd_close_now). A second call does nothing.
void dd_pipe_free(dd_ctx* ctx);
// Hooks of the read step, for the read-ahead thread: n filled bytes at input offset off (zeros
// or the walk's pattern; counted, and noted in the rescue map, when the worker takes the block),
// the walk's offset for the progress line, and whether the walk is to give up (a stop, or the
// end of the run that reads ahead).
void dd_pipe_count_bad(dd_ctx* ctx, int64_t off, int64_t n);
void dd_pipe_walk_progress(dd_ctx* ctx, int64_t off);
bool dd_pipe_cancelled(const dd_ctx* ctx);

// Device set-up of a run (dd_init.cpp): first run or reopen. 0, -1, -2 or -7.
int dd_setup(dd_ctx* ctx);
// Page-aligned buffer with one spare page in front (conv=swab keeps a carried byte at buf[-1]).
// Every buffer put into ibuf / obuf must come from here and go back with dd_buf_free.
uint8_t* dd_buf_alloc(size_t size);
void dd_buf_free(uint8_t* buf);
// Display form of an open string for messages: masked when it may hold a password or a key.
const char* dd_disp(const char* s, char* buf, size_t size);
// Sleeps ms milliseconds in slices of at most 100 ms; returns -1 early when a stop is requested.
int dd_sleep_ms(dd_ctx* ctx, int64_t ms);
