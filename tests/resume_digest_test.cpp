// Digests of a copy across conv=resume: the output's existing part is read back first, so the
// printed digests are those of the whole output (plain files and ZQZ images, after a first run
// limited by count= or killed part way); a read-back that fails gives digests of the new range
// only, said in red, and exit status 9. Also hash_mode= in a copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "modes_util.h"

namespace {

using namespace modes;

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// "LABEL covers ..." line of standard error for one digest, without colours; "" when absent.
std::string range_line(const std::string& err, const std::string& label) {
  for (const std::string& l : lines(plain(err)))
    if (l.rfind(label + " covers ", 0) == 0) return l;
  return "";
}

// A first run into img that is killed (SIGKILL) after it wrote part of the data: the input is a
// FIFO fed with the first `fed` bytes of src and then held open, so the job waits for more.
void killed_first_run(const TmpDir& d, const std::string& src, const std::string& img, size_t fed) {
  const std::string fifo = d.file("feed.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = "exec " + q(ZQDD_BIN) + " if=" + q(fifo) + " of=" + q(img) + " bs=64k >/dev/null 2>&1";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string data = slurp(src).substr(0, fed);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  // Wait until the whole blocks fed are in the output (an image waits for a whole last block),
  // then kill the job while it waits for more.
  for (int i = 0; i < 1000 && file_size(img) < int64_t(fed) - 65536; i++) sleep_ms(10);
  sleep_ms(200);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  close(fd);
  ASSERT_TRUE(WIFSIGNALED(st));
}

// Resume with status=md5 and hash_mode=sha256,sha1 onto plain and ZQZ outputs after a first run
// limited by count= or killed: every digest is that of the whole source, said so by range.
TEST(ResumeDigest, DigestsCoverTheWholeOutput) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const uint64_t size = (5u << 20) + 3001;
  const std::string src = d.file("src.bin");
  spit(src, e2e::seeded(size, 77));
  const std::string md5 = peer("md5sum <" + q(src), d.path), sha256 = peer("sha256sum <" + q(src), d.path),
                    sha1 = peer("sha1sum <" + q(src), d.path);
  // Killed: a plain file keeps the odd length fed; an image is fed whole blocks (a short block
  // would finish it).
  const struct {
    const char* out;
    size_t killed_at;  // 0: a first run limited by count=
  } rows[] = {{"out.bin", 0}, {"out.zqz", 0}, {"killed.bin", (2u << 20) + 12345}, {"killed.zqz", 37u * 65536}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    const std::string out = d.file(row.out);
    if (row.killed_at) {
      killed_first_run(d, src, out, row.killed_at);
    } else {
      ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(out) + " bs=64k count=37 status=md5", d.path).status, 0);
    }
    Result r = zqdd("if=" + q(src) + " of=" + q(out) + " bs=64k conv=resume status=md5 hash_mode=sha256,sha1", d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto dg = digests(r.out);
    EXPECT_EQ(dg["MD5"], md5);
    EXPECT_EQ(dg["SHA256"], sha256);
    EXPECT_EQ(dg["SHA1"], sha1);
    const std::string whole = "covers output bytes 0-" + std::to_string(size - 1) + " (the whole output)";
    for (const char* l : {"MD5", "SHA1", "SHA256"}) EXPECT_EQ(range_line(r.err, l), std::string(l) + " " + whole) << r.err;
    EXPECT_FALSE(has(r.err, "\033[01;31m")) << r.err;
    // What was written is the source (an image read back through zqdd).
    Result h = zqdd("if=" + q(out) + " hash_mode=md5", d.path);
    EXPECT_EQ(digests(h.out)["MD5"], md5) << h.err;
  }
}

#ifdef ZQ_FAULT_SHIM
// The output's existing part cannot be read back: the copy still completes, the digests cover
// the new range only (said in red), and the job ends with status 9.
TEST(ResumeDigest, FailedReadBackCoversTheNewRangeOnlyAndExits9) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const uint64_t size = (3u << 20) + 77, have = 20u * 65536;
  const std::string src = d.file("src.bin"), out = d.file("out.bin");
  spit(src, e2e::seeded(size, 78));
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(out) + " bs=64k count=20", d.path).status, 0);
  const std::string env = "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" +
                          q(out) + " ZQ_FAULT_RANGES=70000+10";
  Result r = zqdd("if=" + q(src) + " of=" + q(out) + " bs=64k conv=resume status=md5 hash_mode=sha256", d.path, env);
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_EQ(slurp(out), slurp(src));
  const std::string tail = "tail -c +" + std::to_string(have + 1) + " " + q(src) + " | ";
  auto dg = digests(r.out);
  EXPECT_EQ(dg["MD5"], peer(tail + "md5sum", d.path));
  EXPECT_EQ(dg["SHA256"], peer(tail + "sha256sum", d.path));
  for (const char* l : {"MD5", "SHA256"}) {
    const std::string want = std::string("\033[01;31m") + l + " covers output bytes " + std::to_string(have) + "-" +
                             std::to_string(size - 1) + " only (the new range): bytes 0-" + std::to_string(have - 1) +
                             " could not be read back\033[0m\n";
    EXPECT_TRUE(has(r.err, want)) << r.err;
  }
  EXPECT_TRUE(has(plain(r.err), "read back [" + out + "] offset=65536 error: ")) << r.err;
}
#endif

// hash_mode= with an output is a copy that keeps the set's digests of the data written; the
// parallel digests are refused there before anything is opened; without an output it is the
// hash mode as before.
TEST(ResumeDigest, HashModeInACopy) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), out = d.file("out.bin");
  spit(src, e2e::seeded(1000003, 79));
  Result r = zqdd("if=" + q(src) + " of=" + q(out) + " bs=64k seek=3 hash_mode=md5,sha512,sm3,xxh3", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out).substr(3 * 65536), slurp(src));
  auto dg = digests(r.out);
  EXPECT_EQ(dg["MD5"], peer("md5sum <" + q(src), d.path));
  EXPECT_EQ(dg["SHA512"], peer("sha512sum <" + q(src), d.path));
  EXPECT_EQ(dg["XXH3"], peer("xxhsum -H2 <" + q(src), d.path));
  EXPECT_EQ(dg.count("SM3"), 1u);
  // Written from seek=3: the range is that of the data written, not the whole output.
  EXPECT_EQ(range_line(r.err, "SHA512"), "SHA512 covers output bytes 196608-1196610") << r.err;
  // The same SM3 as the hash mode gives for the source.
  EXPECT_EQ(dg["SM3"], digests(zqdd("if=" + q(src) + " hash_mode=sm3", d.path).out)["SM3"]);

  const std::string fresh = d.file("never.bin");
  Result p = zqdd("if=" + q(src) + " of=" + q(fresh) + " hash_mode=md5,pxxh3", d.path);
  EXPECT_EQ(p.status, 1) << p.err;
  EXPECT_TRUE(has(p.err, "Not supported.")) << p.err;
  EXPECT_EQ(file_size(fresh), -1);
}

}  // namespace
