// The log file: text lines or a pcap capture of structured records, the size cap (the newest
// half kept through a file beside it, renamed over the log), the folder, pruning of old files,
// and the expansion of variables in the file name. The structured record's layout is here too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_out.h"

namespace {

// pcap: classic format, nanosecond time stamps, link type USER0.
constexpr uint32_t kPcapMagic = 0xa1b23c4d;
constexpr size_t kPcapHead = 24;
constexpr uint32_t kPcapLinkUser0 = 147;

// Monotonic, so that setting the system clock can neither stall nor hurry the 100 ms presence
// check.
int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string exe_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  char* slash = strrchr(buf, '/');
  if (slash) *slash = 0;
  return buf;
}

// "." and ".." resolved, repeated "/" removed; the path must be absolute.
std::string normalise(const std::string& p) {
  // Works as a stack of components: ".." pops one, and at the root it finds nothing to pop and is
  // ignored. For example /a/./b//../c leaves a and c, giving /a/c.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Relative paths start from the current directory here, unlike in log2_file_dir, which starts from
// the program's folder.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return normalise(p);
  if (!p.empty() && p[0] == '~') {
    const char* home = getenv("HOME");
    return normalise(std::string(home ? home : "") + "/" + p.substr(1));
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "/");
  return normalise(std::string(cwd) + "/" + p);
}

int mkdirs(const std::string& dir) {
  std::string cur;
  // Starts past the leading slash, so /a/b is tried as /a and then as /a/b.
  size_t i = 1;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    struct stat st;
    // mkdir reports EEXIST for a plain file too, so the type has to be checked. errno is set
    // because the caller prints it.
    if (stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    i = j + 1;
  }
  return 0;
}

// write may take just part of the buffer or be interrupted by a signal; the loop goes on from
// where it stopped. After false an unknown part has been written, so the callers discard the file.
bool write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// The fields are compared in host byte order, so a capture made on a machine of the other
// endianness is refused as well. A file shorter than the header fails at the read.
bool pcap_header_ok(int fd) {
  unsigned char h[kPcapHead];
  if (pread(fd, h, sizeof h, 0) != (ssize_t)sizeof h) return false;
  uint32_t magic, link;
  memcpy(&magic, h, 4);
  memcpy(&link, h + 20, 4);
  uint16_t major, minor;
  memcpy(&major, h + 4, 2);
  memcpy(&minor, h + 6, 2);
  return magic == kPcapMagic && major == 2 && minor == 4 && link == kPcapLinkUser0;
}

void pcap_header(unsigned char* h) {
  // Bytes 8 to 15, the time zone and accuracy fields of the pcap header, keep the zeros set here.
  memset(h, 0, kPcapHead);
  uint32_t magic = kPcapMagic, snap = 65535, link = kPcapLinkUser0;
  uint16_t major = 2, minor = 4;
  memcpy(h, &magic, 4);
  memcpy(h + 4, &major, 2);
  memcpy(h + 6, &minor, 2);
  memcpy(h + 16, &snap, 4);
  memcpy(h + 20, &link, 4);
}

// Device and inode together identify the file behind the descriptor, and check_present compares
// them with what the path leads to. This must follow a successful open, or the next check would
// take the new file for a moved one.
void remember_identity(log2_file_out& o) {
  struct stat st;
  if (o.fd >= 0 && fstat(o.fd, &st) == 0) {
    o.dev = st.st_dev;
    o.ino = st.st_ino;
  }
}

// Reopens the open file with "a" (a deleted or moved file is made again). 0 or -1.
int reopen_append(log2_ctx* c) {
  log2_file_out& o = c->file;
  if (o.f) fclose(o.f);
  o.f = fopen(o.name.c_str(), o.pcap ? "a+b" : "a+");
  o.fd = o.f ? fileno(o.f) : -1;
  if (!o.f) return -1;
  struct stat st;
  // Just an empty capture gets the file header; a second one after existing packets would be read
  // as a damaged packet.
  if (o.pcap && fstat(o.fd, &st) == 0 && st.st_size == 0) {
    unsigned char h[kPcapHead];
    pcap_header(h);
    fwrite(h, 1, sizeof h, o.f);
    fflush(o.f);
  }
  remember_identity(o);
  return 0;
}

void tell_failure(log2_ctx* c, const char* what) {
  log2_file_out& o = c->file;
  // One message per opened file: log2_file_open clears the flag, so a lasting fault does not flood
  // stderr.
  if (o.failed) return;
  o.failed = true;
  log2_out_error("log file [%s] %s: %s; the job goes on without it\n", o.name.c_str(), what, strerror(errno));
}

// Keeps the newest half of a text file from a line boundary: written to a file beside it and
// renamed over it, so a crash or a full disk never loses what was there.
// Bytes of the open file (the stream is flushed after every write).
long file_size_of(const log2_file_out& o) {
  struct stat st;
  return fstat(o.fd, &st) == 0 ? (long)st.st_size : -1;
}

void cap_text(log2_ctx* c) {
  log2_file_out& o = c->file;
  long size = file_size_of(o);
  if (size < 0 || size < (long)c->file_size) return;
  // With a cap of 4096 and a size of 4100, half is 2048 and the read starts at offset 2052. If the
  // first newline is at index 30, from becomes 31 and 2017 bytes are kept.
  long half = c->file_size / 2;
  std::vector<char> tail((size_t)half);
  if (pread(o.fd, tail.data(), tail.size(), size - half) != (ssize_t)half) return;
  auto nl = std::find(tail.begin(), tail.end(), '\n');
  size_t from = nl == tail.end() ? 1 : (size_t)(nl - tail.begin()) + 1;
  std::string tmp = o.name + ".cut";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // fsync comes before the rename so that the data is on disk before the log's name moves to it.
  bool ok = fd >= 0 && write_all(fd, tail.data() + from, tail.size() - from) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), o.name.c_str()) != 0) {
    unlink(tmp.c_str());
    tell_failure(c, "cannot be cut to its size");
    return;
  }
  // The stream still refers to the replaced file; without reopening, further lines would go to a
  // file that no longer has a name.
  reopen_append(c);
}

// Removes whole packets from the front (after the file header) until at least half the cap is
// gone; through a file beside it, renamed over it.
void cap_pcap(log2_ctx* c) {
  log2_file_out& o = c->file;
  long size = file_size_of(o);
  if (size < 0 || size < (long)c->file_size) return;
  // cut is the offset of the first packet to keep. With a cap of 4096, want is 2048; records of
  // 300 bytes take 316 with their packet header, so seven of them go (2212 bytes) and cut ends at
  // 2236.
  size_t cut = kPcapHead;
  long want = c->file_size / 2;
  while ((long)(cut - kPcapHead) < want) {
    unsigned char ph[16];
    // A packet header or body that would run past the end of the file stops the cut and leaves the
    // file as it is.
    if ((long)cut + 16 > size || pread(o.fd, ph, 16, (off_t)cut) != 16) {
      LOG_ERR("tag", "file error offset=%d fsize=%d\n", (int)cut, (int)size);
      return;
    }
    uint32_t incl;
    memcpy(&incl, ph + 8, 4);
    cut += 16 + incl;
    if ((long)cut > size) {
      LOG_ERR("tag", "file error offset=%d fsize=%d\n", (int)cut, (int)size);
      return;
    }
  }
  // rest is empty when the cut ends exactly at the end of the file; the new file then holds the
  // header alone.
  std::vector<char> rest((size_t)(size - (long)cut));
  if (!rest.empty() && pread(o.fd, rest.data(), rest.size(), (off_t)cut) != (ssize_t)rest.size()) return;
  std::string tmp = o.name + ".cut";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  unsigned char h[kPcapHead];
  pcap_header(h);
  bool ok = fd >= 0 && write_all(fd, h, sizeof h) && write_all(fd, rest.data(), rest.size()) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), o.name.c_str()) != 0) {
    unlink(tmp.c_str());
    tell_failure(c, "cannot be cut to its size");
    return;
  }
  reopen_append(c);
}

// Looks for a deleted or moved log file at most every 100 ms.
void check_present(log2_ctx* c) {
  log2_file_out& o = c->file;
  int64_t now = mono_ms();
  if (now < o.next_check_ms) return;
  o.next_check_ms = now + 100;
  struct stat st;
  // stat follows the path, while o.ino and o.dev describe the open file, so a deletion, a rename
  // or a replacement shows as a mismatch. If reopening fails while the path is missing, the name
  // stays set and a write at least 100 ms later tries again.
  if (stat(o.name.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_ino != o.ino || st.st_dev != o.dev)
    reopen_append(c);
}

// Matches the whole name. A * first tries to match nothing, then takes one character and tries
// again. Thus a?*.log accepts a12.log but not a.log, because ? needs a character of its own.
bool glob_match(const char* pat, const char* s) {
  if (!*pat) return !*s;
  if (*pat == '*') return glob_match(pat + 1, s) || (*s && glob_match(pat, s + 1));
  if (*pat == '?') return *s && glob_match(pat + 1, s + 1);
  return *pat == *s && glob_match(pat + 1, s + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Variables in texts

int log2_expand_vars(const char* text, char* out, size_t size, const char* replace) {
  if (!text || !out || size == 0) return -1;
  std::string r;
  int status = 0;
  const char* p = text;
  while (*p) {
    if (*p != '$') {
      r += *p++;
      continue;
    }
    std::string name;
    const char* next;
    if (p[1] == '{') {
      const char* close = strchr(p + 2, '}');
      if (!close) {
        LOG_ERR("pal", "[%s] syntax error", text);
        r += p;  // kept literally
        status = 1;
        break;
      }
      name.assign(p + 2, close);
      next = close + 1;
    } else {
      // *e is tested before strchr because strchr would also find the terminator. A dot does not
      // end a name: $ID.log asks for a variable called ID.log, while ${ID}.log asks for ID.
      const char* e = p + 1;
      while (*e && !strchr("$-/:=\\", *e)) e++;
      name.assign(p + 1, e);
      next = e;
    }
    // A lone $ and ${} are copied unchanged. In $$HOME the first $ is copied and the second one
    // starts a variable.
    if (name.empty()) {
      r.append(p, next);
      p = next;
      continue;
    }
    if (replace) {
      r += replace;
    } else if (const char* v = getenv(name.c_str())) {
      r += v;
    } else {
      LOG_ERR("pal", "[%s] var=[%s] get_failed", text, name.c_str());
      r += "${" + name + "}";
      status = 1;
    }
    p = next;
  }
  // The terminator needs a place too: with size 8, seven characters fit, while eight are cut to
  // seven and give -1, which takes precedence over status 1.
  if (r.size() >= size) {
    memcpy(out, r.data(), size - 1);
    out[size - 1] = 0;
    return -1;
  }
  memcpy(out, r.c_str(), r.size() + 1);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Structured record

size_t log2_rec_build(char* out, int64_t sec, long nsec, uint32_t pid, uint32_t tid, uint8_t level,
                      const char* tag, const char* tid_name, const char* file, int line,
                      const char* func, const char* msg, size_t msg_len) {
  // The fixed part is in host byte order: seconds at offset 0, nanoseconds at 8, process id at 12,
  // thread id at 16, level at 20. The texts start at kRecHead, so out must hold kRecHead +
  // kRecTexts bytes.
  uint64_t s = (uint64_t)sec;
  uint32_t ns = (uint32_t)nsec;
  memcpy(out, &s, 8);
  memcpy(out + 8, &ns, 4);
  memcpy(out + 12, &pid, 4);
  memcpy(out + 16, &tid, 4);
  out[20] = (char)level;
  char line_text[16];
  snprintf(line_text, sizeof line_text, "%d", line);
  struct piece { const char* p; size_t n; } texts[6] = {
      {tag ? tag : "", strlen(tag ? tag : "")},
      {tid_name ? tid_name : "", strlen(tid_name ? tid_name : "")},
      {file ? file : "", strlen(file ? file : "")},
      {line_text, strlen(line_text)},
      {func ? func : "", strlen(func ? func : "")},
      {msg ? msg : "", msg ? msg_len : 0},
  };
  size_t n = kRecHead, room = kRecTexts;
  for (const piece& t : texts) {
    // A text needs its length plus one for the terminator. With 10 bytes of room a 9-character
    // text just fits, while a 12-character one is cut to 9 and ends the record. The message comes
    // last, so a long message loses its own tail and not the other fields.
    if (t.n + 1 <= room) {
      memcpy(out + n, t.p, t.n);
      out[n + t.n] = 0;
      n += t.n + 1;
      room -= t.n + 1;
      continue;
    }
    // The text that overflows is cut and terminated; the rest are dropped.
    if (room > 0) {
      memcpy(out + n, t.p, room - 1);
      out[n + room - 1] = 0;
      n += room;
    }
    break;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// The log file

int log2_file_dir(log2_ctx* c, const char* dir) {
  if (!dir) return -1;
  std::string d = dir[0] == '/' || dir[0] == '~' ? absolute(dir) : normalise(exe_dir() + "/" + dir);
  if (mkdirs(d) != 0) {
    log2_diag("os_mkdirs %s failed\n", d.c_str());
    log2_out_error("log folder [%s] cannot be made: %s\n", d.c_str(), strerror(errno));
    return -1;
  }
  // Stored after the folder is known to exist, so a failure keeps the previous folder.
  c->file.dir = d;
  return 0;
}

int log2_file_open(log2_ctx* c, const char* name) {
  if (!name) {
    LOG_CRIT("tag", "expr[%s]: assert failed\n", "name!=NULL");
    return -1;
  }
  // The old file is closed before the new one is known to open, so a failure further down leaves
  // the logger without a log file.
  log2_file_close(c);
  log2_file_out& o = c->file;
  char buf[PATH_MAX], pat[PATH_MAX];
  log2_expand_vars(name, buf, sizeof buf, nullptr);
  // The name is expanded twice: buf is the real name, and pat has ?* in place of variables so that
  // pruning can recognise files of other runs. With ID=7, job_${ID}.log gives job_7.log and
  // job_?*.log.
  log2_expand_vars(name, pat, sizeof pat, "?*");
  std::string path = buf;
  if (path.empty()) return -1;
  if (path[0] != '/' && path[0] != '~' && !o.dir.empty()) path = o.dir + "/" + path;
  path = absolute(path);
  std::string p = pat;
  size_t slash = p.find_last_of('/');
  // Pruning compares the entry names of one folder, so just the last path component is kept.
  o.pattern = slash == std::string::npos ? p : p.substr(slash + 1);
  o.name = path;
  o.failed = false;
  o.pcap = path.size() >= 5 && path.compare(path.size() - 5, 5, ".pcap") == 0;
  if (o.pcap) {
    bool append = c->file_mode == 'a';
    // This descriptor serves to create, truncate or check the file. reopen_append then opens it
    // for appending and writes the header if it is empty, which covers new and truncated files
    // alike.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC), 0644);
    struct stat st;
    if (fd >= 0 && append && fstat(fd, &st) == 0 && st.st_size > 0 && !pcap_header_ok(fd)) {
      close(fd);
      log2_out_error("log file [%s] is not a pcap log of this program: left alone, the pcap output stays off\n",
                     path.c_str());
      o.name.clear();
      return -1;
    }
    if (fd < 0) {
      log2_diag("bsvf_pcap_file %s err\n", path.c_str());
      log2_out_error("log file [%s] cannot be opened: %s\n", path.c_str(), strerror(errno));
      o.name.clear();
      return -1;
    }
    close(fd);
    if (reopen_append(c) != 0) {
      log2_diag("bsvf_pcap_file %s err\n", path.c_str());
      log2_out_error("log file [%s] cannot be opened: %s\n", path.c_str(), strerror(errno));
      o.name.clear();
      return -1;
    }
  } else {
    o.f = fopen(path.c_str(), c->file_mode == 'a' ? "a+" : "w+");
    if (!o.f) {
      log2_diag("fopen [%s] failed\n", path.c_str());
      log2_out_error("log file [%s] cannot be opened: %s\n", path.c_str(), strerror(errno));
      o.name.clear();
      return -1;
    }
    o.fd = fileno(o.f);
    remember_identity(o);
  }
  o.next_check_ms = mono_ms() + 100;
  if (o.keep > 1) log2_file_prune(c, o.keep);
  return 0;
}

int log2_file_prune(log2_ctx* c, int keep) {
  log2_file_out& o = c->file;
  // Stored even when nothing can be pruned yet, so that the next log2_file_open applies it.
  o.keep = keep;
  if (keep <= 1 || o.dir.empty() || o.pattern.empty()) return 0;
  // A pattern of variables only ("?*") would take every file of the folder.
  bool literal = false;
  // Steps over ?* as a pair and counts anything else as fixed text, so ?*_?* may be pruned and
  // ?*?* may not.
  for (size_t i = 0; i < o.pattern.size(); i++) {
    if (o.pattern.compare(i, 2, "?*") == 0) {
      i++;
      continue;
    }
    literal = true;
  }
  if (!literal) {
    static bool told = false;
    if (!told) log2_out_error("log file pattern [%s] has no fixed text: nothing is pruned\n", o.pattern.c_str());
    told = true;
    return 0;
  }
  DIR* d = opendir(o.dir.c_str());
  if (!d) return -1;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (!glob_match(o.pattern.c_str(), e->d_name)) continue;
    std::string full = o.dir + "/" + e->d_name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // links skipped
    // The device and inode test also recognises the open file under another name, such as a hard
    // link.
    if (full == o.name || (st.st_ino == o.ino && st.st_dev == o.dev)) continue;  // the open file stays
    names.push_back(e->d_name);
  }
  closedir(d);
  // Age is judged by name and not by modification time: names that sort first are removed first.
  // The variable part therefore has to sort in time order, as a YYYYMMDD date does.
  std::sort(names.begin(), names.end());
  // The open file counts among the kept ones.
  size_t keep_others = o.name.empty() ? (size_t)keep : (size_t)keep - 1;
  if (names.size() <= keep_others) return 0;
  // With keep 3 and an open file, keep_others is 2; of five other files, indexes 0 to 2 are
  // removed and the last two stay.
  for (size_t i = 0; i + keep_others < names.size(); i++) unlink((o.dir + "/" + names[i]).c_str());
  return 0;
}

void log2_file_write(log2_ctx* c, int level, const char* tag, const char* short_line, size_t len) {
  log2_file_out& o = c->file;
  // An empty name means that no log file is in use. Captures take structured records through
  // log2_file_write_rec instead of text lines.
  if (o.name.empty() || o.pcap) return;
  check_present(c);
  if (!o.f) return;
  char when[64], tname[320];
  os_time_str(2, when, sizeof when);
  os_thread_get_name(tname, sizeof tname);
  const char* prefix = log2_level_prefix(level);
  // A failed flush gets one more attempt on a newly opened stream, which also drops the old error
  // state. If that fails too, the name is cleared, so later calls return at the first test until
  // log2_file_open sets a name again.
  for (int attempt = 0; attempt < 2; attempt++) {
    fprintf(o.f, "%s %-5s %d --- [%s] %s ", when, prefix ? prefix : "", (int)getpid(), tname, tag);
    fwrite(short_line, 1, len, o.f);
    if (fflush(o.f) == 0 && !ferror(o.f)) break;
    if (attempt == 0) {
      log2_diag("log_file_write: fwrite error\n");
      if (reopen_append(c) != 0) break;
      continue;
    }
    tell_failure(c, "cannot be written");
    fclose(o.f);
    o.f = nullptr;
    o.fd = -1;
    o.name.clear();
    return;
  }
  // The stream is null here when reopening failed after the first attempt.
  if (o.f) cap_text(c);
}

void log2_file_write_rec(log2_ctx* c, const char* rec, size_t len, int64_t sec, long nsec) {
  log2_file_out& o = c->file;
  if (o.name.empty() || !o.pcap) return;
  check_present(c);
  if (!o.f) return;
  // The pcap packet header: seconds, nanoseconds as the file's magic number announces, then
  // captured and original length, which are equal because the whole record is stored.
  uint32_t ph[4] = {(uint32_t)sec, (uint32_t)nsec, (uint32_t)len, (uint32_t)len};
  fwrite(ph, 1, sizeof ph, o.f);
  fwrite(rec, 1, len, o.f);
  // There is no second attempt as for text lines: one failure ends the capture until the next
  // log2_file_open.
  if (fflush(o.f) != 0 || ferror(o.f)) {
    tell_failure(c, "cannot be written");
    fclose(o.f);
    o.f = nullptr;
    o.fd = -1;
    o.name.clear();
    return;
  }
  cap_pcap(c);
}

// The folder, the pattern and the keep count survive, so a later open can still use them. A
// repeated call changes nothing more.
void log2_file_close(log2_ctx* c) {
  log2_file_out& o = c->file;
  if (o.f) fclose(o.f);
  o.f = nullptr;
  o.fd = -1;
  o.name.clear();
}

// ---------------------------------------------------------------------------------------------
// Shared by the outputs

void log2_out_error(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fputs(buf, stderr);
  fflush(stderr);
}

std::string log2_url_masked(const char* url) {
  std::string s = url ? url : "";
  size_t sep = s.find("://");
  if (sep == std::string::npos) return s;
  size_t auth = sep + 3;
  size_t end = s.find_first_of("/?#", auth);
  if (end == std::string::npos) end = s.size();
  // The last @ ahead of the path ends the login part, so a password that itself holds an @ is
  // removed whole.
  size_t at = s.rfind('@', end);
  if (at == std::string::npos || at < auth) return s;
  size_t colon = s.find(':', auth);
  // u:p@h becomes u@h. A colon after the @ belongs to the port and stays.
  if (colon != std::string::npos && colon < at) s.erase(colon, at - colon);
  return s;
}
