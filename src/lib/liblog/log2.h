// The logger: one call with a level word, a module tag, the caller's place and a message.
#pragma once
#include <cstdarg>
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
  LOG2_OS_ERR = 0x100,    // append the text of the caller's OS error number
  LOG2_NO_EXIT = 0x200,   // a crit line does not end the process
  LOG2_BSV = 0x400,       // also hand the structured record to the bsvlog output
  LOG2_RECORD_ONLY = 0x800,
};

// Returns the message length, 0 when filtered, -1 after shutdown. A null ctx is the default logger.
int log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap);
int log2_puts(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
              const char* func, const char* msg);

// Call-site macros: the tag names the module ("dd_a", "block2", "zqz", "pal", ...).
#define LOG2(level, tag, ...) log2_printf(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_CRIT(tag, ...) LOG2(LOG2_CRIT, tag, __VA_ARGS__)
#define LOG_ERR(tag, ...) LOG2(LOG2_ERR, tag, __VA_ARGS__)
#define LOG_WARN(tag, ...) LOG2(LOG2_WARN, tag, __VA_ARGS__)
#define LOG_NOTI(tag, ...) LOG2(LOG2_NOTI, tag, __VA_ARGS__)
#define LOG_INFO(tag, ...) LOG2(LOG2_INFO, tag, __VA_ARGS__)
#define LOG_DBG(tag, ...) LOG2(LOG2_DBG, tag, __VA_ARGS__)
#define LOG_VERB(tag, ...) LOG2(LOG2_VERB, tag, __VA_ARGS__)

int log2_ioctl(log2_ctx* ctx, int code, void* value, int size);
int log2_set_level(log2_ctx* ctx, const char* name);
void log2_fini(log2_ctx* ctx);

// Thread display names used by the logger's header.
void os_thread_set_name(const char* name);
int os_thread_get_name(char* buf, int size);
