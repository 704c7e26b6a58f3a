// Acquisition into ZQZ with the blocks compressed on threads (ZQ_ZQZ_THREADS=4) against the
// serial writer (ZQ_ZQZ_THREADS=1): the same image bytes (the random identifier aside), the same
// digests, counts, messages and exit status, also when a write fails part-way (a file-size
// limit), when reads fail, and when the copy is stopped; a failed image resumes to the source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "bg_util.h"
#include "copy_test_util.h"
#include "modes_util.h"
#include "zqz_e2e_util.h"

namespace {

using namespace modes;
using copyt::records;

const std::string kThreads = "ZQ_ZQZ_THREADS=4";
const std::string kSerial = "ZQ_ZQZ_THREADS=1 ZQ_PIPE=0";
// With digests the read-ahead ring (which digests on its own threads) is off, so that the
// compressing threads run: the worker digests what they hand back.
const std::string kThreadsMd5 = "ZQ_ZQZ_THREADS=4 ZQ_PIPE=0";

// The image without its random identifier (header bytes 48..63).
std::string no_id(std::string f) {
  if (f.size() >= 64) f.replace(48, 16, 16, '\0');
  return f;
}

// Standard error without the timing part of the "bytes copied" line and the colours.
std::string steady(const std::string& err) {
  return std::regex_replace(plain(err), std::regex(", \\[[^\n]*"), "");
}

struct Acq {
  Result r;
  std::string img;  // image bytes, identifier blanked
};

Acq acquire(const TmpDir& d, const std::string& env, const std::string& src, const std::string& words,
            const std::string& pre = "") {
  const std::string img = d.file("img.zqz");
  unlink(img.c_str());
  unlink((img + "_off").c_str());
  Acq x;
  x.r = sh(pre + env + " " + q(ZQDD_BIN) + " if=" + q(src) + " of=" + q(img) + " " + words, d.path);
  x.img = no_id(slurp(img));
  return x;
}

TEST(ZqzThreads, ImagesDigestsAndReportsEqualTheSerialWriter) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  struct Case {
    uint64_t size;
    const char* bs;
  } cases[] = {
      {1, "64k"},      {65535, "64k"},          {65536, "64k"},      {65537, "64k"},
      {(3u << 20) + 17, "64k"}, {(5u << 20), "1M"}, {(21u << 20) + 4321, "2M"},
  };
  const std::string src = d.file("src.bin");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " bs=" + k.bs);
    gen_file(src, k.size, uint32_t(k.size) + 5);
    const std::string md5 = peer("md5sum < " + q(src), d.path);
    const std::string words = std::string("bs=") + k.bs + " status=md5";
    Acq t = acquire(d, kThreadsMd5, src, words), s = acquire(d, kSerial, src, words);
    Acq p = acquire(d, kThreads, src, std::string("bs=") + k.bs);  // beside the read-ahead ring
    Acq a = acquire(d, "", src, std::string("bs=") + k.bs);        // the timed trial decides
    ASSERT_EQ(t.r.status, 0) << t.r.err;
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    ASSERT_EQ(p.r.status, 0) << p.r.err;
    EXPECT_EQ(zqze::parse(t.img).problem, "");
    EXPECT_TRUE(t.img == s.img);
    EXPECT_TRUE(p.img == s.img);
    ASSERT_EQ(a.r.status, 0) << a.r.err;
    EXPECT_TRUE(a.img == s.img);
    EXPECT_EQ(digests(t.r.out)["MD5"], md5) << t.r.out;
    EXPECT_EQ(steady(t.r.err), steady(s.r.err));
    EXPECT_EQ(steady(t.r.out), steady(s.r.out));
    EXPECT_EQ(records(p.r.err), records(s.r.err));
  }
  // Stretches that compress at very different speeds (zeros, random bytes, mixed data): the way
  // may change inside the run; the image is the serial writer's all the same.
  {
    std::string mix = std::string(6u << 20, '\0') + e2e::seeded(6u << 20, 5) + gen_data(6u << 20, 6) +
                      std::string(3u << 20, '\0') + e2e::seeded((2u << 20) + 77, 7);
    spit(src, mix);
    Acq a = acquire(d, "", src, "bs=64k"), s = acquire(d, kSerial, src, "bs=64k");
    ASSERT_EQ(a.r.status, 0) << a.r.err;
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_TRUE(a.img == s.img);
    EXPECT_EQ(records(a.r.err), records(s.r.err));
  }
  // The "none" codec (from a none image, pack transport off) and conv=sync padding.
  const std::string data = gen_data((3u << 20) + 999, 9), none = d.file("none.zqz");
  spit(none, zqze::none_image(data, 65536));
  for (const char* words : {"bs=64k disable_pack_transport=1", "bs=64k disable_pack_transport=1 conv=sync"}) {
    SCOPED_TRACE(words);
    Acq t = acquire(d, kThreads, none, words), s = acquire(d, kSerial, none, words);
    ASSERT_EQ(t.r.status, 0) << t.r.err;
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_EQ(zqze::parse(t.img).pack_type, 0u);
    EXPECT_TRUE(t.img == s.img);
    EXPECT_EQ(steady(t.r.err), steady(s.r.err));
  }
}

// A file-size limit that falls inside the 2nd, the 7th and the 30th record: the job ends at the
// same record with the same line, counts and exit status, the image holds the same records, and
// conv=resume completes it to the source.
TEST(ZqzThreads, WriteFailureEndsAtTheSameRecordAndResumes) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin");
  spit(src, e2e::seeded(40 * 65536 + 100, 3));  // random: each record a little over 64 KiB
  const std::string md5 = peer("md5sum < " + q(src), d.path);
  struct Row {
    int limit;  // 512-byte units
    std::string env, words;
  } rows[] = {
      {200, kThreadsMd5, "bs=64k status=md5"}, {900, kThreadsMd5, "bs=64k status=md5"},
      {3900, kThreadsMd5, "bs=64k status=md5"}, {900, kThreads, "bs=64k"},  // beside the ring
      {3900, kThreads, "bs=64k"},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(std::to_string(w.limit) + " " + w.env + " " + w.words);
    const std::string pre = "ulimit -f " + std::to_string(w.limit) + "; ";
    Acq t = acquire(d, w.env, src, w.words, pre);
    Acq s = acquire(d, kSerial, src, w.words, pre);
    EXPECT_EQ(t.r.status, 4) << t.r.err;
    EXPECT_EQ(t.r.status, s.r.status);
    EXPECT_TRUE(has(t.r.err, "File too large")) << t.r.err;
    EXPECT_EQ(records(t.r.err), records(s.r.err)) << t.r.err;
    EXPECT_EQ(steady(t.r.err), steady(s.r.err));
    EXPECT_EQ(digests(t.r.out), digests(s.r.out));
    EXPECT_TRUE(t.img == s.img);
    Result r = zqdd("if=" + q(src) + " of=" + q(d.file("img.zqz")) + " bs=64k conv=resume", d.path, kThreads);
    ASSERT_EQ(r.status, 0) << r.err;
    Result h = zqdd("if=" + q(d.file("img.zqz")) + " hash_mode=md5", d.path);
    EXPECT_EQ(digests(h.out)["MD5"], md5) << h.out;
  }
}

#ifdef ZQ_FAULT_SHIM
// Reads that fail at block 9: filled (a media error), ending the job (conv=noerror), and a
// failure a reopen gets past (a time-out, once).
TEST(ZqzThreads, ReadFailuresGiveTheSerialImage) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin");
  gen_file(src, 20 * 65536 + 5, 11);
  const std::string shim = "LD_PRELOAD='" ZQ_FAULT_SHIM "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" +
                           q(src) + " ZQ_FAULT_RANGES=" + std::to_string(9 * 65536 + 100) + "+1 ";
  struct Row {
    const char* env;
    const char* words;
    int status;
  } rows[] = {
      {"", "", 9},  // filled without conv=bad_read
      {"", "conv=noerror", 3},
      {"ZQ_FAULT_ERRNO=110 ZQ_FAULT_TIMES=1", "retry_open=1 retry_delay_seconds=1", 0},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(std::string(w.env) + " " + w.words);
    const std::string words = std::string("bs=64k status=md5 ") + w.words;
    Acq t = acquire(d, shim + w.env + " " + kThreadsMd5, src, words);
    Acq s = acquire(d, shim + w.env + " " + kSerial, src, words);
    EXPECT_EQ(t.r.status, w.status) << t.r.err;
    EXPECT_EQ(s.r.status, w.status) << s.r.err;
    EXPECT_EQ(records(t.r.err), records(s.r.err)) << t.r.err;
    EXPECT_EQ(digests(t.r.out), digests(s.r.out));
    EXPECT_TRUE(t.img == s.img);
  }
}
#endif

// Names of the threads of a running process.
std::string thread_names(pid_t pid) {
  return sh("cat /proc/" + std::to_string(pid) + "/task/*/comm", "/tmp").out;
}

// A stop while the source (a pipe) is idle: exit status 8, and every block counted out is in the
// image, which a resume from the same data completes. The compressing threads are there only
// when asked for.
TEST(ZqzThreads, StopWritesWhatWasRead) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string data = gen_data(12 * 65536, 21), img = d.file("img.zqz");
  spit(d.file("src.bin"), data);
  struct Row {
    const char* threads;
    const char* pipe;  // ZQ_PIPE
    const char* words;
    bool pool;         // the compressing threads run
  } rows[] = {{"4", "", "", true}, {"1", "", "", false}, {"4", "0", "status=md5", true}};
  for (const Row& w : rows) {
    SCOPED_TRACE(std::string(w.threads) + " " + w.words);
    unlink(img.c_str());
    unlink((img + "_off").c_str());
    std::vector<std::string> args{"of=" + img, "bs=64k"};
    if (*w.words) args.push_back(w.words);
    std::vector<std::string> env{std::string("ZQ_ZQZ_THREADS=") + w.threads};
    if (*w.pipe) env.push_back(std::string("ZQ_PIPE=") + w.pipe);
    int feed = -1;
    pid_t pid = bg::start_on_pipe(args, d.file("err"), &feed, env);
    ASSERT_GT(pid, 0);
    // Seven whole blocks, then the writer goes idle with the pipe open.
    ASSERT_EQ(ssize_t(7 * 65536), write(feed, data.data(), 7 * 65536));
    // The copy has taken all seven (a loaded machine may take its time), then has a moment to
    // count the last before the stop; the compressing threads, where asked for, are looked for
    // longer.
    EXPECT_TRUE(bg::wait_drained(feed, pid, 30000));
    bg::sleep_ms(600);
    std::string names = thread_names(pid);
    for (int i = 0; w.pool && i < 3000 && !has(names, "zqz_pack"); i++) {
      bg::sleep_ms(10);
      names = thread_names(pid);
    }
    kill(pid, SIGINT);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    close(feed);
    EXPECT_EQ(has(names, "zqz_pack"), w.pool) << names;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(8, WEXITSTATUS(st));
    const std::string err = slurp(d.file("err"));
    EXPECT_EQ(records(err), "7+0 records in\n7+0 records out") << err;
    zqze::Image im = zqze::parse(slurp(img));
    EXPECT_EQ(im.problem, "");
    EXPECT_EQ(im.stored.size(), 7u);
    Result r = zqdd("if=" + q(d.file("src.bin")) + " of=" + q(img) + " bs=64k conv=resume", d.path, kThreads);
    ASSERT_EQ(r.status, 0) << r.err;
    Result back = zqdd("if=" + q(img) + " of=" + q(d.file("back")) + " bs=64k", d.path);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(slurp(d.file("back")) == data);
  }
}

}  // namespace
