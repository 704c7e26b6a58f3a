// The application frame of the programs (zqdd now, the daemon later): the start-up and shutdown
// they run first, and the logger's configuration from their INI file. It sits above the
// platform layer and the configuration reader, the only place where the logger meets both.
#pragma once

struct log2_ctx;

// The application frame: logs "==>" at verb, pl_init, names the calling thread "main", sets
// "proc_start_time" (time layout 6) and "pid" in the environment, keeps the command line
// (arguments joined by blanks). Returns 0.
int app_opt_init(int argc, char** argv);
// The command line kept by app_opt_init ("" before).
const char* app_opt_cmdline();
// Frees what app_opt_init kept and runs pl_fini.
void app_opt_fini();

// The command's logger set-up: level "dbg" and flags "time|tid|func", then the INI file
// <exe dir>/<ini_name> (section "log"), then screen level "dbg", or "err" unless ZQ_SH_DBG holds
// a non-zero integer. Returns the logger configured (the default one).
log2_ctx* app_log_init(const char* ini_name);
// Same with a full path of the INI file (tests, other programs).
log2_ctx* app_log_init_path(const char* ini_path);
// The command's level=<name> word: level by short name; for "dbg" and "verb" the header flags
// are set to "time|tid|func" again. 0, or -1 for an unknown name (which prints its error and
// changes nothing).
int app_log_set_level(const char* name);

// Configures a logger from INI text: kind "ini_file" (source is a path; a missing file is only
// a diagnostic) or "ini_str" (source is the text); section "log", or "log_<name>". The first call
// configures the default logger and returns it; later calls make and return a new logger (free
// it with log2_fini). A bad kind prints "type [%s] error\n" and returns null.
log2_ctx* log2_init_imp(const char* source, const char* kind, const char* name);
