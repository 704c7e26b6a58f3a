// INI backend: reading files and texts line by line into the dictionary (comments kept with
// the entry below them), and writing them back with the comments in place.
#include "libconf/ini/ini_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libconf/ini/dictionary.h"
#include "liblog/log2.h"
#include "libpal/basic/errp.h"
#include "libpal/string/str.h"

namespace {

constexpr size_t k_line_max = 1024;  // line buffer, NUL included
const char k_bom[] = "\xEF\xBB\xBF";

struct ini_data {
  std::string path;  // empty for a configuration loaded from text
  dictionary dict;
};

// Input of the reader: a whole text, handed out in lines of at most k_line_max - 1 bytes.
struct line_source {
  const std::string& text;
  size_t pos = 0;
  // Reads up to and including the next "\n", at most max bytes. False at the end.
  bool next(std::string& out, size_t max) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > max) end = pos + max;
    out.assign(text, pos, end - pos);
    pos = end;
    return true;
  }
  bool at_end() const { return pos >= text.size(); }
};

void rtrim(std::string& s) {
  while (!s.empty() && isspace((unsigned char)s.back())) s.pop_back();
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace((unsigned char)s[b])) b++;
  while (e > b && isspace((unsigned char)s[e - 1])) e--;
  return s.substr(b, e - b);
}

enum line_kind { LINE_EMPTY, LINE_COMMENT, LINE_SECTION, LINE_VALUE, LINE_ERROR };

// Classifies a trimmed line; fills sec or key/val.
line_kind parse_line(const std::string& line, std::string& key, std::string& val) {
  if (line.empty()) return LINE_EMPTY;
  if (line[0] == '#' || line[0] == ';') return LINE_COMMENT;
  // A TAB inside a name would mix up the section and key parts of the dictionary's keys.
  if (line[0] == '[' && line.back() == ']') {
    key = trim(line.substr(1, line.size() - 2));
    return key.find('\t') == std::string::npos ? LINE_SECTION : LINE_ERROR;
  }
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return LINE_ERROR;
  key = trim(line.substr(0, eq));
  if (key.empty() || key.find('\t') != std::string::npos) return LINE_ERROR;
  size_t p = eq + 1;
  while (p < line.size() && isspace((unsigned char)line[p])) p++;
  // key = "value" or key = 'value': the text inside the quotes, verbatim (at least one
  // character; an unclosed quote takes the rest of the line).
  if (p < line.size() && (line[p] == '"' || line[p] == '\'')) {
    char q = line[p];
    size_t close = line.find(q, p + 1);
    if (close != p + 1) {
      val = line.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
      return LINE_VALUE;
    }
  }
  // key = value: up to the first ";" or "#", trimmed; "" or '' is empty.
  if (p < line.size() && line[p] != ';' && line[p] != '#') {
    size_t e = line.find_first_of(";#", p);
    val = trim(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (val == "\"\"" || val == "''") val.clear();
    return LINE_VALUE;
  }
  // key = ;comment, key = #comment, key =
  val.clear();
  return LINE_VALUE;
}

// Reads INI text into d. False when a line is too long (the load then fails).
bool iniparser_load_all(const std::string& text, dictionary* d) {
  line_source src{text};
  std::string sec;  // keys before the first section belong to the empty section name
  std::string pending;
  bool has_pending = false;
  int lineno = 0;
  std::string chunk, line;
  try {
    bool first = true;
    while (true) {
      line.clear();
      bool got = false;
      // Gather one logical line: continuation lines end in "\" and share the buffer.
      while (true) {
        size_t room = k_line_max - 1 - line.size();
        if (room == 0) {
          LOG_ERR("conf", "input line too long in (%d): \n", lineno);
          return false;
        }
        if (!src.next(chunk, room)) break;
        got = true;
        lineno++;
        if (first) {
          first = false;
          if (chunk.compare(0, 3, k_bom) == 0) chunk.erase(0, 3);
        }
        bool has_nl = !chunk.empty() && chunk.back() == '\n';
        if (!has_nl && chunk.size() == room && !src.at_end()) {
          LOG_ERR("conf", "input line too long in (%d): \n", lineno);
          return false;
        }
        rtrim(chunk);
        line += chunk;
        if (!line.empty() && line.back() == '\\') {
          line.pop_back();
          LOG_DBG("conf", "null_line_3\n");
          if (src.at_end()) break;
          continue;
        }
        break;
      }
      if (!got) break;
      std::string t = trim(line);
      std::string key, val;
      switch (parse_line(t, key, val)) {
        case LINE_EMPTY:
        case LINE_COMMENT:
          // A comment that still ends in "\" (blanks stood after the joining one) would swallow
          // the next line once written back: drop those backslashes.
          while (!t.empty() && (t.back() == '\\' || isspace((unsigned char)t.back()))) t.pop_back();
          pending += t;
          pending += '\n';
          has_pending = true;
          break;
        case LINE_SECTION:
          sec = key;
          dictionary_set(d, sec, nullptr, has_pending ? &pending : nullptr);
          pending.clear();
          has_pending = false;
          break;
        case LINE_VALUE:
          // Keys before any section get an entry for the empty section, so that saving
          // writes them back.
          if (dictionary_find(d, sec) < 0) dictionary_set(d, sec, nullptr, nullptr);
          dictionary_set(d, dictionary_key(sec, key), val.c_str(), has_pending ? &pending : nullptr);
          pending.clear();
          has_pending = false;
          break;
        case LINE_ERROR:
          LOG_DBG("conf", "syntax error in (%d):\n-> %s\n", lineno, t.c_str());
          break;
      }
    }
    if (has_pending) {
      d->trailing = pending;
      d->has_trailing = true;
    }
  } catch (const std::bad_alloc&) {
    LOG_ERR("conf", "memory allocation failure\n");
  }
  return true;
}

// Reads a configuration file whole. Only a regular file is read: a FIFO or a device in its
// place would block the program's start for ever (the open itself does not wait).
bool read_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG_DBG("conf", "[%s] is not a regular file\n", path);
    ::close(fd);
    return false;
  }
  // On the heap: a configuration may be read deep inside nested opens on a worker's stack.
  std::vector<char> buf(65536);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf.data(), (size_t)n);
  }
  ::close(fd);
  return ok;
}

bool ini_name_ok(const char* path) {
  return path && str_glob_match_list("*.ini|*.zqi|*.inf|*.cfg|*.dat", "|", path, true);
}

void* ini_load_file(const char* path, int create) {
  if (!path) return nullptr;
  if (str_glob_match("*.dat", path, true)) {
    // Encoded files need a decoding hook, which this program does not have.
    LOG_DBG("conf", "[%s]: encoded configuration files: Not supported.\n", path);
    return nullptr;
  }
  if (create) {
    struct stat st;
    if (::stat(path, &st) != 0 && errno == ENOENT) {
      FILE* f = fopen(path, "a");
      if (f) fclose(f);
    }
  }
  std::string text;
  if (!read_file(path, text)) {
    fprintf(stderr, "iniparser: cannot open %s\n", path);
    return nullptr;
  }
  ini_data* d = new (std::nothrow) ini_data;
  if (!d) return nullptr;
  try {
    d->path = path;
  } catch (const std::bad_alloc&) {
    delete d;
    return nullptr;
  }
  if (!iniparser_load_all(text, &d->dict)) {
    delete d;
    return nullptr;
  }
  return d;
}

void* ini_load_str(const char* text) {
  if (!text) {
    fprintf(stderr, "iniparser: cannot open [str]\n");
    return nullptr;
  }
  ini_data* d = new (std::nothrow) ini_data;
  if (!d) return nullptr;
  if (!iniparser_load_all(std::string(text), &d->dict)) {
    delete d;
    return nullptr;
  }
  return d;
}

void ini_free(void* p) { delete (ini_data*)p; }

dictionary* dict_of(void* p) { return &((ini_data*)p)->dict; }

const char* ini_get(void* p, const char* sec, const char* key, const char* def) {
  if (!p || !sec || !key) return def;
  const dictionary* d = dict_of(p);
  long i = dictionary_find(d, dictionary_key(sec, key));
  if (i < 0 || !d->entries[(size_t)i]->has_val) return def;
  return d->entries[(size_t)i]->val.c_str();
}

// A value as written to the file: quoted when it would not read back the same unquoted
// (comment characters, blanks at its ends, a trailing backslash, a leading quote).
bool needs_quotes(const std::string& v) {
  if (v.empty()) return false;
  if (isspace((unsigned char)v.front()) || isspace((unsigned char)v.back())) return true;
  if (v.back() == '\\' || v.front() == '"' || v.front() == '\'') return true;
  return v.find_first_of(";#") != std::string::npos;
}

// True when a value can stand unquoted once an empty comment (" ;") follows it.
bool fits_before_comment(const std::string& v) {
  return !v.empty() && v.find_first_of(";#") == std::string::npos &&
         !isspace((unsigned char)v.front()) && !isspace((unsigned char)v.back());
}

// force: quote even a plain value (a key line that would otherwise look like a section).
std::string value_text(const std::string& v, bool force = false) {
  if (!force && !needs_quotes(v)) return v;
  if (v.find('"') == std::string::npos) return '"' + v + '"';
  if (v.find('\'') == std::string::npos) return '\'' + v + '\'';
  // Both quote kinds: no quoting possible. An empty comment keeps a trailing "\" from joining
  // the next line and a trailing "]" from making a section line.
  if (fits_before_comment(v)) return v + " ;";
  return v;  // ini_set refuses such values; loaded ones read back from this form
}

// Names and values that the file could not give back as they are are refused.
bool blank_at_ends(const char* s) {
  size_t n = strlen(s);
  return n > 0 && (isspace((unsigned char)s[0]) || isspace((unsigned char)s[n - 1]));
}

bool section_ok(const char* sec) { return !strpbrk(sec, "\t\r\n") && !blank_at_ends(sec); }

bool key_ok(const char* key) {
  return key[0] && !strpbrk(key, "\t\r\n=") && !strchr("#;[", key[0]) && !blank_at_ends(key);
}

bool value_ok(const char* v) {
  if (strpbrk(v, "\r\n")) return false;
  if (!needs_quotes(v) || !strchr(v, '"') || !strchr(v, '\'')) return true;
  return fits_before_comment(v) && v[0] != '"' && v[0] != '\'';
}

int ini_set(void* p, const char* sec, const char* key, const char* val) {
  if (!p || !sec || !key) return -1;
  if (!val) val = "";
  if (!section_ok(sec) || !key_ok(key)) {
    LOG_ERR("conf", "invalid section/key [%s] [%s]\n", sec, key);
    return -1;
  }
  if (!value_ok(val)) {
    LOG_ERR("conf", "value of [%s] [%s] cannot be written to an INI file\n", sec, key);
    return -1;
  }
  dictionary* d = dict_of(p);
  if (dictionary_find(d, sec) < 0) dictionary_set(d, sec, nullptr, nullptr);
  dictionary_set(d, dictionary_key(sec, key), val, nullptr);
  return 0;
}

std::vector<std::string> ini_sections(void* p) { return dictionary_sections(dict_of(p)); }

std::vector<std::string> ini_keys(void* p, const char* sec) {
  if (!sec) return {};
  return dictionary_keys(dict_of(p), sec);
}

int ini_del_section(void* p, const char* sec) {
  if (!sec) return -1;
  dictionary* d = dict_of(p);
  long i = dictionary_find(d, sec);
  if (i < 0 || d->entries[(size_t)i]->has_val) return -1;
  return dictionary_unset(d, sec);
}

int ini_del_key(void* p, const char* sec, const char* key) {
  if (!sec || !key) return -1;
  return dictionary_unset(dict_of(p), dictionary_key(sec, key));
}

int ini_rename_section(void* p, const char* o, const char* n) {
  if (!o || !n) return -1;
  return dictionary_secrename(dict_of(p), o, n);
}

int ini_conf_rename_key(void*, const char*, const char*, const char*) {
  LOG_WARN("conf", "noimpl\n");
  return 0;
}

// Writes the INI text. Sections in dictionary order, each with its comment block (or a blank
// line before every section but the first), then its keys with their comment blocks. Keys of
// the empty section name come first, without a header line.
void write_ini(const dictionary* d, FILE* f, bool bom) {
  if (bom) fwrite(k_bom, 1, 3, f);
  std::vector<std::string> secs = dictionary_sections(d);
  bool named = false;
  for (const std::string& s : secs)
    if (!s.empty()) named = true;
  if (!named) {
    // No sections: plain "key = value" lines.
    for (const auto& ep : d->entries) {
      const dict_entry& e = *ep;
      if (!e.has_val) continue;
      if (e.has_comment) fputs(e.comment.c_str(), f);
      size_t tab = e.key.find('\t');
      const char* name = e.key.c_str() + (tab == std::string::npos ? 0 : tab + 1);
      bool looks_section = name[0] == '[' && !e.val.empty() && e.val.back() == ']';
      fprintf(f, "%s = %s\n", name, value_text(e.val, looks_section).c_str());
    }
  } else {
    auto write_keys = [&](const std::string& s) {
      std::string prefix = s + '\t';
      for (const auto& ep : d->entries) {
        const dict_entry& e = *ep;
        if (!e.has_val || e.key.compare(0, prefix.size(), prefix) != 0) continue;
        if (e.has_comment) fputs(e.comment.c_str(), f);
        const char* name = e.key.c_str() + prefix.size();
        // "[a" with the value "b]" would read back as the section "a=b".
        bool looks_section = name[0] == '[' && !e.val.empty() && e.val.back() == ']';
        fprintf(f, "%s=%s\n", name, value_text(e.val, looks_section).c_str());
      }
    };
    bool first = true;
    long global = dictionary_find(d, "");
    if (global >= 0) {
      const dict_entry& e = *d->entries[(size_t)global];
      if (e.has_comment) fputs(e.comment.c_str(), f);
      write_keys("");
      first = false;
    }
    for (const std::string& s : secs) {
      if (s.empty()) continue;
      const dict_entry& e = *d->entries[(size_t)dictionary_find(d, s)];
      if (e.has_comment)
        fputs(e.comment.c_str(), f);
      else if (!first)
        fputc('\n', f);
      first = false;
      fprintf(f, "[%s]\n", s.c_str());
      write_keys(s);
    }
  }
  if (d->has_trailing)
    fputs(d->trailing.c_str(), f);
  else
    fputc('\n', f);
}

int ini_print(void* p, void* stream) {
  FILE* f = stream ? (FILE*)stream : stdout;
  write_ini(dict_of(p), f, false);
  fflush(f);
  return ferror(f) ? -1 : 0;
}

int ini_conf_save(void* p) {
  ini_data* d = (ini_data*)p;
  if (d->path.empty()) {
    LOG_DBG("conf", "ini_conf_save: configuration loaded from text has no file\n");
    return -1;
  }
  FILE* f = fopen(d->path.c_str(), "w+");
  if (!f) {
    log2_printf(nullptr, LOG2_DBG | LOG2_OS_ERR, "conf", __FILE__, __LINE__, __func__,
                "fopen [%s] err: ", d->path.c_str());
    return -1;
  }
  write_ini(&d->dict, f, true);
  fflush(f);
  int err = ferror(f) ? -1 : 0;
  if (fclose(f) != 0) err = -1;
  return err;
}

}  // namespace

const conf_backend ini_conf_backend = {
    .type = CONF_TYPE_INI,
    .name_ok = ini_name_ok,
    .load_file = ini_load_file,
    .load_str = ini_load_str,
    .free = ini_free,
    .get = ini_get,
    .set = ini_set,
    .sections = ini_sections,
    .keys = ini_keys,
    .del_section = ini_del_section,
    .del_key = ini_del_key,
    .rename_section = ini_rename_section,
    .rename_key = ini_conf_rename_key,
    .print = ini_print,
    .save = ini_conf_save,
};
