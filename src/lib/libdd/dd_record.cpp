// The job record (record=FILE) and the copy's digests: see dd_record.h.
//
// Digests of a copy are of the bytes written, in the order written, from the output offset the
// job starts at. With conv=resume the job starts at the end of what the output holds; the digests
// first take in that existing part, read back through the output device (for an image its
// logical data), so that they are the digests of the whole output. When the read-back fails the
// digests start afresh at the resume point, the report says they cover the new range only, and
// the job ends with status 9 rather than 0.
#include "libdd/dd_record.h"
#include "libdd/dd_modes.h"

#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libdd/dd_int.h"
#include "libdd/dd_map.h"
#include "libdd/dd_mode.h"
#include "libdd/dd_report.h"
#include "libpal/hash/file_hash.h"
#include "libpal/hash/file_hash_alg.h"
#include "libpal/os/os_path.h"
#include "libpal/string/url.h"

#define ESC_RED "\033[01;31m"
#define ESC_REV "\033[07;37m"
#define ESC_END "\033[0m"

namespace {

// One running digest of the hash_mode= set.
struct copy_digest {
  const hash_alg* alg;
  const char* label;  // report label ("SHA256")
  void* c;            // running context (hash_alg_ctx_new)
  std::string hex;    // final value once taken
};

struct side_rec {
  std::string open_string;  // as the user gave it, masked
};

}  // namespace

struct dd_rec {
  std::string path;                  // record=FILE, empty without
  std::vector<std::string> words;    // the command line, masked
  std::string start_time;
  side_rec in, out;
  int32_t opt_mode = 0;
  int64_t opt_skip = 0, opt_seek = 0, opt_count = -1;
  int32_t opt_ibs = 0, opt_obs = 0;
  std::vector<copy_digest> digests;
  bool finals_taken = false;
  std::string md5_hex, sha1_hex;     // status=md5 / status=sha1, once taken
  bool set_up = false;               // the first set-up passed
  int64_t i_start = 0, o_start = 0;  // offsets the job started from
  // Read-back of the existing output on conv=resume.
  bool rb_tried = false, rb_failed = false;
  int64_t rb_len = 0;                // bytes of the existing part (read back when it worked)
  std::string rb_error;
  bool ended = false;                // the record was written
};

namespace {

// Unreadable ranges listed in the record; a map with more is named only.
constexpr int64_t kMaxRanges = 100000;

// UTC, ISO 8601 with milliseconds.
std::string utc_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char b[96];
  snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return b;
}

std::string masked(const char* s) {
  if (!s) return "";
  std::vector<char> b(URL_MAX);
  return url_mask(s, b.data(), b.size());
}

std::string hex_of(const uint8_t* p, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(size_t(n) * 2, '0');
  for (int i = 0; i < n; i++) {
    s[size_t(i) * 2] = digits[p[i] >> 4];
    s[size_t(i) * 2 + 1] = digits[p[i] & 15];
  }
  return s;
}

// Report labels and order of the serial digests (the hash mode's order).
struct label_of {
  uint32_t bit;
  const char* label;
};
constexpr label_of kOrder[] = {{FILE_HASH_MD5, "MD5"},       {FILE_HASH_XXH3, "XXH3"},
                               {FILE_HASH_SHA1, "SHA1"},     {FILE_HASH_SHA256, "SHA256"},
                               {FILE_HASH_SM3, "SM3"},       {FILE_HASH_SHA512, "SHA512"}};

const hash_alg* alg_of(uint32_t bit) {
  for (const hash_alg& a : g_hash_algs)
    if (a.bit == bit) return &a;
  return nullptr;
}

bool any_digest(const dd_ctx* ctx) { return ctx->md5 || ctx->sha1 || (ctx->rec && !ctx->rec->digests.empty()); }

// Starts every digest afresh (after a read-back that failed part way).
bool restart_digests(dd_ctx* ctx) {
  bool ok = true;
  if (ctx->md5) ok &= EVP_DigestInit_ex(ctx->md5, EVP_md5(), nullptr) == 1;
  if (ctx->sha1) ok &= EVP_DigestInit_ex(ctx->sha1, EVP_sha1(), nullptr) == 1;
  for (copy_digest& d : ctx->rec->digests) d.alg->init(d.c);
  return ok;
}

void feed(dd_ctx* ctx, const uint8_t* p, size_t n) {
  if (ctx->md5) EVP_DigestUpdate(ctx->md5, p, n);
  if (ctx->sha1) EVP_DigestUpdate(ctx->sha1, p, n);
  dd_rec_digest_update(ctx, p, n);
}

// The output's existing part [0, o_offset) into the digests. 0, or DD_ERR_STOP.
int read_back(dd_ctx* ctx) {
  dd_rec* r = ctx->rec;
  const int64_t end = ctx->o_offset;
  r->rb_tried = true;
  r->rb_len = end;
  dd_printf("digests: reading back the %" PRId64 " bytes [%s] holds\n", end, ctx->out_name);
  const int32_t chunk = ctx->ibs;
  int64_t off = 0;
  while (off < end) {
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    const int32_t want = int32_t(end - off < chunk ? end - off : chunk);
    int n = bd_pread(ctx->out_dev, ctx->ibuf, uint32_t(want), off);
    if (n <= 0 || n > want) {
      if (dd_stopped(ctx)) return DD_ERR_STOP;
      char why[512];
      if (n == 0)
        snprintf(why, sizeof why, "the output ends at %" PRId64, off);
      else
        snprintf(why, sizeof why, "%s", dd_dev_errtext(ctx->out_dev));
      r->rb_failed = true;
      r->rb_error = why;
      dd_eprintf("read back [%s] offset=%" PRId64 " error: %s: the digests cover the new data only\n",
                 ctx->out_name, off, why);
      if (!restart_digests(ctx)) return DD_ERR_FATAL;
      return 0;
    }
    feed(ctx, ctx->ibuf, size_t(n));
    off += n;
  }
  return 0;
}

// Final values of every digest (taken once; the running contexts are not needed after).
void take_finals(dd_ctx* ctx) {
  dd_rec* r = ctx->rec;
  if (!r || r->finals_taken) return;
  r->finals_taken = true;
  char b[160];
  if (ctx->md5 && dd_digest_hex(ctx, DD_F_MD5, b, sizeof b) >= 0) r->md5_hex = b;
  if (ctx->sha1 && dd_digest_hex(ctx, DD_F_SHA1, b, sizeof b) >= 0) r->sha1_hex = b;
  for (copy_digest& d : r->digests) {
    uint8_t out[FILE_HASH_DIGEST_MAX];
    d.alg->final(d.c, out);
    d.hex = hex_of(out, d.alg->dsize);
  }
}

// Byte range of the output the digests cover: [*off, *off + *len).
void digest_range(const dd_ctx* ctx, int64_t* off, int64_t* len, bool* whole) {
  const dd_rec* r = ctx->rec;
  const int64_t written = dd_count_get(&ctx->done_bytes);
  const bool back = r->rb_tried && !r->rb_failed;
  *off = back ? 0 : r->o_start;
  *len = (back ? r->rb_len : 0) + written;
  *whole = back;
}

const char* mode_word(int32_t mode) {
  const dd_mode_desc* md = dd_mode_of(mode);
  return md && md->name ? md->name : "unknown";
}

nlohmann::ordered_json side_json(const side_rec& s, const bd_dev_info& info, bool used, int64_t start, int64_t now) {
  nlohmann::ordered_json j;
  j["open_string"] = s.open_string;
  if (!used || !info.kind_name[0]) {
    // Never opened (refused before, or the open failed).
    j["type"] = nullptr;
    j["size"] = nullptr;
    j["size_type"] = nullptr;
    j["sector_size"] = nullptr;
    j["description"] = nullptr;
    j["start_offset"] = nullptr;
    j["end_offset"] = nullptr;
    return j;
  }
  j["type"] = info.kind_name;
  j["size"] = info.size;
  j["size_type"] = info.size_type_name ? info.size_type_name : "";
  j["sector_size"] = info.sector_size;
  j["description"] = info.desc;
  j["start_offset"] = start;
  j["end_offset"] = now;
  return j;
}

nlohmann::ordered_json record_json(dd_ctx* ctx, int status, const std::string& text) {
  dd_rec* r = ctx->rec;
  nlohmann::ordered_json j;
  j["format"] = 1;
  const char* ver = strchr(DD_SOFT_VER, ' ');
  j["tool"] = "zqdd";
  j["version"] = ver ? ver + 1 : DD_SOFT_VER;
  j["command_line"] = r->words;
  j["start_time"] = r->start_time;
  j["end_time"] = utc_now();
  j["mode"] = mode_word(r->opt_mode);
  const bool set_up = r->set_up;
  j["input"] = side_json(r->in, ctx->in_info, ctx->need_in, r->i_start, set_up ? ctx->i_offset : r->i_start);
  j["output"] = side_json(r->out, ctx->out_info, ctx->need_out, r->o_start, set_up ? ctx->o_offset : r->o_start);
  j["skip"] = r->opt_skip;
  j["seek"] = r->opt_seek;
  j["count"] = r->opt_count >= 0 ? nlohmann::ordered_json(r->opt_count) : nlohmann::ordered_json(nullptr);
  j["ibs"] = r->opt_ibs;
  j["obs"] = r->opt_obs;
  j["resume"] = (ctx->flags & DD_F_RESUME) != 0;
  j["bytes_copied"] = dd_count_get(&ctx->done_bytes);
  j["records_in"] = {{"full", dd_count_get(&ctx->records_in_full)}, {"partial", dd_count_get(&ctx->records_in_part)}};
  j["records_out"] = {{"full", dd_count_get(&ctx->records_out_full)}, {"partial", dd_count_get(&ctx->records_out_part)}};
  j["bad_bytes"] = dd_count_get(&ctx->bad_bytes);
  // Where the unreadable input is: the rescue map's '-' ranges (input offsets, skip= included),
  // or, past kMaxRanges of them, only the map file's name. Without a map the places are not
  // known (null) unless nothing was filled.
  if (ctx->map) {
    j["map_file"] = dd_map_path(ctx->map);
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    int64_t unreadable = 0;
    const size_t n = dd_map_count(ctx->map);
    for (size_t i = 0; i < n; i++) {
      dd_map_range rg{};
      if (!dd_map_range_at(ctx->map, i, &rg) || rg.status != DD_MAP_BAD) continue;
      unreadable++;
      if (unreadable <= kMaxRanges) ranges.push_back({{"offset", rg.pos}, {"length", rg.size}});
    }
    j["unreadable_bytes"] = dd_map_total(ctx->map, DD_MAP_BAD);
    j["untried_bytes"] = dd_map_total(ctx->map, DD_MAP_UNTRIED);
    j["unreadable_ranges"] = unreadable <= kMaxRanges ? ranges : nlohmann::ordered_json(nullptr);
    j["unreadable_range_count"] = unreadable;
  } else {
    j["map_file"] = nullptr;
    j["unreadable_ranges"] =
        dd_count_get(&ctx->bad_bytes) == 0 ? nlohmann::ordered_json::array() : nlohmann::ordered_json(nullptr);
  }

  nlohmann::ordered_json digs = nlohmann::ordered_json::array();
  int64_t off = 0, len = 0;
  bool whole = false;
  if (r->set_up && dd_md(ctx)->copies) digest_range(ctx, &off, &len, &whole);
  auto add = [&](const char* alg, const std::string& hex) {
    if (hex.empty()) return;
    digs.push_back({{"algorithm", alg}, {"value", hex}, {"offset", off}, {"length", len},
                    {"covers", whole ? "whole output" : r->rb_failed ? "new data only" : "data written"}});
  };
  add("md5", r->md5_hex);
  add("sha1", r->sha1_hex);
  for (const copy_digest& d : r->digests) add(d.alg->name, d.hex);
  if (ctx->hash_ctx) {
    // The hash mode's digests cover the input from where it started to where it got.
    const dd_hash_ctx* h = ctx->hash_ctx;
    for (int i = 0; i < 12; i++) {
      uint32_t bit = 1u << i;
      int size = 0, slot = dd_hash_slot(bit, &size);
      if (slot < 0 || !(uint32_t(h->mode) & bit) || !(h->digest_ok & bit)) continue;
      std::string name = file_hash_mode_names(bit);
      digs.push_back({{"algorithm", name}, {"value", hex_of(h->digests + slot, size)}, {"offset", r->i_start},
                      {"length", ctx->i_offset - r->i_start}, {"covers", "input read"}});
    }
  }
  j["digests"] = digs;
  if (r->rb_tried) {
    j["read_back"] = {{"offset", 0}, {"length", r->rb_len}, {"ok", !r->rb_failed}, {"error", r->rb_error}};
  }
  j["exit_status"] = status;
  j["exit_text"] = text;
  return j;
}

void write_record(dd_ctx* ctx, int status, const std::string& text, bool* failed) {
  dd_rec* r = ctx->rec;
  *failed = false;
  if (r->path.empty() || r->ended) return;
  r->ended = true;
  std::string body;
  try {
    body = record_json(ctx, status, text).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    dd_eprintf("record [%s] error: %s\n", r->path.c_str(), e.what());
    *failed = true;
    return;
  }
  body += "\n";
  errp e;
  errp_clear(&e);
  if (os_path_replace(r->path.c_str(), body.data(), body.size(), &e) < 0) {
    dd_eprintf("record [%s] error: %s\n", r->path.c_str(), errp_text(&e));
    *failed = true;
  }
}

}  // namespace

const char* dd_exit_text(int status) {
  switch (status) {
    case 0: return "success";
    case 1: return "usage or set-up error";
    case 2: return "open error";
    case 3: return "read error";
    case 4: return "write error";
    case 5: return "differences found";
    case 6: return "lengths differ";
    case 7: return "nothing to do";
    case 8: return "stopped by a signal";
    case 9: return "completed, unreadable input filled with zeros";
    default: return "";
  }
}

int dd_rec_open(dd_ctx* ctx, const dd_opts* o) {
  dd_rec* r = new (std::nothrow) dd_rec;
  if (!r) {
    dd_eprintf("malloc [%u] fail\n", unsigned(sizeof(dd_rec)));
    return 1;
  }
  ctx->rec = r;
  r->start_time = utc_now();
  std::vector<char> b(URL_MAX);
  for (int i = 0; i < o->argc && o->argv && o->argv[i]; i++)
    r->words.push_back(url_mask_word(o->argv[i], b.data(), b.size()));
  r->in.open_string = masked(o->if_name && o->if_name[0] ? o->if_name : "/dev/stdin");
  r->out.open_string = masked(o->of_name && o->of_name[0] ? o->of_name : "/dev/stdout");
  r->opt_mode = dd_job_mode(o);
  r->opt_skip = o->skip;
  r->opt_seek = o->seek;
  r->opt_count = (o->flags & DD_F_COUNT) ? o->count : -1;
  r->opt_ibs = o->ibs;
  r->opt_obs = o->obs;
  if (o->record_name && o->record_name[0]) {
    r->path = o->record_name;
    // A record that could not be written at the end would leave the job without its account:
    // a folder that is not there or a path that names a folder is refused before anything opens.
    std::string dir(r->path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    os_path_info pi{};
    errp e;
    errp_clear(&e);
    if (os_path_stat(dir.c_str(), &pi, &e) < 0 || pi.kind != OS_PATH_KIND_DIR) {
      dd_eprintf("record=[%s] error: the folder [%s] is not there\n", r->path.c_str(),
                 dir.c_str());
      r->path.clear();
      return 1;
    }
    errp_clear(&e);
    if (os_path_stat(r->path.c_str(), &pi, &e) == 0 && pi.kind != OS_PATH_KIND_FILE) {
      dd_eprintf("record=[%s] error: not a regular file\n", r->path.c_str());
      r->path.clear();
      return 1;
    }
    // The record replaces its file at the end: never the job's own input or output.
    for (const char* side : {o->if_name, o->of_name}) {
      if (!side || !side[0]) continue;
      std::vector<char> p(URL_MAX);
      const char* name = url_get_path(side, p.data(), p.size()) == 0 && p[0] ? p.data() : side;
      if (strncmp(name, "file://", 7) == 0) name += 7;
      if (r->path == name) {
        dd_eprintf("record=[%s] error: the record would replace the job's %s\n", r->path.c_str(),
                   side == o->if_name ? "input" : "output");
        r->path.clear();
        return 1;
      }
    }
  }
  return 0;
}

int dd_rec_digest_init(dd_ctx* ctx, const dd_opts* o) {
  dd_rec* r = ctx->rec;
  if (!r || !dd_md(ctx)->copies || o->mode != DD_MODE_HASH) return 0;
  uint32_t set = uint32_t(o->hash_mode);
  if (set & FILE_HASH_PARALLEL) {
    dd_eprintf("hash_mode=[%s] error: the parallel digests of a copy: Not supported.\n",
               file_hash_mode_names(set & FILE_HASH_PARALLEL));
    return 1;
  }
  // status=md5 / status=sha1 already give these.
  if (o->flags & DD_F_MD5) set &= ~FILE_HASH_MD5;
  if (o->flags & DD_F_SHA1) set &= ~FILE_HASH_SHA1;
  for (const label_of& l : kOrder) {
    if (!(set & l.bit)) continue;
    const hash_alg* a = alg_of(l.bit);
    void* c = a ? hash_alg_ctx_new(a) : nullptr;
    if (!c) {
      dd_eprintf("hash_mode init error: %s\n", verr2str(VERR_NO_MEMORY));
      return 1;
    }
    a->init(c);
    r->digests.push_back({a, l.label, c, {}});
  }
  return 0;
}

bool dd_rec_has_digests(const dd_ctx* ctx) { return ctx->rec && !ctx->rec->digests.empty(); }

void dd_rec_digest_update(dd_ctx* ctx, const void* buf, size_t len) {
  dd_rec* r = ctx->rec;
  if (!r) return;
  for (copy_digest& d : r->digests) d.alg->update(d.c, buf, len);
}

int dd_rec_digest_count(const dd_ctx* ctx) { return ctx->rec ? int(ctx->rec->digests.size()) : 0; }

void dd_rec_digest_one(dd_ctx* ctx, int i, const void* buf, size_t len) {
  copy_digest& d = ctx->rec->digests[size_t(i)];
  d.alg->update(d.c, buf, len);
}

int dd_rec_setup(dd_ctx* ctx) {
  dd_rec* r = ctx->rec;
  if (!r || r->set_up) return 0;
  r->set_up = true;
  r->i_start = ctx->i_offset;
  r->o_start = ctx->o_offset;
  if (dd_md(ctx)->copies && (ctx->flags & DD_F_RESUME) && any_digest(ctx) && ctx->out_dev &&
      ctx->o_offset > 0)
    return read_back(ctx);
  return 0;
}

void dd_rec_report(dd_ctx* ctx, int fd) {
  dd_rec* r = ctx->rec;
  if (!r || !dd_md(ctx)->copies || !any_digest(ctx)) return;
  take_finals(ctx);
  for (const copy_digest& d : r->digests) {
    std::string line = ESC_REV + std::string(d.label) + ": " + d.hex + "\n" + ESC_END;
    dd_report_puts(fd, line.c_str());
  }
  if (!r->set_up) return;
  int64_t off = 0, len = 0;
  bool whole = false;
  digest_range(ctx, &off, &len, &whole);
  std::vector<std::string> labels;
  if (ctx->md5) labels.push_back("MD5");
  if (ctx->sha1) labels.push_back("SHA1");
  for (const copy_digest& d : r->digests) labels.push_back(d.label);
  for (const std::string& l : labels) {
    char line[512];
    if (len == 0)
      snprintf(line, sizeof line, "%s covers no bytes of the output\n", l.c_str());
    else if (r->rb_failed)
      snprintf(line, sizeof line,
               ESC_RED "%s covers output bytes %" PRId64 "-%" PRId64 " only (the new range): bytes 0-%" PRId64
                       " could not be read back" ESC_END "\n",
               l.c_str(), off, off + len - 1, r->rb_len - 1);
    else
      snprintf(line, sizeof line, "%s covers output bytes %" PRId64 "-%" PRId64 "%s\n", l.c_str(), off,
               off + len - 1, whole ? " (the whole output)" : "");
    dd_report_puts(2, line);
  }
}

int dd_rec_end(dd_ctx* ctx, int ret) {
  dd_rec* r = ctx->rec;
  if (!r) return ret;
  if (ret == 0 && r->rb_failed) ret = DD_ERR_FILLED;
  take_finals(ctx);
  std::string text = dd_exit_text(-ret);
  if (ret == DD_ERR_FILLED && r->rb_failed) {
    const char* why = "completed, the digests cover the new data only (the output's existing part could not be read back)";
    text = dd_count_get(&ctx->bad_bytes) > 0 ? text + "; " + why : why;
  }
  bool failed = false;
  write_record(ctx, -ret, text, &failed);
  // A job whose record could not be written is not done as asked.
  if (failed && (ret == 0 || ret == DD_ERR_FILLED)) ret = DD_ERR_WRITE;
  return ret;
}

void dd_rec_refused(dd_ctx* ctx) {
  if (!ctx->rec) return;
  bool failed = false;
  write_record(ctx, 1, dd_exit_text(1), &failed);
}

void dd_rec_free(dd_ctx* ctx) {
  dd_rec* r = ctx->rec;
  if (!r) return;
  ctx->rec = nullptr;
  for (copy_digest& d : r->digests) hash_alg_ctx_free(d.c);
  delete r;
}
