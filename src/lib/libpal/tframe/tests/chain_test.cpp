// Chained reads and writes (request/answer formats, local executors, list walks) and the fill
// writer, against an in-memory device that counts its calls and fails where it is told to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/pwritex.h"

namespace {

// A device of `data` bytes: reads stop at its end; writes grow it. fail_at makes the transfer
// that covers that offset fail with -250; short_write_after makes writes past that offset short.
struct MemDev {
  std::vector<uint8_t> data;
  // -1 switches the fault off; 0 is a real offset and would fail the first byte.
  int64_t fail_at = -1;
  int reads = 0, writes = 0, chains = 0;
  // Holds the bytes accepted, not the bytes asked for. A failed write adds no entry, though it
  // still counts in writes.
  std::vector<int> write_lens;
  std::vector<std::vector<uint8_t>> write_bufs;  // kept only when keep_writes
  bool keep_writes = false;
  int64_t short_write_after = -1;
  errp err{};

  static int pread(void* d, void* buf, int len, int64_t off) {
    MemDev* m = static_cast<MemDev*>(d);
    m->reads++;
    // The fault hits when fail_at lies in [off, off + len). With fail_at 150 a read of 100 bytes
    // at 100 fails, and the text names the start of the transfer, 100.
    if (m->fail_at >= 0 && m->fail_at >= off && m->fail_at < off + len) {
      ERRP_SET(&m->err, VERR_DEV_IO, "read failed at %lld", (long long)off);
      return -1;
    }
    // Reading past the end is a count of 0, not an error; the tests of short pieces depend on
    // this.
    if (off >= int64_t(m->data.size())) return 0;
    int n = int(std::min<int64_t>(len, int64_t(m->data.size()) - off));
    memcpy(buf, m->data.data() + off, size_t(n));
    return n;
  }
  static int pwrite(void* d, const void* buf, int len, int64_t off) {
    MemDev* m = static_cast<MemDev*>(d);
    m->writes++;
    if (m->fail_at >= 0 && m->fail_at >= off && m->fail_at < off + len) {
      ERRP_SET(&m->err, VERR_DISK_FULL, "write failed at %lld", (long long)off);
      return -1;
    }
    int n = len;
    // With the limit at 620, a write of 20 bytes at 612 stores 8. A write starting beyond the
    // limit stores 0, which the max keeps from going negative.
    if (m->short_write_after >= 0 && off + len > m->short_write_after)
      n = int(std::max<int64_t>(0, m->short_write_after - off));
    // Growing fills a gap before off with zeros, so tests may write far past the current end.
    if (size_t(off + n) > m->data.size()) m->data.resize(size_t(off + n));
    memcpy(m->data.data() + off, buf, size_t(n));
    m->write_lens.push_back(n);
    if (m->keep_writes) m->write_bufs.emplace_back(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
    return n;
  }
  // Hands out the last recorded error; it is not cleared, so a later success leaves it in place.
  static void errcopy(void* d, errp* out) { errp_copy(out, &static_cast<MemDev*>(d)->err); }
  // An encrypting device: the buffer is scrambled in place and stored scrambled.
  static int pwrite_scramble(void* d, const void* buf, int len, int64_t off) {
    // The change goes through to the caller's own buffer. A writer that reuses the buffer without
    // refilling it would scramble it a second time and store the plain bytes.
    for (int i = 0; i < len; i++) const_cast<uint8_t*>(static_cast<const uint8_t*>(buf))[i] ^= 0x5A;
    return pwrite(d, buf, len, off);
  }
  // The device's chained read and write: the local executors over this device.
  static int cpread(void* d, const void* req, int req_len, void* ans, int cap) {
    // Pieces of a chain go through pread as well, so they add to reads on top of the one added to
    // chains.
    MemDev* m = static_cast<MemDev*>(d);
    m->chains++;
    // The executor reports into the record that errcopy reads from, so a walk receives a refused
    // request the same way as a failed read.
    return file_chain_cpread_buf(d, pread, errcopy, req, req_len, ans, cap, &m->err);
  }
  static int cpwrite(void* d, const void* req, int req_len, void* ans, int cap) {
    MemDev* m = static_cast<MemDev*>(d);
    m->chains++;
    return file_chain_cpwrite_buf(d, pwrite, errcopy, req, req_len, ans, cap, &m->err);
  }
  // The order must follow the fields of file_chain_dev_ops. The two chain functions share one
  // type, so swapping them would still compile.
  static file_chain_dev_ops ops() { return file_chain_dev_ops{pread, pwrite, cpread, cpwrite, errcopy}; }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // A fixed seed gives the same bytes on each run, and different seeds let a test tell its buffers
  // apart.
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  // Encodes the bytes here rather than through the library's helpers, so a change of byte order
  // there makes the comparisons fail.
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
  put32(v, uint32_t(x));
  put32(v, uint32_t(x >> 32));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct Piece {
  int32_t rel;
  uint32_t len;
};

// The result has 8 + 8 * n bytes, so two pieces make 24. Lengths are taken as given, which lets a
// test ask for more than the device holds.
std::vector<uint8_t> read_request(int64_t base, const std::vector<Piece>& ps) {
  std::vector<uint8_t> r;
  put64(r, uint64_t(base));
  for (const Piece& p : ps) {
    put32(r, uint32_t(p.rel));
    put32(r, p.len);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Local chained read

TEST(ChainExec, ReadTwoPiecesGivesCountsAndDataInOrder) {
  MemDev dev;
  dev.data = pattern(8192, 1);
  // The pieces lie at absolute offsets 4096 and 4196.
  auto req = read_request(4096, {{0, 10}, {100, 20}});
  std::vector<uint8_t> ans(1024);
  errp e{};
  int n = file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                int(ans.size()), &e);
  ASSERT_EQ(n, 4 + 10 + 4 + 20);
  EXPECT_EQ(get32(&ans[0]), 10u);
  EXPECT_EQ(0, memcmp(&ans[4], &dev.data[4096], 10));
  // The second record starts after the first count and its data, 4 + 10 = 14, and its data at 18.
  EXPECT_EQ(get32(&ans[14]), 20u);
  EXPECT_EQ(0, memcmp(&ans[18], &dev.data[4196], 20));
}

TEST(ChainExec, ReadShortPieceEndsTheAnswer) {
  MemDev dev;
  dev.data = pattern(4096 + 105, 2);  // the second piece (at 4196) has only 5 bytes
  auto req = read_request(4096, {{0, 10}, {100, 20}, {200, 7}});
  std::vector<uint8_t> ans(1024);
  errp e{};
  int n = file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                int(ans.size()), &e);
  // The second record carries only the 5 bytes that exist, and the third has no record at all, not
  // even a count of 0.
  ASSERT_EQ(n, 4 + 10 + 4 + 5);
  EXPECT_EQ(get32(&ans[14]), 5u);
  EXPECT_EQ(0, memcmp(&ans[18], &dev.data[4196], 5));
  EXPECT_EQ(dev.reads, 2);  // the third piece is never read
}

TEST(ChainExec, MalformedRequestLengthsAreRefused) {
  MemDev dev;
  dev.data = pattern(4096, 3);
  std::vector<uint8_t> req = read_request(0, {{0, 4}, {8, 4}});
  std::vector<uint8_t> ans(256);
  // 0, 4 and 7 lack a full base. 12, 20 and 23 leave 4, 12 and 15 bytes after it, none a multiple
  // of the 8-byte entry.
  for (int len : {0, 4, 7, 12, 20, 23}) {
    SCOPED_TRACE(len);
    errp e{};
    EXPECT_EQ(-1, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), len, ans.data(),
                                        int(ans.size()), &e));
    EXPECT_EQ(e.no, VERR_GENERAL);
    EXPECT_EQ(std::string(e.text), "invalid param lbs=" + std::to_string(len) + " <8");
  }
  // The base alone is a valid, empty request.
  errp e{};
  EXPECT_EQ(0, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), 8, ans.data(), 256, &e));
}

TEST(ChainExec, ReadAnswerThatWouldNotFitIsRefused) {
  MemDev dev;
  dev.data = pattern(4096, 4);
  auto req = read_request(0, {{0, 10}, {100, 20}});
  std::vector<uint8_t> ans(64);
  errp e{};
  // 14 + 24 = 38 bytes are needed.
  EXPECT_EQ(-1, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                      37, &e));
  // The first piece needs 14 bytes and fits in 37; the refusal comes at the second, where 14 + 4 +
  // 20 exceeds the room.
  EXPECT_STREQ(e.text, "Data may be incorrect");
  // Exactly 38 bytes of room is enough, which fixes the limit to the byte.
  EXPECT_EQ(38, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                      38, &e));
}

TEST(ChainExec, ReadFailureCarriesTheDeviceError) {
  MemDev dev;
  dev.data = pattern(4096, 5);
  // Lies inside the second piece, which covers 100 to 199, so the first piece is read before the
  // failure.
  dev.fail_at = 150;
  auto req = read_request(0, {{0, 10}, {100, 100}});
  std::vector<uint8_t> ans(512);
  errp e{};
  EXPECT_EQ(-1, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                      int(ans.size()), &e));
  EXPECT_EQ(e.no, VERR_DEV_IO);
  // The text comes from the device, so this shows that the copy function ran and no general
  // message replaced it.
  EXPECT_STREQ(e.text, "read failed at 100");
}

TEST(ChainExec, NegativeRelativeOffsetsReachBeforeTheBase) {
  MemDev dev;
  dev.data = pattern(4096, 6);
  auto req = read_request(1000, {{-1000, 8}, {-8, 8}});
  std::vector<uint8_t> ans(64);
  errp e{};
  // Two records of 4 + 8 bytes. The pieces resolve to offsets 0 and 992; offset 0 is the lowest
  // that is still accepted.
  ASSERT_EQ(24, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                      64, &e));
  EXPECT_EQ(0, memcmp(&ans[4], &dev.data[0], 8));
  EXPECT_EQ(0, memcmp(&ans[16], &dev.data[992], 8));
}

// ---------------------------------------------------------------------------------------------
// Local chained write

std::vector<uint8_t> write_request(int64_t base, const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& ps) {
  // Unlike a read request, each entry is followed by its data, so the place of an entry depends on
  // the lengths before it.
  std::vector<uint8_t> r;
  put64(r, uint64_t(base));
  for (const auto& [rel, d] : ps) {
    put32(r, uint32_t(rel));
    put32(r, uint32_t(d.size()));
    r.insert(r.end(), d.begin(), d.end());
  }
  return r;
}

TEST(ChainExec, WriteStoresPiecesAndAnswersCounts) {
  MemDev dev;
  dev.data.assign(1024, 0);
  auto a = pattern(10, 7), b = pattern(33, 8);
  auto req = write_request(512, {{0, a}, {100, b}});
  std::vector<uint8_t> ans(16);
  errp e{};
  // The answer holds counts only: two pieces give 8 bytes, whatever their data lengths.
  ASSERT_EQ(8, file_chain_cpwrite_buf(&dev, MemDev::pwrite, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                      int(ans.size()), &e));
  EXPECT_EQ(get32(&ans[0]), 10u);
  EXPECT_EQ(get32(&ans[4]), 33u);
  EXPECT_EQ(0, memcmp(&dev.data[512], a.data(), 10));
  EXPECT_EQ(0, memcmp(&dev.data[612], b.data(), 33));
}

TEST(ChainExec, WriteShortCountEndsTheAnswer) {
  MemDev dev;
  // The device starts empty and grows. The second piece covers 612 to 631 and is cut at 620, so 8
  // of its 20 bytes are stored.
  dev.short_write_after = 620;
  auto req = write_request(512, {{0, pattern(10, 9)}, {100, pattern(20, 10)}, {200, pattern(5, 11)}});
  std::vector<uint8_t> ans(16);
  errp e{};
  ASSERT_EQ(8, file_chain_cpwrite_buf(&dev, MemDev::pwrite, MemDev::errcopy, req.data(), int(req.size()), ans.data(),
                                      int(ans.size()), &e));
  EXPECT_EQ(get32(&ans[4]), 8u);
  // The third piece is never tried, although its data was in the request.
  EXPECT_EQ(dev.writes, 2);
}

TEST(ChainExec, MalformedWriteRequestsAndAnswerRoom) {
  MemDev dev;
  auto req = write_request(0, {{0, pattern(10, 12)}, {50, pattern(10, 13)}});  // 8 + 18 + 18 = 44
  std::vector<uint8_t> ans(16);
  struct Case {
    int req_len, ans_cap;
    const char* text;
  } cases[] = {
      {4, 16, "invalid param lbs=4 <8"},    // no base
      {12, 16, "invalid param lbs=12 <8"},  // a header cut short
      {20, 16, "invalid param lbs=20 <8"},  // data of the first piece cut short
      {30, 16, "invalid param lbs=30 <8"},  // second header cut short
      {43, 16, "invalid param lbs=43 <8"},  // second piece's data one byte short
      {44, 7, "Data may be incorrect"},     // room for one count only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req_len);
    errp e{};
    // The request buffer is always the complete one; only the stated length changes, so each case
    // is a valid request cut short.
    EXPECT_EQ(-1, file_chain_cpwrite_buf(&dev, MemDev::pwrite, MemDev::errcopy, req.data(), c.req_len, ans.data(),
                                         c.ans_cap, &e));
    EXPECT_STREQ(e.text, c.text);
  }
  // The whole request is checked first: a malformed one writes none of its pieces.
  EXPECT_EQ(0, dev.writes);
  errp e{};
  // The same bytes at full length and with room for two counts pass, so the refusals above came
  // from the length or the room alone.
  EXPECT_EQ(8, file_chain_cpwrite_buf(&dev, MemDev::pwrite, MemDev::errcopy, req.data(), 44, ans.data(), 8, &e));
}

// A piece whose absolute offset (base + relative offset) is negative, or does not fit 64 bits,
// is refused before anything moves: in a read where it comes, in a write for the whole request.
TEST(ChainExec, PiecesOutsideTheOffsetRangeAreRefused) {
  MemDev dev;
  dev.data = pattern(4096, 14);
  struct Case {
    const char* what;
    int64_t base;
    int32_t rel;
  } cases[] = {
      {"before offset 0", 10, -11},
      {"negative base", -4096, 0},
      {"past 64 bits", INT64_MAX - 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The absolute offsets come out as -1, -4096 and INT64_MAX. The last one is itself a valid
    // number, but 4 bytes from there would pass the limit.
    auto rq = read_request(c.base, {{c.rel, 4}});
    std::vector<uint8_t> ans(64);
    errp e{};
    EXPECT_EQ(-1, file_chain_cpread_buf(&dev, MemDev::pread, MemDev::errcopy, rq.data(), int(rq.size()), ans.data(),
                                        64, &e));
    // This code sets a bad offset apart from a malformed length, which gives VERR_GENERAL.
    EXPECT_EQ(VERR_INVALID_PARAM, e.no);
    // In a write, after a good first piece: neither piece is written.
    std::vector<uint8_t> wr;
    put64(wr, uint64_t(c.base));
    // For base -4096 the first relative offset becomes 4196, which lands at absolute 100, so only
    // the second piece is out of range there.
    for (int32_t rel : {int32_t(-c.base > 0 ? -c.base + 100 : 0), c.rel}) {
      put32(wr, uint32_t(rel));
      put32(wr, 4);
      for (int i = 0; i < 4; i++) wr.push_back('W');
    }
    // Clears the count for each case, so the check below sees this request alone.
    dev.writes = 0;
    errp e2{};
    EXPECT_EQ(-1, file_chain_cpwrite_buf(&dev, MemDev::pwrite, MemDev::errcopy, wr.data(), int(wr.size()), ans.data(),
                                         64, &e2));
    EXPECT_EQ(VERR_INVALID_PARAM, e2.no);
    EXPECT_EQ(0, dev.writes);
  }
}

// ---------------------------------------------------------------------------------------------
// List walks

struct WalkFixture : ::testing::Test {
  MemDev dev;
  // Must be zero-filled, since init first frees whatever the pointers hold.
  file_chain_ctx c{};
  errp e{};
  void init(int32_t bs, bool chains = true) {
    file_chain_dev_ops ops = MemDev::ops();
    // The context keeps a pointer to e, so the record has to live as long as c.
    ASSERT_EQ(0, file_chain_init(&c, bs, &ops, chains ? 1 : 0, &e));
  }
  // Runs after a failed assertion too, so the tests need not free the context themselves.
  void TearDown() override { file_chain_free(&c); }
};

TEST_F(WalkFixture, ThresholdBetweenChainedAndDirectItems) {
  // With 64 KiB blocks an item of 65532 bytes or more is read directly; 65531 travels in a chain.
  dev.data = pattern(1 << 20, 20);
  init(65536);
  struct Case {
    int32_t len;
    int chains, reads;
  } cases[] = {{65531, 1, 1}, {65532, 0, 1}, {65536, 0, 1}, {65537, 0, 2}, {100, 1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.len);
    std::vector<uint8_t> buf(size_t(k.len));
    dev.chains = dev.reads = 0;
    // Without this the next case would walk the earlier items again, whose buffers are gone by
    // then.
    file_chain_items_reset(&c);
    ASSERT_GE(file_chain_item_add(&c, 1000, k.len, buf.data()), 0);
    ASSERT_EQ(0, file_chain_read_items(&c, &dev, 4096));
    EXPECT_EQ(dev.chains, k.chains);
    // 65537 bytes take two direct steps, 65536 and 1. A chained item costs one read as well, made
    // by the executor, so the chain count is what tells the two routes apart.
    EXPECT_EQ(dev.reads, k.reads);
    EXPECT_EQ(c.items[0].done, k.len);
    // The base 4096 plus the item offset 1000 gives 5096.
    EXPECT_EQ(0, memcmp(buf.data(), &dev.data[5096], size_t(k.len)));
  }
}

TEST_F(WalkFixture, MixedItemsReadBackExactlyAndSplitIntoChains) {
  // Large enough for the longest list the loop can make: 200 gaps below 5000 bytes plus the items
  // stay under 1.3 million, so no item comes up short.
  dev.data = pattern(4 << 20, 21);
  init(4096);
  std::mt19937 rng(77);
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<int64_t> offs;
  int64_t off = 0;
  for (int i = 0; i < 200; i++) {
    // Each 17th item is at least one block long and goes directly, which also forces the pending
    // chain out before it. The others stay below 700 bytes and are chained.
    int32_t len = (i % 17 == 0) ? int32_t(4096 + rng() % 9000) : int32_t(rng() % 700);
    off += rng() % 5000;
    bufs.emplace_back(size_t(len) + 1, 0xEE);  // one sentinel byte after each buffer
    offs.push_back(off);
    // The walk keeps this pointer while bufs goes on growing. That works because moving an inner
    // vector keeps its heap storage where it is.
    file_chain_item_add(&c, off, len, bufs.back().data());
    off += len;
  }
  ASSERT_EQ(0, file_chain_read_items(&c, &dev, 12345));
  int64_t total = 0;
  for (int i = 0; i < c.count; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(c.items[i].done, c.items[i].len);
    EXPECT_EQ(0, memcmp(bufs[size_t(i)].data(), &dev.data[size_t(12345 + offs[size_t(i)])], size_t(c.items[i].len)));
    // The byte after the item must be untouched, which shows that no count or neighbouring data
    // ran over the end.
    EXPECT_EQ(bufs[size_t(i)].back(), 0xEE);
    total += c.items[i].len;
  }
  EXPECT_EQ(c.bytes, total);
  // Small items share requests: far fewer chains than small items, and never an oversized one.
  EXPECT_GT(dev.chains, 1);
  EXPECT_LT(dev.chains, 150);
  // Reads include the pieces inside chains, so direct steps are what remains after taking off one
  // per small item. This holds as long as no small item has length 0, because an empty piece is
  // answered without a read.
  EXPECT_EQ(c.requests, dev.chains + (dev.reads - [&] {
                          int chained = 0;
                          for (int i = 0; i < c.count; i++) chained += (c.items[i].len + 4 < 4096);
                          return chained;
                        }()));
}

TEST_F(WalkFixture, WithoutChainsEveryItemIsReadDirectly) {
  dev.data = pattern(1 << 16, 22);
  // The device still offers both chain functions; only the flag keeps them from being used.
  init(4096, false);
  std::vector<uint8_t> a(10), b(5000);
  file_chain_item_add(&c, 0, 10, a.data());
  file_chain_item_add(&c, 100, 5000, b.data());
  ASSERT_EQ(0, file_chain_read_items(&c, &dev, 0));
  EXPECT_EQ(dev.chains, 0);
  EXPECT_EQ(dev.reads, 3);  // 10, then 4096 + 904
  EXPECT_EQ(0, memcmp(b.data(), &dev.data[100], 5000));
}

TEST_F(WalkFixture, ItemsPastTheEndGetShortCounts) {
  dev.data = pattern(10000, 23);
  init(4096);
  std::vector<uint8_t> a(100), b(100), d(100), big(8000);
  file_chain_item_add(&c, 9850, 100, a.data());  // full
  file_chain_item_add(&c, 9950, 100, b.data());  // 50 bytes left
  file_chain_item_add(&c, 10050, 100, d.data()); // beyond the end: the chain ended before it
  file_chain_item_add(&c, 6000, 8000, big.data());  // direct, short: 4000
  ASSERT_EQ(0, file_chain_read_items(&c, &dev, 0));
  EXPECT_EQ(c.items[0].done, 100);
  // Bytes 9950 to 9999 exist, so this piece is short and ends the chain.
  EXPECT_EQ(c.items[1].done, 50);
  // Not reached by the answer, so it keeps the 0 set when it was put into the chain.
  EXPECT_EQ(c.items[2].done, 0);
  // The walk goes on after a short chain. The first step asks for 4096 bytes at 6000, gets 4000
  // and ends the item without a second step.
  EXPECT_EQ(c.items[3].done, 4000);
}

TEST_F(WalkFixture, WriteWalkStoresEveryItem) {
  dev.data.assign(1 << 20, 0);
  init(4096);
  std::vector<std::vector<uint8_t>> bufs;
  std::mt19937 rng(5);
  int64_t off = 0;
  for (int i = 0; i < 100; i++) {
    // Items of 5000 bytes exceed the block and go directly. The others have up to 1500 bytes, so a
    // request of 4096 holds at least two of them.
    int32_t len = (i % 9 == 0) ? 5000 : int32_t(1 + rng() % 1500);
    bufs.push_back(pattern(size_t(len), uint32_t(i)));
    file_chain_item_add(&c, off, len, bufs.back().data());
    // The gap is never negative, so no item overwrites another and each can be compared after the
    // walk.
    off += len + int64_t(rng() % 300);
  }
  ASSERT_EQ(0, file_chain_write_items(&c, &dev, 777));
  for (int i = 0; i < c.count; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.items[i].done, c.items[i].len);
    // 777 is the base of the walk; the item offsets are relative to it.
    EXPECT_EQ(0, memcmp(&dev.data[size_t(777 + c.items[i].off)], bufs[size_t(i)].data(), bufs[size_t(i)].size()));
  }
  EXPECT_GT(dev.chains, 1);
}

TEST_F(WalkFixture, WriteItemsTravelInAChainOnlyWhenTheyFitOneRequest) {
  // A chained write carries base (8), entry (8) and data: 65520 bytes fill a 64 KiB request
  // exactly; 65521 to 65523 bytes (length plus 12 still below the block size) go directly.
  dev.data.assign(1 << 18, 0);
  init(65536);
  struct Case {
    int32_t len;
    int chains;
  } cases[] = {{65520, 1}, {65521, 0}, {65523, 0}, {65524, 0}, {100, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.len);
    std::vector<uint8_t> buf = pattern(size_t(k.len), 3);
    dev.chains = dev.writes = 0;
    file_chain_items_reset(&c);
    // Base and item offset are both 0, so only the length decides between a chain and direct
    // steps.
    file_chain_item_add(&c, 0, k.len, buf.data());
    ASSERT_EQ(0, file_chain_write_items(&c, &dev, 0));
    EXPECT_EQ(dev.chains, k.chains);
    EXPECT_EQ(c.items[0].done, k.len);
    EXPECT_EQ(0, memcmp(dev.data.data(), buf.data(), size_t(k.len)));
  }
}

TEST_F(WalkFixture, DryRunTransfersNothing) {
  dev.data = pattern(1 << 16, 24);
  init(4096);
  // Set after init, which leaves this flag alone.
  c.dry_run = 1;
  std::vector<uint8_t> a(10, 0), b(9000, 0);
  file_chain_item_add(&c, 0, 10, a.data());
  file_chain_item_add(&c, 50, 9000, b.data());
  ASSERT_EQ(0, file_chain_read_items(&c, &dev, 0));
  // The same list serves both directions, since a walk starts each item's count afresh.
  ASSERT_EQ(0, file_chain_write_items(&c, &dev, 0));
  EXPECT_EQ(dev.reads + dev.writes + dev.chains, 0);
  EXPECT_EQ(c.items[0].done, 10);
  EXPECT_EQ(c.items[1].done, 9000);
  // The items count as complete although the buffer was never filled, so callers must not use the
  // data after a dry run.
  EXPECT_EQ(a, std::vector<uint8_t>(10, 0));
}

struct ErrLog {
  std::vector<std::pair<std::string, int64_t>> calls;
  // Copies the operation name into a string, so the log does not depend on the pointer it was
  // given.
  static void on_error(void* arg, const char* op, int64_t off) { static_cast<ErrLog*>(arg)->calls.emplace_back(op, off); }
};

TEST_F(WalkFixture, FailedTransfersReportTheirOperationAndOffset) {
  // Base 1000; item 0: 100 bytes at +0 (chained), item 1: 9000 bytes at +2000 (direct, steps of
  // 4096 bytes at 3000, 7096, 11192). fail_at is absolute.
  struct Case {
    bool write;
    int64_t fail_at;
    const char* op;
    int64_t off;
  } cases[] = {
      {false, 1050, "cpread", 1000},   // inside the chained item: the chain fails at the base
      {false, 8000, "pread", 7096},    // in the second step of the large item
      {true, 1050, "cpwrite", 1000},
      {true, 4000, "pwrite", 3000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    MemDev d;
    d.data = pattern(1 << 16, 25);
    d.fail_at = k.fail_at;
    // Each case needs its own context, device and record, so that an error from one case cannot
    // satisfy the checks of the next.
    file_chain_ctx cc{};
    file_chain_dev_ops ops = MemDev::ops();
    errp err{};
    ASSERT_EQ(0, file_chain_init(&cc, 4096, &ops, 1, &err));
    ErrLog log;
    // The callbacks are set after init, which does not touch them.
    cc.cb.arg = &log;
    cc.cb.on_error = ErrLog::on_error;
    std::vector<uint8_t> a(100), b(9000);
    file_chain_item_add(&cc, 0, 100, a.data());
    file_chain_item_add(&cc, 2000, 9000, b.data());
    // At base 1000 the chained item covers 1000 to 1099, so 1050 fails the chain before the large
    // item starts. For 8000 the chain succeeds first, then the step from 7096 to 11191 fails.
    int r = k.write ? file_chain_write_items(&cc, &d, 1000) : file_chain_read_items(&cc, &d, 1000);
    EXPECT_EQ(r, -1);
    // The walk ends at the first failure, so there is one report and not one for each item left.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, k.op);
    EXPECT_EQ(log.calls[0].second, k.off);
    EXPECT_NE(err.no, 0);  // the device's reason reached the context's record
    file_chain_free(&cc);
  }
}

TEST_F(WalkFixture, StopCheckEndsTheWalkEarlyWithSuccess) {
  dev.data = pattern(1 << 16, 26);
  init(4096);
  struct Stop {
    int items = 0;
    // Answers non-zero at the second call. The walk asks once after each item, so that is after
    // the second item.
    static int stop(void* a) { return ++static_cast<Stop*>(a)->items >= 2; }
  } st;
  c.cb.arg = &st;
  c.cb.stop = Stop::stop;
  // 5000 bytes exceed the block of 4096, so each item is read directly and is complete before stop
  // is asked. A chained item could still be waiting at that point and would then be dropped.
  std::vector<uint8_t> a(5000), b(5000), d(5000);
  file_chain_item_add(&c, 0, 5000, a.data());
  file_chain_item_add(&c, 6000, 5000, b.data());
  file_chain_item_add(&c, 12000, 5000, d.data());
  EXPECT_EQ(0, file_chain_read_items(&c, &dev, 0));
  EXPECT_EQ(c.items[1].done, 5000);
  EXPECT_EQ(c.items[2].done, 0);
}

// A device whose chained read answers a crafted text, to check the answer walk.
struct Crafted {
  std::vector<uint8_t> answer;
  static int cp(void* d, const void*, int, void* ans, int cap) {
    Crafted* c = static_cast<Crafted*>(d);
    // Keeps to the room it was given, so the malformed part of an answer is its content and not
    // its size.
    int n = int(std::min<size_t>(c->answer.size(), size_t(cap)));
    if (n) memcpy(ans, c->answer.data(), size_t(n));
    return n;
  }
  // The walk refuses to start without these functions. They fail if called, so an item that took
  // the direct route would show up as an error.
  static int rd(void*, void*, int, int64_t) { return -1; }
  static int wr(void*, const void*, int, int64_t) { return -1; }
};

TEST(ChainWalk, MalformedAnswersFailTheWalk) {
  // The count and the amount of data are given separately, so a record can claim more than it
  // carries.
  auto rec = [](uint32_t cnt, size_t data) {
    std::vector<uint8_t> v;
    put32(v, cnt);
    v.insert(v.end(), data, 0x5A);
    return v;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool write;
    std::vector<uint8_t> answer;
    const char* text;
  } cases[] = {
      {"read: trailing partial count", false, cat(rec(10, 10), {1, 2}), "Not Enough Data"},
      {"read: more records than pieces", false, cat(cat(rec(10, 10), rec(20, 20)), rec(1, 1)), "Too much Data"},
      {"read: count beyond the answer", false, cat(rec(10, 10), rec(20, 5)), "Data may be incorrect or incomplete"},
      {"read: count beyond the piece", false, rec(11, 11), "Data may be incorrect or incomplete"},
      {"write: trailing partial count", true, {10, 0, 0, 0, 20}, "Not Enough Data"},
      {"write: more counts than pieces", true, cat(cat(rec(10, 0), rec(20, 0)), rec(0, 0)), "Too much Data"},
      {"write: count beyond the piece", true, rec(99, 0), "Data may be incorrect or incomplete"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Crafted dev{k.answer};
    // No error copy function is needed: the walk itself writes the reason for a malformed answer
    // into the context's record.
    file_chain_dev_ops ops{Crafted::rd, Crafted::wr, Crafted::cp, Crafted::cp, nullptr};
    file_chain_ctx c{};
    errp e{};
    ASSERT_EQ(0, file_chain_init(&c, 4096, &ops, 1, &e));
    std::vector<uint8_t> a(10, 0), b(20, 0);
    file_chain_item_add(&c, 0, 10, a.data());
    file_chain_item_add(&c, 100, 20, b.data());
    // The pieces have 10 and 20 bytes, and both directions use the same list.
    int r = k.write ? file_chain_write_items(&c, &dev, 0) : file_chain_read_items(&c, &dev, 0);
    EXPECT_EQ(r, -1);
    // In the case of a count beyond the answer, the first record takes 14 bytes, then a count of
    // 20 meets only 5 bytes of data. In the case of a count beyond the piece, 11 is refused for a
    // piece of 10 although the 11 bytes are there.
    EXPECT_STREQ(e.text, k.text);
    file_chain_free(&c);
  }
}

TEST(ChainWalk, EmptyAnswerResetsTheChain) {
  // An answer of length 0 has no records, so the walk succeeds and the missing data shows only in
  // the done count.
  Crafted dev{{}};
  file_chain_dev_ops ops{Crafted::rd, Crafted::wr, Crafted::cp, Crafted::cp, nullptr};
  file_chain_ctx c{};
  errp e{};
  ASSERT_EQ(0, file_chain_init(&c, 4096, &ops, 1, &e));
  std::vector<uint8_t> a(10, 0);
  file_chain_item_add(&c, 0, 10, a.data());
  EXPECT_EQ(0, file_chain_read_items(&c, &dev, 0));
  EXPECT_EQ(c.items[0].done, 0);
  EXPECT_EQ(c.req_len, 0);
  file_chain_free(&c);
}

// ---------------------------------------------------------------------------------------------
// Fill writer

TEST(Pwritex, ByteFillWritesWholeBuffersOfThatByte) {
  for (int fill : {0x00, 0xAB}) {
    SCOPED_TRACE(fill);
    MemDev dev;
    errp e{};
    pwritex w{};
    // The write function, the error copy and the record are set before init, which leaves them
    // alone and can already report into the record.
    w.write = MemDev::pwrite;
    w.ecp = MemDev::errcopy;
    w.err = &e;
    ASSERT_EQ(0, pwritex_init(&w, &dev, fill, 1 << 20));
    ASSERT_EQ(int64_t(10) << 20, pwritex_exec(&w, int64_t(10) << 20, 0));
    // 10 MiB through a buffer of 1 MiB makes ten full writes and no shorter one at the end.
    EXPECT_EQ(dev.write_lens, std::vector<int>(10, 1 << 20));
    ASSERT_EQ(dev.data.size(), size_t(10) << 20);
    for (size_t i = 0; i < dev.data.size(); i++)
      if (dev.data[i] != fill) FAIL() << "byte " << i;
    pwritex_free(&w);
    // The first call cleared the pointer, so the second has nothing left to free.
    pwritex_free(&w);
    EXPECT_EQ(w.buf, nullptr);
  }
}

TEST(Pwritex, RandomFillGivesNewBytesForEveryWrite) {
  MemDev dev;
  dev.keep_writes = true;
  errp e{};
  pwritex w{};
  w.write = MemDev::pwrite;
  w.ecp = MemDev::errcopy;
  w.err = &e;
  // The generator state is 0 here and is seeded from the clock, so the bytes differ between runs
  // and the checks below rely on their spread only.
  ASSERT_EQ(0, pwritex_init(&w, &dev, PWRITEX_RANDOM, 1 << 20));
  ASSERT_EQ(int64_t(10) << 20, pwritex_exec(&w, int64_t(10) << 20, 4096));
  ASSERT_EQ(dev.write_bufs.size(), 10u);
  // Comparing neighbours shows that the buffer was refilled between pieces; a buffer filled once
  // would repeat.
  for (size_t i = 1; i < dev.write_bufs.size(); i++) EXPECT_NE(dev.write_bufs[i], dev.write_bufs[i - 1]) << i;
  // Not all equal bytes, and roughly uniform.
  std::vector<size_t> hist(256);
  for (uint8_t b : dev.write_bufs[3]) hist[b]++;
  // An even spread puts 4096 of each value into 1 MiB. The limit is half of that, 2048, which
  // leaves wide room for chance.
  for (size_t v = 0; v < 256; v++) EXPECT_GT(hist[v], (1u << 20) / 256 / 2) << v;
  pwritex_free(&w);
}

TEST(Pwritex, LengthNotAMultipleOfTheBuffer) {
  MemDev dev;
  errp e{};
  pwritex w{};
  w.write = MemDev::pwrite;
  w.ecp = MemDev::errcopy;
  w.err = &e;
  ASSERT_EQ(0, pwritex_init(&w, &dev, 0x11, 4096));
  EXPECT_EQ(10000, pwritex_exec(&w, 10000, 100));
  // 10000 is 4096 + 4096 + 1808; the last piece is cut to what is left.
  EXPECT_EQ(dev.write_lens, (std::vector<int>{4096, 4096, 1808}));
  EXPECT_EQ(dev.data.size(), 10100u);
  // An empty stretch is a success with no write at all.
  EXPECT_EQ(0, pwritex_exec(&w, 0, 0));
  pwritex_free(&w);
}

TEST(Pwritex, ShortAndFailedWrites) {
  MemDev dev;
  errp e{};
  pwritex w{};
  w.write = MemDev::pwrite;
  w.ecp = MemDev::errcopy;
  w.err = &e;
  ASSERT_EQ(0, pwritex_init(&w, &dev, 0, 4096));
  dev.short_write_after = 6000;
  // The second write covers 4096 to 8191 and is cut at 6000, so it adds 1904 bytes to the first
  // 4096.
  EXPECT_EQ(6000, pwritex_exec(&w, 20000, 0));  // the second write is short: stop there
  EXPECT_EQ(dev.writes, 2);
  dev.short_write_after = -1;
  // The pieces start at 0, 4096 and 8192, so the third covers this offset. The two before it are
  // stored, yet the result is -1 and not their count.
  dev.fail_at = 9000;
  EXPECT_EQ(-1, pwritex_exec(&w, 20000, 0));
  // The device's own code, not the general I/O error that stands in when there is no copy
  // function.
  EXPECT_EQ(e.no, VERR_DISK_FULL);
  EXPECT_STREQ(e.text, "write failed at 8192");
  pwritex_free(&w);
}

TEST(Pwritex, ByteFillSurvivesAWriteThatChangesTheBuffer) {
  MemDev dev;
  errp e{};
  pwritex w{};
  w.write = MemDev::pwrite_scramble;
  w.ecp = MemDev::errcopy;
  w.err = &e;
  // Without this flag the second piece would be scrambled twice, and 0x33 ^ 0x5A ^ 0x5A would
  // store plain 0x33.
  w.write_modifies = 1;
  ASSERT_EQ(0, pwritex_init(&w, &dev, 0x33, 4096));
  // Four pieces, the last of 5 bytes, so the refill is also tested for a piece shorter than the
  // buffer.
  ASSERT_EQ(3 * 4096 + 5, pwritex_exec(&w, 3 * 4096 + 5, 0));
  EXPECT_EQ(dev.data, std::vector<uint8_t>(3 * 4096 + 5, 0x33 ^ 0x5A));
  pwritex_free(&w);
}

TEST(Pwritex, PlatformFileWriteByDefault) {
  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/zq_pwritex_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/out.bin";
  errp e{};
  os_file* f = os_file_open(path.c_str(), OS_FILE_RDWR | OS_FILE_CREATE, &e);
  ASSERT_NE(f, nullptr) << e.text;
  pwritex w{};
  // write stays null, so the handle passed as dev is used as an os_file.
  w.err = &e;
  ASSERT_EQ(0, pwritex_init(&w, f, 0x7E, 3000));
  EXPECT_EQ(7000, pwritex_exec(&w, 7000, 1000));
  // The stretch starts at 1000, so the 7000 bytes end at 8000.
  EXPECT_EQ(os_file_size(f), 8000);
  std::vector<uint8_t> back(7000);
  ASSERT_EQ(7000, os_file_pread(f, back.data(), 7000, 1000));
  EXPECT_EQ(back, std::vector<uint8_t>(7000, 0x7E));
  os_file_close(f);
  // A failing platform write (the handle is read-only) leaves the converted system error.
  f = os_file_open(path.c_str(), OS_FILE_READ, &e);
  ASSERT_NE(f, nullptr);
  // Cleared so that the code checked below can only come from the failing write.
  errp_clear(&e);
  // The handle is read at each write, so replacing it needs no second init, and the filled buffer
  // is used again.
  w.dev = f;
  EXPECT_EQ(-1, pwritex_exec(&w, 100, 0));
  EXPECT_NE(e.no, 0);
  os_file_close(f);
  // Frees the buffer only; the file handle belongs to the caller, who has already closed it.
  pwritex_free(&w);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(Pwritex, BadParameters) {
  errp e{};
  pwritex w{};
  w.err = &e;
  // A buffer size of 0 is refused, since the fill loop could never advance.
  EXPECT_EQ(-1, pwritex_init(&w, nullptr, 0, 0));
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  // The refused init made no buffer, and that is what exec checks before it touches the device.
  EXPECT_EQ(-1, pwritex_exec(&w, 100, 0));  // never initialised
}

}  // namespace
