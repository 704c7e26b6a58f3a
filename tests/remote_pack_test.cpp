// Pack transport with a real zqsd: stored blocks travel unchanged between the server and ZQZ
// images, or from one server to another; what keeps it off (disable_pack_transport=1, digests of
// the data, blocks too large for one frame); unreadable sectors on the server; raw requests the
// daemon refuses while the connection and other clients go on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "libpack/zcomp.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_fixture.h"

namespace {

using e2e::run_result;

std::string zqdd() { return std::string("'") + ZQDD_BIN + "'"; }

// Compressible text and random stretches in turn, so that stored blocks differ in length.
std::string mixed(size_t n, uint32_t seed) {
  std::string s;
  const std::string noise = e2e::seeded(n, seed);
  for (size_t at = 0; s.size() < n; at++) {
    const size_t piece = 40000 + at * 777 % 30000;
    if (at % 2)
      s += noise.substr(s.size(), piece);
    else
      for (size_t i = 0; i < piece; i += 24) s += "sector " + std::to_string(s.size()) + " of text\n";
  }
  s.resize(n);
  return s;
}

bool pack_started(const run_result& r) { return e2e::has(r.err, "pack mode start..."); }

// Every pair of a server and an image, and server to server (a second daemon), with the words
// of the row; each result read back (an image through zqdd) equals the source.
TEST(RemotePackE2E, StoredBlocksTravelBetweenServersAndImages) {
  e2e::zqsd_server a, b;
  ASSERT_TRUE(a.start()) << a.ready;
  ASSERT_TRUE(b.start()) << b.ready;
  e2e::tmp_dir t;
  const std::string data = mixed((9u << 20) + 4321, 11);
  e2e::spit(a.root + "/src", data);
  const std::string img = t.file("src.zqz");
  ASSERT_EQ(0, e2e::run_sh(t.path, zqdd() + " if='" + a.root + "/src' of='" + img + "' bs=64k").status);
  struct row {
    const char* what;
    std::string in, out;  // out: a server's path, or an image file
    const char* words;
    bool pack;
    const char* line;     // a line the run prints, or null
  } rows[] = {
      {"server to new image", a.url("/src"), t.file("1.zqz"), "bs=64k", true, nullptr},
      {"server to new image, bs=8M", a.url("/src"), t.file("2.zqz"), "bs=8M", true, nullptr},
      {"image to server", img, b.url("/from_img"), "bs=1M", true, nullptr},
      {"server to server", a.url("/src"), b.url("/copy"), "bs=256k", true, nullptr},
      {"server to image, switched off", a.url("/src"), t.file("3.zqz"), "bs=64k disable_pack_transport=1", false,
       nullptr},
      {"server to server, switched off", a.url("/src"), b.url("/copy2"), "bs=64k disable_pack_transport=1", false,
       nullptr},
      {"server to server, ibs and obs differ", a.url("/src"), b.url("/copy3"), "ibs=64k obs=128k", false, nullptr},
      {"blocks too large for one frame", a.url("/src"), t.file("4.zqz"), "bs=16M", false,
       "pack transport off: a stored block of 16777216 bytes may not fit one frame"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    run_result res = e2e::run_sh(t.path, "ZQ_SH_DBG=1 " + zqdd() + " 'if=" + r.in + "' 'of=" + r.out + "' " + r.words);
    ASSERT_EQ(0, res.status) << res.err;
    EXPECT_EQ(r.pack, pack_started(res)) << res.err;
    if (r.line) {
      EXPECT_TRUE(e2e::has(res.err, r.line)) << res.err;
    }
    std::string got;
    if (r.out.rfind("zqp://", 0) == 0) {
      got = e2e::slurp(b.root + r.out.substr(r.out.rfind('/')));
    } else {
      const std::string back = t.file("back");
      ASSERT_EQ(0, e2e::run_sh(t.path, zqdd() + " if='" + r.out + "' of='" + back + "'").status);
      got = e2e::slurp(back);
    }
    EXPECT_EQ(data.size(), got.size());
    EXPECT_TRUE(data == got) << "differs";
  }
}

#ifdef ZQ_FAULT_SHIM
// Sector 10 of the server's file cannot be read: the block (or, with conv=bad_read, the sector)
// is filled and the rest arrives, into a new image and onto another server.
TEST(RemotePackE2E, UnreadableSectorOnTheServerEndsAsAFilledBlock) {
  e2e::zqsd_server a, b;
  e2e::spit(a.root + "/src", "");
  setenv("LD_PRELOAD", ZQ_FAULT_SHIM, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  setenv("ZQ_FAULT_FILE", (a.root + "/src").c_str(), 1);
  setenv("ZQ_FAULT_RANGES", "5120+512", 1);
  const bool started = a.start();
  unsetenv("LD_PRELOAD");
  unsetenv("ZQ_FAULT_FILE");
  unsetenv("ZQ_FAULT_RANGES");
  ASSERT_TRUE(started) << a.ready;
  ASSERT_TRUE(b.start()) << b.ready;
  e2e::tmp_dir t;
  const std::string data = mixed(300000, 12);
  e2e::spit(a.root + "/src", data);
  std::string block_filled = data;
  block_filled.replace(0, 65536, std::string(65536, '\0'));
  std::string sector_filled = data;
  const std::string unit = std::string("AB") + std::string(30, '\0');
  for (int u = 0; u < 16; u++) sector_filled.replace(5120 + 32 * u, 32, unit);
  struct row {
    const char* what;
    std::string out;
    const char* words;
    const std::string& want;
    int status;  // 9: filled without conv=bad_read
  } rows[] = {
      {"zero-filled block into an image", t.file("1.zqz"), "", block_filled, 9},
      {"zero-filled block onto a server", b.url("/1"), "", block_filled, 9},
      {"patterned sector into an image", t.file("2.zqz"), "conv=bad_read bad_skip_sectors=1 bad_fill_str=AB",
       sector_filled, 0},
      {"patterned sector onto a server", b.url("/2"), "conv=bad_read bad_skip_sectors=1 bad_fill_str=AB",
       sector_filled, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    run_result res = e2e::run_sh(t.path, "ZQ_SH_DBG=1 " + zqdd() + " 'if=" + a.url("/src") + "' 'of=" + r.out +
                                             "' bs=64k " + r.words);
    ASSERT_EQ(r.status, res.status) << res.err;
    EXPECT_TRUE(pack_started(res)) << res.err;
    EXPECT_TRUE(e2e::has(res.err, "offset=0 bs=65536 errno=-250")) << res.err;
    std::string got;
    if (r.out.rfind("zqp://", 0) == 0) {
      got = e2e::slurp(b.root + r.out.substr(r.out.rfind('/')));
    } else {
      const std::string back = t.file("back");
      ASSERT_EQ(0, e2e::run_sh(t.path, zqdd() + " if='" + r.out + "' of='" + back + "'").status);
      got = e2e::slurp(back);
    }
    EXPECT_EQ(r.want.size(), got.size());
    EXPECT_TRUE(r.want == got) << "differs";
  }
}
#endif

// A digest the user asks for is of the data: pack transport stays off and the digests are the
// peer tools'.
TEST(RemotePackE2E, DigestsOfARemoteCopyAreThePeerTools) {
  e2e::zqsd_server a;
  ASSERT_TRUE(a.start()) << a.ready;
  e2e::tmp_dir t;
  const std::string data = mixed((1u << 20) + 999, 13);
  e2e::spit(a.root + "/src", data);
  struct row {
    const char* status;
    const char* tool;
    const char* label;
  } rows[] = {{"md5", "md5sum", "MD5: "}, {"sha1", "sha1sum", "SHA1: "}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    run_result peer = e2e::run_sh(t.path, std::string(r.tool) + " < '" + a.root + "/src' | cut -d' ' -f1");
    ASSERT_EQ(0, peer.status);
    const std::string want = peer.out.substr(0, peer.out.find('\n'));
    ASSERT_FALSE(want.empty());
    const std::string img = t.file(std::string(r.status) + ".zqz");
    run_result res = e2e::run_sh(t.path, "ZQ_SH_DBG=1 " + zqdd() + " 'if=" + a.url("/src") + "' of='" + img +
                                             "' bs=64k status=" + r.status);
    ASSERT_EQ(0, res.status) << res.err;
    EXPECT_FALSE(pack_started(res)) << res.err;
    EXPECT_TRUE(e2e::has(res.err, "pack transport off")) << res.err;
    EXPECT_TRUE(e2e::has(res.out, std::string(r.label) + want)) << res.out;
    const std::string back = t.file("back");
    ASSERT_EQ(0, e2e::run_sh(t.path, zqdd() + " if='" + img + "' of='" + back + "'").status);
    EXPECT_TRUE(e2e::slurp(back) == data);
  }
}

// Raw requests the daemon refuses: a clear errno each, the file unchanged, and the connection
// and a second client go on.
TEST(RemotePackE2E, RefusedRawRequestsChangeNothing) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start()) << s.ready;
  const std::string data = mixed(200000, 14);
  e2e::spit(s.root + "/f", data);
  errp e{};
  zqsd_cli_ctx* c = zqsd_cli_connect3_imp(s.url("/f").c_str(), nullptr, 1, &e);
  ASSERT_NE(nullptr, c) << errp_text(&e);
  zqsd_cli_ctx* other = zqsd_cli_connect3_imp(s.url("/f").c_str(), nullptr, 1, &e);
  ASSERT_NE(nullptr, other) << errp_text(&e);
  zqsd_cli_file* ro = zqsd_cli_open(c, "/f", 0x1);
  zqsd_cli_file* rw = zqsd_cli_open(c, "/f", 0x4);
  zqsd_cli_file* peer = zqsd_cli_open(other, "/f", 0x1);
  ASSERT_TRUE(ro && rw && peer);
  // A good stored block to send about.
  std::vector<char> blk(2 * 65536);
  uint32_t packed = 0;
  ASSERT_EQ(65536, zqsd_cli_read_raw(ro, blk.data(), 65536, &packed, 0));
  ASSERT_GT(packed, 0u);

  EXPECT_EQ(-1, zqsd_cli_write_raw(ro, blk.data(), 65536, packed, 65536));
  EXPECT_EQ(VERR_ACCESS_DENIED, zqsd_cli_errp(c)->no) << zqsd_cli_errstr(c);
  // Hand-built requests: wrong handle, lengths over the limit, data for a length of 0, stored
  // bytes that stand for another length.
  struct hand {
    const char* what;
    int32_t cmd;
    int64_t fd;
    int32_t len;
    uint32_t data_n;  // bytes of the good block sent as "data"
    verrno no;
  } rows[] = {
      {"raw write on another handle", ZQSD_CMD_PWRITE, 0x7777777777LL, 65536, packed, VERR_INVALID_HANDLE},
      {"raw read on another handle", ZQSD_CMD_PREAD, zqsd_cli_file_fd(peer), 65536, 0, VERR_INVALID_HANDLE},
      {"raw write over the limit", ZQSD_CMD_PWRITE, zqsd_cli_file_fd(rw), (int32_t)ZQSD_BLOCK_MAX + 1, packed,
       VERR_INVALID_PARAM},
      {"raw read over the limit", ZQSD_CMD_PREAD, zqsd_cli_file_fd(rw), (int32_t)ZQSD_BLOCK_MAX + 1, 0,
       VERR_INVALID_PARAM},
      {"data for a length of 0", ZQSD_CMD_PWRITE, zqsd_cli_file_fd(rw), 0, packed, VERR_INVALID_PARAM},
      {"stored bytes of another length", ZQSD_CMD_PWRITE, zqsd_cli_file_fd(rw), 65535, packed, VERR_INVALID_PARAM},
  };
  for (const hand& h : rows) {
    SCOPED_TRACE(h.what);
    zqsd_msg* m = zqsd_cli_req(c);
    zqsd_msg_add_i64(m, "fd", h.fd);
    if (h.cmd == ZQSD_CMD_PWRITE) zqsd_msg_add_i32(m, "flags", 0);
    zqsd_msg_add_i32(m, "len", h.len);
    zqsd_msg_add_i64(m, "offset", 4096);
    if (h.cmd == ZQSD_CMD_PWRITE) zqsd_msg_add_bytes(m, "data", blk.data(), h.data_n);
    const zqsd_pol pol[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
    zqsd_val v[2];
    EXPECT_EQ(ZQSD_ST_SRV, zqsd_cli_call(c, h.cmd, m, pol, 2, v));
    EXPECT_EQ(h.no, zqsd_cli_srv_errno(c)) << zqsd_cli_srv_errstr(c);
  }
  EXPECT_TRUE(e2e::slurp(s.root + "/f") == data);
  // The connection and the other client go on: a raw copy of block 0 onto block 1 and back.
  std::vector<char> blk2(2 * 65536);
  uint32_t packed2 = 0;
  ASSERT_EQ(65536, zqsd_cli_read_raw(peer, blk2.data(), 65536, &packed2, 0));
  EXPECT_EQ(packed, packed2);
  EXPECT_EQ(65536, zqsd_cli_write_raw(rw, blk.data(), 65536, packed, 65536));
  std::string want = data;
  want.replace(65536, 65536, data.substr(0, 65536));
  EXPECT_TRUE(e2e::slurp(s.root + "/f") == want);
  // The end of the file: the last block comes short, then nothing.
  ASSERT_EQ(200000 - 196608, zqsd_cli_read_raw(ro, blk.data(), 65536, &packed, 196608));
  EXPECT_EQ(0, zqsd_cli_read_raw(ro, blk.data(), 65536, &packed, 200000));
  EXPECT_EQ(0u, packed);
  zqsd_cli_exit_imp(other, 1);
  zqsd_cli_exit_imp(c, 1);
}

}  // namespace
