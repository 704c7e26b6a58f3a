// Environment variables of the process: typed reads, and expansion of "$NAME" / "${NAME}"
// references in texts (used for the log file name and its pruning pattern).
#pragma once
#include <cstddef>
#include <cstdint>

// Variables read or set by the program.
#define ZQ_ENV_LOG_DBG "ZQ_LOG_DBG"
#define ZQ_ENV_LOG_LEVEL "ZQ_LOG_LEVEL"
#define ZQ_ENV_SH_DBG "ZQ_SH_DBG"
#define ZQ_ENV_THREAD_STACK_SIZE "ZQ_THREAD_STACK_SIZE"
#define ZQ_ENV_CONF_DIR "ZQ_ENV_CONF_DIR"
#define ZQ_ENV_PROXY_FILE "ZQ_PROXY_FILE"
#define ZQ_ENV_HTTP_PROXY "http_proxy"
#define ZQ_ENV_CACHE "ZQ_CACHE"
#define ZQ_ENV_CRYPT_NAME "ZQ_CRYPT_NAME"
#define ZQ_ENV_CRYPT_KEY "ZQ_CRYPT_KEY"
#define ZQ_ENV_CRYPT_ENC "ZQ_CRYPT_ENC"
#define ZQ_ENV_PROC_START_TIME "proc_start_time"
#define ZQ_ENV_PID "pid"

// The variable's value, or def when it is unset.
const char* env_get(const char* name, const char* def);
// Decimal value (strtol rules, blanks allowed around it); def when unset or not a number.
int env_get_int(const char* name, int def);
// Size with unit suffixes (str_size_parse); def when unset or empty.
uint64_t env_get_size(const char* name, uint64_t def);
// Sets a variable for the rest of the run (overwrites). 0 or -1.
int env_set(const char* name, const char* value);

// Expands "$NAME" (the name ends at "$", "-", "/", ":", "=", "\" or the end) and "${NAME}"
// into out. With `replace` non-null every variable becomes that text instead of its value
// (e.g. "?*" for a pruning pattern). An unknown variable logs "[%s] var=[%s] get_failed" and
// stays as "${NAME}"; an unclosed "${" logs "[%s] syntax error" and is kept literally.
// Returns 0, 1 when something could not be expanded, -1 when out is too small (cut).
int str_expand_vars_imp(const char* text, char* out, size_t size, const char* replace);
