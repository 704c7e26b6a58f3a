// Option table of zqdd and the reading of the command-line words into dd_opts.
#include "zqdd_opts.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "libdd/dd.h"
#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libapp/app.h"

namespace {

// Word lists: bit i of the list's place for the i-th word.
const char* const k_conv_words[] = {"notrunc",    "sync",         "noerror",        "fsync",
                                    "swab",       "resume",       "bad_read",       "off_blocks",
                                    "cal_one_task", "cal_force_local"};
const char* const k_iflag_words[] = {"skip_bytes", "direct", "file", "vss"};
const char* const k_oflag_words[] = {"seek_bytes", "direct", "file"};
const char* const k_status_words[] = {"none", "noxfer", "md5", "sha1"};

#define N_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))

// Usage lines of the rows with more than one.
const char* const k_conv_usage =
    "conv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "conv=notrunc   Don't truncate output file\n"
    "conv=noerror   Continue after read errors\n"
    "conv=bad_read  Allows damaged sector fills to continue reading\n"
    "conv=sync      Pad blocks with zeros\n"
    "conv=fsync     Physically write data out before finishing\n"
    "conv=swab      Swap every pair of bytes\n"
    "conv=resume    Continue writing at the end of the output file\n"
    "conv=off_blocks offset=N is in BLOCKS\n"
    "conv=cal_one_task [hash bcount] is computed using one thread\n"
    "conv=cal_force_local [hash bcount] force local calculation";
const char* const k_flag_usage =
    "iflag=skip_bytes skip=N is in bytes\n"
    "oflag=seek_bytes seek=N is in bytes\n"
    "iflag=direct   use direct I/O for data\n"
    "iflag=file Open as a file, otherwise parse as a supported image format\n"
    "iflag=vss   use windows shadow copy file";
const char* const k_status_usage =
    "status=noxfer  Suppress rate output\n"
    "status=none    Suppress all output\n"
    "status=md5     output MD5 value of copy data";

enum opt_kind { K_SIZE, K_INT, K_TEXT, K_CHARS, K_LIST, K_HEX, K_NONE, K_CALL };

// A value reader of its own (kind CALL): 0 or a zqdd_args_result with *why set.
using opt_reader = int (*)(dd_opts* o, const char* v, std::string* why);
// What a word sets besides its field, once the value is in.
using opt_then = void (*)(dd_opts* o);

struct opt_row {
  const char* name;
  opt_kind kind;
  int64_t lo;                 // INT: lowest value
  uint64_t hi;                // SIZE, INT: highest value
  const char* const* words;   // LIST: the words, bit i for the i-th
  int n_words;
  int shift;                  // LIST: bit of the first word in the flags word
  int file_bit;               // LIST: index of the word that clears `cleared`, or -1
  uint32_t cleared;
  opt_reader read;            // CALL
  size_t off;                 // the field: offset and size in dd_opts (size 0: none)
  size_t size;
  opt_then then;
  const char* dflt;
  int place;
  const char* usage;
};

char* dup_text(char* old, const char* v) {
  free(old);
  return strdup(v);
}

// clear_mode value: hexadecimal digits only ("00".."FF" a byte, "100" random). -1 when the
// value is not a hexadecimal number a 32-bit signed field can hold.
int64_t parse_hex(const char* v) {
  if (!v || !*v) return -1;
  int64_t n = 0;
  for (const char* p = v; *p; p++) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return -1;
    n = n * 16 + d;
    if (n > 0x7fffffff) return -1;
  }
  return n;
}

int usage(std::string* why, const char* fmt, const char* a, const char* b = "") {
  char line[512];
  snprintf(line, sizeof line, fmt, a, b);
  *why = line;
  return ZQDD_ARGS_USAGE;
}

// A value word that is malformed or does not fit its field ends the job before anything is
// opened: the crit line names the word and the value.
int bad_value(std::string* why, const char* name, const char* v, int code) {
  char line[512];
  snprintf(line, sizeof line, "error: %s [%.200s] in [%s]\n",
           code == ZQDD_WORD_RANGE ? "value out of range" : "invalid number", v, name);
  *why = line;
  return ZQDD_ARGS_BAD_WORD;
}

// ---- readers of their own (kind CALL) ----

int read_level(dd_opts*, const char* v, std::string*) {
  // An unknown name prints its error and changes nothing; the words go on.
  app_log_set_level(v);
  return ZQDD_ARGS_OK;
}

int read_cool_down(dd_opts* o, const char* v, std::string* why) {
  const char* sep = strpbrk(v, "-_");
  if (!sep) return usage(why, "cool_down=[%s] needs N-M\n", v);
  std::string work(v, (size_t)(sep - v));
  int32_t n = 0, rest = 0;
  if (zqdd_int_word(work.c_str(), &n) != 0 || zqdd_int_word(sep + 1, &rest) != 0)
    return bad_value(why, "cool_down", v, ZQDD_WORD_BAD);
  o->cool_down_work_ms = (int64_t)n * 60000;
  o->cool_down_rest_ms = (int64_t)rest * 60000;
  return ZQDD_ARGS_OK;
}

int read_hash_mode(dd_opts* o, const char* v, std::string* why) {
  int32_t m = file_hash_mode_parse(v);
  if (m < 0) return usage(why, "hash_mode=[%s] names no hash algorithm\n", v);
  o->hash_mode = m;
  return ZQDD_ARGS_OK;
}

int read_diff_mode(dd_opts* o, const char* v, std::string* why) {
  o->hash_mode = 0;
  o->diff_max_count = 8;
  o->bs_count = 1024;
  o->mbs = 65536;
  if (strcmp(v, "byte") == 0) {
    o->mode = DD_MODE_DIFF;
    o->diff_kind = 2;
  } else if (strcmp(v, "bs") == 0) {
    o->mode = DD_MODE_DIFF;
    o->diff_kind = 4;
  } else if (strcmp(v, "bin") == 0) {
    o->mode = DD_MODE_DIFF_BIN;
    o->diff_kind = 2;
  } else {
    return usage(why, "diff_mode=[%s] is not byte, bs or bin\n", v);
  }
  return ZQDD_ARGS_OK;
}

// ---- what words set besides their field ----

void then_bs(dd_opts* o) { o->obs = o->ibs; }
void then_count(dd_opts* o) { o->flags |= DD_F_COUNT; }
void then_offset(dd_opts* o) {
  o->seek = o->skip;
  o->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
}
void then_retry_count(dd_opts* o) { o->retry_kind = 2; }
void then_retry_time(dd_opts* o) { o->retry_kind = 1; }
void then_bs_count(dd_opts* o) {
  if (o->bs_count < 2) o->bs_count = 1;
}
void then_diff_max(dd_opts* o) {
  if (o->diff_max_count < 0) o->diff_max_count = 0;
}
void then_clear(dd_opts* o) { o->mode = DD_MODE_CLEAR; }
void then_hash(dd_opts* o) {
  o->mode = DD_MODE_HASH;
  o->bs_count = 32;
}
void then_bcount(dd_opts* o) {
  o->mode = DD_MODE_BCOUNT;
  o->bs_count = 32;
}
void then_sync(dd_opts* o) {
  o->mode = DD_MODE_SYNC;
  o->bs_count = 1024;
  o->mbs = 65536;
}

// ---- the table ----

#define SIZE(max) K_SIZE, 0, (uint64_t)(max), nullptr, 0, 0, -1, 0, nullptr
#define INT(lo, hi) K_INT, (int64_t)(lo), (uint64_t)(hi), nullptr, 0, 0, -1, 0, nullptr
#define TEXT K_TEXT, 0, 0, nullptr, 0, 0, -1, 0, nullptr
#define CHARS K_CHARS, 0, 0, nullptr, 0, 0, -1, 0, nullptr
#define LIST(words, shift, file_bit, cleared) \
  K_LIST, 0, 0, words, N_OF(words), shift, file_bit, cleared, nullptr
#define HEX K_HEX, 0, 0, nullptr, 0, 0, -1, 0, nullptr
#define NONE K_NONE, 0, 0, nullptr, 0, 0, -1, 0, nullptr
#define CALL(fn) K_CALL, 0, 0, nullptr, 0, 0, -1, 0, fn
#define FIELD(m) offsetof(dd_opts, m), sizeof(dd_opts::m)
#define NOFIELD 0, 0
#define ZQDD_ROW(id, name, kind, field, then, dflt, place, usage) \
  {name, kind, field, then, dflt, place, usage},
const opt_row k_rows[ZQDD_OPT_NUM] = {ZQDD_OPTIONS(ZQDD_ROW)};
#undef ZQDD_ROW

// Stores v into an integer field of 1, 4 or 8 bytes.
void store_int(dd_opts* o, const opt_row& r, int64_t v) {
  char* p = (char*)o + r.off;
  switch (r.size) {
    case 1: { uint8_t x = (uint8_t)v; memcpy(p, &x, 1); break; }
    case 4: { int32_t x = (int32_t)v; memcpy(p, &x, 4); break; }
    case 8: memcpy(p, &v, 8); break;
    default: break;
  }
}

// One word list value into the flags word.
int apply_list(dd_opts* o, const opt_row& r, const char* v, std::string* why) {
  std::string bad;
  int64_t bits = zqdd_parse_word_list(v, r.words, r.n_words, &bad);
  if (bits < 0) {
    char line[512];
    snprintf(line, sizeof line, "error: invalid arg [%.200s] in [%s]\n", bad.c_str(), r.name);
    *why = line;
    return ZQDD_ARGS_BAD_WORD;
  }
  if (r.file_bit >= 0 && (bits & ((int64_t)1 << r.file_bit))) {
    bits &= ~((int64_t)1 << r.file_bit);
    o->flags &= ~r.cleared;
  }
  o->flags |= (uint32_t)bits << r.shift;
  return ZQDD_ARGS_OK;
}

// Applies the value of one word to its row. Returns a zqdd_args_result.
int apply_word(dd_opts* o, int opt, const char* v, std::string* why) {
  const opt_row& r = k_rows[opt];
  char* field = (char*)o + r.off;
  switch (r.kind) {
    case K_SIZE: {
      uint64_t z = 0;
      int e = zqdd_size_word(v, &z);
      if (e == 0 && z > r.hi) e = ZQDD_WORD_RANGE;
      if (e != 0) return bad_value(why, r.name, v, e);
      store_int(o, r, (int64_t)z);
      break;
    }
    case K_INT: {
      int32_t n = 0;
      int e = zqdd_int_word(v, &n);
      if (e == 0 && (n < r.lo || n > (int64_t)r.hi)) e = ZQDD_WORD_RANGE;
      if (e != 0) return bad_value(why, r.name, v, e);
      store_int(o, r, n);
      break;
    }
    case K_TEXT: {
      char** p = (char**)(void*)field;
      *p = dup_text(*p, v);
      break;
    }
    case K_CHARS:
      memset(field, 0, r.size);
      strncpy(field, v, r.size - 1);
      break;
    case K_LIST: {
      int e = apply_list(o, r, v, why);
      if (e != ZQDD_ARGS_OK) return e;
      break;
    }
    case K_HEX: {
      int64_t n = parse_hex(v);
      if (n < 0) return usage(why, "%s=[%s] is not a hexadecimal value\n", r.name, v);
      store_int(o, r, n);
      break;
    }
    case K_NONE:
      break;
    case K_CALL: {
      int e = r.read(o, v, why);
      if (e != ZQDD_ARGS_OK) return e;
      break;
    }
  }
  if (r.then) r.then(o);
  return ZQDD_ARGS_OK;
}

}  // namespace

const char* zqdd_opt_name(int n) { return n >= 0 && n < ZQDD_OPT_NUM ? k_rows[n].name : nullptr; }

int zqdd_opt_find(const char* name, size_t len) {
  for (int i = 0; i < ZQDD_OPT_NUM; i++)
    if (strlen(k_rows[i].name) == len && strncmp(k_rows[i].name, name, len) == 0) return i;
  return -1;
}

void zqdd_opts_defaults(dd_opts* o) {
  dd_opts_default(o);
  std::string why;
  for (int i = 0; i < ZQDD_OPT_NUM; i++)
    if (k_rows[i].dflt) apply_word(o, i, k_rows[i].dflt, &why);
}

// Frees an option text after wiping it: open strings may carry a key or a password.
static void free_secret(char** p) {
  if (*p) OPENSSL_cleanse(*p, strlen(*p));
  free(*p);
  *p = nullptr;
}

void zqdd_opts_free(dd_opts* o) {
  for (const opt_row& r : k_rows)
    if (r.kind == K_TEXT) free_secret((char**)(void*)((char*)o + r.off));
}

int zqdd_parse_args(dd_opts* o, int argc, char** argv, std::string* why) {
  std::string scratch;
  if (!why) why = &scratch;
  why->clear();
  if (argc == 2 && strcmp(argv[1], "-v") == 0) return ZQDD_ARGS_VERSION;
  for (int i = 1; i < argc; i++) {
    const char* w = argv[i];
    if (strcmp(w, "--") == 0) continue;
    const char* eq = strchr(w, '=');
    if (!eq) return usage(why, "invalid word [%s]: name=value expected\n", w);
    int opt = zqdd_opt_find(w, (size_t)(eq - w));
    if (opt < 0) {
      std::string name(w, (size_t)(eq - w));
      return usage(why, "unknown option [%s]\n", name.c_str());
    }
    int r = apply_word(o, opt, eq + 1, why);
    if (r != ZQDD_ARGS_OK) return r;
  }
  return ZQDD_ARGS_OK;
}

std::string zqdd_usage_text() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const char* order = "big";
#else
  const char* order = "little";
#endif
  std::string s;
  char line[512];
  snprintf(line, sizeof line, "%s v%s (%s) [%s] - %s\n", ZQDD_APP_NAME, ZQDD_APP_VERSION,
           ZQDD_APP_DATE, order, ZQDD_APP_DESC);
  s += line;
  s += "copy, convert, hash, compare and wipe files, disks and disk images\n";
  s += "\n";
  s += "usage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n";
  s += "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n";
  s += "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n";
  s += "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n";
  // The rows' lines by place; rows of one place keep their table order.
  const opt_row* listed[ZQDD_OPT_NUM];
  int n = 0;
  for (const opt_row& r : k_rows)
    if (r.place > 0 && r.usage) listed[n++] = &r;
  std::stable_sort(listed, listed + n,
                   [](const opt_row* a, const opt_row* b) { return a->place < b->place; });
  for (int i = 0; i < n; i++) {
    for (const char* p = listed[i]->usage;;) {
      const char* lf = strchr(p, '\n');
      s += '\t';
      s.append(p, lf ? (size_t)(lf - p) : strlen(p));
      s += '\n';
      if (!lf) break;
      p = lf + 1;
    }
  }
  s += "\nexit status: 0 success, 1 usage or set-up error, 2 open error, 3 read error, 4 write error,\n"
       "5 differences found, 6 lengths differ, 7 nothing to do, 8 stopped by a signal,\n"
       "9 completed, unreadable input filled with zeros\n";
  s += "\n\nmay be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
  return s;
}
