// Remote files through a real zqsd: copies to and from the server equal GNU dd's local results,
// with both pack codecs and on an older server; confinement beneath the root and the users'
// rights; hostile requests on an open file; several copies at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"
#include "zqsd_fixture.h"

namespace {

using e2e::run_result;

// Open modes: read, and write with create.
constexpr int64_t BD_R = 0x1;
constexpr int64_t BD_W = 0x2 | 0x8;
constexpr int64_t BD_RW = 0x4 | 0x8;

std::string zqdd() { return std::string("'") + ZQDD_BIN + "'"; }

// "N+M records in" / out lines of a report (GNU dd or zqdd).
std::string records(const std::string& err) {
  std::string out;
  size_t p = 0;
  while ((p = err.find(" records ", p)) != std::string::npos) {
    size_t b = err.rfind('\n', p);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = err.find('\n', p);
    out += err.substr(b, e - b) + "\n";
    p = e == std::string::npos ? err.size() : e;
  }
  return out;
}

struct dd_case {
  const char* words;
  size_t in_size;
  long old_out;  // existing output of this many bytes, -1 none
};

const dd_case kCases[] = {
    {"bs=512", 0, -1},
    {"bs=512", 1, -1},
    {"bs=512", 511, -1},
    {"bs=512", 512, -1},
    {"bs=512", 513, -1},
    {"bs=64k", 1000001, -1},
    {"bs=1M", (3 << 20) + 17, -1},
    {"ibs=1000 obs=3000", 70001, -1},
    {"bs=512 skip=3 count=4", 5000, -1},
    {"bs=512 seek=2", 1000, 4096},
    {"bs=512 seek=2 conv=notrunc", 1000, 4096},
    {"bs=512", 700, 4096},
    {"bs=1k skip=2 seek=3 count=5 conv=notrunc", 20000, 9000},
};

// Each case both ways (remote input, remote output) beside GNU dd on local files.
void copy_table(e2e::zqsd_server& s, const std::string& query) {
  e2e::tmp_dir t;
  int k = 0;
  for (const dd_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.words << " in=" << c.in_size << " old=" << c.old_out << " " << query);
    const std::string data = e2e::seeded(c.in_size, 500 + k++);
    const std::string old = c.old_out >= 0 ? e2e::seeded((size_t)c.old_out, 77) : "";
    const std::string in = t.file("in"), want = t.file("want");
    e2e::spit(in, data);
    unlink(want.c_str());
    if (c.old_out >= 0) e2e::spit(want, old);
    run_result rd = e2e::run_sh(t.path, "dd if='" + in + "' of='" + want + "' " + c.words);
    ASSERT_EQ(0, rd.status) << rd.err;
    // Remote input.
    e2e::spit(s.root + "/src", data);
    const std::string got = t.file("got");
    unlink(got.c_str());
    if (c.old_out >= 0) e2e::spit(got, old);
    run_result r1 = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/src") + query + "' of='" + got + "' " + c.words);
    ASSERT_EQ(0, r1.status) << r1.err;
    EXPECT_TRUE(e2e::slurp(want) == e2e::slurp(got)) << "remote input differs";
    EXPECT_EQ(records(rd.err), records(r1.err));
    // Remote output.
    const std::string dst = s.root + "/dst";
    unlink(dst.c_str());
    if (c.old_out >= 0) e2e::spit(dst, old);
    run_result r2 = e2e::run_sh(t.path, zqdd() + " if='" + in + "' 'of=" + s.url("/dst") + query + "' " + c.words);
    ASSERT_EQ(0, r2.status) << r2.err;
    EXPECT_TRUE(e2e::slurp(want) == e2e::slurp(dst)) << "remote output differs";
    EXPECT_EQ(records(rd.err), records(r2.err));
  }
}

TEST(RemoteFilesE2E, CopiesEqualGnuDdWithLz4AndNone) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  copy_table(s, "");
  copy_table(s, "?pack=none");
}

// A server of 1.6.0 has no positioned requests: the client seeks, then reads and writes at the
// position.
TEST(RemoteFilesE2E, CopiesEqualGnuDdOnAnOlderServer) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn", "report_ver=1.6.0"})) << s.ready;
  copy_table(s, "");
}

TEST(RemoteFilesE2E, MixedDataRoundTripAndDigests) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::tmp_dir t;
  // 48 MiB: random runs, zero runs and text, so lz4 packs some blocks and stores others.
  std::string data;
  for (int i = 0; data.size() < (48u << 20); i++) {
    if (i % 3 == 0) data += e2e::seeded(1 << 20, (uint32_t)i);
    if (i % 3 == 1) data += std::string(1 << 20, '\0');
    if (i % 3 == 2)
      for (int j = 0; j < 16384; j++) data += "record " + std::to_string(i * 16384 + j) + " abcdefghijklmnopqrstuvwxyz\n";
  }
  data.resize((48u << 20) + 12345);
  const std::string src = t.file("src");
  e2e::spit(src, data);
  for (const char* q : {"", "?pack=none"}) {
    SCOPED_TRACE(q);
    run_result up = e2e::run_sh(t.path, zqdd() + " if='" + src + "' 'of=" + s.url("/mixed") + q + "' bs=1M");
    ASSERT_EQ(0, up.status) << up.err;
    EXPECT_EQ(0, e2e::run_sh(t.path, "cmp '" + src + "' '" + s.root + "/mixed'").status);
    run_result down = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/mixed") + q + "' of='" + t.file("back") + "' bs=2M");
    ASSERT_EQ(0, down.status) << down.err;
    EXPECT_EQ(0, e2e::run_sh(t.path, "cmp '" + src + "' '" + t.file("back") + "'").status);
  }
  run_result want = e2e::run_sh(t.path, "sha256sum '" + src + "' | cut -d' ' -f1");
  run_result h = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/mixed") + "' hash_mode=sha256 conv=cal_force_local");
  ASSERT_EQ(0, h.status) << h.err;
  ASSERT_EQ(65u, want.out.size());
  EXPECT_TRUE(e2e::has(h.out, want.out.substr(0, 64))) << h.out << h.err;
}

TEST(RemoteFilesE2E, OpenFailures) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=info", "login_delay=50"})) << s.ready;
  e2e::tmp_dir t;
  run_result r = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/missing") + "' of=" + t.file("o") + " retry_open=3");
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "File not found.")) << r.err;
  // Opened once: no retries.
  const std::string log = s.log_text();
  size_t opens = 0;
  for (size_t p = 0; (p = log.find("path=[/missing]", p)) != std::string::npos; p++) opens++;
  EXPECT_EQ(1u, opens) << log;
  r = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/missing", "alice:nope") + "' of=" + t.file("o"));
  EXPECT_NE(0, r.status);
  EXPECT_TRUE(e2e::has(r.err, "Access denied.")) << r.err;
  EXPECT_FALSE(e2e::has(r.err, "nope")) << r.err;
}

// ---- confinement, rights and hostile requests through the client library ----

struct conn {
  zqsd_cli_ctx* c = nullptr;
  errp e{};
  conn(const e2e::zqsd_server& s, const char* who = "alice:Alice-Pw-1", const char* q = "") {
    c = zqsd_cli_connect3_imp((s.url("/", who) + q).c_str(), nullptr, 1, &e);
  }
  ~conn() { zqsd_cli_exit_imp(c, 1); }
};

TEST(RemoteFilesE2E, PathsStayBeneathTheRootAndRightsHold) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=info"})) << s.ready;
  e2e::tmp_dir outside;
  const std::string secret = outside.file("secret");
  e2e::spit(secret, "outside data");
  mkdir((s.root + "/a").c_str(), 0755);
  mkdir((s.root + "/dir").c_str(), 0755);
  e2e::spit(s.root + "/a/inside", "inside");
  e2e::spit(s.root + "/ro_file", "keep");
  ASSERT_EQ(0, symlink(secret.c_str(), (s.root + "/link_file").c_str()));
  ASSERT_EQ(0, symlink(outside.path.c_str(), (s.root + "/link_dir").c_str()));
  ASSERT_EQ(0, symlink("a", (s.root + "/link_in").c_str()));  // even a link that stays inside
  ASSERT_EQ(0, mkfifo((s.root + "/fifo").c_str(), 0644));
  const std::string rel_out = std::string("../") + outside.path.substr(outside.path.rfind('/') + 1) + "/secret";
  struct row {
    const char* who;
    std::string path;
    int64_t mode;
    verrno no;
  } rows[] = {
      {"alice:Alice-Pw-1", "..", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/../x", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "a/../../x", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", rel_out, BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/link_file", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/link_dir/secret", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/link_dir/new", BD_W, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/link_in/inside", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/fifo", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/fifo", BD_W, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/dir", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "/", BD_R, VERR_ACCESS_DENIED},
      {"alice:Alice-Pw-1", "dev/zero", BD_R, VERR_FILE_NOT_FOUND},
      {"alice:Alice-Pw-1", "/dev/null", BD_W, VERR_FILE_NOT_FOUND},  // no creation in a missing folder
      {"alice:Alice-Pw-1", "/a/../a/inside", BD_R, 0},                 // inside all the way
      {"bob:Bob%3APw%3A2", "/ro_file", BD_R, 0},
      {"bob:Bob%3APw%3A2", "/ro_file", BD_W, VERR_ACCESS_DENIED},
      {"bob:Bob%3APw%3A2", "/new_by_bob", BD_W, VERR_ACCESS_DENIED},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.who << " " << r.path << " mode=" << r.mode);
    conn c(s, r.who);
    ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
    zqsd_cli_file* f = zqsd_cli_open(c.c, r.path.c_str(), r.mode);
    if (r.no == 0) {
      ASSERT_NE(nullptr, f) << zqsd_cli_errstr(c.c);
      char b[16];
      EXPECT_GT(zqsd_cli_read(f, b, sizeof b, 0), 0);
      zqsd_cli_close(f);
    } else {
      EXPECT_EQ(nullptr, f);
      EXPECT_EQ(r.no, zqsd_cli_errp(c.c)->no) << zqsd_cli_errstr(c.c);
    }
  }
  EXPECT_EQ("outside data", e2e::slurp(secret));
  EXPECT_NE(0, access(outside.file("new").c_str(), F_OK));
  EXPECT_EQ("keep", e2e::slurp(s.root + "/ro_file"));
  EXPECT_NE(0, access((s.root + "/new_by_bob").c_str(), F_OK));
}

TEST(RemoteFilesE2E, HostileRequestsOnAnOpenFile) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::spit(s.root + "/f", e2e::seeded(10000, 5));
  conn a(s), b(s);
  ASSERT_NE(nullptr, a.c);
  ASSERT_NE(nullptr, b.c);
  zqsd_cli_file* fa = zqsd_cli_open(a.c, "/f", BD_RW);
  ASSERT_NE(nullptr, fa) << zqsd_cli_errstr(a.c);
  // A second write open of the same file is refused; reads go on.
  EXPECT_EQ(nullptr, zqsd_cli_open(b.c, "/f", BD_W | 0x20));  // with truncation: nothing cut
  EXPECT_EQ(VERR_BUSY, zqsd_cli_errp(b.c)->no);
  EXPECT_TRUE(e2e::seeded(10000, 5) == e2e::slurp(s.root + "/f"));
  zqsd_cli_file* fr = zqsd_cli_open(b.c, "/f", BD_R);
  ASSERT_NE(nullptr, fr);

  // Hand-built requests on a's handle (and b's) through a's connection.
  zqsd_cli_devinfo di;
  ASSERT_EQ(0, zqsd_cli_devinfo_get(fa, &di));
  EXPECT_EQ(2, di.type);
  EXPECT_EQ(10000, di.len);
  EXPECT_EQ(512, di.sector_bytes);
  struct hand {
    const char* what;
    int32_t cmd;
    void (*build)(zqsd_msg*, int64_t fd);
    verrno no;
  } rows[] = {
      {"negative length", ZQSD_CMD_PREAD, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i32(m, "len", -1); zqsd_msg_add_i64(m, "offset", 0); }, VERR_INVALID_PARAM},
      {"length over the limit", ZQSD_CMD_PREAD, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i32(m, "len", (int32_t)ZQSD_BLOCK_MAX + 1); zqsd_msg_add_i64(m, "offset", 0); }, VERR_INVALID_PARAM},
      {"negative offset", ZQSD_CMD_PREAD, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i32(m, "len", 10); zqsd_msg_add_i64(m, "offset", -5); }, VERR_INVALID_PARAM},
      {"seek before the start", ZQSD_CMD_SEEK, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i64(m, "offset", -1); zqsd_msg_add_i64(m, "mode", 0); }, VERR_INVALID_PARAM},
      {"seek past 2^63", ZQSD_CMD_SEEK, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i64(m, "offset", INT64_MAX); zqsd_msg_add_i64(m, "mode", 2); }, VERR_INVALID_PARAM},
      {"unknown handle", ZQSD_CMD_PREAD, [](zqsd_msg* m, int64_t) {
         zqsd_msg_add_i64(m, "fd", 0x7777777777LL); zqsd_msg_add_i32(m, "len", 10); zqsd_msg_add_i64(m, "offset", 0); }, VERR_INVALID_HANDLE},
      {"data unlike its len", ZQSD_CMD_PWRITE, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i32(m, "flags", 0); zqsd_msg_add_i32(m, "len", 100);
         zqsd_msg_add_i64(m, "offset", 0); zqsd_msg_add_bytes(m, "data", "\x10garbage", 8); }, VERR_INVALID_PARAM},
      {"negative size", ZQSD_CMD_SET_SIZE, [](zqsd_msg* m, int64_t fd) {
         zqsd_msg_add_i64(m, "fd", fd); zqsd_msg_add_i64(m, "len", -1); }, VERR_INVALID_PARAM},
  };
  const std::string before = e2e::slurp(s.root + "/f");
  for (const hand& h : rows) {
    SCOPED_TRACE(h.what);
    zqsd_msg* m = zqsd_cli_req(a.c);
    h.build(m, zqsd_cli_file_fd(fa));
    const zqsd_pol pol[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
    zqsd_val v[2];
    EXPECT_EQ(ZQSD_ST_SRV, zqsd_cli_call(a.c, h.cmd, m, pol, 2, v));
    EXPECT_EQ(h.no, zqsd_cli_errp(a.c)->no);
    EXPECT_STREQ(verr2str(h.no), zqsd_cli_errstr(a.c));
  }
  EXPECT_EQ(before, e2e::slurp(s.root + "/f"));  // nothing written
  // b's handle is not a's.
  char buf[10];
  zqsd_msg* m = zqsd_cli_req(a.c);
  zqsd_msg_add_i64(m, "fd", zqsd_cli_file_fd(fr));
  zqsd_msg_add_i32(m, "len", 10);
  zqsd_msg_add_i64(m, "offset", 0);
  const zqsd_pol pol[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
  zqsd_val v[2];
  EXPECT_EQ(ZQSD_ST_SRV, zqsd_cli_call(a.c, ZQSD_CMD_PREAD, m, pol, 2, v));
  EXPECT_EQ(VERR_INVALID_HANDLE, zqsd_cli_errp(a.c)->no);
  // Both connections go on; a read of a write-only handle fails with the system's reason.
  EXPECT_EQ(10, zqsd_cli_read(fa, buf, 10, 0));
  zqsd_cli_file* wo = zqsd_cli_open(b.c, "/other", BD_W);
  ASSERT_NE(nullptr, wo) << zqsd_cli_errstr(b.c);
  EXPECT_EQ(-1, zqsd_cli_read(wo, buf, 10, 0));
  EXPECT_NE(0, zqsd_cli_errp(b.c)->no);
  zqsd_cli_close(wo);
  EXPECT_EQ(10, zqsd_cli_read(fr, buf, 10, 9990));
  EXPECT_EQ(0, zqsd_cli_read(fr, buf, 10, 10000));  // at the end
  // Set size and seek as the driver uses them; a closed handle is gone.
  EXPECT_EQ(0, zqsd_cli_set_size(fa, 4000));
  EXPECT_EQ(4000, cli_seek(fa, 0, 2));
  EXPECT_EQ(4000, (int64_t)e2e::slurp(s.root + "/f").size());
  EXPECT_EQ(0, zqsd_cli_close(fa));
  zqsd_cli_file* again = zqsd_cli_open(b.c, "/f", BD_W);  // the lock went with the close
  EXPECT_NE(nullptr, again) << zqsd_cli_errstr(b.c);
}

TEST(RemoteFilesE2E, FourCopiesAtOnce) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::tmp_dir t;
  for (int i = 0; i < 4; i++) e2e::spit(t.file("in" + std::to_string(i)), e2e::seeded((5u << 20) + (size_t)i * 777, 40 + (uint32_t)i));
  for (int i = 0; i < 2; i++) e2e::spit(s.root + "/r" + std::to_string(i), e2e::seeded((5u << 20) + 3, 60 + (uint32_t)i));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      std::string cmd = i < 2 ? zqdd() + " if='" + t.file("in" + std::to_string(i)) + "' 'of=" + s.url("/w" + std::to_string(i)) + "' bs=1M"
                              : zqdd() + " 'if=" + s.url("/r" + std::to_string(i - 2)) + "' of='" + t.file("out" + std::to_string(i)) + "' bs=64k";
      e2e::tmp_dir d;
      if (e2e::run_sh(d.path, cmd).status == 0) ok++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(4, ok.load());
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(e2e::slurp(t.file("in" + std::to_string(i))) == e2e::slurp(s.root + "/w" + std::to_string(i))) << i;
    EXPECT_TRUE(e2e::slurp(s.root + "/r" + std::to_string(i)) == e2e::slurp(t.file("out" + std::to_string(i + 2)))) << i;
  }
}

}  // namespace

namespace {

// A block device beneath the root (a loop device's node, when the test runs as root): kind 5,
// its size and its logical sector size.
TEST(RemoteFilesE2E, ABlockDeviceReportsItsKindSizeAndSectorSize) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::tmp_dir t;
  const std::string img = t.file("img");
  e2e::spit(img, e2e::seeded(4u << 20, 8));
  run_result lo = e2e::run_sh(t.path, "losetup --find --show -b 4096 '" + img + "'");
  if (lo.status != 0 || lo.out.empty()) GTEST_SKIP() << "no loop device here: " << lo.err;
  const std::string dev = lo.out.substr(0, lo.out.find('\n'));
  struct loop_owner {
    std::string d, dir;
    ~loop_owner() { e2e::run_sh(dir, "losetup -d '" + d + "'"); }
  } owner{dev, t.path};
  struct stat st{};
  ASSERT_EQ(0, stat(dev.c_str(), &st));
  ASSERT_EQ(0, mknod((s.root + "/disk").c_str(), S_IFBLK | 0600, st.st_rdev));
  conn c(s);
  ASSERT_NE(nullptr, c.c);
  zqsd_cli_file* f = zqsd_cli_open(c.c, "/disk", BD_R);
  ASSERT_NE(nullptr, f) << zqsd_cli_errstr(c.c);
  zqsd_cli_devinfo di;
  ASSERT_EQ(0, zqsd_cli_devinfo_get(f, &di));
  EXPECT_EQ(5, di.type);
  EXPECT_EQ(4 << 20, di.len);
  EXPECT_EQ(4096, di.sector_bytes);
  zqsd_cli_close(f);
  // And zqdd reads it whole.
  run_result r = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/disk") + "' of='" + t.file("back") + "' bs=64k");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(e2e::slurp(img) == e2e::slurp(t.file("back")));
}

}  // namespace
