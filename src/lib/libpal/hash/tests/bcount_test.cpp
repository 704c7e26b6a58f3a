// Byte-distribution counter: counts against an independent count, on both paths, in one call or
// many; state text, initial counts, percentage report, failures and the counting thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/hash/file_bcount.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/os/os_file.h"

namespace {

// Tests the byte counter through its public functions, mostly over an in-memory source that can be
// told to fail at a chosen offset. Helpers build repeatable data, count it with a plain loop and
// print the expected state text, so the results are checked against code that shares nothing with
// the counter. Many tests run the same steps on the serial and the parallel path. A source is
// declared before its counter and the counter is closed before the source goes away, because the
// counter reads from it during each call.
struct MemSrc {
  std::vector<uint8_t> data;
  int64_t fail_at = -1;  // a read covering this offset fails with -250
  // Counts every call of read, including failed ones and those past the end, so a test can show
  // that a refused call read nothing.
  int reads = 0;
  // Holds the reason of a failed read until the counter fetches it through errcopy.
  errp err{};
  static int read(void* s, void* buf, int len, int64_t off) {
    MemSrc* m = static_cast<MemSrc*>(s);
    m->reads++;
    // The range is half open, from off up to but not including off + len. The default of -1 lies
    // below any valid offset and so never fails a read.
    if (m->fail_at >= off && m->fail_at < off + len) {
      ERRP_SET(&m->err, VERR_DEV_IO, "bad sector at %lld", (long long)m->fail_at);
      return -1;
    }
    if (off >= int64_t(m->data.size())) return 0;
    // The minimum is taken in 64 bits and narrowed afterwards. A read that reaches past the end is
    // answered short, and one that starts there gets 0.
    int n = int(std::min<int64_t>(len, int64_t(m->data.size()) - off));
    memcpy(buf, m->data.data() + off, size_t(n));
    return n;
  }
  static void errcopy(void* s, errp* out) { errp_copy(out, &static_cast<MemSrc*>(s)->err); }
};

// The yardstick for the other tests: one byte at a time, kept too simple to share a mistake with
// the counter.
std::array<uint64_t, 256> reference(const uint8_t* p, size_t n) {
  std::array<uint64_t, 256> c{};
  for (size_t i = 0; i < n; i++) c[p[i]]++;
  return c;
}

// The same size and seed give the same bytes, so a failing case can be repeated.
std::vector<uint8_t> skewed(size_t n, uint32_t seed) {
  // Long runs and a skewed distribution, the shape of real disks.
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n;) {
    size_t run = 1 + rng() % 300;
    // Runs are 1 to 300 bytes long; about a quarter of them are filled with zero.
    uint8_t b = (rng() % 4 == 0) ? 0 : uint8_t(rng());
    // About one byte in eight is replaced by a random one, which breaks up the runs.
    for (size_t k = 0; k < run && i < n; k++, i++) v[i] = (rng() % 8 == 0) ? uint8_t(rng()) : b;
  }
  return v;
}

std::string state_of(file_bcount* c) {
  std::string s(FILE_BCOUNT_STATE_MAX + 1, '\0');
  int n = file_bcount_get_state(c, s.data(), int(s.size()));
  // Cuts the buffer to the returned length, as leftover zero characters would make the string
  // comparisons fail.
  s.resize(size_t(n));
  return s;
}

// Expected form of the state: 256 lower-case hex counts in byte order, commas between them, no
// prefix and no comma at the end. A count of 26 appears as 1a.
std::string state_text(const std::array<uint64_t, 256>& c) {
  std::ostringstream o;
  for (int v = 0; v < 256; v++) o << (v ? "," : "") << std::hex << c[size_t(v)];
  return o.str();
}

// Fields not set here stay zero, so no pool is passed. The parameter block dies on return, but src
// must live until the counter is closed.
file_bcount* open_mem(MemSrc& src, bool parallel, uint32_t chunk, errp* e, const char* init = nullptr) {
  file_bcount_param p{};
  p.src = &src;
  p.read = MemSrc::read;
  p.ecp = MemSrc::errcopy;
  p.chunk = chunk;
  p.parallel = parallel ? 1 : 0;
  p.init_counts = init;
  return file_bcount_open(&p, e);
}

TEST(Bcount, ThreeBytesStateText) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    MemSrc src;
    src.data = {0x00, 0x41, 0x41};
    errp e{};
    file_bcount* c = open_mem(src, parallel, 0, &e);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(0, file_bcount_cal(c, 0, 3));
    std::string want = "1";
    // The leading 1 is the count of byte 0x00; of the other 255 items only the one for 0x41 is not
    // zero.
    for (int v = 1; v < 256; v++) want += v == 0x41 ? ",2" : ",0";
    EXPECT_EQ(state_of(c), want);
    file_bcount_close(c);
  }
}

struct Split {
  const char* name;
  bool parallel;
  uint32_t chunk;
  size_t size;
  std::vector<size_t> calls;  // lengths of the calls; the last may run past the end
};

// Each case cuts the stream differently by path, chunk size and call length; the counts must not
// depend on any of these.
TEST(Bcount, CountsEqualAnIndependentCountHoweverTheStreamIsCut) {
  // 9437517 bytes: after nine calls of 1 MiB the tenth finds only 333 bytes, far less than one
  // chunk of 65536.
  const size_t big = (9u << 20) + 333;
  Split cases[] = {
      {"serial one call", false, 0, big, {big}},
      {"parallel one call", true, 0, big, {big}},
      {"serial whole chunks", false, 1 << 16, big, {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20}},
      {"parallel whole chunks", true, 1 << 16, big, {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20}},
      {"odd chunk, tiny tail", true, 4099, 100003, {40990, 40990, 40990}},
      {"serial odd chunk", false, 4099, 100003, {40990, 40990, 40990}},
      {"chunk above the call", false, 1 << 20, 1000, {1000}},
      {"few bytes", true, 0, 31, {31}},
  };
  for (const Split& k : cases) {
    SCOPED_TRACE(k.name);
    MemSrc src;
    src.data = skewed(k.size, uint32_t(k.size));
    errp e{};
    file_bcount* c = open_mem(src, k.parallel, k.chunk, &e);
    ASSERT_NE(c, nullptr);
    int64_t off = 0;
    for (size_t len : k.calls) {
      // A call that starts at or past the end fails, so a case listing too many calls stops here
      // instead.
      if (off >= int64_t(k.size)) break;
      ASSERT_EQ(0, file_bcount_cal(c, off, int64_t(len))) << e.text;
      off += int64_t(len);
    }
    auto want = reference(src.data.data(), src.data.size());
    // The raw counters and the state text are both checked, since they are separate ways out of
    // the counter.
    const uint64_t* got = file_bcount_counts(c);
    for (int v = 0; v < 256; v++) EXPECT_EQ(got[v], want[size_t(v)]) << v;
    EXPECT_EQ(state_of(c), state_text(want));
    file_bcount_close(c);
  }
}

// A pool given by the caller is used and left running: counters one after another on one pool
// count right, and closing them does not stop it.
TEST(Bcount, AGivenPoolServesCounterAfterCounterAndOutlivesThem) {
  thread_pool_param tp{2, "bcount_thread_pool"};
  thread_pool* pool = thread_pool_init(&tp);
  ASSERT_NE(pool, nullptr);
  for (uint32_t round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    MemSrc src;
    // Size and seed differ per round, so counts carried over from the previous counter would show.
    src.data = skewed((1u << 20) + 7 * round, round);
    file_bcount_param p{};
    p.src = &src;
    p.read = MemSrc::read;
    p.ecp = MemSrc::errcopy;
    p.chunk = 1 << 16;
    p.parallel = 1;
    p.pool = pool;
    errp e{};
    file_bcount* c = file_bcount_open(&p, &e);
    ASSERT_NE(c, nullptr);
    // Round 0 is exactly four calls of 262144 bytes; rounds 1 and 2 need a fifth for their last 7
    // or 14 bytes.
    for (int64_t off = 0; off < int64_t(src.data.size()); off += 1 << 18)
      ASSERT_EQ(0, file_bcount_cal(c, off, 1 << 18)) << e.text;
    EXPECT_EQ(state_of(c), state_text(reference(src.data.data(), src.data.size())));
    file_bcount_close(c);
    // Both pool threads must still be there after the counter was closed.
    EXPECT_EQ(2, thread_pool_threads(pool));
  }
  // The test created the pool, so ending it is left to the test.
  thread_ctx_exit(pool);
}

TEST(Bcount, InitialCountsAreAddedToOnlyWithExactly256Items) {
  MemSrc src;
  src.data = {1, 2, 2};
  std::array<uint64_t, 256> init{};
  // Every byte value gets a different start count, so an item put in the wrong place would be
  // noticed.
  for (int v = 0; v < 256; v++) init[size_t(v)] = uint64_t(v) * 0x10001;
  std::string t256 = state_text(init);
  // Dropping the last item and adding one more give the two nearest wrong lengths.
  std::string t255 = t256.substr(0, t256.rfind(','));
  std::string t257 = t256 + ",5";
  struct Case {
    const char* name;
    const std::string* text;
    bool used;
  } cases[] = {{"256 items", &t256, true}, {"255 items", &t255, false}, {"257 items", &t257, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    errp e{};
    file_bcount* c = open_mem(src, false, 0, &e, k.text->c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(0, file_bcount_cal(c, 0, 3));
    const uint64_t* got = file_bcount_counts(c);
    for (int v = 0; v < 256; v++) {
      // With a wrong number of items the open still succeeds and counting starts from zero. For
      // byte 2 the 256-item case expects 131074 + 2 = 131076.
      uint64_t base = k.used ? init[size_t(v)] : 0;
      EXPECT_EQ(got[v], base + (v == 1) + 2 * (v == 2)) << v;
    }
    file_bcount_close(c);
  }
}

TEST(Bcount, ParseStateRejectsMalformedTexts) {
  std::string ok = state_text({});
  uint64_t v[256];
  EXPECT_EQ(0, file_bcount_parse_state(ok.c_str(), v));
  // One newline at the end is accepted.
  EXPECT_EQ(0, file_bcount_parse_state((ok + "\n").c_str(), v));
  // In order: nothing at all, an empty last item, an empty first item, 256 items whose last is not
  // hex, an empty middle item, and a last item of 17 hex digits, which does not fit 64 bits.
  for (std::string bad : {std::string(""), ok + ",", "," + ok, ok.substr(2) + ",x", std::string("1,,2"),
                          ok.substr(0, ok.size() - 1) + "12345678901234567"}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_EQ(-1, file_bcount_parse_state(bad.c_str(), v));
  }
  EXPECT_EQ(-1, file_bcount_parse_state(nullptr, v));
}

TEST(Bcount, ReportLinesAndPercentages) {
  std::array<uint64_t, 256> c{};
  c[0x00] = 1;
  c[0x41] = 2;
  char* r = file_bcount_report(state_text(c).c_str());
  ASSERT_NE(r, nullptr);
  std::string rep = r;
  // The report is the caller's to free, so it is copied first.
  free(r);
  std::istringstream in(rep);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One heading line plus one line per byte value, hence the 1 + in the indexes below.
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines[0], "Hex\tDec\tChr\tNo\t%");
  EXPECT_EQ(lines[1 + 0x00], "00\t0\t.\t1\t33.33%");
  EXPECT_EQ(lines[1 + 0x41], "41\t65\tA\t2\t66.67%");
  // A space is printed as itself, while control characters, 0x7F and 0xFF appear as a dot.
  EXPECT_EQ(lines[1 + 0x20], "20\t32\t \t0\t0.00%");
  EXPECT_EQ(lines[1 + 0x7F], "7F\t127\t.\t0\t0.00%");
  EXPECT_EQ(lines[1 + 0xFF], "FF\t255\t.\t0\t0.00%");
  // Checked on the whole text, because getline gives the same lines with or without a final
  // newline.
  EXPECT_EQ(rep.back(), '\n');
}

TEST(Bcount, ReportPercentagesAddUpAndBadTextsGiveNothing) {
  std::array<uint64_t, 256> c{};
  std::mt19937_64 rng(9);
  for (auto& x : c) x = rng() % 1000000;
  char* r = file_bcount_report(state_text(c).c_str());
  ASSERT_NE(r, nullptr);
  // The stream keeps its own copy of the text, so the report can be freed right away.
  std::istringstream in(r);
  free(r);
  std::string line;
  std::getline(in, line);
  double sum = 0;
  int n = 0;
  while (std::getline(in, line)) {
    // The share follows the last tab; atof stops at the percent sign.
    sum += atof(line.substr(line.rfind('\t') + 1).c_str());
    n++;
  }
  EXPECT_EQ(n, 256);
  // Rounding to two decimals shifts each share by at most 0.005, so 256 of them may add up to a
  // difference of 1.28.
  EXPECT_NEAR(sum, 100.0, 256 * 0.005);
  // An empty source: every share is 0.00%, never "nan".
  r = file_bcount_report(state_text({}).c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r).find("nan"), std::string::npos);
  free(r);
  std::string t300;
  // Too many items are refused, as is a null text.
  for (int i = 0; i < 300; i++) t300 += i ? ",1" : "1";
  EXPECT_EQ(file_bcount_report(t300.c_str()), nullptr);
  EXPECT_EQ(file_bcount_report(nullptr), nullptr);
}

TEST(Bcount, FailuresLeaveTheirReason) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    {
      MemSrc src;
      src.data = skewed(1 << 20, 4);
      // With chunks of 65536 the failing read is the eleventh, which starts at 655360; the ten
      // before it succeed.
      src.fail_at = 700000;
      errp e{};
      file_bcount* c = open_mem(src, parallel, 1 << 16, &e);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(-1, file_bcount_cal(c, 0, 1 << 20));
      EXPECT_EQ(e.no, VERR_DEV_IO);
      // The text was written by the source, which shows that the error-copy function was used.
      EXPECT_STREQ(e.text, "bad sector at 700000");
      // What was read before the failure is counted.
      auto want = reference(src.data.data(), 655360);
      const uint64_t* got = file_bcount_counts(c);
      for (int v = 0; v < 256; v++) ASSERT_EQ(got[v], want[size_t(v)]) << v;
      file_bcount_close(c);
    }
    {
      MemSrc src;
      src.data = skewed(1000, 5);
      errp e{};
      file_bcount* c = open_mem(src, parallel, 4096, &e);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(-1, file_bcount_cal(c, 5000, 4096));  // nothing there
      EXPECT_EQ(e.no, VERR_EOF);
      EXPECT_EQ(-1, file_bcount_cal(c, 0, 0));
      EXPECT_EQ(e.no, VERR_EOF);
      file_bcount_close(c);
    }
    {
      // A call longer than the first one is refused before anything is read.
      MemSrc src;
      src.data = skewed(1 << 20, 6);
      errp e{};
      file_bcount* c = open_mem(src, parallel, 4096, &e);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(0, file_bcount_cal(c, 0, 8192));
      // Snapshot to compare after the refused call, which is one byte longer than the first.
      int reads = src.reads;
      EXPECT_EQ(-1, file_bcount_cal(c, 8192, 8193));
      EXPECT_EQ(src.reads, reads);
      EXPECT_NE(e.no, 0);
      file_bcount_close(c);
    }
  }
}

TEST(Bcount, SerialStreamEndsAfterAShortPiece) {
  MemSrc src;
  src.data = skewed(5000, 7);
  errp e{};
  file_bcount* c = open_mem(src, false, 4096, &e);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(0, file_bcount_cal(c, 0, 8192));  // 4096 + a short 904
  src.data.resize(20000);                      // even if the source grows, the stream is complete
  // Bytes now exist at offset 5000, so the failure can only come from the stream having been
  // completed.
  EXPECT_EQ(-1, file_bcount_cal(c, 5000, 4096));
  EXPECT_EQ(e.no, VERR_EOF);
  file_bcount_close(c);
}

TEST(Bcount, OpenRefusesMissingFunctions) {
  errp e{};
  file_bcount_param p{};
  // Neither a source nor a read function is given.
  EXPECT_EQ(file_bcount_open(&p, &e), nullptr);
  MemSrc src;
  p.src = &src;
  p.read = MemSrc::read;  // a read function of the caller's needs its error-copy function
  EXPECT_EQ(file_bcount_open(&p, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  EXPECT_EQ(file_bcount_close(nullptr), 0);
}

// Each entry under /proc/self/task is one live thread. A thread that ends before its file is
// opened adds an empty name, which matches no prefix used here.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + de->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.push_back(n);
  }
  closedir(d);
  return names;
}

int count_prefix(const std::vector<std::string>& v, const std::string& p) {
  int n = 0;
  for (const auto& s : v) n += s.compare(0, p.size(), p) == 0;
  return n;
}

TEST(Bcount, ThreadsAreNamedAndEndWithTheContext) {
  MemSrc src;
  src.data = skewed(1 << 16, 8);
  errp e{};
  file_bcount* c = open_mem(src, false, 4096, &e);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(0, file_bcount_cal(c, 0, 8192));
  // A serial counter has exactly one counting thread while open, and none once closed.
  EXPECT_EQ(count_prefix(thread_names(), "bcount_cal"), 1);
  file_bcount_close(c);
  EXPECT_EQ(count_prefix(thread_names(), "bcount_cal"), 0);

  c = open_mem(src, true, 4096, &e);
  ASSERT_NE(c, nullptr);
  // Each pool thread names itself when it first runs, which on a busy machine may come well
  // after the open returns. Linux keeps 15 characters of a thread's name.
  int named = 0;
  // Polls for up to 10000 rounds of about a millisecond and stops at the first name seen.
  for (int i = 0; i < 10000 && (named = count_prefix(thread_names(), "bcount_thread_p")) == 0; i++)
    usleep(1000);
  // Only one is required, because the other pool threads may not have named themselves yet.
  EXPECT_GE(named, 1);
  file_bcount_close(c);
  // No pool was passed in, so closing the counter must end the pool it made for itself.
  EXPECT_EQ(count_prefix(thread_names(), "bcount_thread_p"), 0);
}

TEST(Bcount, PlatformFileReadByDefault) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/zq_bcount_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/in.bin";
  auto data = skewed(300001, 10);
  {
    // The inner scope closes the stream, so all bytes are written before the file is opened for
    // reading.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  errp e{};
  os_file* f = os_file_open(path.c_str(), OS_FILE_READ, &e);
  ASSERT_NE(f, nullptr) << e.text;
  for (bool parallel : {false, true}) {
    file_bcount_param p{};
    // With no read or error-copy function set, the source is taken as a platform file. Both passes
    // use the same open file, which stays the test's to close.
    p.src = f;
    p.chunk = 65536;
    p.parallel = parallel;
    file_bcount* c = file_bcount_open(&p, &e);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(0, file_bcount_cal(c, 0, 1 << 20)) << e.text;  // the file ends first: a short read
    EXPECT_EQ(state_of(c), state_text(reference(data.data(), data.size())));
    file_bcount_close(c);
  }
  os_file_close(f);
  // The directory must be empty before rmdir can remove it.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
