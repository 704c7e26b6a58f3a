// Rescue map of a copy (map=FILE): the range list, the mapfile reader and writer, and the job's
// use of them: marking each block as it is counted, saving the map atomically (at most every
// 10 s, at the end of every run), and the retry pass of conv=resume, which reads the unreadable
// and untried ranges below the finished area again, sector by sector, into the output.
#include "libdd/dd_map.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "libdd/dd_int.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"

// Time between saves of the map while a job runs.
static constexpr int64_t DD_MAP_SAVE_MS = 10000;
// A map file larger than this is refused (a map of a badly damaged disk is some megabytes).
static constexpr int64_t DD_MAP_FILE_MAX = 256ll << 20;
static constexpr size_t DD_MAP_LINE_MAX = 65536;

struct dd_map {
  std::string path;
  int64_t size = 0;
  std::vector<dd_map_range> r;  // sorted, contiguous from 0 to size, neighbours differ in status
  size_t hint = 0;              // range of the last lookup (the copy moves forward)
  // The job's state.
  bool existed = false;   // read from an existing file
  // Output offset minus input offset of the copy the map describes ("# Output delta:" line;
  // 0 in maps of other tools). A resume reads and writes at equal offsets.
  int64_t out_delta = 0;
  bool delta_set = false;
  bool dirty = false;     // changed since the last save
  bool save_err = false;  // a periodic save failed (told once)
  int64_t last_save_ms = 0;
  time_t start_time = 0;
  char phase = DD_MAP_UNTRIED;  // status-line phase: '?' copying, '-' retry pass
  int64_t cur_pos = 0;
  // Unreadable pieces of the block being read: [pos, end) pairs, applied when it is counted.
  std::vector<std::pair<int64_t, int64_t>> bad;
  // Retry pass over [0, retry_end): done below retry_pos.
  int64_t retry_end = 0, retry_pos = 0;
  int64_t retry_ok = 0, retry_bad = 0;
};

// ---------------------------------------------------------------------------------------------
// The range list

static int64_t dd_map_end(const dd_map_range& x) { return x.pos + x.size; }

// Index of the range holding byte a (0 <= a < size).
static size_t dd_map_find(dd_map* m, int64_t a) {
  size_t h = m->hint;
  if (h < m->r.size() && m->r[h].pos <= a && a < dd_map_end(m->r[h])) return h;
  if (h + 1 < m->r.size() && m->r[h + 1].pos <= a && a < dd_map_end(m->r[h + 1])) return m->hint = h + 1;
  size_t lo = 0, hi = m->r.size();
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (m->r[mid].pos <= a)
      lo = mid;
    else
      hi = mid;
  }
  return m->hint = lo;
}

void dd_map_set(dd_map* m, int64_t pos, int64_t len, char status) {
  if (!m || len <= 0 || pos >= m->size) return;
  if (pos < 0) {
    len += pos;
    pos = 0;
  }
  int64_t end = len > m->size - pos ? m->size : pos + len;
  if (end <= pos) return;
  m->dirty = true;
  size_t i = dd_map_find(m, pos);
  dd_map_range& ri = m->r[i];
  if (ri.status == status && end <= dd_map_end(ri)) return;
  // The copy's case: the start of the range after one of this status moves up.
  if (i > 0 && ri.pos == pos && end < dd_map_end(ri) && m->r[i - 1].status == status) {
    m->r[i - 1].size += end - pos;
    ri.size -= end - pos;
    ri.pos = end;
    return;
  }
  size_t j = end <= dd_map_end(ri) ? i : dd_map_find(m, end - 1);
  // The ranges i..j are replaced by at most three: what stays of i, the new one, what stays of j.
  dd_map_range piece[3];
  int k = 0;
  if (m->r[i].pos < pos) piece[k++] = {m->r[i].pos, pos - m->r[i].pos, m->r[i].status};
  if (k > 0 && piece[k - 1].status == status)
    piece[k - 1].size += end - pos;
  else
    piece[k++] = {pos, end - pos, status};
  if (end < dd_map_end(m->r[j])) {
    dd_map_range tail{end, dd_map_end(m->r[j]) - end, m->r[j].status};
    if (piece[k - 1].status == tail.status)
      piece[k - 1].size += tail.size;
    else
      piece[k++] = tail;
  }
  size_t lo = i, hi = j;
  if (lo > 0 && m->r[lo - 1].status == piece[0].status) {
    lo--;
    piece[0].pos = m->r[lo].pos;
    piece[0].size += m->r[lo].size;
  }
  if (hi + 1 < m->r.size() && m->r[hi + 1].status == piece[k - 1].status) {
    hi++;
    piece[k - 1].size += m->r[hi].size;
  }
  size_t old = hi - lo + 1;
  if ((size_t)k < old)
    m->r.erase(m->r.begin() + (ptrdiff_t)(lo + (size_t)k), m->r.begin() + (ptrdiff_t)(lo + old));
  else if ((size_t)k > old)
    m->r.insert(m->r.begin() + (ptrdiff_t)(lo + old), (size_t)k - old, dd_map_range{});
  for (int n = 0; n < k; n++) m->r[lo + (size_t)n] = piece[n];
  m->hint = lo;
}

dd_map* dd_map_new(const char* path, int64_t size) {
  dd_map* m = new (std::nothrow) dd_map;
  if (!m) return nullptr;
  m->path = path ? path : "";
  m->size = size > 0 ? size : 0;
  if (m->size > 0) m->r.push_back({0, m->size, DD_MAP_UNTRIED});
  return m;
}

void dd_map_delete(dd_map* m) { delete m; }

const char* dd_map_path(const dd_map* m) { return m ? m->path.c_str() : ""; }
int64_t dd_map_size(const dd_map* m) { return m ? m->size : 0; }
size_t dd_map_count(const dd_map* m) { return m ? m->r.size() : 0; }

bool dd_map_range_at(const dd_map* m, size_t i, dd_map_range* out) {
  if (!m || i >= m->r.size() || !out) return false;
  *out = m->r[i];
  return true;
}

int64_t dd_map_total(const dd_map* m, char status) {
  int64_t n = 0;
  if (m)
    for (const dd_map_range& x : m->r)
      if (x.status == status) n += x.size;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The mapfile

// A non-negative integer written as a C++ constant (decimal, 0x hexadecimal, 0 octal).
static bool dd_map_int(const std::string& t, int64_t* out) {
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  int base = 10;
  size_t i = 0;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    i = 1;
  }
  uint64_t v = 0;
  for (; i < t.size(); i++) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    if (v > ((uint64_t)INT64_MAX - (uint64_t)d) / (uint64_t)base) return false;
    v = v * (uint64_t)base + (uint64_t)d;
  }
  *out = (int64_t)v;
  return true;
}

// c is one of the characters of set (strchr would also take the terminating NUL).
static bool dd_map_one_of(char c, const char* set) { return c != 0 && strchr(set, c) != nullptr; }

dd_map* dd_map_parse(const char* path, const char* text, size_t len, int* line, std::string* why) {
  *line = 0;
  dd_map* m = dd_map_new(path, 0);
  if (!m) {
    *why = "out of memory";
    return nullptr;
  }
  auto fail = [&](int n, const std::string& w) -> dd_map* {
    *line = n;
    *why = w;
    dd_map_delete(m);
    return nullptr;
  };
  bool have_status = false;
  int n = 0;
  size_t p = 0;
  std::vector<std::string> tok;
  while (p < len) {
    n++;
    size_t e = p;
    while (e < len && text[e] != '\n') e++;
    if (e - p > DD_MAP_LINE_MAX) return fail(n, "the line is too long");
    static const char k_delta[] = "# Output delta:";
    if ((size_t)(e - p) > sizeof k_delta - 1 && memcmp(text + p, k_delta, sizeof k_delta - 1) == 0) {
      const char* q0 = text + p + sizeof k_delta - 1;
      while (q0 < text + e && *q0 == ' ') q0++;
      bool neg = q0 < text + e && *q0 == '-';
      const char* q1 = q0 + (neg ? 1 : 0);
      const char* q2 = q1;
      while (q2 < text + e && *q2 != ' ' && *q2 != '\t' && *q2 != '\r') q2++;
      std::string num(q1, q2);
      int64_t d = 0;
      if (!dd_map_int(num, &d)) return fail(n, "bad output delta");
      m->out_delta = neg ? -d : d;
    }
    // Words up to a '#' at the line's start or after a blank.
    tok.clear();
    size_t q = p;
    while (q < e) {
      char c = text[q];
      if (c == ' ' || c == '\t' || c == '\r') {
        q++;
        continue;
      }
      if (c == '#') break;
      size_t s = q;
      while (q < e && text[q] != ' ' && text[q] != '\t' && text[q] != '\r') q++;
      tok.emplace_back(text + s, q - s);
    }
    p = e + 1;
    if (tok.empty()) continue;
    int64_t a = 0, b = 0;
    if (!have_status) {
      // current position, phase, and (newer files) the pass number.
      if (tok.size() < 2 || tok.size() > 3) return fail(n, "the status line needs a position, a status and a pass");
      if (!dd_map_int(tok[0], &a)) return fail(n, "bad position [" + tok[0] + "]");
      if (tok[1].size() != 1 || !dd_map_one_of(tok[1][0], "?*/-FG+"))
        return fail(n, "bad status [" + tok[1] + "]");
      if (tok.size() == 3) {
        for (char c : tok[2])
          if (c < '0' || c > '9') return fail(n, "bad pass [" + tok[2] + "]");
        if (tok[2].size() > 9 || atoi(tok[2].c_str()) < 1) return fail(n, "bad pass [" + tok[2] + "]");
      }
      have_status = true;
      continue;
    }
    if (tok.size() != 3) return fail(n, "a range needs a position, a size and a status");
    if (!dd_map_int(tok[0], &a)) return fail(n, "bad position [" + tok[0] + "]");
    if (!dd_map_int(tok[1], &b)) return fail(n, "bad size [" + tok[1] + "]");
    if (tok[2].size() != 1 || !dd_map_one_of(tok[2][0], "?*/-+")) return fail(n, "bad status [" + tok[2] + "]");
    if (b == 0) return fail(n, "a range of size 0");
    if (a != m->size) {
      char w[96];
      snprintf(w, sizeof w, "the range does not start where the last one ends (0x%08" PRIX64 ")",
               (uint64_t)m->size);
      return fail(n, w);
    }
    if (b > INT64_MAX - a) return fail(n, "the range ends past the largest offset");
    char st = tok[2][0] == '*' || tok[2][0] == '/' ? (char)DD_MAP_BAD : tok[2][0];
    if (!m->r.empty() && m->r.back().status == st)
      m->r.back().size += b;
    else
      m->r.push_back({a, b, st});
    m->size = a + b;
  }
  if (!have_status) return fail(0, "no status line");
  return m;
}

static void dd_map_time(time_t t, char* buf, size_t size) {
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  strftime(buf, size, "%Y-%m-%d %H:%M:%S UTC", &tmv);
}

std::string dd_map_text(const dd_map* m, int64_t cur_pos, char phase, int64_t hold_pos,
                        int64_t hold_end) {
  std::string s;
  char line[160];
  s += "# Mapfile. Created by " DD_SOFT_VER "\n";
  char t0[40], t1[40];
  dd_map_time(m->start_time ? m->start_time : time(nullptr), t0, sizeof t0);
  dd_map_time(time(nullptr), t1, sizeof t1);
  snprintf(line, sizeof line, "# Start time:   %s\n# Current time: %s\n", t0, t1);
  s += line;
  s += phase == DD_MAP_FINISHED ? "# Finished\n"
       : phase == DD_MAP_BAD    ? "# Retrying bad sectors...\n"
                                : "# Copying non-tried blocks...\n";
  snprintf(line, sizeof line, "# Output delta: %" PRId64 " (output offset - input offset)\n", m->out_delta);
  s += line;
  s += "# current_pos  current_status  current_pass\n";
  snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               1\n", (uint64_t)cur_pos, phase);
  s += line;
  s += "#      pos        size  status\n";
  // One line per range, with the held window shown as not tried; neighbours that become equal
  // are written as one range.
  int64_t lpos = 0, lsize = 0;
  char lst = 0;
  auto emit = [&](int64_t pos, int64_t size, char st) {
    if (size <= 0) return;
    if (lsize > 0 && st == lst) {
      lsize += size;
      return;
    }
    if (lsize > 0) {
      snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", (uint64_t)lpos,
               (uint64_t)lsize, lst);
      s += line;
    }
    lpos = pos;
    lsize = size;
    lst = st;
  };
  for (const dd_map_range& x : m->r) {
    int64_t a = x.pos, b = dd_map_end(x);
    if (hold_end <= a || hold_pos >= b || hold_pos >= hold_end) {
      emit(a, x.size, x.status);
      continue;
    }
    int64_t ha = hold_pos > a ? hold_pos : a, hb = hold_end < b ? hold_end : b;
    emit(a, ha - a, x.status);
    emit(ha, hb - ha, DD_MAP_UNTRIED);
    emit(hb, b - hb, x.status);
  }
  emit(0, 1, 0);  // flushes the last range (the sentinel itself is never written)
  return s;
}

// ---------------------------------------------------------------------------------------------
// The job's map

// Reads the whole map file. 0, 1 when it does not exist, -1 (the reason printed) on failure.
static int dd_map_read_file(const char* path, std::string* out) {
  os_path_info pi;
  errp e;
  errp_clear(&e);
  if (os_path_stat(path, &pi, &e) < 0) {
    if (e.no == VERR_FILE_NOT_FOUND || e.no == VERR_PATH_NOT_FOUND) return 1;
    dd_eprintf("map [%s] error: %s\n", path, errp_text(&e));
    return -1;
  }
  if (pi.kind != OS_PATH_KIND_FILE) {
    dd_eprintf("map [%s] error: not a regular file\n", path);
    return -1;
  }
  if (pi.size > DD_MAP_FILE_MAX) {
    dd_eprintf("map [%s] error: %lli bytes is too large for a map\n", path, (long long)pi.size);
    return -1;
  }
  os_file* f = os_file_open(path, OS_FILE_READ, &e);
  if (!f) {
    dd_eprintf("map [%s] error: %s\n", path, errp_text(&e));
    return -1;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    int r = os_file_read(f, buf, sizeof buf);
    if (r < 0) {
      dd_eprintf("map [%s] read error: %s\n", path, errp_text(os_file_errp(f)));
      os_file_close(f);
      return -1;
    }
    if (r == 0) break;
    if ((int64_t)out->size() + r > DD_MAP_FILE_MAX) {
      dd_eprintf("map [%s] error: too large for a map\n", path);
      os_file_close(f);
      return -1;
    }
    out->append(buf, (size_t)r);
  }
  os_file_close(f);
  return 0;
}

int dd_map_open(dd_ctx* ctx, const char* path) {
  if (!path || !path[0]) return 0;
  if (ctx->mode != DD_MODE_COPY) {
    dd_eprintf("map [%s] error: %s (a map is kept by copies only)\n", path,
               verr2str(VERR_NOT_SUPPORTED));
    return 1;
  }
  std::string text;
  int r = dd_map_read_file(path, &text);
  if (r < 0) return 1;
  dd_map* m;
  if (r == 1) {
    m = dd_map_new(path, 0);
  } else {
    int line = 0;
    std::string why;
    m = dd_map_parse(path, text.data(), text.size(), &line, &why);
    if (!m) {
      if (line > 0)
        dd_eprintf("map [%s] line %d error: %s\n", path, line, why.c_str());
      else
        dd_eprintf("map [%s] error: %s\n", path, why.c_str());
      return 1;
    }
    m->existed = true;
    m->dirty = false;
    if (!(ctx->flags & DD_F_RESUME)) {
      dd_eprintf("map [%s] error: the map exists; conv=resume goes on with it (remove it to start "
                 "afresh)\n", path);
      dd_map_delete(m);
      return 1;
    }
  }
  if (!m) {
    dd_eprintf("map [%s] error: %s\n", path, verr2str(VERR_NO_MEMORY));
    return 1;
  }
  m->start_time = time(nullptr);
  m->last_save_ms = dd_now_ms();
  // The unreadable pieces of one block: at most one in two pieces of the walk.
  m->bad.reserve((size_t)(ctx->ibs / 1024) + 4);
  ctx->map = m;
  return 0;
}

void dd_map_free(dd_ctx* ctx) {
  dd_map_delete(ctx->map);
  ctx->map = nullptr;
}

// The output cannot take the retry pass's writes below its end (an image of its own layout,
// a stream).
static bool dd_map_out_in_place(uint32_t caps) { return !(caps & (BD_CAP_IMAGE | BD_CAP_STREAM)); }

// Bytes of the map below end that are not finished.
static int64_t dd_map_todo(const dd_map* m, int64_t end) {
  int64_t n = 0;
  for (const dd_map_range& x : m->r) {
    if (x.pos >= end) break;
    if (x.status != DD_MAP_FINISHED) n += (dd_map_end(x) < end ? dd_map_end(x) : end) - x.pos;
  }
  return n;
}

// End of the last range that is not '?' (the finished area of the map).
static int64_t dd_map_done_end(const dd_map* m) {
  for (size_t i = m->r.size(); i-- > 0;)
    if (m->r[i].status != DD_MAP_UNTRIED) return dd_map_end(m->r[i]);
  return 0;
}

int dd_map_check_in(dd_ctx* ctx) {
  dd_map* m = ctx->map;
  if (!m) return 0;
  const char* path = m->path.c_str();
  if (ctx->in_info.size_type == BLOCK_SIZE_UNLIMITED || (bd_dev_caps(ctx->in_dev) & BD_CAP_STREAM)) {
    dd_eprintf("map [%s] error: %s (the size of in [%s] is not known)\n", path,
               verr2str(VERR_NOT_SUPPORTED), ctx->in_name);
    return DD_ERR_FATAL;
  }
  const int64_t size = ctx->in_info.size;
  if (!m->existed) {
    m->size = size;
    m->r.clear();
    if (size > 0) m->r.push_back({0, size, DD_MAP_UNTRIED});
    return 0;
  }
  if (m->size != size) {
    dd_eprintf("map [%s] error: it covers %lli bytes, in [%s] has %lli: a map of another input\n",
               path, (long long)m->size, ctx->in_name, (long long)size);
    return DD_ERR_FATAL;
  }
  if (m->out_delta != 0) {
    dd_eprintf("map [%s] error: it is of a copy with the output %lli bytes off the input's offsets "
               "(skip= and seek=); conv=resume reads and writes at equal offsets\n",
               path, (long long)m->out_delta);
    return DD_ERR_FATAL;
  }
  // Before the output is opened: an image output cannot take a retry pass.
  const int64_t todo = dd_map_todo(m, dd_map_done_end(m));
  if (todo > 0) {
    const bd_drv* d = bd_probe(ctx->out_url, (ctx->flags & DD_F_OPROBE) ? (uint32_t)BD_OPEN_PROBE : 0u);
    if (d && !dd_map_out_in_place(d->caps)) {
      dd_eprintf("map [%s] error: out [%s] cannot be rewritten in place: the retry pass over %lli "
                 "unreadable or untried bytes is %s\n", path, ctx->out_name, (long long)todo,
                 verr2str(VERR_NOT_SUPPORTED));
      return DD_ERR_FATAL;
    }
    if (ctx->flags & DD_F_SWAB) {
      dd_eprintf("map [%s] error: the retry pass with conv=swab is %s\n", path,
                 verr2str(VERR_NOT_SUPPORTED));
      return DD_ERR_FATAL;
    }
  }
  return 0;
}

int dd_map_resume(dd_ctx* ctx, int64_t* cont) {
  *cont = -1;
  dd_map* m = ctx->map;
  if (!m) return 0;
  const int64_t size = m->size, out = ctx->out_size;
  // An output longer than the input is refused by the set-up itself.
  if (out > size) return 0;
  // What the map says of bytes the output does not hold is void.
  dd_map_set(m, out, size - out, DD_MAP_UNTRIED);
  const bool in_place = dd_map_out_in_place(bd_dev_caps(ctx->out_dev));
  // An output rewritten in place goes on at the end of the map's finished area; any other only
  // at its own end.
  const int64_t c = in_place ? dd_map_done_end(m) : out;
  const int64_t todo = dd_map_todo(m, c);
  if (todo > 0 && !in_place) {
    dd_eprintf("map [%s] error: out [%s] cannot be rewritten in place: the retry pass over %lli "
               "unreadable or untried bytes is %s\n", m->path.c_str(), ctx->out_name,
               (long long)todo, verr2str(VERR_NOT_SUPPORTED));
    return DD_ERR_FATAL;
  }
  if (todo > 0 && (ctx->flags & DD_F_SWAB)) {
    dd_eprintf("map [%s] error: the retry pass with conv=swab is %s\n", m->path.c_str(),
               verr2str(VERR_NOT_SUPPORTED));
    return DD_ERR_FATAL;
  }
  m->retry_end = todo > 0 ? c : 0;
  m->retry_pos = 0;
  if (todo == 0 && c == out) return 0;
  *cont = c;
  return 0;
}

static int dd_map_store(dd_ctx* ctx, char phase, int64_t hold);

int dd_map_run_start(dd_ctx* ctx) {
  dd_map* m = ctx->map;
  m->bad.clear();
  // Marks past the offset reached belong to blocks that are read again.
  dd_map_set(m, ctx->i_offset, m->size - ctx->i_offset, DD_MAP_UNTRIED);
  if (m->delta_set) return 0;
  if (!m->existed) m->out_delta = ctx->o_offset - ctx->i_offset;
  m->delta_set = true;
  // The first save before any byte is copied: a map that cannot be written ends the job now,
  // not after the copy.
  m->cur_pos = ctx->i_offset;
  return dd_map_store(ctx, m->phase, 0) < 0 ? DD_ERR_FATAL : 0;
}

void dd_map_note_bad(dd_ctx* ctx, int64_t off, int64_t len) {
  dd_map* m = ctx->map;
  if (!m || len <= 0) return;
  if (!m->bad.empty() && m->bad.back().second == off)
    m->bad.back().second = off + len;
  else
    m->bad.emplace_back(off, off + len);
}

void dd_map_block(dd_ctx* ctx, int64_t off, int32_t len) {
  dd_map* m = ctx->map;
  dd_map_set(m, off, len, DD_MAP_FINISHED);
  for (const auto& b : m->bad) {
    int64_t a = b.first < off ? off : b.first, e = b.second > off + len ? off + len : b.second;
    if (a < e) dd_map_set(m, a, e - a, DD_MAP_BAD);
  }
  m->bad.clear();
  m->cur_pos = off + len;
}

// Writes the map now. hold: input bytes below cur_pos counted but not yet on the output.
static int dd_map_store(dd_ctx* ctx, char phase, int64_t hold) {
  dd_map* m = ctx->map;
  std::string text = dd_map_text(m, m->cur_pos, phase, m->cur_pos - hold, m->cur_pos);
  errp e;
  errp_clear(&e);
  m->last_save_ms = dd_now_ms();
  if (os_path_replace(m->path.c_str(), text.data(), text.size(), &e) < 0) {
    dd_eprintf("map [%s] write error: %s\n", m->path.c_str(), errp_text(&e));
    return -1;
  }
  m->dirty = false;
  return 0;
}

// Bytes of the input that were counted but wait in the re-blocking buffer.
static int64_t dd_map_unwritten(const dd_ctx* ctx) {
  return (int64_t)ctx->pending + ctx->feed_left + (ctx->swab_saved >= 0 ? 1 : 0);
}

void dd_map_tick(dd_ctx* ctx) {
  dd_map* m = ctx->map;
  if (!m->dirty || dd_now_ms() - m->last_save_ms < DD_MAP_SAVE_MS) return;
  m->cur_pos = m->phase == DD_MAP_BAD ? m->cur_pos : ctx->i_offset;
  // A failed save is told once; the next one may work (the job goes on).
  if (dd_map_store(ctx, m->phase, m->phase == DD_MAP_BAD ? 0 : dd_map_unwritten(ctx)) < 0)
    m->save_err = true;
}

int dd_map_save(dd_ctx* ctx, int ret) {
  dd_map* m = ctx->map;
  // Nothing to save before the job's first save (a job refused by its set-up leaves the map).
  if (!m || !m->delta_set) return 0;
  if (m->phase != DD_MAP_BAD) m->cur_pos = ctx->i_offset;
  char phase = ret == 0 ? (char)DD_MAP_FINISHED : m->phase;
  return dd_map_store(ctx, phase, ret == 0 ? 0 : dd_map_unwritten(ctx));
}

// ---------------------------------------------------------------------------------------------
// The retry pass

// Writes len bytes of buf at output offset off (the same as the input's: a resumed copy).
static int dd_map_put(dd_ctx* ctx, uint8_t* buf, int32_t len, int64_t off) {
  int r = bd_pwrite(ctx->out_dev, buf, (uint32_t)len, off);
  if (r == len) return 0;
  if (r < 0) {
    dd_eprintf("writing '%s' offset=%lli len=%d eno=%d error: %s\n", ctx->out_name, (long long)off,
               len, (int)dd_dev_errno(ctx->out_dev), dd_dev_errtext(ctx->out_dev));
    return dd_map_write_err(ctx, ctx->out_dev, dd_dev_errno(ctx->out_dev));
  }
  dd_eprintf("writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", ctx->out_name,
             (long long)off, len, r);
  return DD_ERR_WRITE;
}

// Reads len bytes at off into buf, with bad_retry_count more tries on a media error.
// Returns the bytes read, 0 when the medium still cannot deliver them, or a negative job result.
static int dd_map_reread(dd_ctx* ctx, uint8_t* buf, int32_t len, int64_t off, int tries) {
  bd_dev* dev = ctx->in_dev;
  int r = bd_pread(dev, buf, (uint32_t)len, off);
  for (int t = 0; r < 0 && t < tries && dd_map_read_err(ctx, dev, dd_dev_errno(dev)) == 0; t++) {
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    r = bd_pread(dev, buf, (uint32_t)len, off);
  }
  if (r > 0) {
    if (ctx->cipher && dd_crypt_run(ctx, off, buf, r) < 0) return DD_ERR_FATAL;
    return r;
  }
  if (dd_stopped(ctx)) return DD_ERR_STOP;
  if (r == 0) {
    dd_eprintf("read [%s] offset=%lli len=%d error: the input ends before its size\n", ctx->in_name,
               (long long)off, len);
    return DD_ERR_FATAL;
  }
  int m = dd_map_read_err(ctx, dev, dd_dev_errno(dev));
  if (m != 0) {
    dd_eprintf("read [%s] offset=%lli bs=%d errno=%d error: %s\n", ctx->in_name, (long long)off,
               len, (int)dd_dev_errno(dev), dd_dev_errtext(dev));
    return m;
  }
  return 0;
}

// The fill of an unreadable piece: the 32-byte pattern with conv=bad_read, else zeros.
static void dd_map_fill(const dd_ctx* ctx, uint8_t* buf, int32_t len) {
  int32_t u = 0;
  if (ctx->flags & DD_F_BAD_READ)
    for (; u + DD_FILL_STR_LEN <= len; u += DD_FILL_STR_LEN) memcpy(buf + u, ctx->bad_fill_str, DD_FILL_STR_LEN);
  memset(buf + u, 0, (size_t)(len - u));
}

// Sector by sector over [a, b) of status st: what reads goes to the output and is finished;
// what does not stays unreadable ('-'; an untried piece gets the fill written and becomes '-').
static int dd_map_walk(dd_ctx* ctx, int64_t a, int64_t b, char st) {
  dd_map* m = ctx->map;
  const int32_t sec = ctx->in_sector_size > 0 ? ctx->in_sector_size : 512;
  const int tries = ctx->bad_retry_count > 0 ? ctx->bad_retry_count : 1;
  uint8_t* buf = ctx->ibuf;
  int64_t run = a;  // start of the readable bytes gathered in buf
  int32_t fill = 0;
  auto flush = [&]() -> int {
    if (fill == 0) return 0;
    int w = dd_map_put(ctx, buf, fill, run);
    if (w < 0) return w;
    dd_map_set(m, run, fill, DD_MAP_FINISHED);
    m->retry_ok += fill;
    fill = 0;
    return 0;
  };
  int64_t off = a;
  while (off < b) {
    // Pieces end on sector boundaries of the input.
    int32_t piece = (int32_t)(sec - off % sec);
    if (piece > b - off) piece = (int32_t)(b - off);
    if (fill + piece > ctx->ibs) {
      int w = flush();
      if (w < 0) return w;
    }
    if (fill == 0) run = off;
    int r = dd_map_reread(ctx, buf + fill, piece, off, tries);
    if (r < 0) return r;
    if (r > 0) {
      fill += r;
      off += r;
    } else {
      int w = flush();
      if (w < 0) return w;
      if (st == DD_MAP_UNTRIED) {
        dd_map_fill(ctx, buf, piece);
        w = dd_map_put(ctx, buf, piece, off);
        if (w < 0) return w;
        dd_map_set(m, off, piece, DD_MAP_BAD);
      }
      dd_count_add(&ctx->bad_bytes, piece);
      m->retry_bad += piece;
      off += piece;
    }
    m->cur_pos = off;
    dd_progress(ctx, -1, off, -1);
    dd_map_tick(ctx);
  }
  return flush();
}

int dd_map_retry(dd_ctx* ctx) {
  dd_map* m = ctx->map;
  if (!m || m->retry_pos >= m->retry_end) return 0;
  if (m->retry_pos == 0)
    dd_printf("map [%s] retry pass: %lli bytes below %lli\n", m->path.c_str(),
              (long long)dd_map_todo(m, m->retry_end), (long long)m->retry_end);
  m->phase = DD_MAP_BAD;
  while (m->retry_pos < m->retry_end) {
    if (dd_stopped(ctx)) return DD_ERR_STOP;
    size_t i = dd_map_find(m, m->retry_pos);
    dd_map_range x = m->r[i];
    int64_t a = m->retry_pos, b = dd_map_end(x) < m->retry_end ? dd_map_end(x) : m->retry_end;
    if (x.status == DD_MAP_UNTRIED) {
      // Untried bytes are read in whole blocks; a block that fails is walked sector by sector.
      for (int64_t off = a; off < b;) {
        int32_t n = b - off < ctx->ibs ? (int32_t)(b - off) : ctx->ibs;
        int r = dd_map_reread(ctx, ctx->ibuf, n, off, 0);
        if (r < 0) return r;
        if (r > 0) {
          int w = dd_map_put(ctx, ctx->ibuf, r, off);
          if (w < 0) return w;
          dd_map_set(m, off, r, DD_MAP_FINISHED);
          m->retry_ok += r;
        } else {
          r = n;
          int w = dd_map_walk(ctx, off, off + n, DD_MAP_UNTRIED);
          if (w < 0) return w;
        }
        off += r;
        m->cur_pos = off;
        dd_progress(ctx, -1, off, -1);
        dd_map_tick(ctx);
      }
    } else if (x.status == DD_MAP_BAD) {
      int w = dd_map_walk(ctx, a, b, DD_MAP_BAD);
      if (w < 0) return w;
    }
    m->retry_pos = b;
  }
  if ((ctx->flags & DD_F_FSYNC) && bd_ioctl(ctx->out_dev, BLOCK_FSYNC, nullptr, 0) < 0) {
    dd_eprintf("sync [%s] error: %s\n", ctx->out_name, dd_dev_errtext(ctx->out_dev));
    return dd_map_write_err(ctx, ctx->out_dev, dd_dev_errno(ctx->out_dev));
  }
  m->phase = DD_MAP_UNTRIED;
  dd_printf("map [%s] retry pass: %lli bytes read again, %lli bytes still unreadable\n",
            m->path.c_str(), (long long)m->retry_ok, (long long)m->retry_bad);
  return 0;
}
