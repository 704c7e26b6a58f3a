// The fatal-signal record, and the stand-alone file log (flog).
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_out.h"

namespace {

// Decimal text of v into buf (no stdio: used from the signal handler).
const char* utoa(uint64_t v, char* buf, size_t size) {
  // Fills the buffer from its end, so the result points inside buf and lives as long as it does.
  // For 305 it writes 5, 0, 3 backwards; the do loop makes 0 come out as "0".
  char* p = buf + size - 1;
  *p = 0;
  do {
    *--p = (char)('0' + v % 10);
    v /= 10;
  } while (v && p > buf);
  return p;
}

}  // namespace

void log2_panic_record(const char* tag, const char* msg) {
  log2_ctx* c = log2_default_ctx();
  int bsv = c->bsv.fd.load();
  // Only reads the guard and takes no mutex, since the crashed thread may hold it. If another
  // thread is inside the logger, the pcap file is left out, as a packet may be half written there.
  bool busy_elsewhere = c->busy.load() != 0 && c->owner.load() != log2_tid();
  int pcap = c->file_on.load() && c->file.pcap && !busy_elsewhere ? c->file.fd : -1;
  if (bsv < 0 && pcap < 0) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char tid[24];
  const char* tid_text = utoa(log2_tid(), tid, sizeof tid);
  char rec[kRecMax];
  size_t n = log2_rec_build(rec, ts.tv_sec, ts.tv_nsec, (uint32_t)getpid(), (uint32_t)log2_tid(),
                            (uint8_t)(LOG2_CRIT | LOG2_NO_EXIT | LOG2_RECORD_ONLY), tag, tid_text, "", 0,
                            "pl_panic", msg, strlen(msg));
  if (bsv >= 0) send(bsv, rec, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (pcap >= 0) {
    // The pcap packet header: seconds, nanoseconds, captured length and original length, equal
    // here because the record is stored whole.
    uint32_t ph[4] = {(uint32_t)ts.tv_sec, (uint32_t)ts.tv_nsec, (uint32_t)n, (uint32_t)n};
    char pkt[sizeof ph + kRecMax];
    memcpy(pkt, ph, sizeof ph);
    memcpy(pkt + sizeof ph, rec, n);
    ssize_t w = write(pcap, pkt, sizeof ph + n);
    (void)w;
  }
}

// ---------------------------------------------------------------------------------------------
// flog

struct flog {
  std::mutex mu;
  std::string path;
  FILE* f = nullptr;
  long cap = 0;
  int options = 0;
};

flog* flog_open(const char* path, long size_cap, int options) {
  if (!path) return nullptr;
  // "a+" creates the file, puts each write at its end and also allows the reading that the
  // trimming in flog_printf needs.
  FILE* f = fopen(path, "a+");
  if (!f) {
    int e = errno;
    LOG_DBG("tag", "fopen %s error: %s\n", path, strerror(e));
    return nullptr;
  }
  auto* l = new (std::nothrow) flog;
  if (!l) {
    fclose(f);
    return nullptr;
  }
  l->path = path;
  l->f = f;
  l->cap = size_cap;
  l->options = options;
  return l;
}

void flog_printf(flog* l, const char* fmt, ...) {
  if (!l) return;
  char msg[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(l->mu);
  // A failed write reopens the file by its path and tries once more.
  for (int attempt = 0; attempt < 2 && l->f; attempt++) {
    if (l->options & 1) {
      char when[64];
      os_time_str(0, when, sizeof when);
      fprintf(l->f, "%s ", when);
    }
    fputs(msg, l->f);
    if (fflush(l->f) == 0 && !ferror(l->f)) break;
    fclose(l->f);
    l->f = fopen(l->path.c_str(), "a+");
  }
  if (!l->f || l->cap <= 0) return;
  fseek(l->f, 0, SEEK_END);
  long size = ftell(l->f);
  if (size < l->cap) return;
  // With a cap of 1000 and a size of 1010, the last 500 bytes are read from offset 510; the part
  // before the first newline is dropped, so the kept text starts with a whole line.
  long half = l->cap / 2;
  std::string tail((size_t)half, '\0');
  fseek(l->f, size - half, SEEK_SET);
  size_t got = fread(tail.data(), 1, tail.size(), l->f);
  tail.resize(got);
  size_t nl = tail.find('\n');
  std::string keep = nl == std::string::npos ? tail.substr(tail.empty() ? 0 : 1) : tail.substr(nl + 1);
  // The shortened text goes to a second file that is renamed over the log, so a failure on the way
  // leaves the old log in place.
  std::string tmp = l->path + ".cut";
  FILE* t = fopen(tmp.c_str(), "w");
  if (!t) return;
  bool ok = fwrite(keep.data(), 1, keep.size(), t) == keep.size() && fflush(t) == 0 && fsync(fileno(t)) == 0;
  fclose(t);
  if (!ok || rename(tmp.c_str(), l->path.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  // The old handle still refers to the replaced file, so later lines would be lost without this
  // reopening.
  fclose(l->f);
  l->f = fopen(l->path.c_str(), "a+");
}

void flog_close(flog* l) {
  if (!l) return;
  if (l->f) fclose(l->f);
  delete l;
}
