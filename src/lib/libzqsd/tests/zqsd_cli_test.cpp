// The client's connect against a scripted server in the test: login forms by protocol
// generation, what travels on the wire, description and gates, time-outs and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "liblog/log2_capture.h"
#include "libnet/net.h"
#include "libpwd/pwd.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"
#include "script_srv.h"

namespace {

using namespace zqsd_test;

// The protocol generation comes from the head of the server's frames: the trailing 1 given to
// script_srv makes it answer as generation one. The client then logs in with a second LOGIN that
// carries the hashed form, and sends no challenge request.
TEST(ZqsdCliTest, GenerationOneGetsTheShaFormOnly) {
  char form[64];
  libpwd_sha_form("Pw-Secret-7", form, sizeof form);
  script_srv s([&](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_LOGIN) {
      // The client's first LOGIN carries the user ":" in place of a real name. Errno 1 with the
      // text "login" tells it that credentials are wanted; errno 0 here would end the login at
      // once, as in AServerWithoutLoginNeverSeesTheCredentials.
      if (q.user == ":") {
        ok(m, 1, "login");
      } else {
        // Any other user or password form gets -38, so a connect that succeeds already shows that
        // both arrived as expected.
        ok(m, q.user == "alice" && q.passwd == form ? 0 : -38, "");
        zqsd_msg_add_i32(m, "os_type", 7);
      }
      return true;
    }
    return after_login(q, m, kInfo);
  }, 1);
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url().c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  EXPECT_EQ(1, zqsd_cli_proto(c.c));
  EXPECT_EQ(7, zqsd_cli_os_type(c.c));
  EXPECT_FALSE(s.saw(ZQSD_CMD_LOGIN1));
  // seen holds the raw frames, so the search covers each field of each request, not just passwd.
  // run() records a request before answering it, so everything connect got an answer to is in
  // there.
  EXPECT_EQ(std::string::npos, s.seen.find("Pw-Secret-7"));
  EXPECT_NE(std::string::npos, s.seen.find(form));
  EXPECT_STREQ("/var/log/z.log", zqsd_cli_desc_get(c.c)->log_file);
  EXPECT_STREQ("64", zqsd_cli_desc_get(c.c)->bit);
}

TEST(ZqsdCliTest, GenerationTwoGetsTheDerivedKeyOnly) {
  // Filled by the server's thread when LOGIN2 arrives. What the script captures by reference is
  // declared before s: the destructor of s joins the thread, and only after that may these locals
  // go away.
  std::string want;
  script_srv s([&](const req& q, zqsd_msg* m) {
    switch (q.cmd) {
      case ZQSD_CMD_LOGIN: ok(m, 1, "login"); return true;
      case ZQSD_CMD_LOGIN1:
        ok(m);
        zqsd_msg_add_i32(m, "ver", 1);
        zqsd_msg_add_str(m, "cert", "c-1234");
        return true;
      case ZQSD_CMD_LOGIN2: {
        // The server derives the key itself from the user, the password and the challenge it sent
        // as "cert", then compares it with the client's lkey. A client that left the challenge out
        // of the derivation would be answered -38.
        char k[LIBPWD_KEY_LEN + 1];
        libpwd_build_key("alice", "Pw-Secret-7", "c-1234", k, sizeof k);
        want = k;
        ok(m, q.lkey == k ? 0 : -38, q.lkey == k ? "" : "Access denied.");
        return true;
      }
      default: return after_login(q, m, kInfo);
    }
  });
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url().c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  EXPECT_EQ(2, zqsd_cli_proto(c.c));
  EXPECT_EQ(std::string::npos, s.seen.find("Pw-Secret-7"));
  EXPECT_NE(std::string::npos, s.seen.find(want));
  // Order of the set-up: probe, challenge, key, codec by 10001, description, three probes.
  std::vector<int> order;
  // IOCTL requests share one cmd, so they are listed by their ioc; otherwise the codec selection
  // and the three probes would look the same.
  for (const auto& q : s.reqs) order.push_back(q.cmd == ZQSD_CMD_IOCTL ? q.ioc : q.cmd);
  std::vector<int> expect = {1, 90, 91, ZQSD_IOC_PACK, 4, ZQSD_IOC_PROBE, ZQSD_IOC_PROBE, ZQSD_IOC_PROBE};
  EXPECT_EQ(expect, order);
  // Request 3 is the codec selection. The name travels with its terminating 0, hence four bytes
  // for "lz4".
  EXPECT_EQ(std::string("lz4", 4), s.reqs[3].data);
  // Loopback answers in well under 2 ms, unless the machine is busy (a parallel test run).
  int bs = zqsd_cli_block_size(c.c);
  EXPECT_TRUE(bs == 2097152 || bs == 65536) << bs;
}

// Errno 0 to the first LOGIN means that no login is needed. The client must then go straight on to
// the codec and the description, without sending the user or the password from the address in any
// form.
TEST(ZqsdCliTest, AServerWithoutLoginNeverSeesTheCredentials) {
  script_srv s([](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_LOGIN) {
      ok(m);
      zqsd_msg_add_i32(m, "os_type", 2);
      return true;
    }
    return after_login(q, m, "ver=[1.5]\nplat=[windows]\n");
  });
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url("alice:Pw-Secret-7", "?pack=none").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  EXPECT_EQ(std::string::npos, s.seen.find("alice"));
  EXPECT_EQ(std::string::npos, s.seen.find("Pw-Secret-7"));
  EXPECT_STREQ("none", zqsd_cli_pack_name(c.c));
  const zqsd_cli_caps* k = zqsd_cli_caps_get(c.c);
  EXPECT_EQ(1, k->windows);
  EXPECT_EQ(0, k->fill_write);  // 1.5 < 1.5.2
  // The description sent has no arch line; the field then reads as an empty string, not as null.
  EXPECT_STREQ("", zqsd_cli_desc_get(c.c)->arch);
}

TEST(ZqsdCliTest, DescriptionDecidesTheGates) {
  struct row {
    const char* info;
    uint8_t fill, hash, bcount, xxh3, pos, vss, st2, cap, win;
  } rows[] = {
      {"plat=[linux]\n", 0, 0, 0, 0, 0, 0, 0, 0, 0},  // no ver: every gate closed
      {"ver=[1.5.2]\n", 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"ver=[1.6.3]\n", 1, 1, 1, 1, 0, 0, 0, 0, 0},
      {"ver=[1.6.4]\nplat=[windows]\n", 1, 1, 1, 1, 1, 0, 0, 0, 1},
      {"ver=[1.8.1.9]\n", 1, 1, 1, 1, 1, 1, 1, 0, 0},
      {"ver=[1.8.2]\n", 1, 1, 1, 1, 1, 1, 1, 1, 0},
      {"ver=[2.0]\n", 1, 1, 1, 1, 1, 1, 1, 1, 0},
      {"ver=[0.9.9]\n", 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"ver=[1.8.2.1.1]\n", 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.info);
    script_srv s([&](const req& q, zqsd_msg* m) {
      if (q.cmd == ZQSD_CMD_LOGIN) {
        ok(m);
        return true;
      }
      return after_login(q, m, r.info);
    });
    conn c;
    c.c = zqsd_cli_connect3_imp(s.url().c_str(), nullptr, 1, &c.e);
    ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
    const zqsd_cli_caps* k = zqsd_cli_caps_get(c.c);
    // The order here must match the columns of row, and so must want below: memcmp compares by
    // position, so a flag added to one list alone would shift the others. Copying into byte arrays
    // keeps the test independent of the layout of zqsd_cli_caps.
    uint8_t got[] = {k->fill_write, k->dev_hash, k->dev_bcount, k->xxh3, k->pos_io, k->open_vss, k->hash_state2, k->cap_flag, k->windows};
    uint8_t want[] = {r.fill, r.hash, r.bcount, r.xxh3, r.pos, r.vss, r.st2, r.cap, r.win};
    EXPECT_EQ(0, memcmp(got, want, sizeof want));
  }
}

// Each row makes connect fail at another step and checks the number and text left in the error
// record. An errno from the server passes through unchanged with its text, even a positive one
// such as 3; what the client finds out itself, a time-out or a malformed reply, gets a VERR_
// number and the client's own text.
TEST(ZqsdCliTest, RefusalsAndTimeOutsBecomeErrorRecords) {
  struct row {
    const char* what;
    std::function<bool(const req&, zqsd_msg*)> fn;
    std::string query;
    verrno no;
    const char* text;
  } rows[] = {
      {"login refused", [](const req& q, zqsd_msg* m) {
         if (q.cmd == ZQSD_CMD_LOGIN) { ok(m, 1, "login"); return true; }
         if (q.cmd == ZQSD_CMD_LOGIN1) { ok(m); zqsd_msg_add_i32(m, "ver", 1); zqsd_msg_add_str(m, "cert", "c"); return true; }
         ok(m, -38, "Access denied.");
         return true;
       }, "", -38, "Access denied."},
      {"codec refused with the server's errno", [](const req& q, zqsd_msg* m) {
         // The login passes and the next request, the codec selection, is refused, so the errno 3
         // can only come from that step.
         if (q.cmd == ZQSD_CMD_LOGIN) { ok(m); return true; }
         ok(m, 3, "no such codec here");
         return true;
       }, "", 3, "no such codec here"},
      {"silent server", [](const req&, zqsd_msg*) { return false; }, "?read_timeout=1", VERR_TIMEOUT, "read data timeout"},
      {"challenge too long", [](const req& q, zqsd_msg* m) {
         // The login and the challenge request are both answered without a refusal; what fails is
         // the client's own check of the 257 characters in "cert".
         if (q.cmd == ZQSD_CMD_LOGIN) { ok(m, 1, "login"); return true; }
         ok(m); zqsd_msg_add_i32(m, "ver", 1); zqsd_msg_add_str(m, "cert", std::string(257, 'c').c_str());
         return true;
       }, "", VERR_PROTOCOL, "read data content error"},
      {"reply without errno_str", [](const req&, zqsd_msg* m) { zqsd_msg_add_i32(m, "errno", 0); return true; },
       "", VERR_PROTOCOL, "read data content error"},
      {"probe failing", [](const req& q, zqsd_msg* m) {
         if (q.cmd == ZQSD_CMD_LOGIN) { ok(m); return true; }
         // Only the probe fails here. Error -250 ends the connect, in contrast to the -37 used for
         // the server after the loop.
         if (q.cmd == ZQSD_CMD_IOCTL && q.ioc == ZQSD_IOC_PROBE) { ok(m, -250, "Device i/o error."); return true; }
         return after_login(q, m, kInfo);
       }, "", -250, "Device i/o error."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    script_srv s(r.fn);
    conn c;
    c.c = zqsd_cli_connect3_imp(s.url("alice:pw", r.query).c_str(), nullptr, 1, &c.e);
    EXPECT_EQ(nullptr, c.c);
    EXPECT_EQ(r.no, c.e.no);
    EXPECT_STREQ(r.text, errp_text(&c.e));
  }
  // A probe answered "unsupported" still counts as an answer.
  script_srv s([](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_LOGIN) { ok(m); return true; }
    // With -37 the server says it does not know the probe. The round trip can be timed all the
    // same, so connect must go on and succeed.
    if (q.cmd == ZQSD_CMD_IOCTL && q.ioc == ZQSD_IOC_PROBE) { ok(m, -37, "cmd unsupported"); return true; }
    return after_login(q, m, kInfo);
  });
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url().c_str(), nullptr, 1, &c.e);
  EXPECT_NE(nullptr, c.c) << errp_text(&c.e);
}

TEST(ZqsdCliTest, AddressDefaultsAndChecks) {
  // Has to exist before the first connect, as the checks below look for the lines logged by each
  // attempt.
  log2_capture cap;
  errp e{};
  // Names under .invalid never resolve, so this fails on any machine. The address gives no port,
  // and the log shows the default for zqp, 6688.
  EXPECT_EQ(nullptr, zqsd_cli_connect3_imp("zqp://u:p@no-such-host.invalid/x", nullptr, 1, &e));
  EXPECT_TRUE(cap.has("connect ip=no-such-host.invalid port=6688 failed")) << cap.text();
  // The scheme is matched without regard to case, and zqps has its own default port, 6686. The
  // check below for a refused connection relies on nothing listening on that port of the test
  // machine.
  EXPECT_EQ(nullptr, zqsd_cli_connect3_imp("ZQPS://u:p@127.0.0.1/x", nullptr, 1, &e));
  EXPECT_TRUE(cap.has("connect ip=127.0.0.1 port=6686 failed")) << cap.text();
  EXPECT_EQ(VERR_CONN_REFUSED, e.no);
  // The bracket of the IPv6 address is never closed, so the address itself is refused as an
  // invalid parameter.
  EXPECT_EQ(nullptr, zqsd_cli_connect3_imp("zqp://[::1/x", nullptr, 1, &e));
  EXPECT_EQ(VERR_INVALID_PARAM, e.no);

  script_srv s([](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_LOGIN) { ok(m); return true; }
    return after_login(q, m, kInfo);
  });
  conn c;
  // Time-outs in the address are in seconds. A value out of range is replaced by a fixed one, not
  // moved to the nearest limit: 0 is below 1 and becomes 15 (15000 ms), 700 is above 600 and
  // becomes 8 (8000 ms).
  c.c = zqsd_cli_connect3_imp(s.url("u:p", "?read_timeout=0&write_timeout=700&connect_timeout=3").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  EXPECT_EQ(15000, zqsd_cli_read_timeout_ms(c.c));
  EXPECT_EQ(8000, zqsd_cli_write_timeout_ms(c.c));
  EXPECT_TRUE(cap.has("[read_timeout]=0 < min=1 fix=15")) << cap.text();
  EXPECT_TRUE(cap.has("[write_timeout]=700 > max=600 fix=8")) << cap.text();
  // "p@" is the end of "u:p@" in the addresses used, so finding it would mean that a password had
  // been logged.
  EXPECT_FALSE(cap.has("p@")) << cap.text();
  EXPECT_STREQ("invalid handle", zqsd_cli_errstr(nullptr));
}

}  // namespace

namespace {

// A read of 204800 bytes with a block size of 65536 goes out as three full chunks and one of 8192.
// The file has 204700 bytes left, so the last chunk brings 8092; the client takes this short reply
// as the end, returns the sum and sends no fifth request.
TEST(ZqsdCliTest, ReadsAreChunkedByTheBlockSizeAndStopShort) {
  std::vector<std::pair<int, int64_t>> asked;  // (len, offset or -1)
  std::atomic<int> left{200 * 1024 - 100};      // the file ends 100 bytes early
  file_script fs{"ver=[1.8.2]\n", 5, nullptr};
  fs.file = [&](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_PREAD || q.cmd == ZQSD_CMD_READ) return false;  // handled below
    ok(m);
    return true;
  };
  // PREAD is answered here, before the common script, to record what is asked and to let the file
  // run out; the rest goes to fs. The 5 ms that fs waits on each probe are what bring the block
  // size down to 65536.
  script_srv s([&](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_PREAD) {
      asked.push_back({q.len, q.offset});
      int give = std::min(q.len, left.load());
      left -= give;
      read_reply(m, give, (uint32_t)give);
      return true;
    }
    return fs(q, m);
  });
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url("u:p", "?pack=none").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  ASSERT_EQ(65536, zqsd_cli_block_size(c.c));  // probes of 5 ms
  zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 1);
  ASSERT_NE(nullptr, f);
  // The handle needs more than 32 bits: cut to an int32 it would read as 2.
  EXPECT_EQ(0x100000002LL, zqsd_cli_file_fd(f));
  std::vector<char> buf(200 * 1024);
  EXPECT_EQ(200 * 1024 - 100, zqsd_cli_read(f, buf.data(), (uint32_t)buf.size(), 4096));
  std::vector<std::pair<int, int64_t>> want = {
      {65536, 4096}, {65536, 4096 + 65536}, {65536, 4096 + 2 * 65536}, {8192, 4096 + 3 * 65536}};
  EXPECT_EQ(want, asked);
  EXPECT_EQ(4096 + 200 * 1024 - 100, zqsd_cli_file_pos(f));
}

// Below 1.6.4 there are no positioned reads and writes, so an offset becomes a SEEK followed by a
// plain READ or WRITE. The Windows server also gets a time-out request before the first read and
// another before the first write.
TEST(ZqsdCliTest, OlderAndWindowsServersGetTheirRequests) {
  // 1.6.0 on Windows: per-file time-outs first (once), a seek, then reads at the position.
  std::vector<std::string> seen;
  script_srv s(file_script{"ver=[1.6.0]\nplat=[windows]\n", 0, [&](const req& q, zqsd_msg* m) {
    // file_script answers the codec and probe requests itself, so only the time-out requests
    // arrive here. c_str() drops the terminating 0 from the recorded text.
    if (q.cmd == ZQSD_CMD_IOCTL) {
      seen.push_back(std::to_string(q.ioc) + ":" + std::string(q.data.c_str()));
      ok(m);
    } else if (q.cmd == ZQSD_CMD_SEEK) {
      seen.push_back("seek");
      ok(m);
      zqsd_msg_add_i64(m, "offset", 4096);
    } else if (q.cmd == ZQSD_CMD_READ) {
      seen.push_back("read");
      read_reply(m, 10, 10);
    } else if (q.cmd == ZQSD_CMD_WRITE) {
      seen.push_back("write");
      ok(m);
      zqsd_msg_add_i32(m, "len", 10);
    } else {
      ok(m);
    }
    return true;
  }});
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url("u:p", "?pack=none").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  // Mode 0x10000 needs 1.6.7: refused without a request.
  size_t before = s.reqs.size();
  EXPECT_EQ(nullptr, zqsd_cli_open(c.c, "/d", 0x10001));
  EXPECT_EQ(VERR_NOT_IMPLEMENTED, zqsd_cli_errp(c.c)->no);
  EXPECT_STREQ("not supported, please upgrade zqsd to the latest version", zqsd_cli_errstr(c.c));
  EXPECT_EQ(before, s.reqs.size());
  zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 1);
  ASSERT_NE(nullptr, f);
  char b[10];
  EXPECT_EQ(10, zqsd_cli_read(f, b, 10, 4096));
  // Offset -1 reads on from the current position, so neither a seek nor another time-out is sent.
  // The position is then 4116, and the write at 4096 has to seek back.
  EXPECT_EQ(10, zqsd_cli_read(f, b, 10, -1));
  EXPECT_EQ(10, zqsd_cli_write(f, b, 10, 4096));
  std::vector<std::string> want = {"10100:14000", "seek", "read", "read", "10105:8000", "seek", "write"};
  EXPECT_EQ(want, seen);
}

// Replies the client cannot trust fail instead of overrunning its buffer or giving wrong data.
TEST(ZqsdCliTest, UntrustworthyReadAndWriteRepliesFail) {
  struct row {
    const char* what;
    int32_t cmd;
    int32_t len;
    uint32_t data_n;
    verrno no;
  } rows[] = {
      {"read: more data than asked", ZQSD_CMD_PREAD, 10, 20, VERR_GENERAL},
      {"read: len above the chunk", ZQSD_CMD_PREAD, 20, 20, VERR_GENERAL},
      {"read: data unlike its len", ZQSD_CMD_PREAD, 8, 5, VERR_GENERAL},
      {"read: negative len", ZQSD_CMD_PREAD, -1, 0, VERR_GENERAL},
      {"write: more counted than sent", ZQSD_CMD_PWRITE, 11, 0, VERR_PROTOCOL},
  };
  // Every call asks for 10 bytes. With pack=none the data travels unpacked, so each row can set
  // len and the number of data bytes apart from each other.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    script_srv s(file_script{"ver=[1.8.2]\n", 0, [&](const req& q, zqsd_msg* m) {
      if (q.cmd == ZQSD_CMD_PREAD) {
        read_reply(m, r.len, r.data_n);
      } else {
        ok(m);
        zqsd_msg_add_i32(m, "len", r.len);
      }
      return true;
    }});
    conn c;
    c.c = zqsd_cli_connect3_imp(s.url("u:p", "?pack=none").c_str(), nullptr, 1, &c.e);
    ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
    zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 1);
    ASSERT_NE(nullptr, f);
    // The last 16 bytes are a guard area that the client is not told about. Filled with 0x5a, they
    // show any byte written past the 10 asked for.
    char buf[10 + 16];
    memset(buf, 0x5a, sizeof buf);
    int n = r.cmd == ZQSD_CMD_PREAD ? zqsd_cli_read(f, buf, 10, 0) : zqsd_cli_write(f, buf, 10, 0);
    EXPECT_EQ(-1, n);
    if (r.cmd == ZQSD_CMD_PREAD) {
      EXPECT_STREQ("unkown error=7", zqsd_cli_errstr(c.c));  // status 7: unpack data error
    } else {
      EXPECT_EQ(r.no, zqsd_cli_errp(c.c)->no);
    }
    for (size_t i = 10; i < sizeof buf; i++) EXPECT_EQ(0x5a, (unsigned char)buf[i]) << i;  // no overrun
  }
}

}  // namespace

// ---- remote control operations ----

namespace {

// A code 8 answer: errno 0 and the data bytes.
void ctl_answer(zqsd_msg* m, const std::string& data) {
  // Adds no terminating 0: a caller that wants a text answer appends it, which lets the tests also
  // send texts without one.
  ok(m);
  zqsd_msg_add_bytes(m, "data", data.data(), (uint32_t)data.size());
}

// The code 8 requests a scripted server saw: "cmd:argument text".
struct ctl_seen {
  std::vector<std::string> v;
  // c_str() ends the argument at its first 0, so a binary argument that starts with 0 is recorded
  // as empty text.
  void add(const req& q) { v.push_back(std::to_string(q.ioc) + ":" + std::string(q.data.c_str())); }
};

// Runs the same calls against four server versions. A closed gate must fail with the upgrade error
// and send nothing; the list want, built in the order of the calls, proves the second part.
TEST(ZqsdCliCtlTest, VersionGatesAndTheTextsSent) {
  struct row {
    const char* ver;
    bool hash, bcount, xxh3, blocks, chain, fill_code8;
  } rows[] = {
      {"1.5.8", false, false, false, false, false, false},
      {"1.6.2", true, true, false, false, false, true},
      {"1.8.1", true, true, true, true, false, true},
      {"1.8.2", true, true, true, true, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ver);
    ctl_seen seen;
    std::vector<req> fills;
    // file_script keeps only the pointer, so this string has to outlive the server s.
    std::string info = std::string("ver=[") + r.ver + "]\n";
    script_srv s(file_script{info.c_str(), 0, [&](const req& q, zqsd_msg* m) {
      if (q.cmd == ZQSD_CMD_IOCTL_OUT) {
        seen.add(q);
        if (q.ioc == ZQSD_IOC_PWRITEX) {
          ctl_answer(m, std::string("4096") + '\0');
        } else if (q.ioc == ZQSD_IOC_HASH_ALGO) {
          // The set of algorithms comes as hexadecimal text: "fff" is 0xfff.
          ctl_answer(m, std::string("fff") + '\0');
        } else {
          ctl_answer(m, "");
        }
      } else if (q.cmd == ZQSD_CMD_PFILL) {
        fills.push_back(q);
        ok(m);
        zqsd_msg_add_i32(m, "len", q.len);
      } else {
        ok(m);
      }
      return true;
    }});
    conn c;
    c.c = zqsd_cli_connect3_imp(s.url("u:p").c_str(), nullptr, 1, &c.e);
    ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
    zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 0x4);
    ASSERT_NE(nullptr, f);
    // True only for the refusal by version. With an open gate a call may still fail for another
    // reason, for instance on the empty answers scripted above, and counts as let through.
    auto upgrade = [&](int rc) {
      return rc == -1 && zqsd_cli_errp(c.c)->no == VERR_NOT_IMPLEMENTED &&
             strcmp(zqsd_cli_errstr(c.c), "not supported, please upgrade zqsd to the latest version") == 0;
    };
    // Mode sets of 1024 and above need 1.6.3; 0x3FF only remote hashing.
    EXPECT_EQ(!r.xxh3, upgrade(zqsd_cli_hash_init(f, 0x800, 65536, 1, nullptr)));
    // 0x801 adds an old mode to the new one: a single mode of 1024 or above is enough to make the
    // whole set need the newer server.
    EXPECT_EQ(!r.xxh3, upgrade(zqsd_cli_hash_init(f, 0x801, 65536, 1, nullptr)));
    EXPECT_EQ(!r.hash, upgrade(zqsd_cli_hash_init(f, 0x3FF, 65536, 1, nullptr)));
    EXPECT_EQ(!r.bcount, upgrade(zqsd_cli_bcount_init(f, 0, 1 << 20, 0, "1,2")));
    char blk[64];
    EXPECT_EQ(!r.blocks, upgrade(zqsd_cli_hash_get2(f, blk, sizeof blk)));
    EXPECT_EQ(0, zqsd_cli_hash_get2(f, nullptr, 0));  // no buffer: nothing asked
    uint64_t algo = 0;
    EXPECT_EQ(0, zqsd_cli_hash_algo(f, &algo));
    // Below 1.6.3 the server is not asked; the client answers 1023 (0x3FF) by itself, which is why
    // want has 10110 only for xxh3.
    EXPECT_EQ(r.xxh3 ? 0xfffu : 1023u, algo);
    EXPECT_EQ(r.chain ? 1 : 0, zqsd_cli_chain_supported(c.c));
    char ans[16];
    // The argument is eight 0 bytes, so ctl_seen records it as "10114:" with nothing after the
    // colon.
    EXPECT_EQ(!r.chain, upgrade(zqsd_cli_chain_pread(f, "\0\0\0\0\0\0\0\0", 8, ans, sizeof ans)));
    // The fill: code 50 below 1.6.2, else the set-up (again when the value changes) and 10108.
    EXPECT_EQ(0, zqsd_cli_pwritex_init(f, 0xAB, 65536));
    EXPECT_EQ(4096, zqsd_cli_pwritex(f, 0xAB, 4096, 8192));
    // Another fill value than the one set up, so the client has to send 10109 again before this
    // fill.
    EXPECT_EQ(4096, zqsd_cli_pwritex(f, 256, 4096, 12288));
    std::vector<std::string> want;
    if (r.hash) {
      if (r.xxh3) {
        // The arguments are joined by tabs: the file handle in hexadecimal, then the mode set
        // (0x800 is 2048), the block size and the flag in decimal. The null last argument becomes
        // the empty text after the final tab.
        want.push_back("10103:100000002\t2048\t65536\t1\t");
        want.push_back("10103:100000002\t2049\t65536\t1\t");
      }
      want.push_back("10103:100000002\t1023\t65536\t1\t");
    }
    if (r.bcount) want.push_back("10106:100000002\t0\t1048576\t0\t1,2");
    if (r.blocks) want.push_back("10113:");
    if (r.xxh3) want.push_back("10110:");
    if (r.chain) want.push_back("10114:");
    if (r.fill_code8) {
      // The fill value goes only into the set-up (0xAB is 171); 10108 carries just the offset and
      // the length.
      want.insert(want.end(), {"10109:100000002\t171\t65536", "10108:8192\t4096", "10109:100000002\t256\t65536",
                               "10108:12288\t4096"});
      EXPECT_TRUE(fills.empty());
    } else {
      // On 1.5.8 the set-up call succeeds without a request, and each fill travels as one PFILL
      // with its own length and offset.
      ASSERT_EQ(2u, fills.size());
      EXPECT_EQ(4096, fills[0].len);
      EXPECT_EQ(8192, fills[0].offset);
      EXPECT_EQ(12288, fills[1].offset);
    }
    EXPECT_EQ(want, seen.v);  // and nothing a gate refused
  }
}

// Answers that would leave a wrong result fail (-466) instead: a digest of another length than
// its algorithm's, an answer longer than the capacity asked, a text that does not end within
// its buffer, counts that are no counts.
TEST(ZqsdCliCtlTest, UntrustworthyAnswersFail) {
  // Set by the test before each call and read by the script when the request comes in, so one
  // connection serves all rows. That also shows that a refused answer leaves the connection usable
  // for the next call.
  std::string answer;
  script_srv s(file_script{"ver=[1.8.2]\n", 0, [&](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_IOCTL_OUT) {
      ctl_answer(m, answer);
    } else {
      ok(m);
    }
    return true;
  }});
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url("u:p").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 0x4);
  ASSERT_NE(nullptr, f);
  char text[64];
  // Has room for a sha512 digest, so the md5 answer of 17 bytes would fit; it must be refused for
  // its length, not for want of space.
  uint8_t dg[64];
  struct row {
    const char* what;
    std::string answer;
    std::function<int()> call;
  } rows[] = {
      {"md5 digest of 15 bytes", std::string(15, 'd'), [&] { return zqsd_cli_hash_get(f, 0x1, dg, sizeof dg); }},
      {"md5 digest of 17 bytes", std::string(17, 'd'), [&] { return zqsd_cli_hash_get(f, 0x1, dg, sizeof dg); }},
      {"sha512 digest of 32 bytes", std::string(32, 'd'), [&] { return zqsd_cli_hash_get(f, 0x40, dg, sizeof dg); }},
      {"state longer than its buffer", std::string(100, 'a') + '\0',
       [&] { return zqsd_cli_hash_cal(f, 0, 4096, text, sizeof text); }},
      {"state filling its buffer without its 0", std::string(64, 'a'),
       [&] { return zqsd_cli_hash_cal(f, 0, 4096, text, sizeof text); }},
      {"counts filling their buffer without a 0", std::string(64, '1'),
       [&] { return zqsd_cli_bcount_cal(f, 0, 4096, text, sizeof text); }},
      {"fill count above the length", std::string("4097") + '\0', [&] { return (int)zqsd_cli_pwritex(f, 0, 4096, 0); }},
      {"fill count that is no number", std::string("12x") + '\0', [&] { return (int)zqsd_cli_pwritex(f, 0, 4096, 0); }},
      {"algorithms that are no number", std::string("zz") + '\0', [&] {
         uint64_t a;
         return zqsd_cli_hash_algo(f, &a);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    answer = r.answer;
    // Clears what an earlier row left, so that no old 0 in text can end a string the client failed
    // to end.
    memset(text, 0x5a, sizeof text);
    EXPECT_EQ(-1, r.call());
    EXPECT_EQ(VERR_PROTOCOL, zqsd_cli_errp(c.c)->no) << zqsd_cli_errstr(c.c);
  }
  // The same calls with sound answers.
  answer = std::string(16, 'd');
  EXPECT_EQ(16, zqsd_cli_hash_get(f, 0x1, dg, sizeof dg));
  // The longest state that fits: 63 letters and the 0 fill the 64 bytes exactly. One letter more
  // without the 0 is the row that fails above.
  answer = std::string(63, 'a') + '\0';
  EXPECT_EQ(0, zqsd_cli_hash_cal(f, 0, 4096, text, sizeof text));
  EXPECT_EQ(63u, strlen(text));
  answer = std::string(10, '1');  // a text short of its buffer gets its 0 here
  EXPECT_EQ(0, zqsd_cli_bcount_cal(f, 0, 4096, text, sizeof text));
  // Byte 10 still held an 'a' from the state read before, so the match proves that the client
  // wrote the 0 there.
  EXPECT_STREQ("1111111111", text);
}

}  // namespace
