// Inside the daemon: the records of the server, its connections and their open files, and the
// reply helpers that the command handlers of every file (zqsd_srv.cpp, zqsd_raw.cpp, zqsd_ctl.cpp) share.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_thread.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_srv.h"

// Largest request frame: a write of ZQSD_BLOCK_MAX bytes in its worst packed form, and its
// fields; within the 24-bit root length of one frame.
constexpr uint32_t kFrameMax = ZQSD_BLOCK_MAX + ZQSD_BLOCK_MAX / 255 + 4096;
static_assert(kFrameMax <= ZQSD_LEN_MAX, "a request frame has a 24-bit length");
constexpr int kMaxFails = 3;
constexpr size_t kMaxFiles = 64;  // open files per connection
constexpr int kChallengeBytes = 32;  // 256 bits

struct srv;
struct srv_ctl;  // hash context, byte counter and fill writer of a file (zqsd_ctl.cpp)

// One open file of a connection.
struct srv_file {
  os_file* f = nullptr;
  bool wr = false;
  int64_t pos = 0;  // the position codes 12, 13 and 15 use
  srv_ctl* ctl = nullptr;  // made by the first control command; freed by zqsd_ctl_free
};

struct srv_conn {
  srv* s = nullptr;
  net n{};
  char peer[OS_SOCKADDR_TEXT_MAX] = {};
  std::string user;        // logged-in user (printable form for the log)
  const zqsd_user* u = nullptr;
  bool logged_in = false;
  int fails = 0;
  bool have_chal = false;
  std::string chal_user;
  char chal[2 * kChallengeBytes + 1] = {};
  zcomp codec{};
  zqsd_msg rx{}, tx{};
  std::map<int64_t, srv_file> files;  // handles of this connection only
  std::vector<uint8_t> scratch;       // unpacked data of one request
  uint64_t requests = 0, bytes_in = 0, bytes_out = 0;
  int64_t start_ms = 0;
  const char* reason = "closed by peer";
  os_thread* th = nullptr;
  std::atomic<bool> done{false};
  bool tls = false;                   // accepted on the TLS port: handshake first
};

struct srv {
  const zqsd_opts* o = nullptr;
  os_dir* root = nullptr;
  std::atomic<int64_t> next_fd{0};  // handles are unique across connections
  const std::vector<zqsd_user>* users = nullptr;
  std::atomic<int> stop{0};
  std::mutex mu;
  std::vector<srv_conn*> conns;
  std::string info;
  void* tls_ctx = nullptr;
};

// Actions of a handler.
enum { KEEP = 0, CLOSE = 1 };

// Starts a reply with errno and its text (the standard text of the number; errno 1 asks for a
// login).
zqsd_msg* reply(srv_conn* c, int32_t eno);
// Sends the reply built in c->tx. 0, or -1 (the connection is to be closed).
int send_reply(srv_conn* c, uint8_t cmd);
// A reply with errno and its standard text only. 0 or -1.
int send_error(srv_conn* c, uint8_t cmd, int32_t eno);
// The file of a request's "fd" on this connection, or null.
srv_file* find_file(srv_conn* c, const zqsd_val& fd);
// A handle of this connection, else the -4 reply (false, *act says what to do next).
bool need_file(srv_conn* c, uint8_t cmd, const zqsd_val& fd, srv_file** out, int* act);
// The error reply of a failed file operation (the file's last error).
int reply_os(srv_conn* c, uint8_t cmd, const srv_file* f);

// ---- data commands (zqsd_raw.cpp) ----

// Read 12, positioned read 29, write 13, positioned write 30: the same for plain and already
// packed blocks, the "data" is always in the connection's codec.
int on_read(srv_conn* c, const zqsd_val* v);
int on_pread(srv_conn* c, const zqsd_val* v);
int on_write(srv_conn* c, const zqsd_val* v);
int on_pwrite(srv_conn* c, const zqsd_val* v);

// ---- control commands (zqsd_ctl.cpp) ----

// A code 8 command's argument, parsed and checked: its numbers in text order (for the set-ups
// the fd first) and the state or counts text that ends a set-up.
struct zqsd_ctl_arg {
  long long f[4];
  std::string rest;
};
// Parses and checks the argument bytes of command op (fd: the request's handle, which a set-up
// text must name). 0, or the errno of the refusal with the reason in *why ("Not supported."
// for an unknown command).
int zqsd_ctl_parse(int32_t op, int64_t fd, const uint8_t* data, uint32_t n, zqsd_ctl_arg* a, std::string* why);
// Code 8: hashing, counting, the hash-algorithm query, chained reads and writes, fill writes.
int zqsd_ctl_on_ioctl_out(srv_conn* c, const zqsd_val* v);
// Code 50: the positioned fill write.
int zqsd_ctl_on_pfill(srv_conn* c, const zqsd_val* v);
// Frees what the control commands made for a file (before its os_file is closed). Null ok.
void zqsd_ctl_free(srv_file* f);
// Stops the pools shared by every connection (at the end of the server).
void zqsd_ctl_exit();
