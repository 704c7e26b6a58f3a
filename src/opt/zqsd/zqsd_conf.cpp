// Start-up words and the users file of the daemon.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "libpal/os/os_file.h"
#include "libpal/os/os_path.h"
#include "libpwd/pwd.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_srv.h"

namespace {

// Reads a whole decimal number within [lo, hi], both ends included. On a refusal *out is left
// untouched, so the option keeps the value it had.
bool parse_int(const std::string& v, long lo, long hi, int* out) {
  // strtol turns an empty text into 0 with *end at the terminator, so "port=" would otherwise pass
  // as port 0.
  if (v.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not reset it, so a stale value would refuse a
  // good number.
  errno = 0;
  long x = strtol(v.c_str(), &end, 10);
  // *end catches trailing characters: "80x" stops at 'x' and is refused.
  if (errno || *end || x < lo || x > hi) return false;
  *out = (int)x;
  return true;
}

}  // namespace

// ZQSD_REPORT_VER is joined in by the preprocessor and must be a string literal. The other
// defaults are plain text here and have to be kept in step with zqsd_opts by hand.
const char* zqsd_usage() {
  return "usage: zqsd root=FOLDER users=FILE [addr=127.0.0.1] [port=6688] [level=noti]\n"
         "            [max_conn=64] [login_timeout=10] [frame_timeout=15] [idle_timeout=300]\n"
         "            [login_delay=1000] [report_ver=" ZQSD_REPORT_VER "]\n"
         "            [cert=CHAIN.pem key=KEY.pem [tls_port=6686]]\n"
         "  users file: lines \"name:ro|rw:password\", \"#\" comments; mode 0600 or stricter\n";
}

// Overwrites only the fields named on the command line; a repeated word takes its last value.
// After -1, o may be partly filled and *why holds the reason.
int zqsd_opts_parse(int argc, char** argv, zqsd_opts* o, std::string* why) {
  struct num_word {
    const char* name;
    int* field;
    long lo, hi;
  };
  // Each row points straight at its field in o. Bounds are inclusive: a timeout of 0 is refused,
  // while port 0 is accepted.
  const num_word nums[] = {
      {"port", &o->port, 0, 65535},
      {"max_conn", &o->max_conn, 1, 4096},
      {"login_timeout", &o->login_timeout_s, 1, 3600},
      {"frame_timeout", &o->frame_timeout_s, 1, 3600},
      {"idle_timeout", &o->idle_timeout_s, 1, 86400},
      {"login_delay", &o->login_delay_ms, 0, 60000},
      {"tls_port", &o->tls_port, 0, 65535},
  };
  for (int i = 1; i < argc; i++) {
    std::string w = argv[i];
    size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "bad word [" + w + "]: name=value expected";
      return -1;
    }
    // The split is at the first '=', so "root=/a=b" gives the name "root" and the value "/a=b".
    std::string k = w.substr(0, eq), v = w.substr(eq + 1);
    bool done = false;
    for (const auto& n : nums) {
      if (k == n.name) {
        if (!parse_int(v, n.lo, n.hi, n.field)) {
          *why = "bad value [" + w + "]: a number from " + std::to_string(n.lo) + " to " +
                 std::to_string(n.hi) + " expected";
          return -1;
        }
        done = true;
        // Records that the word was given, since the port's value alone cannot tell a default from
        // a choice; the TLS check below needs this.
        if (k == "tls_port") o->tls_port_set = true;
      }
    }
    if (done) continue;
    if (k == "root") {
      o->root = v;
    } else if (k == "users") {
      o->users = v;
    } else if (k == "cert") {
      o->cert = v;
    } else if (k == "key") {
      o->key = v;
    } else if (k == "addr") {
      o->addr = v;
    } else if (k == "level") {
      o->level = v;
    } else if (k == "report_ver") {
      if (zqsd_ver_num(v.c_str()) == 0) {
        *why = "bad value [" + w + "]: a dotted version expected";
        return -1;
      }
      o->report_ver = v;
    } else {
      *why = "unknown word [" + w + "]";
      return -1;
    }
  }
  // Checked after the loop, so that a missing "root" and an empty "root=" end in the same refusal.
  if (o->root.empty()) {
    *why = "root= is missing";
    return -1;
  }
  if (o->users.empty()) {
    *why = "users= is missing";
    return -1;
  }
  if (o->addr.empty()) {
    *why = "addr= is empty";
    return -1;
  }
  // Refuses one of cert and key without the other, and an explicit tls_port without a certificate.
  // With none of the three given, the check passes.
  if (o->cert.empty() != o->key.empty() || (o->tls_port_set && o->cert.empty())) {
    *why = "TLS needs both cert= and key= (there is no built-in certificate or key)";
    return -1;
  }
  return 0;
}

// Looks only at the file's kind and mode; the key itself is not opened or parsed here.
int zqsd_key_check(const char* path, std::string* why) {
  const std::string p = path;
  errp e{};
  os_path_info pi{};
  if (os_path_stat(path, &pi, &e) != 0) {
    *why = "key file [" + p + "]: " + verr2str(e.no);
    return -1;
  }
  if (pi.kind != OS_PATH_KIND_FILE) {
    *why = "key file [" + p + "] is not a regular file";
    return -1;
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, 0600 leaves 0.
  if (pi.mode & 077) {
    char m[16];
    snprintf(m, sizeof m, "%04o", pi.mode);
    *why = "key file [" + p + "] is open to group or others (mode " + m + "): chmod 600 it";
    return -1;
  }
  return 0;
}

// All or nothing: out holds every user of the file on 0 and is empty on -1.
int zqsd_users_load(const char* path, std::vector<zqsd_user>* out, std::string* why) {
  out->clear();
  const std::string p = path;
  errp e{};
  os_path_info pi{};
  if (os_path_stat(path, &pi, &e) != 0) {
    *why = "users file [" + p + "]: " + verr2str(e.no);
    return -1;
  }
  if (pi.kind != OS_PATH_KIND_FILE) {
    *why = "users file [" + p + "] is not a regular file";
    return -1;
  }
  if (pi.mode & 077) {
    char m[16];
    snprintf(m, sizeof m, "%04o", pi.mode);
    *why = "users file [" + p + "] is open to group or others (mode " + m + "): chmod 600 it";
    return -1;
  }
  if (pi.size > (1 << 20)) {
    *why = "users file [" + p + "] is too large";
    return -1;
  }
  os_file* f = os_file_open(path, OS_FILE_READ, &e);
  if (!f) {
    *why = "users file [" + p + "]: " + errp_text(&e);
    return -1;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    int n = os_file_read(f, buf, sizeof buf);
    if (n < 0) {
      *why = "users file [" + p + "]: " + errp_text(os_file_errp(f));
      os_file_close(f);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, (size_t)n);
    // The size was taken before the open; this bounds the reading if the file has grown since.
    if (text.size() > (1 << 20)) break;
  }
  os_file_close(f);
  libpwd_wipe(buf, sizeof buf);
  std::set<std::string> names;
  size_t pos = 0;
  int lineno = 0;
  int rc = 0;
  while (pos < text.size() && rc == 0) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline still counts; pos then lands past the end and stops the loop.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Blank and comment lines are counted too, so the number in a message matches the one an
    // editor shows.
    lineno++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      libpwd_wipe(line.data(), line.size());
      continue;
    }
    // Only the first two colons separate, so a password may contain more: "bob:rw:a:b" gives the
    // password "a:b".
    size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    zqsd_user u;
    bool ok = c2 != std::string::npos;
    if (ok) {
      u.name = line.substr(0, c1);
      std::string acc = line.substr(c1 + 1, c2 - c1 - 1);
      // Taken as it stands, with any blanks around it.
      u.password = line.substr(c2 + 1);
      ok = !u.name.empty() && u.name.size() <= 255 && (acc == "ro" || acc == "rw") && !u.password.empty();
      // Refuses blanks and control characters, so an indented entry fails. The unsigned cast lets
      // bytes from 0x80 up pass.
      for (char ch : u.name) ok = ok && (unsigned char)ch > ' ' && ch != 0x7f;
      u.rw = acc == "rw";
    }
    libpwd_wipe(line.data(), line.size());
    if (!ok) {
      *why = "users file [" + p + "] line " + std::to_string(lineno) +
             ": \"name:ro|rw:password\" expected (a non-empty password)";
      rc = -1;
    } else if (!names.insert(u.name).second) {
      *why = "users file [" + p + "] line " + std::to_string(lineno) + ": user [" + u.name + "] again";
      rc = -1;
    } else {
      out->push_back(std::move(u));
    }
    libpwd_wipe(u.password.data(), u.password.size());
  }
  libpwd_wipe(text.data(), text.size());
  if (rc == 0 && out->empty()) {
    *why = "users file [" + p + "] holds no user";
    rc = -1;
  }
  // Users accepted before the bad line are dropped as well.
  if (rc != 0) zqsd_users_wipe(out);
  return rc;
}

void zqsd_users_wipe(std::vector<zqsd_user>* users) {
  // Overwrites the passwords before clear(), which frees the strings without erasing their
  // contents.
  for (auto& u : *users) libpwd_wipe(u.password.data(), u.password.size());
  users->clear();
}
