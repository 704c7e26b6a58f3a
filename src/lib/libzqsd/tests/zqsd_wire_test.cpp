// Frame and attribute encoding: name parts, integer order, policy decoding with its stop rules,
// statuses of received frames, version numbers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "libnet/net.h"
#include "libzqsd/zqsd_wire.h"

namespace {

std::string body_of(const zqsd_msg& m) { return std::string(reinterpret_cast<char*>(m.buf) + 4, m.len); }

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(ZqsdWireTest, NamePartsAndPadding) {
  struct row {
    const char* name;
    uint32_t name_part;
  } rows[] = {{"a", 4}, {"ab", 8}, {"abcde", 8}, {"abcdef", 12}, {"abcdefghi", 12}, {"abcdefghij", 16}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zqsd_msg m{};
    zqsd_msg_start(&m);
    ASSERT_EQ(0, zqsd_msg_add_i32(&m, r.name, 7));
    std::string b = body_of(m);
    // Root: type 2, not extended; its length counts the header and the padded member.
    EXPECT_EQ(2, b[0]);
    EXPECT_EQ(4 + 4 + r.name_part + 4, zqsd_be24(u8(b) + 1));
    // Member: extended int32, length = header + name part + payload.
    EXPECT_EQ((char)(0x80 | ZQSD_T_INT32), b[4]);
    EXPECT_EQ(4 + r.name_part + 4, zqsd_be24(u8(b) + 5));
    EXPECT_EQ(strlen(r.name), zqsd_be16(u8(b) + 8));
    EXPECT_EQ(0, memcmp(b.data() + 10, r.name, strlen(r.name)));
    for (uint32_t i = 2 + (uint32_t)strlen(r.name); i < r.name_part; i++) EXPECT_EQ(0, b[8 + i]) << i;
    EXPECT_EQ(7, b[8 + r.name_part + 3]);
    zqsd_msg_free(&m);
  }
  // A string of 5 characters takes 6 payload bytes and 2 fill bytes.
  zqsd_msg m{};
  zqsd_msg_start(&m);
  zqsd_msg_add_str(&m, "s", "hello");
  EXPECT_EQ(4u + 16u, m.len);
  EXPECT_EQ(4u + 4u + 6u, zqsd_be24(m.buf + 4 + 5));
  zqsd_msg_free(&m);
}

TEST(ZqsdWireTest, Int64IsHighWordFirst) {
  zqsd_msg m{};
  zqsd_msg_start(&m);
  zqsd_msg_add_i64(&m, "fd", 0x100000002LL);
  std::string b = body_of(m);
  const uint8_t want[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(0, memcmp(b.data() + 4 + 4 + 8, want, 8));
  const zqsd_pol pol[] = {{"fd", ZQSD_T_INT64}};
  zqsd_val v[1];
  ASSERT_EQ(1, zqsd_parse(pol, 1, u8(b), (uint32_t)b.size(), v));
  EXPECT_EQ(0x100000002LL, zqsd_val_i64(&v[0]));
  zqsd_msg_free(&m);
}

const zqsd_pol kPol[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"fd", ZQSD_T_INT64}};

TEST(ZqsdWireTest, ReplyDecoding) {
  struct row {
    const char* what;
    void (*build)(zqsd_msg*);
    int want;        // cli_blobmsg_parse result
    int32_t eno;     // errno read when it decoded
  } rows[] = {
      {"errno 3 without the other fields", [](zqsd_msg* m) {
         zqsd_msg_add_i32(m, "errno", 3);
         zqsd_msg_add_str(m, "errno_str", "busy");
       }, 0, 3},
      {"errno 0 with every field", [](zqsd_msg* m) {
         zqsd_msg_add_i32(m, "errno", 0);
         zqsd_msg_add_str(m, "errno_str", "");
         zqsd_msg_add_i64(m, "fd", 9);
       }, 0, 0},
      {"fields in another order", [](zqsd_msg* m) {
         zqsd_msg_add_i64(m, "fd", 9);
         zqsd_msg_add_str(m, "errno_str", "");
         zqsd_msg_add_i32(m, "errno", 0);
       }, 0, 0},
      {"errno 0 lacking a field", [](zqsd_msg* m) {
         zqsd_msg_add_i32(m, "errno", 0);
         zqsd_msg_add_str(m, "errno_str", "");
       }, -1, 0},
      {"right name, wrong type", [](zqsd_msg* m) {
         zqsd_msg_add_i32(m, "errno", 0);
         zqsd_msg_add_str(m, "errno_str", "");
         zqsd_msg_add_i32(m, "fd", 9);
       }, -1, 0},
      {"no errno_str", [](zqsd_msg* m) { zqsd_msg_add_i32(m, "errno", 5); }, -1, 0},
      {"unknown fields are skipped", [](zqsd_msg* m) {
         zqsd_msg_add_str(m, "extra", "x");
         zqsd_msg_add_i32(m, "errno", 0);
         zqsd_msg_add_bytes(m, "blob", "abc", 3);
         zqsd_msg_add_str(m, "errno_str", "");
         zqsd_msg_add_i64(m, "fd", 1);
       }, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    zqsd_msg m{};
    zqsd_msg_start(&m);
    r.build(&m);
    std::string b = body_of(m);
    zqsd_val v[3];
    EXPECT_EQ(r.want, cli_blobmsg_parse(kPol, 3, u8(b), (uint32_t)b.size(), v));
    if (r.want == 0) {
      EXPECT_EQ(r.eno, zqsd_val_i32(&v[0]));
    }
    zqsd_msg_free(&m);
  }
}

// Corruptions of one member: the walk ends there and the later required field is missing.
TEST(ZqsdWireTest, AnInvalidCandidateEndsTheWalk) {
  auto make = [] {
    zqsd_msg m{};
    zqsd_msg_start(&m);
    zqsd_msg_add_i32(&m, "errno", 0);
    zqsd_msg_add_str(&m, "errno_str", "ok");  // at body offset 20: header 4, name part 12
    zqsd_msg_add_i64(&m, "fd", 1);
    std::string b = body_of(m);
    zqsd_msg_free(&m);
    return b;
  };
  const size_t s_at = 20, s_pay = 20 + 4 + 12;
  struct row {
    const char* what;
    void (*edit)(std::string&, size_t, size_t);
    int want;
  } rows[] = {
      {"intact", [](std::string&, size_t, size_t) {}, 0},
      {"string without its 0", [](std::string& b, size_t, size_t p) { b[p + 2] = 'x'; }, -1},
      {"not extended", [](std::string& b, size_t a, size_t) { b[a] = ZQSD_T_STRING; }, -1},
      {"length 0 stops the walk", [](std::string& b, size_t a, size_t) { b[a + 1] = b[a + 2] = b[a + 3] = 0; }, -1},
      {"length past the root", [](std::string& b, size_t a, size_t) { b[a + 3] = (char)0xF0; }, -1},
      {"name without its 0", [](std::string& b, size_t a, size_t) { b[a + 6 + 9] = 'y'; }, -1},
      {"root shorter than its members", [](std::string& b, size_t, size_t) { b[3] = 20; }, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string b = make();
    r.edit(b, s_at, s_pay);
    zqsd_val v[3];
    EXPECT_EQ(r.want, cli_blobmsg_parse(kPol, 3, u8(b), (uint32_t)b.size(), v));
  }
  // A type above 8 is never taken for a typed entry; a type-0 entry takes it as a candidate and
  // refuses it.
  std::string b = make();
  b[s_at] = (char)(0x80 | 9);
  const zqsd_pol any[] = {{"errno_str", 0}};
  zqsd_val v[1];
  EXPECT_EQ(0, zqsd_parse(any, 1, u8(b), (uint32_t)b.size(), v));
}

TEST(ZqsdWireTest, ReserveThenCommitShrinksInPlace) {
  zqsd_msg m{};
  zqsd_msg_start(&m);
  zqsd_msg_add_i32(&m, "len", 5);
  uint8_t* p = zqsd_msg_reserve(&m, "data", 1000);
  ASSERT_NE(nullptr, p);
  memcpy(p, "12345", 5);
  zqsd_msg_commit(&m, 5);
  std::string b = body_of(m);
  EXPECT_EQ(b.size(), zqsd_be24(u8(b) + 1));
  const zqsd_pol pol[] = {{"len", ZQSD_T_INT32}, {"data", ZQSD_T_BYTES}};
  zqsd_val v[2];
  ASSERT_EQ(2, zqsd_parse(pol, 2, u8(b), (uint32_t)b.size(), v));
  ASSERT_EQ(5u, v[1].n);
  EXPECT_EQ(0, memcmp(v[1].p, "12345", 5));
  zqsd_msg_free(&m);
}

// The payload of a reserve is not zeroed when it is made: bytes left in a reused buffer must
// still never go out, neither past a commit nor in a reserve that was never committed.
TEST(ZqsdWireTest, StaleBufferBytesNeverGoOut) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "never committed");
    zqsd_msg m{};
    zqsd_msg_start(&m);
    uint8_t* p = zqsd_msg_reserve(&m, "data", 4096);
    ASSERT_NE(nullptr, p);
    memset(p, 0xEE, 4096);  // what an earlier reply left in the buffer
    zqsd_msg_commit(&m, 4096);
    zqsd_msg_start(&m);     // the buffer is reused for the next reply
    zqsd_msg_add_i32(&m, "len", 3);
    p = zqsd_msg_reserve(&m, "data", 4000);
    ASSERT_NE(nullptr, p);
    if (commit) {
      memcpy(p, "abc", 3);
      zqsd_msg_commit(&m, 3);
    }
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    net n{};
    n.sock = sv[0] + 1;
    n.timeout_ms = 1000;
    ASSERT_EQ(0, zqsd_send_request(&n, &m, 1, ZQSD_CMD_WRITE));
    std::string got(4 + m.len, '\0');
    ASSERT_EQ((ssize_t)got.size(), recv(sv[1], got.data(), got.size(), MSG_WAITALL));
    EXPECT_EQ(std::string::npos, got.find('\xEE'));
    if (commit) {
      EXPECT_NE(std::string::npos, got.find("abc"));
    }
    close(sv[0]);
    close(sv[1]);
    zqsd_msg_free(&m);
  }
}

TEST(ZqsdWireTest, ABodyTooLongForTheLengthFieldIsNeverSent) {
  zqsd_msg m{};
  zqsd_msg_start(&m);
  EXPECT_EQ(nullptr, zqsd_msg_reserve(&m, "data", ZQSD_LEN_MAX));
  EXPECT_EQ(VERR_OVERFLOW, m.err);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  net n{};
  n.sock = sv[0] + 1;
  EXPECT_EQ(-2, zqsd_send_request(&n, &m, 1, ZQSD_CMD_WRITE));
  char b;
  EXPECT_EQ(-1, recv(sv[1], &b, 1, MSG_DONTWAIT));  // nothing went out
  close(sv[0]);
  close(sv[1]);
  zqsd_msg_free(&m);
}

TEST(ZqsdWireTest, ReceivedFrameStatuses) {
  std::string ok;
  {
    zqsd_msg m{};
    zqsd_msg_start(&m);
    zqsd_msg_add_i32(&m, "errno", 0);
    m.buf[0] = 'Z';
    m.buf[1] = 'Q';
    m.buf[2] = 2;
    m.buf[3] = 4;
    ok.assign(reinterpret_cast<char*>(m.buf), 4 + m.len);
    zqsd_msg_free(&m);
  }
  struct row {
    const char* what;
    std::string bytes;
    bool close_after;
    int32_t st;
  } rows[] = {
      {"valid", ok, false, ZQSD_ST_OK},
      {"second magic byte wrong", "ZX" + ok.substr(2), false, ZQSD_ST_DATA},
      {"first magic byte wrong", "AQ" + ok.substr(2), false, ZQSD_ST_DATA},
      {"root length below 4", std::string("ZQ\x02\x04\x02\x00\x00\x03", 8), false, ZQSD_ST_DATA},
      {"short head", ok.substr(0, 5), true, ZQSD_ST_DATA_LEN},
      {"short body", ok.substr(0, ok.size() - 2), true, ZQSD_ST_DATA_LEN},
      {"nothing in time", "", false, ZQSD_ST_TIMEOUT},
      {"closed at once", "", true, ZQSD_ST_NET},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    net n{};
    n.sock = sv[0] + 1;
    n.timeout_ms = 300;
    if (!r.bytes.empty()) {
      ASSERT_EQ((ssize_t)r.bytes.size(), write(sv[1], r.bytes.data(), r.bytes.size()));
    }
    if (r.close_after) close(sv[1]);
    zqsd_msg m{};
    EXPECT_EQ(r.st, zqsd_recv_frame(&n, &m, 0));
    if (r.st == ZQSD_ST_OK) {
      EXPECT_EQ(2, m.buf[2]);
      EXPECT_EQ(ok.size() - 4, m.len);
    }
    zqsd_msg_free(&m);
    close(sv[0]);
    if (!r.close_after) close(sv[1]);
  }
  // A status has a name; any other value is "unkown error".
  EXPECT_STREQ("net data error", zqsd_status_str(2));
  EXPECT_STREQ("data len error", zqsd_status_str(8));
  EXPECT_STREQ("unkown error", zqsd_status_str(9));
}

TEST(ZqsdWireTest, Versions) {
  EXPECT_EQ(zqsd_ver(1, 8, 2), zqsd_ver_num("1.8.2"));
  EXPECT_LT(zqsd_ver_num("1.8"), zqsd_ver(1, 8, 2));
  EXPECT_EQ(zqsd_ver_num("1.8"), zqsd_ver_num("1.8.0"));
  EXPECT_EQ(zqsd_ver(1, 2, 3, 4), zqsd_ver_num("1.2.3.4"));
  EXPECT_GT(zqsd_ver_num("1.10"), zqsd_ver_num("1.9.9"));
  for (const char* bad : {"", "0.9", "1.2.3.4.5", "1.x", "v1", "1..2", "1.", "70000", "1.2 "})
    EXPECT_EQ(0u, zqsd_ver_num(bad)) << bad;
}

}  // namespace
