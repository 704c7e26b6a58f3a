// The application frame (app.h): start-up of a program, its command line in masked form, and the
// logger's settings read from the program's INI file through the configuration reader.
#include "libapp/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/string/str.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_init.h"

namespace {

std::string* g_cmdline = nullptr;

// The logger's settings source over a loaded configuration.
struct ini_src {
  const char* source;
  bool from_file;
  conf* cf = nullptr;
};

// Only a regular file is read: a FIFO or a device in its place would hang the start for ever.
bool is_regular(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) log2_diag("conf [%s] is not a regular file\n", path);
  return S_ISREG(st.st_mode);
}

bool ini_load(void* user) {
  auto* s = static_cast<ini_src*>(user);
  // The INI file is optional: a missing one is only a diagnostic (the loader itself would print
  // "iniparser: cannot open" on every start of a program shipped without it).
  if (!s->from_file)
    s->cf = conf_load_str(s->source, CONF_TYPE_INI);
  else if (is_regular(s->source))
    s->cf = conf_load(s->source);
  if (!s->cf) log2_diag(s->from_file ? "conf_load [%s] failed\n" : "conf_load_str [%s] failed\n", s->source);
  return s->cf != nullptr;
}

const char* ini_get(void* user, const char* section, const char* key) {
  return conf_get_str(static_cast<ini_src*>(user)->cf, section, key, "");
}

unsigned long long ini_size(const char* text) { return str_size_parse(text); }

void ini_release(void* user) {
  auto* s = static_cast<ini_src*>(user);
  conf_free(s->cf);
  s->cf = nullptr;
}

}  // namespace

log2_ctx* log2_init_imp(const char* source, const char* kind, const char* name) {
  bool from_file = kind && strcmp(kind, "ini_file") == 0;
  bool from_text = kind && strcmp(kind, "ini_str") == 0;
  if (!from_file && !from_text) {
    fprintf(stderr, "type [%s] error\n", kind ? kind : "(null)");
    return nullptr;
  }
  ini_src s{source, from_file};
  log2_conf_src src{ini_load, ini_get, ini_size, ini_release, &s};
  return log2_init_src(source, &src, name);
}

int app_opt_init(int argc, char** argv) {
  LOG_VERB("tag", "==>");
  pl_init();
  os_thread_set_name("main");
  char t[64];
  os_time_str(6, t, sizeof t);
  setenv("proc_start_time", t, 1);
  char pid[32];
  snprintf(pid, sizeof pid, "%d", (int)getpid());
  setenv("pid", pid, 1);
  delete g_cmdline;
  g_cmdline = new std::string;
  // Kept for log lines: every name=value word in its display form (a secret name such as
  // proxy_url shows "_", an open string its masked form), so that the command line never shows
  // a password or a key.
  std::string m(URL_MAX, '\0');
  for (int i = 0; i < argc && argv && argv[i]; i++) {
    if (i) g_cmdline->push_back(' ');
    const char* w = argv[i];
    g_cmdline->append(strchr(w, '=') ? url_mask_word(w, m.data(), m.size()) : w);
  }
  return 0;
}

const char* app_opt_cmdline() { return g_cmdline ? g_cmdline->c_str() : ""; }

void app_opt_fini() {
  delete g_cmdline;
  g_cmdline = nullptr;
  pl_fini();
}

log2_ctx* app_log_init_path(const char* ini_path) {
  log2_ioctl(nullptr, LOG2_IOC_SET_LEVEL_NAME, (void*)"dbg", 0);
  log2_ioctl(nullptr, LOG2_IOC_SET_FLAGS_TEXT, (void*)"time|tid|func", 0);
  log2_ctx* c = log2_init_imp(ini_path, "ini_file", nullptr);
  log2_ioctl(nullptr, LOG2_IOC_SET_SCREEN_LEVEL, (void*)"dbg", 0);
  const char* sh = getenv("ZQ_SH_DBG");
  if (!sh || strtol(sh, nullptr, 10) == 0) log2_ioctl(nullptr, LOG2_IOC_SET_SCREEN_LEVEL, (void*)"err", 0);
  return c;
}

log2_ctx* app_log_init(const char* ini_name) {
  char dir[PATH_MAX + 1];
  std::string path;
  if (pl_exe_dir(dir, sizeof dir) >= 0) {
    path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
  }
  path += ini_name ? ini_name : "zqdd.ini";
  return app_log_init_path(path.c_str());
}

int app_log_set_level(const char* name) {
  if (log2_ioctl(nullptr, LOG2_IOC_SET_LEVEL_NAME, (void*)name, 0) != 0) return -1;
  if (strcmp(name, "dbg") == 0 || strcmp(name, "verb") == 0)
    log2_ioctl(nullptr, LOG2_IOC_SET_FLAGS_TEXT, (void*)"time|tid|func", 0);
  return 0;
}
