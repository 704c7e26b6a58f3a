// The logger: one call with a level word, a module tag, the caller's place and a message.
// Lines are filtered by level, formatted once (header + message) and handed to the outputs:
// the screen (standard error, coloured), two optional line sinks, and the recent-message ring
// kept for crash reports, the log file (text lines or a pcap capture of structured records),
// syslog, and bsvlog (structured records as datagrams).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct log2_ctx;

enum : uint32_t {
  LOG2_CRIT = 2,
  LOG2_ERR = 3,
  LOG2_WARN = 4,
  LOG2_NOTI = 5,
  LOG2_INFO = 6,
  LOG2_DBG = 7,
  LOG2_VERB = 8,
  LOG2_LEVEL_MASK = 0xff,
  LOG2_OS_ERR = 0x100,    // append the text of the caller's OS error number (saved on entry)
  LOG2_NO_EXIT = 0x200,   // a crit line does not end the process
  LOG2_BSV = 0x400,       // also hand the structured record to the bsvlog output
  LOG2_RECORD_ONLY = 0x800,  // structured record only: no text line reaches any output
};

// Header flags of a logger (log2_ioctl codes 2 and 5).
enum : uint32_t {
  LOG2_F_TID = 0x01,       // "[%u] " numeric thread id
  LOG2_F_TIME = 0x02,      // "hh:mm:ss "
  LOG2_F_FUNC = 0x04,      // "%s(): " caller's function
  LOG2_F_FILE = 0x08,      // "[%s:%d] " source file and line
  LOG2_F_FILE_BASE = 0x10, // with LOG2_F_FILE: only the last path component of the file
  LOG2_F_COLOUR = 0x20,    // screen lines coloured by level
  LOG2_F_TIME_MS = 0x40,   // "hh:mm:ss.mmm " (used when LOG2_F_TIME is clear)
  LOG2_F_TID_NAME = 0x80,  // "[%s] " thread display name
  LOG2_F_DEFAULT = 0x27,
};

// log2_ioctl codes. "number" codes take value = pointer to an int; "text" codes a C string.
enum : int {
  LOG2_IOC_SET_LEVEL = 1,         // int*: level number
  LOG2_IOC_SET_FLAGS = 2,         // int*: header flags
  LOG2_IOC_SET_LEVEL_NAME = 3,    // text: level by short name
  LOG2_IOC_SET_SCREEN_LEVEL = 4,  // text: screen level by short name
  LOG2_IOC_SET_FLAGS_TEXT = 5,    // text: "time|tid|func" ...
  LOG2_IOC_SINK_HIGH = 6,         // log2_sink_fn: line sink for levels 5 and above
  LOG2_IOC_SINK_LOW = 7,          // log2_sink_fn: line sink for levels below 5
  LOG2_IOC_GET_LEVEL = 8,         // int* out, size >= 4
  LOG2_IOC_FILE_OPEN = 20,        // text: log file path (does not switch the file output on)
  LOG2_IOC_FILE_DIR = 21,         // text
  LOG2_IOC_FILE_SIZE = 22,        // int*: size cap in bytes, at least 1024
  LOG2_IOC_FILE_PRUNE = 23,       // int*: keep this many old log files
  LOG2_IOC_FILE_KEY = 24,         // text: at most 127 characters
  LOG2_IOC_BSV_OPEN = 30,         // text: bsvlog URL
  LOG2_IOC_SYSLOG_OPEN = 31,      // text: syslog URL (does not switch the syslog output on)
  LOG2_IOC_SCREEN = 40,           // int*: 0 off, else on
  LOG2_IOC_FILE = 42,             // int*
  LOG2_IOC_SYSLOG = 43,           // int*
};

// A line sink receives the finished line (header, message, newline) of one call.
typedef void (*log2_sink_fn)(int level, const char* tag, const char* line, int len);
// A hook receives every call's raw arguments instead of the logger (see log2_set_hook).
typedef void (*log2_hook_fn)(uint32_t level, const char* tag, const char* file, int line,
                             const char* func, int os_errno, const char* fmt, va_list ap);

// Returns the message length, 0 when filtered, -1 after shutdown. A null ctx is the default
// logger (made on first use). The caller's errno is left as it was. A crit word
// ((level & 0x2ff) == 2) ends the process with status 1 after the line was written.
int log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap);
// Same with a finished message; returns 0 (-1 after shutdown).
int log2_puts(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
              const char* func, const char* msg);
// Entry point for disk plug-ins: with LOG2_OS_ERR the given OS error number is installed as the
// thread's errno first. Logs to the default logger.
int log2_plugin_log(uint32_t level, const char* tag, const char* file, int line, const char* func,
                    int os_errno, const char* fmt, va_list ap);

// Offset of the source path inside the tree ("src/lib/libdd/libdd.cpp"): after the last
// "/src/" of the compiler's path, or 0. Evaluated at compile time.
consteval int log2_src_off(const char* f) {
  int off = 0;
  for (int i = 0; f[i]; i++)
    if (f[i] == '/' && f[i + 1] == 's' && f[i + 2] == 'r' && f[i + 3] == 'c' && f[i + 4] == '/') off = i + 1;
  return off;
}
#define LOG2_SRC_FILE (__FILE__ + log2_src_off(__FILE__))

// Call-site macros: the tag names the module ("dd_a", "block2", "zqz", "pal", ...).
#define LOG2(level, tag, ...) log2_printf(nullptr, (level), (tag), LOG2_SRC_FILE, __LINE__, __func__, __VA_ARGS__)
#define LOG_CRIT(tag, ...) LOG2(LOG2_CRIT, tag, __VA_ARGS__)
#define LOG_ERR(tag, ...) LOG2(LOG2_ERR, tag, __VA_ARGS__)
#define LOG_WARN(tag, ...) LOG2(LOG2_WARN, tag, __VA_ARGS__)
#define LOG_NOTI(tag, ...) LOG2(LOG2_NOTI, tag, __VA_ARGS__)
#define LOG_INFO(tag, ...) LOG2(LOG2_INFO, tag, __VA_ARGS__)
#define LOG_DBG(tag, ...) LOG2(LOG2_DBG, tag, __VA_ARGS__)
#define LOG_VERB(tag, ...) LOG2(LOG2_VERB, tag, __VA_ARGS__)
// Same with the text of the caller's errno appended (messages end in ": ").
#define LOG_ERR_OS(tag, ...) LOG2(LOG2_ERR | LOG2_OS_ERR, tag, __VA_ARGS__)
#define LOG_WARN_OS(tag, ...) LOG2(LOG2_WARN | LOG2_OS_ERR, tag, __VA_ARGS__)
#define LOG_DBG_OS(tag, ...) LOG2(LOG2_DBG | LOG2_OS_ERR, tag, __VA_ARGS__)

// One setting (codes above). 0 on success; -1 for a bad value, an output that cannot be opened
// (told on standard error) or an unknown code (which prints "Invalid command code=%d\n").
// Outputs are opened and switched before worker threads start logging.
int log2_ioctl(log2_ctx* ctx, int code, void* value, int size);
// Level and screen level together from a short name; -1 for an unknown or null name.
int log2_set_level(log2_ctx* ctx, const char* name);
// Short name of the logger's current level.
const char* log2_level_name(log2_ctx* ctx);
// The recent-message ring (latest whole lines, at most 1024 bytes) as text. The text belongs to
// the logger and changes with the next line.
const char* log2_recent(log2_ctx* ctx);
// Copies the ring into buf (NUL-terminated, cut to size); returns the length copied.
int log2_recent_copy(log2_ctx* ctx, char* buf, int size);
// Installs (or with null removes) the hook that replaces the logger.
void log2_set_hook(log2_ctx* ctx, log2_hook_fn hook);
// A source of logger settings (the application frame reads them from its INI file: liblog
// itself reads no configuration). load reads the source (false: it cannot, the logger keeps its
// settings); get answers a key of a section ("" when absent); size_parse reads a size text with
// its suffix ("2M"); release frees what load read.
struct log2_conf_src {
  bool (*load)(void* user);
  const char* (*get)(void* user, const char* section, const char* key);
  unsigned long long (*size_parse)(const char* text);
  void (*release)(void* user);
  void* user;
};
// Makes the logger to configure and applies the settings of section "log", or "log_<name>", of
// src (null: none). The first call configures the default logger and returns it; later calls
// make and return a new logger (free it with log2_fini). source names the settings in the
// diagnostics ("conf=[%s]"); null means no settings at all.
log2_ctx* log2_init_src(const char* source, const log2_conf_src* src, const char* name);
// Logger diagnostics (ZQ_LOG_DBG or the INI key "debug"): printed to standard error when on,
// each formatted into at most 4096 bytes.
void log2_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Closes every output and frees the logger. Null: the default logger is shut down for good
// (every later call returns -1) and the thread-name map is released.
void log2_fini(log2_ctx* ctx);
// 1 when the calling thread is inside a log call of ctx (its outputs are running), else 0.
int log2_busy_self(log2_ctx* ctx);

// Expands "$NAME" (the name ends at "$", "-", "/", ":", "=", "\" or the end) and "${NAME}"
// into out; with `replace` non-null every variable becomes that text. An unknown variable logs
// "[%s] var=[%s] get_failed" and stays as "${NAME}"; an unclosed "${" logs "[%s] syntax error"
// and is kept literally. 0, 1 when something could not be expanded, -1 when out is too small.
int log2_expand_vars(const char* text, char* out, size_t size, const char* replace);

// The fatal-signal path: hands one record-only line (level word 0xA02) to bsvlog and a pcap log
// file without stdio, allocation or a lock another thread may hold. Async-signal-safe.
void log2_panic_record(const char* tag, const char* msg);

// Stand-alone append-only file log ("a+"); options bit 1 puts the local time before each
// message; a size cap above 0 keeps the newest half from a line boundary. Null on failure.
struct flog;
flog* flog_open(const char* path, long size_cap, int options);
void flog_printf(flog* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void flog_close(flog* f);

// Level table.
#define LOG2_LEVEL_NAMES "verb|dbg|info|noti|warn|err|crit"
// Level number from a short name (exact, case-sensitive); -1 when unknown or null.
int log2_level_from_name(const char* name);
// Short name ("crit" .. "verb"); "unkown(%d)" for a number without a name (thread-local text).
const char* log2_level_str(int level);
// File prefix ("CRIT", "ERROR", ...) and syslog priority name ("crit", "error", ...); null when
// the number has no name.
const char* log2_level_prefix(int level);
const char* log2_level_syslog(int level);
// Header flags from flag text ("time|tid|func" gives 0x27); unknown tags print
// "Invalid tags: [%s]\n" and are skipped.
uint32_t log2_flags_from_text(const char* text);

// Time layouts of the local real-time clock:
// 0 "YYYY-MM-DD hh:mm:ss", 1 ".mmm", 2 ".uuuuuu", 3 ".nnnnnnnnn", 4 "hh:mm:ss",
// 5 "hh:mm:ss.mmm", 6 "YYYYMMDDhhmmss", 7 +"mmm", 8 +"uuuuuu".
// Writes at most size-1 characters and returns the length; any other type logs
// "invalid type=%d" at err and yields "" (returns -1).
int os_time_str(int type, char* buf, int size);
// Same for a given clock reading (seconds and nanoseconds of the real-time clock).
int os_time_str_at(int type, int64_t sec, long nsec, char* buf, int size);

// Thread display names: set stores "<name>_<4 hex digits>" for the calling thread (null removes
// its entry); get gives "<stored>_<tid>" or "<tid>" for an unnamed thread. get returns 0, or -1
// for a null or empty buffer.
void os_thread_set_name(const char* name);
int os_thread_get_name(char* buf, int size);
// Numeric id of the calling thread (the kernel's thread id).
uint64_t log2_tid();
