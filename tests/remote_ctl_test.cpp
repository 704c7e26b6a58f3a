// Work next to the data on a real zqsd: hashing, byte counting, wiping, comparing and
// synchronising with remote devices give what the peer tools and the same local runs give,
// while a counting relay shows that without cal_force_local the data does not cross the
// connection; old servers and killed daemons; the daemon's answers to bad control requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "libpal/basic/errp.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"
#include "relay_util.h"
#include "zqsd_fixture.h"

namespace {

using clk = std::chrono::steady_clock;
using e2e::run_result;

// The binary's path is put in single quotes because the result is pasted into shell command lines,
// so spaces in the path survive.
std::string zqdd() { return std::string("'") + ZQDD_BIN + "'"; }

// "NAME: hex" lines of a hash report, by name.
std::map<std::string, std::string> digests(const std::string& out) {
  // A name that occurs twice keeps its last digest. A name that is missing reads as an empty
  // string through operator[], so a comparison fails on it instead of crashing.
  std::map<std::string, std::string> m;
  // Only upper-case names, lower-case hex and a closing newline match; other lines of the report
  // are skipped.
  std::regex re("([A-Z0-9]+): ([0-9a-f]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) m[(*it)[1]] = (*it)[2];
  return m;
}

// The first word a peer tool prints for a file (md5sum, sha1sum, ..., xxhsum -H2), or the
// last one (openssl dgst prints "SM3(path)= hex").
std::string peer(const e2e::tmp_dir& t, const std::string& tool, const std::string& path) {
  // Only the path is quoted: the tool may carry its own options, as in "openssl dgst -sm3", which
  // the shell has to split into words.
  run_result r = e2e::run_sh(t.path, tool + " '" + path + "'");
  // The error text is returned in place of a digest, so a missing tool shows up as a mismatch that
  // names its cause.
  if (r.status != 0) return "failed: " + r.err;
  std::string s = r.out.substr(0, r.out.find('\n'));
  // rfind from position 0 is a prefix test. Taking what follows the last space also copes with
  // spaces inside the path that openssl prints.
  if (tool.rfind("openssl", 0) == 0) return s.substr(s.rfind(' ') + 1);
  return s.substr(0, s.find(' '));
}

// Reads the byte count from the "Sync N (" line of the error output. It gives -1 when there is no
// such line, so a missing report cannot pass for a sync that wrote 0 bytes.
long long sync_bytes(const std::string& err) {
  std::smatch m;
  std::regex re("Sync ([0-9]+) \\(");
  if (!std::regex_search(err, m, re)) return -1;
  return std::stoll(m[1].str());
}

// A run of zqdd through the relay: its result and the bytes that crossed the connection.
struct counted {
  // Output and status of the run itself, so a caller checks for success before it judges the
  // traffic.
  run_result r;
  long long crossed;
};
// The traffic is the growth of the relay's counter over the run, so another run through the same
// relay at the same time would be counted in as well.
counted run_counted(const e2e::tmp_dir& t, e2e::relay& rl, const std::string& words) {
  long long before = rl.bytes();
  counted c{e2e::run_sh(t.path, zqdd() + " " + words), 0};
  // The relay may still be passing the last bytes of the goodbye: let it settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Read only after the pause above, or the tail of the connection would be missing here and be
  // charged to the next run.
  c.crossed = rl.bytes() - before;
  return c;
}

// The serial algorithms, each with a peer tool to check against, while the parallel list below is
// checked against a local run.
const char* kSerial = "md5,sha1,sha256,sha512,sm3,xxh3";
const char* kParallel = "pmd5,psha1,psha256,psha512,psm3,pxxh3";

// For each size the serial digests are compared with the peer tools, then the parallel ones with a
// local run. The server's file is also opened by path from here, which works because the server
// runs on the same machine.
TEST(RemoteCtlE2E, HashesAreThePeerToolsAndTheDataStaysOnTheServer) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::relay rl(s.port, 0);
  e2e::tmp_dir t;
  // Pairs the name printed in the report with the command that computes the same digest.
  const struct {
    const char* name;
    const char* tool;
  } serial[] = {{"MD5", "md5sum"},       {"SHA1", "sha1sum"},     {"SHA256", "sha256sum"},
                {"SHA512", "sha512sum"}, {"SM3", "openssl dgst -sm3"}, {"XXH3", "xxhsum -H2"}};
  // Empty, one byte, a short last step, and several steps of 1 MiB.
  for (size_t size : {(size_t)0, (size_t)1, (size_t)(3 * 65536 + 17), (size_t)(5 << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string path = s.root + "/f";
    // The seed depends on the size, so a file is not just a longer or shorter copy of the previous
    // one.
    e2e::spit(path, e2e::seeded(size, 11 + (uint32_t)size));
    // Only the last size is over 1000000 and uses 1M: 5242883 bytes make five full blocks and one
    // of 3. With 64k, 196625 bytes make three full blocks and one of 17.
    const std::string in = "'if=" + rl.url("/f") + "' bs=" + (size > 1000000 ? "1M" : "64k");
    for (const char* conv : {"", " conv=cal_force_local"}) {
      SCOPED_TRACE(conv);
      // Each conv text starts with its own space, so the empty one adds nothing to the command
      // line.
      counted c = run_counted(t, rl, in + " hash_mode=" + kSerial + conv);
      ASSERT_EQ(0, c.r.status) << c.r.err;
      auto d = digests(c.r.out);
      for (const auto& a : serial) EXPECT_EQ(peer(t, a.tool, path), d[a.name]) << a.name;
      // Traffic is judged only for the large file, since for the small ones the set-up of the
      // connection could outweigh the data. For 5242883 bytes the limits are below 262144 next to
      // the data and above 2621441 when hashing here, far enough apart that protocol overhead does
      // not matter.
      if (size > 1000000) {
        // Next to the data only state texts cross; done here, every byte does.
        if (*conv) {
          EXPECT_GT(c.crossed, (long long)size / 2);
        } else {
          EXPECT_LT(c.crossed, (long long)size / 20);
        }
      }
    }
    // Parallel digests: what a local run prints, on the server's pool, on its one-task path
    // and here.
    run_result local = e2e::run_sh(t.path, zqdd() + " if='" + path + "' bs=" + (size > 1000000 ? "1M" : "64k") +
                                               " hash_mode=" + kParallel);
    ASSERT_EQ(0, local.status) << local.err;
    auto want = digests(local.out);
    // Guards the comparisons below: if nothing were parsed from either run, two empty maps would
    // compare equal and the test would pass without checking a digest.
    ASSERT_EQ(6u, want.size()) << local.out;
    for (const char* conv : {"", " conv=cal_one_task", " conv=cal_force_local"}) {
      SCOPED_TRACE(conv);
      counted c = run_counted(t, rl, in + " hash_mode=" + kParallel + conv);
      ASSERT_EQ(0, c.r.status) << c.r.err;
      EXPECT_EQ(want, digests(c.r.out));
      // The forced local run is left out because it has to fetch the data over the connection.
      if (size > 1000000 && !strstr(conv, "force")) {
        EXPECT_LT(c.crossed, (long long)size / 20);
      }
    }
  }
}

// Counting is compared as printed text, wiping by the file's contents afterwards. The local run on
// identical data is the reference for both, except for the random wipe, which cannot be
// reproduced.
TEST(RemoteCtlE2E, ByteCountsAndWipesActAsLocally) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::zqsd_server old;  // a 1.5.8 server: fills by code 50, no counting or hashing there
  ASSERT_TRUE(old.start({"level=warn", "report_ver=1.5.8"})) << old.ready;
  e2e::tmp_dir t;
  const std::string data = e2e::seeded((3 << 20) + 5, 3);
  e2e::spit(t.file("f"), data);
  e2e::spit(s.root + "/f", data);
  run_result local = e2e::run_sh(t.path, zqdd() + " if='" + t.file("f") + "' bcount_mode=u8");
  ASSERT_EQ(0, local.status) << local.err;
  // The table is printed to the error stream, so it is cut from there, starting at its header.
  const std::string table = local.err.substr(local.err.find("Hex\tDec"));
  for (const char* conv : {"", " conv=cal_force_local", " conv=cal_one_task"}) {
    SCOPED_TRACE(conv);
    run_result r = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/f") + "' bcount_mode=u8" + conv);
    ASSERT_EQ(0, r.status) << r.err;
    // Checked before the cut below, because substr throws when find has returned npos.
    ASSERT_TRUE(e2e::has(r.err, "Hex\tDec")) << r.err;
    // Both texts are cut at the length of the local table up to its first blank line, so whatever
    // is printed after the table does not take part.
    EXPECT_EQ(table.substr(0, table.find("\n\n")), r.err.substr(r.err.find("Hex\tDec")).substr(0, table.find("\n\n")));
  }
  // clear_mode: the same bytes as a local wipe for a byte value; random bytes that are neither
  // the old data nor constant; the size kept. Also on the 1.5.8 server (code 50).
  for (e2e::zqsd_server* srv : {&s, &old}) {
    for (const char* mode : {"00", "AB", "100"}) {
      SCOPED_TRACE(std::string(mode) + (srv == &old ? " on 1.5.8" : ""));
      // Both files are restored for every mode. Otherwise the result of the previous wipe would be
      // the starting point, and "old data" in the random check would no longer be what the file
      // held.
      e2e::spit(t.file("w"), data);
      e2e::spit(srv->root + "/w", data);
      run_result l = e2e::run_sh(t.path, zqdd() + " of='" + t.file("w") + "' clear_mode=" + mode + " bs=1M");
      ASSERT_EQ(0, l.status) << l.err;
      run_result r = e2e::run_sh(t.path, zqdd() + " 'of=" + srv->url("/w") + "' clear_mode=" + mode + " bs=1M");
      ASSERT_EQ(0, r.status) << r.err;
      const std::string got = e2e::slurp(srv->root + "/w");
      // The file is 3 MiB and 5 bytes, so with bs=1M the last step covers just 5 bytes. A wipe
      // that rounded up to a whole block would make the file longer.
      ASSERT_EQ(data.size(), got.size());
      if (strcmp(mode, "100") != 0) {
        EXPECT_TRUE(got == e2e::slurp(t.file("w")));
      } else {
        size_t same = 0;
        for (size_t i = 0; i < got.size(); i++) same += got[i] == data[i];
        // Random bytes agree with the old ones about once in 256, here around 12288 times in
        // 3145733. The limit is 31457, while a file left untouched would agree in every byte.
        EXPECT_LT(same, got.size() / 100);
        // Rules out a fill with one repeated value, which would also pass the check above.
        EXPECT_NE(std::string(got.size(), got[0]), got);
      }
    }
  }
}

// Two kinds of gap are told apart: an algorithm that a hashing server does not know ends the run
// with an error, while a server without any hashing is worked around by reading the data.
TEST(RemoteCtlE2E, OlderServersGateWhatTheyDoNotOffer) {
  e2e::tmp_dir t;
  const std::string data = e2e::seeded(200000, 8);
  e2e::spit(t.file("f"), data);
  // Taken from the local copy. The same bytes are put on both servers, so one expected digest
  // serves them all.
  const std::string md5 = peer(t, "md5sum", t.file("f"));
  // 1.6.2 counts and hashes, but knows no xxh3.
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn", "report_ver=1.6.2"})) << s.ready;
  e2e::spit(s.root + "/f", data);
  // The run has to fail and say why; it must not quietly fall back to hashing over the connection.
  run_result x = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/f") + "' hash_mode=xxh3");
  EXPECT_NE(0, x.status);
  EXPECT_TRUE(e2e::has(x.err, "not supported, please upgrade zqsd to the latest version")) << x.err;
  run_result m = e2e::run_sh(t.path, zqdd() + " 'if=" + s.url("/f") + "' hash_mode=md5");
  EXPECT_EQ(0, m.status) << m.err;
  EXPECT_EQ(md5, digests(m.out)["MD5"]);
  // 1.5.8 does not hash: zqdd hashes over the connection instead, with the same digest.
  e2e::zqsd_server o;
  ASSERT_TRUE(o.start({"level=warn", "report_ver=1.5.8"})) << o.ready;
  e2e::spit(o.root + "/f", data);
  run_result m3 = e2e::run_sh(t.path, zqdd() + " 'if=" + o.url("/f") + "' hash_mode=md5");
  EXPECT_EQ(0, m3.status) << m3.err;
  EXPECT_EQ(md5, digests(m3.out)["MD5"]);
}

// With the open string's cipher the server holds ciphertext: hashing, counting, wiping and
// sync of such a device are of its plain data, as for a local encrypted file.
TEST(RemoteCtlE2E, AnEncryptedRemoteDeviceIsWorkedOnAsItsPlainData) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::tmp_dir t;
  const std::string K = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string plain = e2e::seeded(1 << 20, 31);
  e2e::spit(t.file("plain"), plain);
  // The quotes are needed: without them the shell would take the & before the key as the end of
  // the command.
  const std::string enc = "'" + s.url("/enc") + "?alg=aes&key=" + K + "'";
  // Writes data through the cipher by way of zqdd, so that the server's file is made the way a
  // user would make it. The lambda returns nothing because the ASSERT_ macros expand to a plain
  // return.
  auto put = [&](const std::string& data) {
    e2e::spit(t.file("p"), data);
    run_result w = e2e::run_sh(t.path, zqdd() + " if='" + t.file("p") + "' of=" + enc + " bs=64k");
    ASSERT_EQ(0, w.status) << w.err;
    ASSERT_FALSE(e2e::slurp(s.root + "/enc") == data);  // the server holds ciphertext
  };
  // Reads the device back through the cipher and returns the plain bytes. It uses EXPECT_ because
  // a lambda that returns a value cannot hold an ASSERT_.
  auto back = [&] {
    run_result r = e2e::run_sh(t.path, zqdd() + " if=" + enc + " of='" + t.file("back") + "' bs=64k");
    EXPECT_EQ(0, r.status) << r.err;
    return e2e::slurp(t.file("back"));
  };
  put(plain);
  // One serial and one parallel algorithm in a single run. A digest of the stored ciphertext would
  // differ from that of the plain file below.
  run_result h = e2e::run_sh(t.path, zqdd() + " if=" + enc + " hash_mode=md5,pxxh3 bs=64k");
  ASSERT_EQ(0, h.status) << h.err;
  run_result hl = e2e::run_sh(t.path, zqdd() + " if='" + t.file("plain") + "' hash_mode=md5,pxxh3 bs=64k");
  EXPECT_EQ(digests(hl.out), digests(h.out));
  EXPECT_EQ(peer(t, "md5sum", t.file("plain")), digests(h.out)["MD5"]);
  run_result c = e2e::run_sh(t.path, zqdd() + " if=" + enc + " bcount_mode=u8");
  run_result cl = e2e::run_sh(t.path, zqdd() + " if='" + t.file("plain") + "' bcount_mode=u8");
  ASSERT_EQ(0, c.status) << c.err;
  EXPECT_EQ(cl.err.substr(cl.err.find("Hex\tDec"), 4000), c.err.substr(c.err.find("Hex\tDec"), 4000));
  run_result w = e2e::run_sh(t.path, zqdd() + " of=" + enc + " clear_mode=AB bs=64k");
  ASSERT_EQ(0, w.status) << w.err;
  // The fill has to be encrypted on its way to the file: if AB bytes were stored as they are,
  // decrypting them here would give something else.
  EXPECT_TRUE(back() == std::string(plain.size(), '\xab'));
  std::string changed = plain;
  // Inverting a byte always changes it. In 1 MiB this touches six bytes, at 10, 200013 and so on
  // up to 1000025.
  for (size_t off = 10; off < changed.size(); off += 200003) changed[off] = (char)~changed[off];
  put(changed);
  // The plain file is the source, so only a comparison of plain data with decrypted data can find
  // and repair the six changed bytes.
  run_result y = e2e::run_sh(t.path, zqdd() + " if='" + t.file("plain") + "' of=" + enc + " sync_mode=1");
  ASSERT_EQ(0, y.status) << y.err;
  EXPECT_TRUE(back() == plain);
}

// Diff and sync with one or both sides remote: the same reports and statuses as the local run.
TEST(RemoteCtlE2E, DiffAndSyncWithRemoteSidesMatchTheLocalRun) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::tmp_dir t;
  const size_t n = (3 << 20) + 1234;
  const std::string a = e2e::seeded(n, 21);
  std::string b = a;
  // The four changes fall in four different 64 KiB blocks: 0, 1, 32 (its first byte) and 48, the
  // short last one of 1234 bytes.
  for (size_t off : {(size_t)5, (size_t)70000, (size_t)(2 << 20), n - 1}) b[off] = (char)~b[off];
  enum { LOCAL, IN_REMOTE, OUT_REMOTE, BOTH };
  auto side = [&](const std::string& name, bool remote) {
    return remote ? "'" + s.url("/" + name) + "'" : "'" + t.file(name) + "'";
  };
  // Each file is put in both places, so a side can be switched between local and remote without
  // changing its contents.
  auto put = [&](const std::string& name, const std::string& d) {
    e2e::spit(t.file(name), d);
    e2e::spit(s.root + "/" + name, d);
  };
  for (const char* mode : {"diff_mode=byte", "diff_mode=bs", "diff_mode=bin"}) {
    SCOPED_TRACE(mode);
    put("a", a);
    put("b", b);
    // c has the contents of a under another name, for the case without differences.
    put("c", a);
    run_result want, want_eq;
    // LOCAL has to come first, since it fills want and want_eq for the other three.
    for (int k : {LOCAL, IN_REMOTE, OUT_REMOTE, BOTH}) {
      SCOPED_TRACE(k);
      const std::string words = " if=" + side("a", k == IN_REMOTE || k == BOTH) +
                                " of=" + side("b", k == OUT_REMOTE || k == BOTH) + " " + mode;
      run_result r = e2e::run_sh(t.path, zqdd() + words);
      const std::string words_eq = " if=" + side("a", k == IN_REMOTE || k == BOTH) +
                                   " of=" + side("c", k == OUT_REMOTE || k == BOTH) + " " + mode;
      run_result eq = e2e::run_sh(t.path, zqdd() + words_eq);
      if (k == LOCAL) {
        want = r;
        want_eq = eq;
        // Status 5 reports that the files differ, 0 that they are equal. Fixing both here keeps
        // the later comparisons from passing on a local run that failed.
        EXPECT_EQ(5, r.status) << r.err;
        EXPECT_EQ(0, eq.status) << eq.err;
        continue;
      }
      EXPECT_EQ(want.status, r.status) << r.err;
      // Only standard output has to match; the error stream is just shown when a check fails.
      EXPECT_EQ(want.out, r.out);
      EXPECT_EQ(want_eq.status, eq.status) << eq.err;
      EXPECT_EQ(want_eq.out, eq.out);
    }
  }
  for (int k : {IN_REMOTE, OUT_REMOTE, BOTH}) {
    SCOPED_TRACE(k);
    // Restored for every arrangement, because the sync before it has changed b.
    put("a", a);
    put("b", b);
    const bool rin = k == IN_REMOTE || k == BOTH, rout = k == OUT_REMOTE || k == BOTH;
    const std::string words = " if=" + side("a", rin) + " of=" + side("b", rout) + " sync_mode=1";
    run_result r = e2e::run_sh(t.path, zqdd() + words);
    EXPECT_EQ(0, r.status) << r.err;
    // Whole blocks are rewritten, not single bytes: three of 65536 and the last one of 1234,
    // together 197842.
    EXPECT_EQ(4 * 65536 - 65536 + (long long)(n % 65536), sync_bytes(r.err)) << r.err;
    // Only the copy that was named as the destination has changed, so that is the one to look at.
    const std::string dst = rout ? s.root + "/b" : t.file("b");
    EXPECT_EQ(0, e2e::run_sh(t.path, "cmp '" + t.file("a") + "' '" + dst + "'").status);
    // A second sync of equal files must report exactly 0 bytes; the -1 for a missing report fails
    // here too.
    run_result again = e2e::run_sh(t.path, zqdd() + words);
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(0, sync_bytes(again.err)) << again.err;
  }
}

TEST(RemoteCtlE2E, FourHashesAndASyncOnOneDaemonAtOnce) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  e2e::tmp_dir t;
  const char* algos[] = {"sha256", "pxxh3", "md5", "psha1"};
  std::vector<std::string> want;
  for (int i = 0; i < 4; i++) {
    // Sizes and seeds differ, so an answer that reached the wrong client would show as a wrong
    // digest.
    e2e::spit(s.root + "/h" + std::to_string(i), e2e::seeded((6 << 20) + (size_t)i * 4097, 40 + (uint32_t)i));
    // The expected reports are made one after another before any thread starts, straight from the
    // server's files.
    run_result l = e2e::run_sh(t.path, zqdd() + " if='" + s.root + "/h" + std::to_string(i) + "' bs=1M hash_mode=" + algos[i]);
    ASSERT_EQ(0, l.status) << l.err;
    want.push_back(l.out);
  }
  const std::string a = e2e::seeded(8 << 20, 50);
  std::string b = a;
  // Twelve bytes are changed, from 1000 to 7701011, spread over the whole file so that the sync
  // has work until its end.
  for (size_t off = 1000; off < b.size(); off += 700001) b[off] = (char)~b[off];
  e2e::spit(s.root + "/sa", a);
  e2e::spit(s.root + "/sb", b);
  // Sized before the threads start: each one writes its own element, so no lock is needed and
  // nothing is moved in memory.
  std::vector<run_result> got(5);
  std::vector<std::thread> th;
  std::vector<std::string> dirs;
  for (int i = 0; i < 5; i++) {
    // Each client gets its own working directory, and all are made before the first thread reads
    // dirs.
    dirs.push_back(t.file("d" + std::to_string(i)));
    mkdir(dirs.back().c_str(), 0755);
  }
  // i is captured by value, because the loop goes on changing it while the threads run.
  for (int i = 0; i < 4; i++)
    th.emplace_back([&, i] {
      got[i] = e2e::run_sh(dirs[i], zqdd() + " 'if=" + s.url("/h" + std::to_string(i)) + "' bs=1M hash_mode=" + algos[i]);
    });
  th.emplace_back([&] {
    got[4] = e2e::run_sh(dirs[4], zqdd() + " 'if=" + s.url("/sa") + "' 'of=" + s.url("/sb") + "' sync_mode=1");
  });
  // got may be read only after every thread has ended.
  for (auto& x : th) x.join();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(0, got[i].status) << algos[i] << got[i].err;
    EXPECT_EQ(want[i], got[i].out) << algos[i];
  }
  EXPECT_EQ(0, got[4].status) << got[4].err;
  EXPECT_TRUE(e2e::slurp(s.root + "/sa") == e2e::slurp(s.root + "/sb"));
}

// kill -9 of the daemon in the middle of a remote hash or sync, restarted within the retry
// wait: the hash continues from the state the server had reached, the sync from its offsets.
// A relay holds every passage for 15 ms, so the runs take seconds.
TEST(RemoteCtlE2E, DaemonKilledDuringAHashOrASyncAndRestarted) {
  // A hash round and a sync round, each with a daemon, relay and directory of its own. The client
  // sees only the relay's address, so the daemon can be replaced behind it.
  const size_t n = 6u << 20;
  for (int what = 0; what < 2; what++) {
    SCOPED_TRACE(what ? "sync" : "hash");
    e2e::zqsd_server s;
    ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
    e2e::relay rl(s.port, 0, 15);
    e2e::tmp_dir t;
    const std::string a = e2e::seeded(n, 60 + (uint32_t)what);
    e2e::spit(s.root + "/a", a);
    std::string b = a;
    // Twenty-one bytes differ, 300007 apart, so after the first one is repaired there is still
    // plenty left to sync.
    for (size_t off = 100; off < n; off += 300007) b[off] = (char)~b[off];
    e2e::spit(s.root + "/b", b);
    const std::string words = what ? "'if=" + rl.url("/a") + "' 'of=" + rl.url("/b") + "' sync_mode=1 bs_count=8"
                                   : "'if=" + rl.url("/a") + "' hash_mode=md5,sha256,pxxh3 bs=4k";
    // Starts zqdd in the background and returns its pid. The redirections empty both files on each
    // start, so after the second hash run they hold only that run's output.
    auto start = [&] {
      pid_t z = fork();
      if (z == 0) {
        std::string cmd = zqdd() + " " + words + " retry_open=5 retry_delay_seconds=2 >'" + t.file("out") + "' 2>'" +
                          t.file("err") + "'";
        // With exec the shell is replaced by zqdd, so the returned pid is that of zqdd and a kill
        // does not hit just a shell around it.
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), (char*)nullptr);
        // Reached only if the shell cannot be started. _exit leaves the child without running the
        // test program's exit handlers a second time.
        _exit(127);
      }
      return z;
    };
    // Returns the exit status, or 128 plus the signal number, such as 137 for SIGKILL. A run that
    // has not ended after 90 seconds is killed and reaped and gives -1, so a hang fails the test
    // instead of blocking it.
    auto wait = [](pid_t z) {
      int st = 0;
      auto end = clk::now() + std::chrono::seconds(90);
      while (waitpid(z, &st, WNOHANG) == 0) {
        if (clk::now() >= end) {
          kill(z, SIGKILL);
          waitpid(z, &st, 0);
          return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    };
    auto t0 = clk::now();
    pid_t z = start();
    if (what) {
      // The first differing block is rewritten: the sync is under way.
      auto end = clk::now() + std::chrono::seconds(30);
      // Offset 100 is the first byte that differs between b and a. The time limit keeps a sync
      // that never starts from looping here for ever.
      while (e2e::slurp(s.root + "/b")[100] != a[100] && clk::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Some blocks must still be waiting, or the kill would come too late to interrupt anything.
      ASSERT_NE(e2e::slurp(s.root + "/b"), a) << "the sync ended before the kill";
    } else {
      // A whole run first, to time the kill to the middle of its hashing.
      ASSERT_EQ(0, wait(z)) << e2e::slurp(t.file("err"));
      auto whole = clk::now() - t0;
      z = start();
      // Sleeps for 60 percent of the measured time: if the whole run took 5 seconds, the kill
      // comes after 3.
      std::this_thread::sleep_for(whole * 6 / 10);
    }
    // Kept for the restart: the relay was set up with this port, so the new daemon has to listen
    // on it for the client's retries to get through.
    const int port = s.port;
    s.stop(SIGKILL);
    ASSERT_TRUE(s.start({"level=warn"}, port)) << s.ready;
    const int st = wait(z);
    const std::string err = e2e::slurp(t.file("err"));
    ASSERT_EQ(0, st) << err;
    // A successful run alone proves little; without an error in its output it never noticed the
    // kill.
    EXPECT_TRUE(e2e::has(err, "error")) << "the kill did not hit the run: " << err;
    if (what) {
      EXPECT_TRUE(e2e::slurp(s.root + "/a") == e2e::slurp(s.root + "/b"));
    } else {
      auto d = digests(e2e::slurp(t.file("out")));
      EXPECT_EQ(peer(t, "md5sum", s.root + "/a"), d["MD5"]);
      EXPECT_EQ(peer(t, "sha256sum", s.root + "/a"), d["SHA256"]);
      // The local run uses the same bs=4k, as the parallel digest is compared between runs with
      // equal settings.
      run_result l = e2e::run_sh(t.path, zqdd() + " if='" + s.root + "/a' hash_mode=pxxh3 bs=4k");
      EXPECT_EQ(digests(l.out)["PXXH3"], d["PXXH3"]);
    }
  }
}

// ---- bad control requests, sent with the client library ----

struct cli {
  zqsd_cli_ctx* c = nullptr;
  zqsd_cli_file* f = nullptr;
  errp e{};
  // Ends the connection whenever the test leaves its scope, also when a failed ASSERT_ returns
  // early.
  ~cli() { zqsd_cli_exit_imp(c, 1); }
};

TEST(RemoteCtlE2E, BadControlRequestsAreRefusedAndNothingIsWritten) {
  e2e::zqsd_server s;
  ASSERT_TRUE(s.start({"level=warn"})) << s.ready;
  const std::string data = e2e::seeded(100000, 77);
  e2e::spit(s.root + "/f", data);
  zqsd_cli_init();
  // Two connections to the same file, one for writing and one for reading only, so that the
  // refusal of writes can be tested apart from malformed requests.
  cli rw, ro;
  rw.c = zqsd_cli_connect3_imp(s.url("/f").c_str(), nullptr, 1, &rw.e);
  ASSERT_NE(nullptr, rw.c) << errp_text(&rw.e);
  rw.f = zqsd_cli_open(rw.c, "/f", 0x4);
  ASSERT_NE(nullptr, rw.f) << zqsd_cli_errstr(rw.c);
  ro.c = zqsd_cli_connect3_imp(s.url("/f").c_str(), nullptr, 1, &ro.e);
  ASSERT_NE(nullptr, ro.c) << errp_text(&ro.e);
  ro.f = zqsd_cli_open(ro.c, "/f", 0x1);
  ASSERT_NE(nullptr, ro.f) << zqsd_cli_errstr(ro.c);
  char fd[32], rofd[32];
  // The requests carry the handle as hexadecimal text, so it is formatted once here and put in
  // front of the fields in the table.
  snprintf(fd, sizeof fd, "%llx", (unsigned long long)zqsd_cli_file_fd(rw.f));
  snprintf(rofd, sizeof rofd, "%llx", (unsigned long long)zqsd_cli_file_fd(ro.f));
  const std::string F = fd, R = rofd;
  // Chain requests (little-endian): base, then (rel, len[, data]) per piece.
  auto chain = [](int64_t base, std::vector<std::pair<int32_t, std::string>> pieces, bool with_data,
                  std::vector<uint32_t> lens = {}) {
    std::string r(8, '\0');
    // Lowest byte first: a base of 4096 becomes 00 10 and six zero bytes. The unsigned cast keeps
    // the shift free of sign bits.
    for (int i = 0; i < 8; i++) r[i] = (char)((uint64_t)base >> (8 * i));
    for (size_t k = 0; k < pieces.size(); k++) {
      // A length in lens replaces the true one, so a piece can claim more than it carries: the
      // pair of 8 and 999 announces 999 bytes where only the two of "ab" follow.
      uint32_t len = k < lens.size() ? lens[k] : (uint32_t)pieces[k].second.size();
      for (int i = 0; i < 4; i++) r += (char)((uint32_t)pieces[k].first >> (8 * i));
      for (int i = 0; i < 4; i++) r += (char)(len >> (8 * i));
      // In a read request the string stands only for its length and its contents are not sent.
      if (with_data) r += pieces[k].second;
    }
    return r;
  };
  // Room for the 8-byte base and only half of the 8 bytes that describe a piece.
  const std::string twelve(12, '\0');
  // One item short of the 256 counts, one for each byte value.
  std::string items255 = "1";
  for (int i = 1; i < 255; i++) items255 += ",1";
  // A read chain of (ZQSD_IO_MAX / 8 + 1) empty pieces: one entry more than a request may hold.
  std::string huge(8 + 8 * (ZQSD_IO_MAX / 8 + 1), '\0');
  // One refused request per row and the error it must give. For the negative piece, base 10 with a
  // relative offset of -20 points to -10.
  struct row {
    const char* what;
    bool readonly;
    int32_t cmd;
    std::string arg;  // a text (sent with its 0) unless raw
    bool raw;
    // Room offered for the answer; 0 means that no buffer is passed at all.
    uint32_t olen;
    verrno want;
  } rows[] = {
      {"hash before its set-up", false, ZQSD_IOC_HASH_CAL, "0\t4096", false, 8192, VERR_INVALID_PARAM},
      {"digest before its set-up", false, ZQSD_IOC_HASH_GET, "1", false, 64, VERR_INVALID_PARAM},
      {"count before its set-up", false, ZQSD_IOC_BCOUNT_CAL, "0\t4096", false, 8192, VERR_INVALID_PARAM},
      {"fill before its set-up", false, ZQSD_IOC_PWRITEX, "0\t4096", false, 512, VERR_INVALID_PARAM},
      {"mode set 0", false, ZQSD_IOC_HASH_INIT, F + "\t0\t65536\t1\t", false, 0, VERR_INVALID_PARAM},
      {"mode set above 0xfff", false, ZQSD_IOC_HASH_INIT, F + "\t4096\t65536\t1\t", false, 0, VERR_NOT_SUPPORTED},
      {"hash block size 0", false, ZQSD_IOC_HASH_INIT, F + "\t1\t0\t1\t", false, 0, VERR_INVALID_PARAM},
      {"hash block size over the limit", false, ZQSD_IOC_HASH_INIT, F + "\t1\t67108865\t1\t", false, 0, VERR_INVALID_PARAM},
      {"chunk size 0", false, ZQSD_IOC_BCOUNT_INIT, F + "\t0\t0\t1\t", false, 0, VERR_INVALID_PARAM},
      {"chunk size over the limit", false, ZQSD_IOC_BCOUNT_INIT, F + "\t0\t4294967295\t0\t", false, 0, VERR_INVALID_PARAM},
      {"fill block size 0", false, ZQSD_IOC_PWRITEX_INIT, F + "\t0\t0", false, 0, VERR_INVALID_PARAM},
      {"fill block size over the limit", false, ZQSD_IOC_PWRITEX_INIT, F + "\t0\t99999999", false, 0, VERR_INVALID_PARAM},
      {"fill value above 256", false, ZQSD_IOC_PWRITEX_INIT, F + "\t257\t4096", false, 0, VERR_INVALID_PARAM},
      {"state text that does not parse", false, ZQSD_IOC_HASH_INIT, F + "\t1\t65536\t0\tmd5 1,2,3", false, 0,
       VERR_INVALID_PARAM},
      {"state text for another algorithm", false, ZQSD_IOC_HASH_INIT, F + "\t1\t65536\t0\tsha1 0", false, 0,
       VERR_INVALID_PARAM},
      {"counts text of 255 items", false, ZQSD_IOC_BCOUNT_INIT,
       F + "\t0\t65536\t0\t" + items255, false, 0, VERR_INVALID_PARAM},
      {"another handle's fd in the text", false, ZQSD_IOC_HASH_INIT, R + "\t1\t65536\t0\t", false, 0, VERR_INVALID_PARAM},
      {"fd 0 in the fill text", false, ZQSD_IOC_PWRITEX_INIT, "0\t0\t4096", false, 0, VERR_INVALID_PARAM},
      {"fields missing", false, ZQSD_IOC_HASH_INIT, F + "\t1\t65536", false, 0, VERR_INVALID_PARAM},
      {"a number with junk", false, ZQSD_IOC_HASH_INIT, F + "\t1x\t65536\t0\t", false, 0, VERR_INVALID_PARAM},
      {"use-pool flag 2", false, ZQSD_IOC_HASH_INIT, F + "\t1\t65536\t2\t", false, 0, VERR_INVALID_PARAM},
      {"olen over the limit", false, ZQSD_IOC_HASH_ALGO, "", false, ZQSD_IO_MAX + 1, VERR_INVALID_PARAM},
      {"text without its 0", false, ZQSD_IOC_HASH_GET, "1", true, 64, VERR_INVALID_PARAM},
      {"chain of 12 bytes", false, ZQSD_IOC_CHAIN_READ, twelve, true, 4096, VERR_GENERAL},
      {"chain piece at a negative offset", false, ZQSD_IOC_CHAIN_READ, chain(10, {{-20, "xxxx"}}, false), true, 4096,
       VERR_INVALID_PARAM},
      {"chain answer larger than olen", false, ZQSD_IOC_CHAIN_READ, chain(0, {{0, std::string(5000, 'x')}}, false),
       true, 4096, VERR_GENERAL},
      {"chain over the request limit", false, ZQSD_IOC_CHAIN_READ, huge, true, 4096, VERR_INVALID_PARAM},
      {"chained write running past its request", false, ZQSD_IOC_CHAIN_WRITE,
       chain(0, {{0, "WRITTEN?"}, {100, "ab"}}, true, {8, 999}), true, 64, VERR_GENERAL},
      {"chained write with a negative piece last", false, ZQSD_IOC_CHAIN_WRITE,
       chain(0, {{0, "WRITTEN?"}, {-1, "ab"}}, true), true, 64, VERR_INVALID_PARAM},
      {"chained write without room for its counts", false, ZQSD_IOC_CHAIN_WRITE,
       chain(0, {{0, "WRITTEN?"}, {100, "ab"}}, true), true, 4, VERR_GENERAL},
      {"chained write on a read-only handle", true, ZQSD_IOC_CHAIN_WRITE, chain(0, {{0, "WRITTEN?"}}, true), true, 64,
       VERR_ACCESS_DENIED},
      {"fill set-up on a read-only handle", true, ZQSD_IOC_PWRITEX_INIT, R + "\t0\t4096", false, 0, VERR_ACCESS_DENIED},
      {"unknown command", false, 10199, "", false, 64, VERR_NOT_SUPPORTED},
  };
  // Every set-up request in the table is to be refused, so the "before its set-up" rows do not
  // depend on their place in the order.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    cli& k = r.readonly ? ro : rw;
    int n;
    if (r.olen <= ZQSD_IO_MAX) {
      // At least one byte, so the vector has storage even when no answer is wanted.
      std::vector<char> ans(r.olen ? r.olen : 1);
      // A text is sent one byte longer than its size, which takes in the closing 0 that
      // std::string keeps after its data; raw requests go out exactly as built.
      n = zqsd_cli_ioctl_out(k.c, zqsd_cli_file_fd(k.f), r.cmd, r.arg.data(), (uint32_t)r.arg.size() + (r.raw ? 0 : 1),
                             r.olen ? ans.data() : nullptr, r.olen);
    } else {
      // The client never asks for more than it has room for: this one is sent by hand.
      zqsd_msg* m = zqsd_cli_req(k.c);
      zqsd_msg_add_i64(m, "fd", zqsd_cli_file_fd(k.f));
      zqsd_msg_add_i32(m, "cmd", r.cmd);
      zqsd_msg_add_bytes(m, "data", "", 1);
      zqsd_msg_add_i32(m, "olen", (int32_t)r.olen);
      const zqsd_pol pol[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
      zqsd_val v[2];
      // Brought to the 0 and -1 of the other branch, so the checks below serve both.
      n = zqsd_cli_call(k.c, ZQSD_CMD_IOCTL_OUT, m, pol, 2, v) == ZQSD_ST_OK ? 0 : -1;
    }
    EXPECT_EQ(-1, n);
    EXPECT_EQ(r.want, zqsd_cli_errp(k.c)->no) << zqsd_cli_errstr(k.c);
    // The code the server sent has to agree with the one the client reports, and a text has to
    // come with it.
    EXPECT_EQ(r.want, zqsd_cli_srv_errno(k.c));
    EXPECT_STRNE("", zqsd_cli_srv_errstr(k.c));
    // The connection goes on: the algorithms are answered.
    uint64_t algo = 0;
    EXPECT_EQ(0, zqsd_cli_hash_algo(k.f, &algo)) << zqsd_cli_errstr(k.c);
    // The value has twelve bits set, as many as the serial and parallel lists name together; the
    // mode set 4096 in the table is the next bit up.
    EXPECT_EQ(0xfffu, algo);
  }
  // The chained writes that fail in a later piece begin with a valid "WRITTEN?" at offset 0.
  // Unchanged data shows that the whole request is checked before the first piece is written.
  EXPECT_TRUE(e2e::slurp(s.root + "/f") == data) << "a refused request wrote";
  // Both handles still work: a real hash of the file and a chained read.
  ASSERT_EQ(0, zqsd_cli_hash_init(ro.f, 0x1, 65536, 1, nullptr)) << zqsd_cli_errstr(ro.c);
  char state[8192];
  // The whole file goes in one call: with a block size of 65536 that is one full block and one of
  // 34464 bytes.
  ASSERT_EQ(0, zqsd_cli_hash_cal(ro.f, 0, 100000, state, sizeof state)) << zqsd_cli_errstr(ro.c);
  uint8_t md5[16];
  ASSERT_EQ(16, zqsd_cli_hash_get(ro.f, 0x1, md5, sizeof md5));
  e2e::tmp_dir t;
  char hex[33];
  // Each call writes two digits and a 0, and the next one overwrites that 0, so 33 bytes are just
  // enough for 16 bytes of digest.
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", md5[i]);
  EXPECT_EQ(peer(t, "md5sum", s.root + "/f"), std::string(hex));
  // Counting goes on from initial counts, as after a reopen: 256 ones, then the file's bytes.
  std::string ones = "1";
  for (int i = 1; i < 256; i++) ones += ",1";
  ASSERT_EQ(0, zqsd_cli_bcount_init(ro.f, 0, 65536, 1, ones.c_str())) << zqsd_cli_errstr(ro.c);
  char counts[4096];
  ASSERT_EQ(0, zqsd_cli_bcount_cal(ro.f, 0, 100000, counts, sizeof counts)) << zqsd_cli_errstr(ro.c);
  uint64_t want[256];
  for (auto& w : want) w = 1;
  // The loop variable is unsigned because bytes from 0x80 up could otherwise become negative
  // indexes.
  for (unsigned char ch : data) want[ch]++;
  std::string want_text;
  for (int v = 0; v < 256; v++) {
    char item[24];
    // The counts are hexadecimal, separated by commas and without leading zeros: a count of 391 is
    // written as 187. The first item has no comma in front.
    snprintf(item, sizeof item, v ? ",%llx" : "%llx", (unsigned long long)want[v]);
    want_text += item;
  }
  EXPECT_EQ(want_text, std::string(counts));
  std::string req = chain(4096, {{0, std::string(10, 'x')}, {100, std::string(20, 'x')}}, false);
  char ans[64];
  // The answer holds a 4-byte count and then the data for each piece, 38 bytes in all. The data
  // therefore starts at 4 and at 18, and comes from file offsets 4096 and 4196.
  ASSERT_EQ(4 + 10 + 4 + 20, zqsd_cli_chain_pread(rw.f, req.data(), (uint32_t)req.size(), ans, sizeof ans));
  EXPECT_EQ(0, memcmp(ans + 4, data.data() + 4096, 10));
  EXPECT_EQ(0, memcmp(ans + 18, data.data() + 4196, 20));
  // A handle of another connection is no handle here.
  EXPECT_EQ(-1, zqsd_cli_ioctl_out(rw.c, zqsd_cli_file_fd(ro.f), ZQSD_IOC_HASH_CAL, "0\t1", 4, ans, sizeof ans));
  EXPECT_EQ(VERR_INVALID_HANDLE, zqsd_cli_errp(rw.c)->no);
}

}  // namespace
