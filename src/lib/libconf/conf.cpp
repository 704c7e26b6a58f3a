// Configuration interface over the registered backends, and the helpers built on the
// backend operations (typed reads, paths, numbered lists, update from another file).
#include "libconf/conf.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "libconf/ini/ini_conf.h"
#include "liblog/log2.h"
#include "libpal/string/str.h"
#include "libpal/utils/pl_assert.h"

namespace {

constexpr int k_max_backends = 4;
// Entries 0 to g_nbackends - 1 are filled, in registration order, and g_mu guards both the table
// and the count. Only pointers are kept, so a registered backend must stay alive for as long as
// configurations are loaded or used.
const conf_backend* g_backends[k_max_backends];
int g_nbackends;
std::mutex g_mu;
std::once_flag g_ini_once;

// Must run before the caller takes g_mu: conf_register_backend locks it too, and std::mutex is not
// recursive. A backend of the same type registered before the first load keeps its place, and the
// built-in one is then skipped.
void register_builtin() {
  std::call_once(g_ini_once, [] { conf_register_backend(&ini_conf_backend); });
}

// Takes ownership of data. If the wrapper cannot be allocated, data goes back to its backend, so
// the load functions can return the result directly with nothing to clean up.
conf* wrap(const conf_backend* be, void* data) {
  if (!data) return nullptr;
  conf* c = new (std::nothrow) conf;
  if (!c) {
    be->free(data);
    return nullptr;
  }
  c->be = be;
  c->data = data;
  return c;
}

bool usable(const conf* c) { return c && c->be && c->data; }

// Decimal value of a text; out-of-range values are clamped.
int to_int(const char* v) {
  // strtoll sets errno only on failure, so an old ERANGE would otherwise look like an overflow.
  // Text after the digits is ignored: "12abc" gives 12, "abc" gives 0 and "3000000000" gives
  // INT_MAX.
  errno = 0;
  long long r = strtoll(v, nullptr, 10);
  if (errno == ERANGE || r < INT_MIN || r > INT_MAX) return r < 0 ? INT_MIN : INT_MAX;
  return (int)r;
}

bool is_number_name(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Splits "section<TAB>key" or "section:key". False when there is no separator.
bool split_path(const char* path, std::string& sec, std::string& key) {
  if (!path) return false;
  // The tab is looked for first so that a section name may itself contain colons: "a:b<TAB>k"
  // gives section "a:b" and key "k". Without a tab the first colon splits, so "a:b:c" gives "a"
  // and "b:c".
  const char* sep = strchr(path, '\t');
  if (!sep) sep = strchr(path, ':');
  if (!sep) return false;
  size_t n = (size_t)(sep - path);
  // Only the section name is cut; the key is taken from the separator onwards and keeps its full
  // length.
  if (n > 8191) n = 8191;
  sec.assign(path, n);
  key = sep + 1;
  return true;
}

}  // namespace

// The first backend of a type wins; registering it or another of that type again returns 0 and
// changes nothing. Types therefore stay unique in the table, which lets conf_load_str select by
// type alone.
int conf_register_backend(const conf_backend* be) {
  if (!be) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  for (int i = 0; i < g_nbackends; i++)
    if (g_backends[i] == be || g_backends[i]->type == be->type) return 0;
  if (g_nbackends >= k_max_backends) {
    LOG_ERR("conf", "too many backends (type %d)\n", be->type);
    return -1;
  }
  g_backends[g_nbackends++] = be;
  return 0;
}

// The first registered backend whose name_ok accepts the path loads it, so registration order
// matters when two would accept the same name. The lock covers only the search, not the file
// access in load_file.
conf* conf_load_imp(const char* path, int create) {
  if (!path) {
    pl_chk_assert_fail("name != NULL", __FILE__, __LINE__, __func__);
    return nullptr;
  }
  register_builtin();
  const conf_backend* be = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (int i = 0; i < g_nbackends && !be; i++)
      if (g_backends[i]->name_ok(path)) be = g_backends[i];
  }
  if (!be) {
    LOG_DBG("conf", "[%s]: unknown configuration kind\n", path);
    return nullptr;
  }
  return wrap(be, be->load_file(path, create));
}

conf* conf_load(const char* path) { return conf_load_imp(path, 0); }

// There is no file name to judge by, so the caller names the backend through type; an unregistered
// type gives null.
conf* conf_load_str(const char* text, int type) {
  register_builtin();
  const conf_backend* be = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (int i = 0; i < g_nbackends && !be; i++)
      if (g_backends[i]->type == type) be = g_backends[i];
  }
  if (!be) {
    LOG_DBG("conf", "conf type %d: Not supported.\n", type);
    return nullptr;
  }
  return wrap(be, be->load_str(text));
}

// The data must be released through its backend before the wrapper is deleted, because c->be is
// the only route to the matching free function.
void conf_free(conf* c) {
  if (!c) return;
  if (c->be && c->data) c->be->free(c->data);
  c->data = nullptr;
  c->be = nullptr;
  delete c;
}

const char* conf_get_str(conf* c, const char* sec, const char* key, const char* def) {
  if (!usable(c)) return def;
  return c->be->get(c->data, sec, key, def);
}

int conf_set_str(conf* c, const char* sec, const char* key, const char* val) {
  if (!usable(c)) return -1;
  return c->be->set(c->data, sec, key, val);
}

int conf_get_int(conf* c, const char* sec, const char* key, int def) {
  // The marker passed as default tells a missing key from an empty one: a missing key returns def,
  // while an empty value reaches to_int and gives 0. A stored value equal to the marker counts as
  // missing.
  const char* v = conf_get_str(c, sec, key, CONF_NOT_EXIST_VAL);
  if (!v || strcmp(v, CONF_NOT_EXIST_VAL) == 0) return def;
  return to_int(v);
}

int conf_set_int(conf* c, const char* sec, const char* key, int val) {
  char b[32];
  snprintf(b, sizeof b, "%d", val);
  return conf_set_str(c, sec, key, b);
}

// def covers only a missing key or an unusable c; a value that is present is returned as
// str_size_parse reads it.
uint64_t conf_get_sec_size(conf* c, const char* sec, const char* key, uint64_t def) {
  const char* v = conf_get_str(c, sec, key, CONF_NOT_EXIST_VAL);
  if (!v || strcmp(v, CONF_NOT_EXIST_VAL) == 0) return def;
  return str_size_parse(v);
}

const char* conf_get_path(conf* c, const char* path, const char* def) {
  std::string sec, key;
  if (!split_path(path, sec, key)) return def;
  return conf_get_str(c, sec.c_str(), key.c_str(), def);
}

int conf_get_path_int(conf* c, const char* path, int def) {
  std::string sec, key;
  if (!split_path(path, sec, key)) return def;
  return conf_get_int(c, sec.c_str(), key.c_str(), def);
}

uint64_t conf_get_size(conf* c, const char* path, uint64_t def) {
  std::string sec, key;
  if (!split_path(path, sec, key)) return def;
  return conf_get_sec_size(c, sec.c_str(), key.c_str(), def);
}

std::vector<std::string> conf_sections(conf* c) {
  if (!usable(c)) return {};
  return c->be->sections(c->data);
}

std::vector<std::string> conf_keys(conf* c, const char* sec) {
  if (!usable(c) || !sec) return {};
  return c->be->keys(c->data, sec);
}

bool conf_has_section(conf* c, const char* sec) {
  if (!sec) return false;
  for (const std::string& s : conf_sections(c))
    if (s == sec) return true;
  return false;
}

bool conf_has_key(conf* c, const char* sec, const char* key) {
  const char* v = conf_get_str(c, sec, key, CONF_NOT_EXIST_VAL);
  return v && strcmp(v, CONF_NOT_EXIST_VAL) != 0;
}

std::vector<std::string> conf_walk_item(conf* c, const char* pattern) {
  std::vector<std::string> r;
  if (!pattern) return r;
  // Moving the names out is fine because conf_sections returns its own vector, which lives until
  // the loop ends.
  for (std::string& s : conf_sections(c))
    if (str_glob_match(pattern, s.c_str(), false)) r.push_back(std::move(s));
  return r;
}

int conf_del_section(conf* c, const char* sec) {
  if (!usable(c)) return -1;
  return c->be->del_section(c->data, sec);
}

int conf_del_key(conf* c, const char* sec, const char* key) {
  if (!usable(c)) return -1;
  return c->be->del_key(c->data, sec, key);
}

int conf_rename_section(conf* c, const char* old_name, const char* new_name) {
  if (!usable(c)) return -1;
  return c->be->rename_section(c->data, old_name, new_name);
}

int conf_rename_key(conf* c, const char* sec, const char* old_name, const char* new_name) {
  if (!usable(c)) return -1;
  return c->be->rename_key(c->data, sec, old_name, new_name);
}

// Values come in the order conf_keys lists them, not sorted by number. Names such as "01" count
// here too, so rewrite_list can renumber their values before it drops those keys.
std::vector<std::string> conf_list_values(conf* c, const char* sec) {
  std::vector<std::string> r;
  for (const std::string& k : conf_keys(c, sec))
    if (is_number_name(k)) r.push_back(conf_get_str(c, sec, k.c_str(), ""));
  return r;
}

namespace {
// Rewrites the list as the keys 0 .. n-1 (in place where they exist) and removes any other
// numbered key of the section.
int rewrite_list(conf* c, const char* sec, const std::vector<std::string>& vals) {
  // All values are written before any key is removed, so a failed write returns with no key
  // deleted. With 0=a, 1=b, 2=c and b taken out, this writes 0=a and 1=c, and the loop below
  // deletes 2.
  for (size_t i = 0; i < vals.size(); i++)
    if (conf_set_str(c, sec, std::to_string(i).c_str(), vals[i].c_str()) != 0) return -1;
  // conf_keys returns a separate vector, so deleting keys does not disturb this loop.
  for (const std::string& k : conf_keys(c, sec)) {
    if (!is_number_name(k)) continue;
    if (k.size() > 1 && k[0] == '0') {
      conf_del_key(c, sec, k.c_str());  // "01" and the like are not list positions
      continue;
    }
    errno = 0;
    unsigned long long idx = strtoull(k.c_str(), nullptr, 10);
    if (errno == ERANGE || idx >= vals.size()) conf_del_key(c, sec, k.c_str());
  }
  return 0;
}
}  // namespace

// A value already in the list returns 0 without renumbering. Otherwise it goes last and gaps
// close: 3=a, 7=b plus c becomes 0=a, 1=b, 2=c. Neither this nor conf_list_del calls conf_save.
int conf_list_add(conf* c, const char* sec, const char* val) {
  if (!usable(c) || !sec || !val) return -1;
  std::vector<std::string> vals = conf_list_values(c, sec);
  for (const std::string& v : vals)
    if (v == val) return 0;
  vals.emplace_back(val);
  return rewrite_list(c, sec, vals);
}

// Removes every entry equal to val and returns -1 if there was none. When nothing is left,
// rewrite_list writes no value and deletes all numbered keys.
int conf_list_del(conf* c, const char* sec, const char* val) {
  if (!usable(c) || !sec || !val) return -1;
  std::vector<std::string> vals = conf_list_values(c, sec);
  size_t before = vals.size();
  std::vector<std::string> kept;
  for (std::string& v : vals)
    if (v != val) kept.push_back(std::move(v));
  if (kept.size() == before) return -1;
  return rewrite_list(c, sec, kept);
}

// The map orders keys as text, so "10" comes before "2" and the order of conf_keys is lost.
std::map<std::string, std::string> conf_section_map(conf* c, const char* sec) {
  std::map<std::string, std::string> m;
  for (const std::string& k : conf_keys(c, sec)) m[k] = conf_get_str(c, sec, k.c_str(), "");
  return m;
}

int conf_save(conf* c) {
  if (!usable(c)) return -1;
  return c->be->save(c->data);
}

int conf_print(conf* c) {
  if (!usable(c)) return -1;
  return c->be->print(c->data, stdout);
}

// Only keys the target already has are taken over; keys found only in the source are ignored. A
// source that cannot be loaded counts as nothing to take and returns 0, while a target that cannot
// be loaded or saved returns -1. Otherwise the result is the number of keys found in both,
// including those whose values were already equal.
int conf_update_from(const char* target_path, const char* source_path) {
  conf* t = conf_load(target_path);
  if (!t) return -1;
  conf* s = conf_load(source_path);
  if (!s) {
    conf_free(t);
    return 0;
  }
  int taken = 0;
  for (const std::string& sec : conf_sections(t)) {
    for (const std::string& key : conf_keys(t, sec.c_str())) {
      const char* v = conf_get_str(s, sec.c_str(), key.c_str(), CONF_NOT_EXIST_VAL);
      if (strcmp(v, CONF_NOT_EXIST_VAL) == 0) continue;
      std::string val = v;
      conf_set_str(t, sec.c_str(), key.c_str(), val.c_str());
      taken++;
    }
  }
  int r = taken;
  // With no common key the target is not saved at all.
  if (taken > 0 && conf_save(t) != 0) r = -1;
  conf_free(s);
  conf_free(t);
  return r;
}

std::string conf_read_once(const char* path, const char* key_path, const char* def) {
  conf* c = conf_load(path);
  std::string r = def ? def : "";
  if (!c) return r;
  const char* v = conf_get_path(c, key_path, def);
  // The text is copied into r before conf_free, so the result does not depend on storage the
  // backend may release. A null def becomes an empty string.
  r = v ? v : "";
  conf_free(c);
  return r;
}

int conf_read_once_int(const char* path, const char* key_path, int def) {
  conf* c = conf_load(path);
  if (!c) return def;
  int r = conf_get_path_int(c, key_path, def);
  conf_free(c);
  return r;
}
