// Ordered dictionary of the INI backend.
#include "libconf/ini/dictionary.h"

#include "liblog/log2.h"

// Stores sections and keys as one flat ordered list, with a map from full key to list position
// beside it. Lookups go through the map, while listing, renaming and removing a section walk the
// list, because keys are tied to their section only by the prefix "sec<TAB>". Adding an entry
// appends to both. Removal shifts positions and renaming changes key texts, so both end by
// rebuilding the map; a change to the list that skips this leaves dictionary_find returning stale
// positions.
uint32_t dictionary_hash(const std::string& key) {
  // One-at-a-time hash: cheap, and only used to skip most string compares.
  uint32_t h = 0;
  for (unsigned char c : key) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

std::string dictionary_key(const std::string& sec, const std::string& key) { return sec + '\t' + key; }

long dictionary_find(const dictionary* d, const std::string& key) {
  auto it = d->index.find(key);
  return it == d->index.end() ? -1 : (long)it->second;
}

namespace {
// After entries were removed or renamed: positions afresh.
void reindex(dictionary* d) {
  d->index.clear();
  for (size_t i = 0; i < d->entries.size(); i++) d->index.emplace(d->entries[i]->key, i);
}
}  // namespace

void dictionary_set(dictionary* d, const std::string& key, const char* val, const std::string* comment) {
  long i = dictionary_find(d, key);
  if (i >= 0) {
    dict_entry& e = *d->entries[(size_t)i];
    e.has_val = val != nullptr;
    // This may move or overwrite the text, so a pointer handed out earlier for this same key ends
    // its life here.
    e.val = val ? val : "";
    return;
  }
  if (d->entries.capacity() == 0) d->entries.reserve(128);
  auto e = std::make_unique<dict_entry>();
  e->key = key;
  e->has_val = val != nullptr;
  e->val = val ? val : "";
  if (comment) {
    e->comment = *comment;
    e->has_comment = true;
  }
  e->hash = dictionary_hash(key);
  d->entries.push_back(std::move(e));
  d->index[key] = d->entries.size() - 1;
}

namespace {
// The TAB check separates names that share a beginning: "ab<TAB>k" starts with "a", but the next
// character is "b", so it is no key of section "a".
bool is_key_of(const std::string& entry_key, const std::string& sec) {
  return entry_key.size() > sec.size() && entry_key.compare(0, sec.size(), sec) == 0 &&
         entry_key[sec.size()] == '\t';
}
}  // namespace

int dictionary_unset(dictionary* d, const std::string& key) {
  long i = dictionary_find(d, key);
  if (i < 0) return -1;
  // Must be read before the erase, which destroys the entry.
  bool section = !d->entries[(size_t)i]->has_val;
  d->entries.erase(d->entries.begin() + i);
  if (section) {
    std::vector<std::unique_ptr<dict_entry>> kept;
    kept.reserve(d->entries.capacity());
    for (auto& e : d->entries)
      if (!is_key_of(e->key, key)) kept.push_back(std::move(e));
    d->entries.swap(kept);
  }
  reindex(d);
  return 0;
}

int dictionary_secrename(dictionary* d, const std::string& old_name, const std::string& new_name) {
  // The name counts as taken when it has a section entry or when only keys carry it. Renaming a
  // section to its own name therefore gives -1.
  bool exists = dictionary_find(d, new_name) >= 0;
  for (size_t i = 0; i < d->entries.size() && !exists; i++)
    exists = is_key_of(d->entries[i]->key, new_name);
  if (exists) {
    LOG_ERR("conf", "nsec=%s exist error\n", new_name.c_str());
    return -1;
  }
  long i = dictionary_find(d, old_name);
  if (i < 0 || d->entries[(size_t)i]->has_val) return -2;
  for (auto& ep : d->entries) {
    dict_entry& e = *ep;
    if (e.key == old_name && !e.has_val) {
      e.key = new_name;
    } else if (is_key_of(e.key, old_name)) {
      // "a<TAB>k" renamed from "a" to "bc" becomes "bc<TAB>k": the TAB stays with the tail.
      e.key = new_name + e.key.substr(old_name.size());
    } else {
      continue;
    }
    e.hash = dictionary_hash(e.key);
  }
  reindex(d);
  return 0;
}

std::vector<std::string> dictionary_sections(const dictionary* d) {
  std::vector<std::string> r;
  for (const auto& e : d->entries)
    if (!e->has_val) r.push_back(e->key);
  return r;
}

std::vector<std::string> dictionary_keys(const dictionary* d, const std::string& sec) {
  std::vector<std::string> r;
  for (const auto& e : d->entries)
    if (e->has_val && is_key_of(e->key, sec)) r.push_back(e->key.substr(sec.size() + 1));
  return r;
}
