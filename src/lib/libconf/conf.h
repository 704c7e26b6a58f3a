// Configuration files: one small interface (load a file or a text, read and write keys of
// sections, list, delete, rename, save) over pluggable backends. The INI backend (type 0)
// keeps the comments of a file and writes them back on save.
//
//   conf* c = conf_load(path);                 // null: missing, unreadable or invalid
//   if (!c) { LOG_DBG("tag", "conf_load [%s] failed\n", path); ... }
//   const char* lv = conf_get_str(c, "log", "level", "");
//   conf_free(c);
//
// A configuration is used by one thread at a time. Returned texts belong to the
// configuration and stay valid until the key is changed or the configuration is freed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define CONF_TYPE_INI 0
// Internal default that tells a missing key from an empty one.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"

// Backend table; operations in this order. Data is the backend's own record.
struct conf_backend {
  int type;
  bool (*name_ok)(const char* path);
  void* (*load_file)(const char* path, int create);
  void* (*load_str)(const char* text);
  void (*free)(void* data);
  // Value text or def when the key is missing.
  const char* (*get)(void* data, const char* sec, const char* key, const char* def);
  int (*set)(void* data, const char* sec, const char* key, const char* val);
  std::vector<std::string> (*sections)(void* data);
  std::vector<std::string> (*keys)(void* data, const char* sec);
  int (*del_section)(void* data, const char* sec);
  int (*del_key)(void* data, const char* sec, const char* key);
  int (*rename_section)(void* data, const char* old_name, const char* new_name);
  int (*rename_key)(void* data, const char* sec, const char* old_name, const char* new_name);
  int (*print)(void* data, void* stream);  // stream is a FILE*
  int (*save)(void* data);
};

// An open configuration: its backend and the backend's data.
struct conf {
  const conf_backend* be;
  void* data;
};

// Registers a backend (at most four). The INI backend registers itself on the first load.
int conf_register_backend(const conf_backend* be);

// Loads a file whose name a backend accepts (INI: *.ini|*.zqi|*.inf|*.cfg|*.dat, any case).
// With create set a missing file is created empty. Null on failure.
conf* conf_load(const char* path);
conf* conf_load_imp(const char* path, int create);
// Loads configuration text held in memory (type CONF_TYPE_INI).
conf* conf_load_str(const char* text, int type);
void conf_free(conf* c);

const char* conf_get_str(conf* c, const char* sec, const char* key, const char* def);
int conf_set_str(conf* c, const char* sec, const char* key, const char* val);
int conf_get_int(conf* c, const char* sec, const char* key, int def);
int conf_set_int(conf* c, const char* sec, const char* key, int val);
// Size with unit suffixes (str_size_parse); def when missing.
uint64_t conf_get_sec_size(conf* c, const char* sec, const char* key, uint64_t def);

// Reads by path "section<TAB>key" or "section:key" (first TAB, else first ":").
const char* conf_get_path(conf* c, const char* path, const char* def);
int conf_get_path_int(conf* c, const char* path, int def);
uint64_t conf_get_size(conf* c, const char* path, uint64_t def);

std::vector<std::string> conf_sections(conf* c);
std::vector<std::string> conf_keys(conf* c, const char* sec);
bool conf_has_section(conf* c, const char* sec);
bool conf_has_key(conf* c, const char* sec, const char* key);
// Section names matching a glob pattern (case-sensitive), in file order.
std::vector<std::string> conf_walk_item(conf* c, const char* pattern);

int conf_del_section(conf* c, const char* sec);
int conf_del_key(conf* c, const char* sec, const char* key);
// 0; -1 when new_name already exists ("nsec=%s exist error"); -2 when old_name does not.
int conf_rename_section(conf* c, const char* old_name, const char* new_name);
int conf_rename_key(conf* c, const char* sec, const char* old_name, const char* new_name);

// Numbered lists: the values of the keys "0", "1", ... of one section.
std::vector<std::string> conf_list_values(conf* c, const char* sec);
int conf_list_add(conf* c, const char* sec, const char* val);
int conf_list_del(conf* c, const char* sec, const char* val);

std::map<std::string, std::string> conf_section_map(conf* c, const char* sec);

// Writes the configuration to its file: 0 on success.
int conf_save(conf* c);
// Writes the configuration text to standard output.
int conf_print(conf* c);

// For every key of the target that also exists in the source, takes the source's value;
// saves the target when anything was taken. Returns the number of keys taken, -1 when the
// target cannot be loaded.
int conf_update_from(const char* target_path, const char* source_path);
// Loads, reads one value by path, frees. def when the file cannot be loaded.
std::string conf_read_once(const char* path, const char* key_path, const char* def);
int conf_read_once_int(const char* path, const char* key_path, int def);
