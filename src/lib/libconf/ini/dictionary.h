// The INI backend's dictionary: ordered entries of key, optional value and the comment block
// that stood above them. A section is an entry without value named after the section; a key
// of a section is the entry "section<TAB>key".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct dict_entry {
  std::string key;
  std::string val;
  bool has_val = false;      // false for a section entry
  std::string comment;       // comment and blank lines above the entry, with their line ends
  bool has_comment = false;
  uint32_t hash = 0;
};

struct dictionary {
  // In the order read or added. Entries are held by pointer so that a value text handed out
  // stays where it is while other entries are added or removed.
  std::vector<std::unique_ptr<dict_entry>> entries;
  std::string trailing;             // comment lines after the last entry
  bool has_trailing = false;
  // Position of each key in entries, so that finding (and so loading) stays linear overall.
  std::unordered_map<std::string, size_t> index;
};

uint32_t dictionary_hash(const std::string& key);
// "sec<TAB>key".
std::string dictionary_key(const std::string& sec, const std::string& key);

// Index of the entry with this key, or -1.
long dictionary_find(const dictionary* d, const std::string& key);
// Sets an entry (adds it at the end when missing). A null val makes a section entry. A
// non-null comment is kept only for a new entry: an existing one keeps its first comment.
void dictionary_set(dictionary* d, const std::string& key, const char* val, const std::string* comment);
// Removes the entry; for a section entry also every key of it. 0, or -1 when missing.
int dictionary_unset(dictionary* d, const std::string& key);
// Renames a section and the section part of its keys: 0; -1 when new exists; -2 when old
// does not.
int dictionary_secrename(dictionary* d, const std::string& old_name, const std::string& new_name);

std::vector<std::string> dictionary_sections(const dictionary* d);
std::vector<std::string> dictionary_keys(const dictionary* d, const std::string& sec);
