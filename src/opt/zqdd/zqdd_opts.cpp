// Option table of zqdd and the reading of the command-line words into dd_opts.
#include "zqdd_opts.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "libdd/dd.h"
#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libapp/app.h"

namespace {

// Looked up by exact, case-sensitive comparison; the position is the option's number.
const char* const k_opt_names[ZQDD_OPT_NUM] = {
    "bs",           "mbs",
    "count",        "seek",
    "skip",         "offset",
    "if",           "of",
    "status",       "proxy",
    "proxy_url",    "ibs",
    "obs",          "conv",
    "iflag",        "oflag",
    "level",        "retry_open",
    "bad_fill_str", "bad_skip_sectors",
    "bad_retry_count", "retry_timeout_minutes",
    "retry_delay_seconds", "disable_os_hibernate",
    "disable_pack_transport", "cool_down",
    "bs_count",     "clear_mode",
    "hash_mode",    "bcount_mode",
    "diff_mode",    "diff_max_count",
    "sync_mode",    "record",
};

// Word lists: bit i of the list's place for the i-th word.
const char* const k_conv_words[] = {"notrunc",    "sync",         "noerror",        "fsync",
                                    "swab",       "resume",       "bad_read",       "off_blocks",
                                    "cal_one_task", "cal_force_local"};
const char* const k_iflag_words[] = {"skip_bytes", "direct", "file", "vss"};
const char* const k_oflag_words[] = {"seek_bytes", "direct", "file"};
const char* const k_status_words[] = {"none", "noxfer", "md5", "sha1"};

#define N_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))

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

// One word list option: bits shifted to `shift`; `file_bit` (list index, or -1) clears
// `clear_flag` instead of setting a bit.
int apply_list(dd_opts* o, const char* name, const char* v, const char* const* list, int n,
               int shift, int file_bit, uint32_t clear_flag, std::string* why) {
  std::string bad;
  int64_t bits = zqdd_parse_word_list(v, list, n, &bad);
  if (bits < 0) {
    char line[512];
    snprintf(line, sizeof line, "error: invalid arg [%.200s] in [%s]\n", bad.c_str(), name);
    *why = line;
    return ZQDD_ARGS_BAD_WORD;
  }
  if (file_bit >= 0 && (bits & ((int64_t)1 << file_bit))) {
    bits &= ~((int64_t)1 << file_bit);
    o->flags &= ~clear_flag;
  }
  o->flags |= (uint32_t)bits << shift;
  return ZQDD_ARGS_OK;
}

int usage(std::string* why, const char* fmt, const char* a, const char* b = "") {
  char line[512];
  snprintf(line, sizeof line, fmt, a, b);
  *why = line;
  return ZQDD_ARGS_USAGE;
}

// A value word that is malformed or does not fit its field ends the job before anything is
// opened: the crit line names the word and the value.
int bad_value(std::string* why, int opt, const char* v, int code) {
  char line[512];
  snprintf(line, sizeof line, "error: %s [%.200s] in [%s]\n",
           code == ZQDD_WORD_RANGE ? "value out of range" : "invalid number", v,
           zqdd_opt_name(opt));
  *why = line;
  return ZQDD_ARGS_BAD_WORD;
}

// Size word of option opt, at most max. 0 or a zqdd_args_result.
int size_of(int opt, const char* v, uint64_t max, uint64_t* out, std::string* why) {
  int r = zqdd_size_word(v, out);
  if (r == 0 && *out > max) r = ZQDD_WORD_RANGE;
  return r == 0 ? 0 : bad_value(why, opt, v, r);
}

// Integer word of option opt within [lo, hi]. 0 or a zqdd_args_result.
int int_of(int opt, const char* v, int32_t lo, int32_t hi, int32_t* out, std::string* why) {
  int r = zqdd_int_word(v, out);
  if (r == 0 && (*out < lo || *out > hi)) r = ZQDD_WORD_RANGE;
  return r == 0 ? 0 : bad_value(why, opt, v, r);
}

// Applies one name=value word. Returns a zqdd_args_result.
int apply_word(dd_opts* o, int opt, const char* v, std::string* why) {
  uint64_t z = 0;
  int32_t n = 0;
  int r;
  // Block sizes fit 31 bits, offsets and counts 63 bits.
  const uint64_t k_bs_max = INT32_MAX, k_off_max = INT64_MAX;
  const int32_t k_i_min = INT32_MIN, k_i_max = INT32_MAX;
  switch (opt) {
    case ZQDD_OPT_BS:
      if ((r = size_of(opt, v, k_bs_max, &z, why)) != 0) return r;
      o->ibs = o->obs = (int32_t)z;
      break;
    case ZQDD_OPT_MBS:
      if ((r = size_of(opt, v, k_bs_max, &z, why)) != 0) return r;
      o->mbs = (int32_t)z;
      break;
    case ZQDD_OPT_COUNT:
      if ((r = size_of(opt, v, k_off_max, &z, why)) != 0) return r;
      o->count = (int64_t)z;
      o->flags |= DD_F_COUNT;
      break;
    case ZQDD_OPT_SEEK:
      if ((r = size_of(opt, v, k_off_max, &z, why)) != 0) return r;
      o->seek = (int64_t)z;
      break;
    case ZQDD_OPT_SKIP:
      if ((r = size_of(opt, v, k_off_max, &z, why)) != 0) return r;
      o->skip = (int64_t)z;
      break;
    case ZQDD_OPT_OFFSET:
      if ((r = size_of(opt, v, k_off_max, &z, why)) != 0) return r;
      o->skip = o->seek = (int64_t)z;
      o->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
      break;
    case ZQDD_OPT_IF:
      o->if_name = dup_text(o->if_name, v);
      break;
    case ZQDD_OPT_OF:
      o->of_name = dup_text(o->of_name, v);
      break;
    case ZQDD_OPT_STATUS:
      return apply_list(o, "status", v, k_status_words, N_OF(k_status_words), 24, -1, 0, why);
    case ZQDD_OPT_PROXY:
      o->proxy = dup_text(o->proxy, v);
      break;
    case ZQDD_OPT_PROXY_URL:
      o->proxy_url = dup_text(o->proxy_url, v);
      break;
    case ZQDD_OPT_IBS:
      if ((r = size_of(opt, v, k_bs_max, &z, why)) != 0) return r;
      o->ibs = (int32_t)z;
      break;
    case ZQDD_OPT_OBS:
      if ((r = size_of(opt, v, k_bs_max, &z, why)) != 0) return r;
      o->obs = (int32_t)z;
      break;
    case ZQDD_OPT_CONV:
      return apply_list(o, "conv", v, k_conv_words, N_OF(k_conv_words), 0, -1, 0, why);
    case ZQDD_OPT_IFLAG:
      return apply_list(o, "iflag", v, k_iflag_words, N_OF(k_iflag_words), 16, 2, DD_F_IPROBE, why);
    case ZQDD_OPT_OFLAG:
      return apply_list(o, "oflag", v, k_oflag_words, N_OF(k_oflag_words), 20, 2, DD_F_OPROBE, why);
    case ZQDD_OPT_LEVEL:
      // An unknown name prints its error and changes nothing; the words go on.
      app_log_set_level(v);
      break;
    case ZQDD_OPT_RETRY_OPEN:
      if ((r = int_of(opt, v, k_i_min, k_i_max, &o->retry_open, why)) != 0) return r;
      o->retry_kind = 2;
      break;
    case ZQDD_OPT_BAD_FILL_STR:
      memset(o->bad_fill_str, 0, sizeof o->bad_fill_str);
      strncpy(o->bad_fill_str, v, DD_FILL_STR_LEN);
      break;
    case ZQDD_OPT_BAD_SKIP_SECTORS:
      if ((r = int_of(opt, v, k_i_min, k_i_max, &o->bad_skip_sectors, why)) != 0) return r;
      break;
    case ZQDD_OPT_BAD_RETRY_COUNT:
      if ((r = int_of(opt, v, k_i_min, k_i_max, &o->bad_retry_count, why)) != 0) return r;
      break;
    case ZQDD_OPT_RETRY_TIMEOUT_MINUTES:
      if ((r = int_of(opt, v, k_i_min, k_i_max, &o->retry_timeout_minutes, why)) != 0) return r;
      o->retry_kind = 1;
      break;
    case ZQDD_OPT_RETRY_DELAY_SECONDS:
      if ((r = int_of(opt, v, k_i_min, k_i_max, &o->retry_delay_seconds, why)) != 0) return r;
      break;
    case ZQDD_OPT_DISABLE_OS_HIBERNATE:
      if ((r = int_of(opt, v, 0, 255, &n, why)) != 0) return r;
      o->disable_os_hibernate = (uint8_t)n;
      break;
    case ZQDD_OPT_DISABLE_PACK_TRANSPORT:
      if ((r = int_of(opt, v, 0, 255, &n, why)) != 0) return r;
      o->disable_pack_transport = (uint8_t)n;
      break;
    case ZQDD_OPT_COOL_DOWN: {
      const char* sep = strpbrk(v, "-_");
      if (!sep) return usage(why, "cool_down=[%s] needs N-M\n", v);
      std::string work(v, (size_t)(sep - v));
      int32_t rest = 0;
      if (zqdd_int_word(work.c_str(), &n) != 0 || zqdd_int_word(sep + 1, &rest) != 0)
        return bad_value(why, opt, v, ZQDD_WORD_BAD);
      o->cool_down_work_ms = (int64_t)n * 60000;
      o->cool_down_rest_ms = (int64_t)rest * 60000;
      break;
    }
    case ZQDD_OPT_BS_COUNT: {
      if ((r = int_of(opt, v, k_i_min, k_i_max, &n, why)) != 0) return r;
      o->bs_count = n < 2 ? 1 : n;
      break;
    }
    case ZQDD_OPT_CLEAR_MODE: {
      int64_t n = parse_hex(v);
      if (n < 0) return usage(why, "clear_mode=[%s] is not a hexadecimal value\n", v);
      o->clear_mode = (int32_t)n;
      o->mode = DD_MODE_CLEAR;
      break;
    }
    case ZQDD_OPT_HASH_MODE: {
      int32_t m = file_hash_mode_parse(v);
      if (m < 0) return usage(why, "hash_mode=[%s] names no hash algorithm\n", v);
      o->hash_mode = m;
      o->mode = DD_MODE_HASH;
      o->bs_count = 32;
      break;
    }
    case ZQDD_OPT_BCOUNT_MODE:
      o->mode = DD_MODE_BCOUNT;
      o->bs_count = 32;
      break;
    case ZQDD_OPT_DIFF_MODE:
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
      break;
    case ZQDD_OPT_DIFF_MAX_COUNT: {
      if ((r = int_of(opt, v, k_i_min, k_i_max, &n, why)) != 0) return r;
      o->diff_max_count = n < 0 ? 0 : n;
      break;
    }
    case ZQDD_OPT_RECORD:
      o->record_name = dup_text(o->record_name, v);
      break;
    case ZQDD_OPT_SYNC_MODE:
      o->mode = DD_MODE_SYNC;
      o->bs_count = 1024;
      o->mbs = 65536;
      break;
    default:
      return usage(why, "unknown option [%s]\n", v);
  }
  return ZQDD_ARGS_OK;
}

}  // namespace

const char* zqdd_opt_name(int n) { return n >= 0 && n < ZQDD_OPT_NUM ? k_opt_names[n] : nullptr; }

int zqdd_opt_find(const char* name, size_t len) {
  for (int i = 0; i < ZQDD_OPT_NUM; i++)
    if (strlen(k_opt_names[i]) == len && strncmp(k_opt_names[i], name, len) == 0) return i;
  return -1;
}

void zqdd_opts_defaults(dd_opts* o) { dd_opts_default(o); }

// Frees an option text after wiping it: open strings may carry a key or a password.
static void free_secret(char** p) {
  if (*p) OPENSSL_cleanse(*p, strlen(*p));
  free(*p);
  *p = nullptr;
}

void zqdd_opts_free(dd_opts* o) {
  free_secret(&o->if_name);
  free_secret(&o->of_name);
  free_secret(&o->proxy);
  free_secret(&o->proxy_url);
  free(o->record_name);
  o->record_name = nullptr;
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
  static const char* const entries[] = {
      "bs=BYTES    read and write BYTES bytes at a time",
      "ibs=N       Read N bytes at a time",
      "obs=N       Write N bytes at a time",
      "mbs=N       Sync Diff N bytes at a time",
      "count=N     copy only N input blocksn",
      "seek=BLOCKS skip BLOCKS obs-sized blocks at start of output",
      "skip=BLOCKS skip BLOCKS ibs-sized blocks at start of input",
      "offset=BLOCKS offset BLOCKS at input and output default is bytes",
      "if=FILE     read from FILE instead of stdin",
      "of=FILE     write to FILE instead of stdout",
      "conv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]",
      "conv=notrunc   Don't truncate output file",
      "conv=noerror   Continue after read errors",
      "conv=bad_read  Allows damaged sector fills to continue reading",
      "conv=sync      Pad blocks with zeros",
      "conv=fsync     Physically write data out before finishing",
      "conv=swab      Swap every pair of bytes",
      "conv=resume    Continue writing at the end of the output file",
      "conv=off_blocks offset=N is in BLOCKS",
      "conv=cal_one_task [hash bcount] is computed using one thread",
      "conv=cal_force_local [hash bcount] force local calculation",
      "iflag=skip_bytes skip=N is in bytes",
      "oflag=seek_bytes seek=N is in bytes",
      "iflag=direct   use direct I/O for data",
      "iflag=file Open as a file, otherwise parse as a supported image format",
      "iflag=vss   use windows shadow copy file",
      "retry_timeout_minutes=NUM  Retry limit time minutes",
      "retry_delay_seconds=NUM  Retry delay interval seconds",
      "bad_fill_str=STR Write Pattern dor damaged source sectors",
      "bad_skip_sectors=NUM Avoid damaged areas, skip sectors",
      "bad_retry_count=NUM maximum number of retries for a sector read error",
      "disable_os_hibernate=[1|0] Prohibit os hibernate during operation",
      "disable_pack_transport=[1|0] disable pack transport",
      "cool_down=[N-N] specify the duty-cycle for cooling down the device",
      "bs_count=[1-%d] The number of hash blocks is cal each time",
      "clear_mode=[00-100] 00-FF [100] clear characters for random",
      "hash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]",
      "bcount_mode=[u8] Calculate the distribution of data",
      "diff_mode=[byte|bs|bin] Compare mode",
      "diff_max_count=[1-%d] Record the maximum number of different positions",
      "sync_mode=[auto] Synchronize file data",
      "record=FILE    write a JSON record of the job to FILE at its end",
      "status=noxfer  Suppress rate output",
      "status=none    Suppress all output",
      "status=md5     output MD5 value of copy data",
      "proxy_name=[name] zq_proxy.ini proxy_name",
      "proxy_url=[http|sock4|sock5] set proxy url",
      "level=LEVEL    set log level: [verb, dbg, info, warn, err]",
  };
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
  for (const char* e : entries) {
    s += '\t';
    if (strncmp(e, "bs_count=", 9) == 0) {
      snprintf(line, sizeof line, e, ZQDD_BS_COUNT_MAX);
      s += line;
    } else if (strncmp(e, "diff_max_count=", 15) == 0) {
      snprintf(line, sizeof line, e, ZQDD_DIFF_MAX_COUNT_MAX);
      s += line;
    } else {
      s += e;
    }
    s += '\n';
  }
  s += "\n\nmay be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";
  return s;
}
