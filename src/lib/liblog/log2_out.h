// Outputs of the logger behind its dispatch besides the screen: the log file (text or pcap of
// structured records) with its cap, folder and pruning; syslog over datagrams or a stream; the
// bsvlog datagram output of structured records. Internal to liblog.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct log2_ctx;

// Largest structured record and its fixed head.
constexpr size_t kRecMax = 1472;
constexpr size_t kRecHead = 21;
constexpr size_t kRecTexts = 1449;

// Builds the structured record of one call into out (kRecMax bytes); returns its length.
size_t log2_rec_build(char* out, int64_t sec, long nsec, uint32_t pid, uint32_t tid, uint8_t level,
                      const char* tag, const char* tid_name, const char* file, int line,
                      const char* func, const char* msg, size_t msg_len);

struct log2_file_out {
  FILE* f = nullptr;
  int fd = -1;                 // fileno(f), for the fatal path
  bool pcap = false;
  std::string name;            // absolute path of the open file
  std::string dir;             // file_dir, absolute; "" when none
  std::string pattern;         // pruning pattern (variables as "?*")
  int keep = 0;                // max_num_file
  uint64_t dev = 0, ino = 0;   // identity of the open file
  int64_t next_check_ms = 0;   // next look for a deleted or moved file
  bool failed = false;         // told on standard error once
};

struct log2_sys_out {
  int fd = -1;
  bool tcp = false;
  int state = 0;               // 0 off, 1 configured, 2 connected
  std::string host, port, shown;  // shown: the masked URL
  bool drop_told = false;
};

struct log2_bsv_out {
  std::atomic<int> fd{-1};
  std::atomic<bool> opening{false};     // the "bsvnet" thread runs
  std::atomic<std::string*> kept{nullptr};  // the one record kept while it runs
  std::string host, port, shown;
};

// ---- called with the logger's mutex held ----

// Opens the log file name (expanded, joined to the folder, made absolute); 0 or -1.
int log2_file_open(log2_ctx* c, const char* name);
// Sets the folder: relative to the executable's folder, made with its parents. 0 or -1.
int log2_file_dir(log2_ctx* c, const char* dir);
// Prunes old files of the folder down to keep (only keep > 1 and a folder set).
int log2_file_prune(log2_ctx* c, int keep);
// Writes one text line (header, short line) to a text log file.
void log2_file_write(log2_ctx* c, int level, const char* tag, const char* short_line, size_t len);
// Writes one record as a pcap packet.
void log2_file_write_rec(log2_ctx* c, const char* rec, size_t len, int64_t sec, long nsec);
void log2_file_close(log2_ctx* c);

int log2_syslog_open(log2_ctx* c, const char* url);
void log2_syslog_write(log2_ctx* c, int level, const char* tag, const char* line, size_t len);
void log2_syslog_close(log2_ctx* c);

int log2_bsv_open(log2_ctx* c, const char* url);
void log2_bsv_send(log2_ctx* c, const char* rec, size_t len);
void log2_bsv_close(log2_ctx* c);

// A URL of an output in its masked form: no password.
std::string log2_url_masked(const char* url);
// One line on standard error per output and cause, whatever the screen level.
void log2_out_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
