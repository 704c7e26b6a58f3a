// Transfer engine: one copy (or clear, hash, count, diff, sync) job per process.
// The front end fills a dd_opts record, allocates a zero-filled dd_ctx, calls dd_work, waits with
// dd_wait_stop and frees the job with dd_close. Log tag "dd_a".
#pragma once
#include <cstddef>
#include <cstdint>

#include "libblock/block.h"
#include "libnet/net.h"

struct evp_md_ctx_st;  // OpenSSL EVP_MD_CTX
struct thread_pool;
struct cipher_bs;
struct dd_clear_ctx;   // per-mode records, defined by the mode sources (dd_mode*.h, dd_diff*.h)
struct dd_hash_ctx;
struct dd_bcount_ctx;
struct dd_diff_ctx;
struct dd_zw;          // compression threads of an image output (dd_zwrite.cpp)
struct dd_rec;         // the job's record and the copy's own digests (dd_record.h)
struct dd_pipe;        // read-ahead ring of the copy (dd_pipe.cpp)
struct dd_map;         // rescue map (dd_map.h)

// Modes (dd_opts.mode / dd_ctx.mode).
enum : int32_t {
  DD_MODE_COPY = 0,
  DD_MODE_CLEAR = 1,
  DD_MODE_HASH = 2,
  DD_MODE_DIFF = 3,       // options only: the job turns it into DD_MODE_DIFF_HASH
  DD_MODE_DIFF_HASH = 4,
  DD_MODE_DIFF_BIN = 5,
  DD_MODE_SYNC = 6,
  DD_MODE_BCOUNT = 7,
};

// The flags word (dd_opts.flags, copied into dd_ctx.flags).
enum : uint32_t {
  DD_F_NOTRUNC = 1u << 0,          // conv=notrunc
  DD_F_SYNC = 1u << 1,             // conv=sync: pad short input blocks with zeros to ibs
  DD_F_NOERROR = 1u << 2,          // conv=noerror: no error recovery
  DD_F_FSYNC = 1u << 3,            // conv=fsync: flush after every write
  DD_F_SWAB = 1u << 4,             // conv=swab: swap every pair of bytes
  DD_F_RESUME = 1u << 5,           // conv=resume ("is_contiue")
  DD_F_BAD_READ = 1u << 6,         // conv=bad_read: damaged-sector walk
  DD_F_OFF_BLOCKS = 1u << 7,       // conv=off_blocks: offset= counts blocks
  DD_F_CAL_ONE_TASK = 1u << 8,     // conv=cal_one_task
  DD_F_CAL_FORCE_LOCAL = 1u << 9,  // conv=cal_force_local
  DD_F_SKIP_BYTES = 1u << 16,      // iflag=skip_bytes (and offset=)
  DD_F_IDIRECT = 1u << 17,         // iflag=direct
  DD_F_IPROBE = 1u << 18,          // default; cleared by iflag=file
  DD_F_IVSS = 1u << 19,            // iflag=vss
  DD_F_SEEK_BYTES = 1u << 20,      // oflag=seek_bytes (and offset=)
  DD_F_ODIRECT = 1u << 21,         // oflag=direct
  DD_F_OPROBE = 1u << 22,          // default; cleared by oflag=file
  DD_F_STATUS_NONE = 1u << 24,     // status=none
  DD_F_NOXFER = 1u << 25,          // status=noxfer
  DD_F_MD5 = 1u << 26,             // status=md5
  DD_F_SHA1 = 1u << 27,            // status=sha1
  DD_F_OBUF = 1u << 28,            // engine only: obuf is a separate buffer
  DD_F_COUNT = 1u << 29,           // count= holds a value
  DD_F_STOP = 1u << 30,            // options only (refused): a stop is dd_ctx.stop_req
};

// Job results (the worker's return value; the exit status is its negation).
enum : int32_t {
  DD_OK = 0,
  DD_ERR_FATAL = -1,       // not retried
  DD_ERR_OPEN = -2,        // reopening the output / opening the input failed
  DD_ERR_READ = -3,        // read error that may be retried
  DD_ERR_WRITE = -4,       // write error that may be retried
  DD_ERR_DIFF = -5,
  DD_ERR_DIFF_LEN = -6,
  DD_ERR_NODATA = -7,      // resume: nothing left; hash/bcount: source ended early
  DD_ERR_STOP = -8,        // stop request
  DD_ERR_FILLED = -9,      // completed, unreadable input filled with zeros (a copy without
                           // conv=bad_read that replaced bytes of the input)
};

#define DD_IBS_MAX 2147483647LL
#define DD_URL_MAX 8192
#define DD_FILL_STR_LEN 32

// Options record, filled by the front end before the job starts and not changed afterwards.
struct dd_opts {
  int32_t mode;            // DD_MODE_*
  uint32_t flags;          // DD_F_*
  char* if_name;           // input open string, owned by the front end; null/empty = standard input
  char* of_name;           // output open string; null/empty = standard output
  char* proxy;             // proxy entry name
  char* proxy_url;
  int64_t count;           // blocks to process (valid with DD_F_COUNT)
  int64_t seek;            // output start, in obs blocks or bytes
  int64_t skip;            // input start, in ibs blocks or bytes
  int32_t ibs;
  int32_t obs;
  int32_t mbs;             // hash block of diff and sync
  int32_t bs_count;        // blocks per step of clear, hash, bcount, diff, sync
  int32_t bad_retry_count;
  int32_t bad_skip_sectors;
  char bad_fill_str[DD_FILL_STR_LEN + 1];
  int32_t retry_kind;      // 1 limited by time, 2 limited by count
  int32_t retry_delay_seconds;
  int32_t retry_timeout_minutes;
  int32_t retry_open;
  uint8_t disable_os_hibernate;
  uint8_t disable_pack_transport;
  int64_t cool_down_work_ms;
  int64_t cool_down_rest_ms;
  int32_t clear_mode;      // fill byte 0-255, 256 = random
  int32_t hash_mode;       // hash mode set, 0 = automatic
  int32_t bcount_kind;     // 0 = bytes ("u8")
  int32_t diff_kind;       // 2 or 4
  int32_t diff_max_count;
  int32_t thread_stack_size;  // 0 = platform default
  char* record_name;       // record=FILE: the job's JSON record, null/empty = none
  int32_t argc;            // the command line for the record (masked there), may be 0
  char** argv;
  char* map_name;          // map=: rescue map file of the input; null/empty = none
};

// Cancel record handed to bd_open2s as open_arg; the remote driver hands it to the network
// layer, whose every wait looks at it (cancel: 1 = give up; poll: non-zero = give up, may be null).
using dd_abort = net_cancel;

// Pack-transport state (stored blocks travel unchanged between like devices).
struct dd_pack {
  int32_t active;       // 1 when blocks pass in stored form
  int32_t sector_size;  // input sector size, for a new compressed output
  int32_t block_len;    // block length wanted / in use
};

// The job is made of five records; dd_ctx inherits them all, so every field is reached as
// ctx->field. Functions that only read the options take a `const dd_run_opts*`.

// The job's options: set by dd_work and the first device set-up, then only read (by the worker,
// the status report and the record). flags is written with atomic operations only.
struct dd_run_opts {
  int32_t mode;                // options' mode, DIFF turned into DIFF_HASH
  char in_url[DD_URL_MAX];     // open strings actually used (the first set-up adds parameters)
  char out_url[DD_URL_MAX];
  char* in_name;               // user's strings for messages (display form, masked), owned
  char* out_name;
  int32_t ibs;                 // bytes read per step (after the mode's multiplication)
  int32_t ibs_orig;            // options' ibs
  int32_t obs;                 // bytes written per step
  int32_t hash_bs;             // options' mbs
  int64_t seek, skip;          // copies of the options; -1 = at the end of the output
  uint32_t flags;              // DD_F_*: set up before the worker starts, then the worker's own
  uint8_t need_in, need_out;   // the mode reads an input / writes an output
  uint8_t disable_os_hibernate, disable_pack_transport;
  int64_t cool_down_work_ms, cool_down_rest_ms;
  int64_t count;               // blocks to process; -1 = until the input ends (set-up: limits)
  int64_t start_ms;            // monotonic ms at dd_work
  int32_t retry_kind, retry_open, retry_delay_s;
  int64_t retry_timeout_ms;
  int32_t bad_retry_count;
  int32_t bad_skip_sectors;
  int32_t bad_skip_bytes;      // min(in_sector_size * bad_skip_sectors, ibs)
  char bad_fill_str[DD_FILL_STR_LEN + 1];  // 32 pattern bytes (zero padded) + NUL
  int32_t crypt_enc;           // 1 encrypt, 0 decrypt
  int32_t in_url_kind, out_url_kind;    // 0 plain path, 1 "file" scheme, 4 remote server, ...
};

// Where the job is and what it has done: written by the worker alone. The counters that a
// status report reads beside it (records_*, done_bytes, bad_bytes) go through dd_count_add /
// dd_count_get.
struct dd_counters {
  int64_t i_offset, o_offset;  // next input / output byte offset
  int32_t pending;             // bytes waiting in obuf
  int64_t all_count, off_count;  // resume: total blocks incl. those already there, and those
  int64_t need_bytes;          // bytes the job must move; -1 = unknown
  int64_t done_bytes;          // bytes written (or processed) so far
  int64_t records_out_full, records_out_part;
  int64_t records_in_full, records_in_part;
  int64_t bad_bytes;           // input bytes replaced by the fill pattern
  int64_t pad_bytes;           // conv=sync padding written (counted in done_bytes, not read)
  int64_t cut_bytes;           // input bytes beyond the end of a fixed-size output (not copied)
  int32_t swab_saved;          // conv=swab: byte carried to the next block, -1 when none
  uint8_t* feed_p;             // re-blocking: input bytes not yet moved into obuf
  int32_t feed_left;
  int32_t retry_no;            // failures since the last good block
  int64_t retry_deadline_ms;
  int64_t loop_start_ms;       // copy loop (or last cool-down) start
  int64_t last_ms;             // last progress line (report module)
  int64_t last_bytes;          // progress state (report module)
  uint8_t line_open;
};

// The two sides: devices, what they said about themselves, buffers, and the engines between
// them (pack transport, cipher, digests of the data written, read-ahead, compression threads).
struct dd_devices {
  bd_dev* in_dev;
  bd_dev* out_dev;
  dd_abort in_abort, out_abort;
  int32_t out_open_flags;      // kept for reopening
  bd_dev_info in_info, out_info;
  int64_t in_size, out_size;
  int32_t in_sector_size, out_sector_size;
  int32_t in_size_type, out_size_type;  // 1 fixed, 2 extensible, 3 unlimited
  uint8_t* ibuf;               // read buffer (page aligned)
  uint8_t* obuf;               // re-blocking buffer; == ibuf unless DD_F_OBUF
  dd_pack pack;
  cipher_bs* cipher;
  evp_md_ctx_st* md5;          // status=md5 / status=sha1 digests of the data written
  evp_md_ctx_st* sha1;
  dd_zw* zw;                   // compression threads of an image output
  dd_pipe* pipe;               // read-ahead ring and digest threads of the copy, null until used
  // An input of unknown size (a stream) onto an output of fixed size: reads end at in_end, the
  // input offset where the output is full; in_past_end is set when the input had more there.
  uint8_t has_in_end, in_past_end;
  uint8_t stream_side;         // a side is a stream (BD_CAP_STREAM): a failure is never retried
  int64_t in_end;
};

// The records of the job's mode (dd_modes.h) and the job's record.
struct dd_mode_state {
  dd_clear_ctx* clear_ctx;
  dd_bcount_ctx* bcount_ctx;
  dd_hash_ctx* hash_ctx;
  dd_diff_ctx* diff_ctx;
  thread_pool* pool;           // engine's pool (diff and sync)
  dd_rec* rec;                 // record=, hash_mode= digests of a copy, resume read-back
  dd_map* map;                 // map=: the input's rescue map (dd_map.h), null without
};

// The run's flags shared between threads, each read and written with atomic operations.
struct dd_job_state {
  void* worker;                // engine's thread handle
  volatile int32_t running;    // 1 while the worker runs
  uint8_t opened;              // set-up ran once; later runs reopen
  uint8_t report_ended;        // the worker is past its report: status reports print nothing
  uint32_t stop_req;           // 1 once a stop was asked for: set by dd_stop / dd_close from any
                               // thread, read with dd_stopped
  uint8_t final_err;           // the run's failure cannot change on a retry: the job ends with it
};

// The job. Allocate zero-filled with calloc (or dd_ctx_alloc); dd_close frees it with free().
struct dd_ctx : dd_run_opts, dd_counters, dd_devices, dd_mode_state, dd_job_state {};

// Fills the defaults of the options record (2 MiB blocks, image parsing on, retry by time ...).
void dd_opts_default(dd_opts* o);
// A zero-filled job, or null.
dd_ctx* dd_ctx_alloc();

// Checks the options, prepares the job and starts the worker "dd_work".
// Returns 0 when the worker runs, 1 when the job was refused (nothing opened).
int dd_work(dd_ctx* ctx, const dd_opts* opts);
// Waits for the worker; returns the negated worker result (0 success, 1..8).
int dd_wait_stop(dd_ctx* ctx);
// Stop request: sets both cancel flags and the stop bit. Never blocks; safe in a signal handler.
void dd_stop(dd_ctx* ctx);
// Stops the worker (at most ~1 s, then cancels it), frees everything and the job itself.
void dd_close(dd_ctx* ctx);
// Closes the devices, frees buffers, per-mode records, pool, names, cipher. Idempotent.
void dd_close_now(dd_ctx* ctx);

// True once a stop was requested; reads the flags word afresh every call.
static inline bool dd_stopped(const dd_ctx* ctx) {
  return __atomic_load_n(&ctx->stop_req, __ATOMIC_RELAXED) != 0;
}

// Digest of the status=md5 / status=sha1 data so far, as lower-case hex, computed on a copy of
// the context (the running digest is left untouched, so a status report may call it).
// which: DD_F_MD5 or DD_F_SHA1. Returns the text length, or -1 when that digest is not running.
int dd_digest_hex(const dd_ctx* ctx, uint32_t which, char* out, size_t size);

// The job's counters (records_*, done_bytes, bad_bytes) are written by the worker alone while
// a status report on the signal thread may read them: the worker adds with dd_count_add, the
// report reads with dd_count_get (relaxed atomics: every value read is whole; the worker's own
// plain reads of what it wrote stay as they are).
static inline void dd_count_add(int64_t* counter, int64_t n) {
  __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}
static inline int64_t dd_count_get(const int64_t* counter) {
  return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

// Monotonic milliseconds (the clock of start_ms, last_ms, loop_start_ms).
int64_t dd_now_ms();
