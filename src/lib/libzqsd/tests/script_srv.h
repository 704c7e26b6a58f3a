// A scripted zqsd for the client's tests: one connection answered by a function in the test,
// every request recorded; and a file server script built on it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"

namespace zqsd_test {

inline const zqsd_pol kAny[] = {{"user", ZQSD_T_STRING}, {"passwd", ZQSD_T_STRING}, {"lkey", ZQSD_T_STRING},
                         {"cmd", ZQSD_T_INT32},   {"data", ZQSD_T_BYTES},    {"len", ZQSD_T_INT32},
                         {"offset", ZQSD_T_INT64}};

// One request as the scripted server saw it.
struct req {
  uint8_t cmd;
  std::string user, passwd, lkey, data;
  int32_t ioc = 0;
  int32_t len = 0;
  int64_t offset = -1;
};

// Answers one connection with a script: for each request, fill the reply (errno first) and
// return true, or return false to stay silent. Records every byte received.
struct script_srv {
  net lsn{};
  uint16_t port = 0;
  uint8_t proto = 2;
  std::thread t;
  std::string seen;
  std::vector<req> reqs;
  std::function<bool(const req&, zqsd_msg*)> fn;
  std::atomic<bool> stop{false};

  explicit script_srv(std::function<bool(const req&, zqsd_msg*)> f, uint8_t gen = 2) : proto(gen), fn(std::move(f)) {
    errp e{};
    net_listen(&lsn, "127.0.0.1", 0, 4, &e);
    port = net_local_port(&lsn);
    t = std::thread([this] { run(); });
  }
  ~script_srv() {
    stop.store(true);
    t.join();
    net_destroy(&lsn);
  }
  void run() {
    net c{};
    int r = 0;
    while (!stop.load() && (r = net_accept(&lsn, &c, 100, nullptr, 0)) == 0) {
    }
    if (r != 1) return;
    c.timeout_ms = 200;
    zqsd_msg in{}, out{};
    while (!stop.load()) {
      int32_t st = zqsd_recv_frame(&c, &in, 0);
      if (st == ZQSD_ST_TIMEOUT) continue;
      if (st != ZQSD_ST_OK) break;
      seen.append(reinterpret_cast<char*>(in.buf), 4 + in.len);
      zqsd_val v[7];
      zqsd_parse(kAny, 7, zqsd_msg_body(&in), in.len, v);
      req q{in.buf[3], zqsd_val_str(&v[0]), zqsd_val_str(&v[1]), zqsd_val_str(&v[2]),
            v[4].set ? std::string(reinterpret_cast<const char*>(v[4].p), v[4].n) : "", zqsd_val_i32(&v[3]),
            zqsd_val_i32(&v[5]), v[6].set ? zqsd_val_i64(&v[6]) : -1};
      reqs.push_back(q);
      if (q.cmd == ZQSD_CMD_EXIT) break;
      zqsd_msg_start(&out);
      if (!fn(q, &out)) continue;
      zqsd_send_request(&c, &out, proto, q.cmd);
    }
    zqsd_msg_free(&in);
    zqsd_msg_free(&out);
    net_destroy(&c);
  }
  std::string url(const std::string& userinfo = "alice:Pw-Secret-7", const std::string& q = "") const {
    return "zqp://" + userinfo + "@127.0.0.1:" + std::to_string(port) + "/x" + q;
  }
  bool saw(uint8_t cmd) const {
    for (const auto& q : reqs)
      if (q.cmd == cmd) return true;
    return false;
  }
};

inline void ok(zqsd_msg* m, int32_t eno = 0, const char* text = "") {
  zqsd_msg_add_i32(m, "errno", eno);
  zqsd_msg_add_str(m, "errno_str", text);
}

// Answers after the login: pack selection, probe, description.
inline bool after_login(const req& q, zqsd_msg* m, const char* info) {
  if (q.cmd == ZQSD_CMD_IOCTL) {
    ok(m);
    return true;
  }
  if (q.cmd == ZQSD_CMD_INFO) {
    ok(m);
    zqsd_msg_add_str(m, "info", info);
    return true;
  }
  ok(m, -37, "Not supported.");
  return true;
}

inline const char* kInfo = "ver=[1.8.2]\nplat=[linux]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[no]\nlog_file=[/var/log/z.log]\n";

struct conn {
  zqsd_cli_ctx* c = nullptr;
  errp e{};
  ~conn() { zqsd_cli_exit_imp(c, 1); }
};

// A file server in the script: login, description `info`, probes answered after `probe_ms`
// (which sets the block size), and file requests handled by `file`.
struct file_script {
  const char* info;
  int probe_ms;
  std::function<bool(const req&, zqsd_msg*)> file;
  bool operator()(const req& q, zqsd_msg* m) const {
    if (q.cmd == ZQSD_CMD_LOGIN) {
      ok(m);
      return true;
    }
    if (q.cmd == ZQSD_CMD_IOCTL && q.ioc == ZQSD_IOC_PROBE && probe_ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(probe_ms));
    if (q.cmd == ZQSD_CMD_IOCTL && (q.ioc == ZQSD_IOC_PACK || q.ioc == ZQSD_IOC_PROBE)) {
      ok(m);
      return true;
    }
    if (q.cmd == ZQSD_CMD_INFO) {
      ok(m);
      zqsd_msg_add_str(m, "info", info);
      return true;
    }
    if (q.cmd == ZQSD_CMD_OPEN) {
      ok(m);
      zqsd_msg_add_i64(m, "fd", 0x100000002LL);
      return true;
    }
    return file(q, m);
  }
};

// A read reply of n bytes of 'r' (packed with "none": pack=none in the address).
inline void read_reply(zqsd_msg* m, int32_t len, uint32_t data_n) {
  ok(m);
  zqsd_msg_add_i32(m, "len", len);
  zqsd_msg_add_i32(m, "flags", 0);
  std::string d(data_n, 'r');
  zqsd_msg_add_bytes(m, "data", d.data(), data_n);
}

}  // namespace zqsd_test
