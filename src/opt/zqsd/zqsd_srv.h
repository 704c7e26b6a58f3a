// zqsd, the remote file-server daemon: start-up words, the users file and the server loop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#define ZQSD_TAG "zqsd"
#define ZQSD_APP_VERSION "1.0.0"
#define ZQSD_REPORT_VER "1.8.2"

// Start-up words (name=value).
struct zqsd_opts {
  std::string root;                 // root=   folder served (required)
  std::string users;                // users=  users file (required)
  std::string addr = "127.0.0.1";   // addr=
  int port = 6688;                  // port=   0 takes a free one
  std::string level = "noti";       // level=  log level, as zqdd's
  int max_conn = 64;                // max_conn=        connections served at once
  int login_timeout_s = 10;         // login_timeout=   seconds from connect to a finished login
  int frame_timeout_s = 15;         // frame_timeout=   seconds for the rest of a started frame
  int idle_timeout_s = 300;         // idle_timeout=    seconds without a request
  int login_delay_ms = 1000;        // login_delay=     ms before a failed login is answered
  std::string report_ver = ZQSD_REPORT_VER;  // report_ver= version told to clients
  std::string cert;                 // cert=   certificate chain (PEM) of the TLS port
  std::string key;                  // key=    its private key (PEM), mode 0600 or stricter
  int tls_port = 6686;              // tls_port= TLS port beside the plain one; 0 takes a free one
  bool tls_port_set = false;        // tls_port= was given
};

// Parses argv[1..]. 0, or -1 with the reason in *why.
int zqsd_opts_parse(int argc, char** argv, zqsd_opts* o, std::string* why);
// Usage text.
const char* zqsd_usage();

struct zqsd_user {
  std::string name;
  std::string password;
  bool rw = false;
};

// Reads the users file: "name:access:password" lines (access "ro" or "rw", the password is the
// rest of the line, never empty), "#" comment lines, blank lines. Refuses a missing, empty or
// malformed file and one that group or others may read or write. 0, or -1 with *why.
int zqsd_users_load(const char* path, std::vector<zqsd_user>* out, std::string* why);
// Overwrites the passwords in memory.
void zqsd_users_wipe(std::vector<zqsd_user>* users);

// Refuses a key file that is missing, not a regular file, or open to group or others.
// 0, or -1 with *why.
int zqsd_key_check(const char* path, std::string* why);

// The server: listens, prints "zqsd listening on ADDR:PORT" on standard output (flushed), and
// with cert= and key= a second line "zqsd listening on ADDR:PORT tls" for its TLS port; serves
// until stop_poll answers non-zero, then closes every connection. 0 after a clean stop, or -1
// with *why when it could not start (nothing printed then).
int zqsd_serve(const zqsd_opts& o, const std::vector<zqsd_user>& users, int (*stop_poll)(),
               std::string* why);
