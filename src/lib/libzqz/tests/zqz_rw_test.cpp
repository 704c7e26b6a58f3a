// Round trips, range reads, positions, appends, resume after a killed writer, and the write-side
// refusals of libzqz.
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include "zqz_test_util.h"

namespace {

using namespace zt;

// Every range of a small stream, and seeded random ranges of a larger one, give the source's bytes.
void check_ranges(zqz_img* z, const bytes& d, uint32_t seed, int cases) {
  std::mt19937 rng(seed);
  bytes buf(3 * 4096 + 17);
  for (int i = 0; i < cases; i++) {
    int64_t off = d.empty() ? rng() % 10 : rng() % (d.size() + 10);
    uint32_t len = rng() % static_cast<uint32_t>(buf.size());
    int64_t n = zqz_pread(z, off, buf.data(), len);
    int64_t want = off >= static_cast<int64_t>(d.size()) ? 0 : std::min<int64_t>(len, d.size() - off);
    ASSERT_EQ(n, want) << "seed " << seed << " case " << i << " off " << off << " len " << len;
    if (n > 0) {
      ASSERT_EQ(memcmp(buf.data(), d.data() + off, static_cast<size_t>(n)), 0) << "seed " << seed << " case " << i;
    }
  }
}

TEST(ZqzRoundTrip, SizesCodecsAndIndexStates) {
  const size_t bl = 4096;
  const size_t sizes[] = {0, 1, bl - 1, bl, bl + 1, 10000, 64 * bl + 123};
  for (int32_t pack : {1, 0}) {
    for (size_t n : sizes) {
      for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE("pack " + std::to_string(pack) + " size " + std::to_string(n) + " kind " + std::to_string(kind));
        TempDir td;
        const std::string p = td.file("x.zqz");
        const bytes d = kind ? random_bytes(n, static_cast<uint32_t>(n)) : mixed(n, static_cast<uint32_t>(n) + 1);
        ASSERT_EQ(write_image(p, d, bl, pack, false), "");
        // 1. without a trailer, side file present
        {
          Img rd(p, kRead);
          ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
          EXPECT_EQ(zqz_size(rd.z), static_cast<int64_t>(n));
          EXPECT_EQ(read_all(rd.z, 4096), d);
          EXPECT_EQ(read_all(rd.z, 1000), d);
          check_ranges(rd.z, d, static_cast<uint32_t>(n) * 7 + pack, 60);
        }
        // 2. with the trailer (written when the index has entries; then the side file goes)
        {
          Img w(p, kResume);
          ASSERT_NE(w.z, nullptr) << errp_text(&w.e);
          ASSERT_EQ(zqz_woff_cache_write_to_file(w.z), 0);
        }
        {
          Img rd(p, kRead);
          ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
          EXPECT_EQ(read_all(rd.z, 5000), d);
          check_ranges(rd.z, d, static_cast<uint32_t>(n) * 11 + pack, 60);
        }
        // 3. side file deleted
        unlink((p + "_off").c_str());
        {
          Img rd(p, kRead);
          ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
          EXPECT_EQ(read_all(rd.z, 4096 * 3), d);
          check_ranges(rd.z, d, static_cast<uint32_t>(n) * 13 + pack, 60);
        }
      }
    }
  }
}

TEST(ZqzRoundTrip, ThirtyTwoMebibytesOfMixedDataInLargeBlocks) {
  TempDir td;
  const std::string p = td.file("m.zqz");
  const bytes d = mixed(32u << 20, 77);
  ASSERT_EQ(write_image(p, d, 1u << 20, 1, true), "");
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  EXPECT_EQ(read_all(rd.z, 1u << 20), d);
  EXPECT_EQ(read_all(rd.z, 3u << 20), d);  // more than one block per call
  check_ranges(rd.z, d, 5, 200);
}

TEST(ZqzRead, HundredBytesAcrossABlockBoundary) {
  TempDir td;
  const std::string p = td.file("a.zqz");
  const bytes d = mixed(10000, 8);
  ASSERT_EQ(write_image(p, d, 4096, 1, false), "");
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  bytes buf(100);
  ASSERT_EQ(zqz_pread(rd.z, 4090, buf.data(), 100), 100);
  EXPECT_EQ(buf, bytes(d.begin() + 4090, d.begin() + 4190));
  EXPECT_EQ(zqz_get_offset(rd.z), 4190);
  // -1 reads on from the logical position.
  ASSERT_EQ(zqz_pread(rd.z, -1, buf.data(), 100), 100);
  EXPECT_EQ(buf, bytes(d.begin() + 4190, d.begin() + 4290));
  ASSERT_EQ(zqz_set_offset(rd.z, 9950), 0);
  EXPECT_EQ(zqz_pread(rd.z, -1, buf.data(), 100), 50);
  EXPECT_EQ(zqz_pread(rd.z, -1, buf.data(), 100), 0);
  // Read opens may seek past the end; reading there gives nothing.
  EXPECT_EQ(zqz_set_offset(rd.z, 20000), 0);
  EXPECT_EQ(zqz_pread(rd.z, -1, buf.data(), 100), 0);
  EXPECT_EQ(zqz_pread(rd.z, 10000, buf.data(), 100), 0);
}

TEST(ZqzRead, StoredBlocksComeOutUnchanged) {
  TempDir td;
  const std::string p = td.file("s.zqz");
  const bytes d = mixed(4096 * 3 + 100, 12);
  ASSERT_EQ(write_image(p, d, 4096, 1, false), "");
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  bytes buf(8192);
  uint32_t zl = 0;
  for (size_t i = 0; i < L.recs.size(); i++) {
    int32_t n = zqz_preadz_imp(rd.z, -1, buf.data(), 8192, &zl);
    ASSERT_EQ(n, i < 3 ? 4096 : 100);
    ASSERT_EQ(zl, L.recs[i].zlen);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + zl), L.recs[i].stored);
  }
  EXPECT_EQ(zqz_preadz_imp(rd.z, -1, buf.data(), 8192, &zl), 0);
  EXPECT_EQ(zqz_preadz_imp(rd.z, 4096, buf.data(), 0, &zl), 0);  // no room: nothing
  EXPECT_EQ(zqz_preadz_imp(rd.z, 100, buf.data(), 8192, &zl), -1);  // not on a block boundary
  EXPECT_EQ(rd.e.no, VERR_INVALID_PARAM);
  EXPECT_EQ(zqz_preadz_imp(rd.z, 4096, buf.data(), 10, &zl), -1);  // does not fit
}

TEST(ZqzWrite, StoredBlocksAppendAsTheyAreAndPlainOnesAreCompressed) {
  TempDir td;
  const std::string src = td.file("src.zqz"), dst = td.file("dst.zqz");
  const bytes d = mixed(4096 * 5 + 1, 13);
  ASSERT_EQ(write_image(src, d, 4096, 1, false), "");
  Img in(src, kRead), out(dst, kWrite);
  ASSERT_NE(in.z, nullptr);
  ASSERT_NE(out.z, nullptr);
  ASSERT_EQ(zqz_set_block_len(out.z, 4096), 0);
  bytes buf(8192);
  uint32_t zl = 0;
  int blocks = 0;
  for (;;) {
    int32_t n = zqz_preadz_imp(in.z, -1, buf.data(), 8192, &zl);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    // Block 2 goes as plain data (stored length 0): the image compresses it itself.
    if (blocks == 2) {
      ASSERT_EQ(zqz_pwritez(out.z, -1, d.data() + 2 * 4096, 4096, 0), 4096);
    } else {
      ASSERT_EQ(zqz_pwritez(out.z, -1, buf.data(), static_cast<uint32_t>(n), zl), n);
    }
    blocks++;
  }
  out.close();
  Layout a = parse(read_file(src)), b = parse(read_file(dst));
  ASSERT_EQ(b.problem, "");
  ASSERT_EQ(a.recs.size(), b.recs.size());
  for (size_t i = 0; i < a.recs.size(); i++) EXPECT_EQ(a.recs[i].stored, b.recs[i].stored) << i;
  EXPECT_EQ(b.h.file_len, static_cast<int64_t>(d.size()));
}

TEST(ZqzWrite, Refusals) {
  TempDir td;
  const std::string p = td.file("w.zqz");
  const bytes d = mixed(8192, 14);
  Img im(p, kWrite);
  ASSERT_NE(im.z, nullptr);
  EXPECT_EQ(zqz_is_new(im.z), 1);
  // No block length yet: nothing can be written.
  EXPECT_EQ(zqz_pwrite(im.z, -1, d.data(), 4096), -1);
  EXPECT_EQ(im.e.no, VERR_INVALID_PARAM);
  struct {
    uint32_t len;
    int ret;
  } bl_rows[] = {{0, -1}, {0x8000000, -1}, {0x7FFFFFF, 0}, {4096, 0}};
  for (auto& r : bl_rows) EXPECT_EQ(zqz_set_block_len(im.z, r.len), r.ret) << r.len;
  EXPECT_EQ(zqz_get_block_len(im.z), 4096u);
  EXPECT_EQ(zqz_set_pack_type(im.z, 2), -1);
  EXPECT_EQ(zqz_get_pack_type(im.z), 1);
  EXPECT_EQ(zqz_pwrite(im.z, -1, d.data(), 4097), -1);  // longer than a block
  EXPECT_EQ(im.e.no, VERR_INVALID_PARAM);
  ASSERT_EQ(zqz_pwrite(im.z, 0, d.data(), 4096), 4096);
  EXPECT_EQ(zqz_is_new(im.z), 0);
  EXPECT_EQ(zqz_set_block_len(im.z, 8192), -1);  // the image holds data now
  EXPECT_EQ(zqz_set_pack_type(im.z, 0), -1);
  EXPECT_EQ(zqz_pwrite(im.z, 0, d.data(), 4096), -1);  // not at the tail
  EXPECT_EQ(im.e.no, VERR_INVALID_PARAM);
  EXPECT_STREQ(errp_text(&im.e), "Only supports tail write data");
  EXPECT_EQ(zqz_pwritez(im.z, 8192, d.data(), 4096, 100), -1);
  EXPECT_STREQ(errp_text(&im.e), "Only supports tail write data");
  EXPECT_EQ(zqz_pwrite(im.z, 4096, d.data(), 0), 0);  // nothing to write
  EXPECT_EQ(zqz_pwritez(im.z, 4096, d.data(), 4096, 8193), -1);  // stored longer than 2 x block_len
  EXPECT_EQ(zqz_set_offset(im.z, 5000), -1);  // writers cannot seek past the end
  EXPECT_STREQ(errp_text(&im.e), "Offset cannot be greater than file length");
  EXPECT_EQ(zqz_set_offset(im.z, 100), 0);
  EXPECT_EQ(zqz_truncate(im.z, 5), -1);
  EXPECT_EQ(im.e.no, VERR_NOT_IMPLEMENTED);
  ASSERT_EQ(zqz_truncate(im.z, 0), 0);
  EXPECT_EQ(zqz_size(im.z), 0);
  EXPECT_EQ(zqz_is_new(im.z), 1);
  EXPECT_EQ(zqz_set_block_len(im.z, 1024), 0);
  ASSERT_EQ(zqz_pwrite(im.z, -1, d.data(), 1024), 1024);
  im.close();
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  EXPECT_EQ(L.h.block_len, 1024u);
  EXPECT_EQ(L.h.file_len, 1024);
  // A read-only open refuses every write.
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  EXPECT_EQ(zqz_pwrite(rd.z, -1, d.data(), 1024), -1);
  EXPECT_EQ(rd.e.no, VERR_WRITE_PROTECT);
  EXPECT_EQ(zqz_woff_cache_write_to_file(rd.z), -1);
}

TEST(ZqzWrite, CloseWithoutDataLeavesAnEmptyFile) {
  TempDir td;
  const std::string p = td.file("e.zqz");
  {
    Img im(p, kWrite);
    ASSERT_NE(im.z, nullptr);
    ASSERT_EQ(zqz_set_block_len(im.z, 4096), 0);
    EXPECT_EQ(zqz_woff_cache_write_to_file(im.z), 0);
  }
  EXPECT_EQ(read_file(p).size(), 0u);
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  EXPECT_EQ(zqz_size(rd.z), 0);
  EXPECT_EQ(zqz_is_new(rd.z), 1);
}

// Appending to a completed image: field 40 is cleared and the file cut at the trailer before the
// first new record; the trailer written at the end covers old and new offset blocks.
TEST(ZqzAppend, AfterATrailerTheTrailerIsCutAndWrittenAgain) {
  TempDir td;
  const std::string p = td.file("t.zqz");
  Writer w;
  w.block_len = 1024;
  w.off_blksize = 2048;
  write_file(p, w.finish(false));
  const bytes d = mixed(1024 * 12, 15);
  ASSERT_EQ(write_image(p, bytes(d.begin(), d.begin() + 1024 * 7), 1024, 1, true, kResume), "");
  Layout a = parse(read_file(p));
  ASSERT_EQ(a.problem, "");
  ASSERT_TRUE(a.has_trailer);
  EXPECT_EQ(a.trailer_entries.size(), 3u);
  // Opening for writing without writing keeps the image as it was.
  const bytes before = read_file(p);
  {
    Img im(p, kResume);
    ASSERT_NE(im.z, nullptr);
    EXPECT_EQ(zqz_size(im.z), 1024 * 7);
  }
  EXPECT_EQ(read_file(p), before);
  // Append five blocks, but stop before the trailer: the image still reads and has no trailer.
  {
    Img im(p, kResume);
    ASSERT_NE(im.z, nullptr);
    for (int i = 7; i < 10; i++) ASSERT_EQ(zqz_pwrite(im.z, -1, d.data() + 1024 * i, 1024), 1024) << errp_text(&im.e);
  }
  Layout b = parse(read_file(p));
  ASSERT_EQ(b.problem, "");
  EXPECT_FALSE(b.has_trailer);
  EXPECT_EQ(b.h.off_cache, 0);
  EXPECT_EQ(b.recs.size(), 10u);
  ASSERT_EQ(write_image(p, bytes(d.begin() + 1024 * 10, d.end()), 1024, 1, true, kResume), "");
  Layout c = parse(read_file(p));
  ASSERT_EQ(c.problem, "");
  ASSERT_TRUE(c.has_trailer);
  ASSERT_EQ(c.recs.size(), 12u);
  std::vector<uint64_t> want;
  for (size_t k = 1; k < 6; k++) want.push_back(c.recs[2 * k].foff);
  EXPECT_EQ(c.trailer_entries, want);
  bytes back;
  std::string why;
  ASSERT_TRUE(decode(c, &back, &why)) << why;
  EXPECT_EQ(back, d);
}

// A writer killed before it rewrote the header: the header's length is stale (0 here), records
// are on disk, maybe a partial one. A new open measures the records, cuts the partial record,
// and appending goes on where the records end.
TEST(ZqzAppend, ResumeAfterAKilledWriter) {
  enum Tail { kNone, kPartial, kTrailerRemnant, kShortBlock };
  for (Tail tail : {kNone, kPartial, kTrailerRemnant, kShortBlock}) {
    for (bool keep_side : {true, false}) {
      SCOPED_TRACE("tail " + std::to_string(tail) + " side " + std::to_string(keep_side));
      TempDir td;
      const std::string p = td.file("k.zqz");
      Writer w;
      w.block_len = 1024;
      w.off_blksize = 4096;  // S = 4 blocks: the side file has entries to check and fill
      write_file(p, w.finish(false));
      const bytes d = mixed(1024 * 30 + (tail == kShortBlock ? 300 : 0), 16 + tail);
      const size_t first = tail == kShortBlock ? d.size() : 1024 * 17;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        errp e{};
        zqz_img* z = zqz_open(p.c_str(), kResume, &e);
        if (!z) _exit(2);
        for (size_t o = 0; o < first; o += 1024)
          if (zqz_pwrite(z, -1, d.data() + o, static_cast<uint32_t>(std::min<size_t>(1024, first - o))) < 0) _exit(3);
        _exit(0);  // no close: the header keeps its old length
      }
      int st = 0;
      waitpid(pid, &st, 0);
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      bytes f = read_file(p);
      if (tail != kShortBlock) {
        ASSERT_EQ(parse(f).h.file_len, 0);
      } else {
        // Make the short block's header update look lost too.
        put_n(f.data() + 24, 0, 8, false);
      }
      if (tail == kPartial) {
        f.insert(f.end(), {0x10, 0x02, 0, 0, 1, 2, 3});  // a record cut inside its data
      }
      if (tail == kTrailerRemnant) {
        // A trailer written without its header field: the last word repeats the first.
        f.insert(f.end(), {8, 0, 0, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0, 0, 0x80});
      }
      write_file(p, f);
      if (!keep_side) unlink((p + "_off").c_str());
      // A reader sees what was written.
      {
        Img rd(p, kRead);
        ASSERT_NE(rd.z, nullptr) << errp_text(&rd.e);
        EXPECT_EQ(read_all(rd.z, 1500), bytes(d.begin(), d.begin() + first));
        EXPECT_EQ(zqz_is_read_only(rd.z), tail == kShortBlock ? 1 : 0);
      }
      if (tail == kShortBlock) {
        Img im(p, kResume);
        ASSERT_NE(im.z, nullptr);
        EXPECT_EQ(zqz_size(im.z), static_cast<int64_t>(d.size()));
        EXPECT_EQ(zqz_pwrite(im.z, -1, d.data(), 10), -1);
        EXPECT_EQ(im.e.no, VERR_WRITE_PROTECT);
        continue;
      }
      // The resumed writer appends at the measured end.
      {
        Img im(p, kResume);
        ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
        ASSERT_EQ(zqz_size(im.z), static_cast<int64_t>(first));
        EXPECT_EQ(zqz_pwrite(im.z, 0, d.data(), 1024), -1);
        for (size_t o = first; o < d.size(); o += 1024) ASSERT_EQ(zqz_pwrite(im.z, -1, d.data() + o, 1024), 1024);
        ASSERT_EQ(zqz_woff_cache_write_to_file(im.z), 0);
      }
      Layout L = parse(read_file(p));
      ASSERT_EQ(L.problem, "");
      bytes back;
      std::string why;
      ASSERT_TRUE(decode(L, &back, &why)) << why;
      EXPECT_EQ(back, d);
      // Trailer entries are those of the layout, old side file or not.
      std::vector<uint64_t> want;
      for (size_t k = 1; 4 * k < L.recs.size(); k++) want.push_back(L.recs[4 * k].foff);
      EXPECT_EQ(L.trailer_entries, want);
    }
  }
}

// A side file that disagrees with the records (entries of records that were cut) is trimmed.
TEST(ZqzAppend, StaleSideFileEntriesAreDropped) {
  TempDir td;
  const std::string p = td.file("s.zqz");
  Writer w;
  w.block_len = 512;
  w.off_blksize = 1024;
  write_file(p, w.finish(false));
  const bytes d = mixed(512 * 12, 17);
  ASSERT_EQ(write_image(p, d, 512, 1, false, kResume), "");
  // Cut the image after block 5 behind the library's back (the side file still lists blocks 6..).
  Layout L = parse(read_file(p));
  bytes f = read_file(p);
  f.resize(L.recs[6].foff);
  write_file(p, f);
  const bytes d2 = mixed(512 * 6, 18);
  ASSERT_EQ(write_image(p, d2, 512, 1, true, kResume), "");
  Layout T = parse(read_file(p));
  ASSERT_EQ(T.problem, "");
  bytes back, want(d.begin(), d.begin() + 512 * 6);
  want.insert(want.end(), d2.begin(), d2.end());
  std::string why;
  ASSERT_TRUE(decode(T, &back, &why)) << why;
  EXPECT_EQ(back, want);
  std::vector<uint64_t> ent;
  for (size_t k = 1; 2 * k < T.recs.size(); k++) ent.push_back(T.recs[2 * k].foff);
  EXPECT_EQ(T.trailer_entries, ent);
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  check_ranges(rd.z, want, 99, 200);
}

// A write that fails part way (the file size limit stops it) drops the partial record; the
// image stays readable and appendable.
TEST(ZqzAppend, AFailedWriteLeavesNoPartialRecord) {
  TempDir td;
  const std::string p = td.file("f.zqz");
  const bytes d = random_bytes(4096 * 6, 19);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = 10000;  // room for two incompressible records (4124 bytes each), not three
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(9);
    errp e{};
    zqz_img* z = zqz_open(p.c_str(), kWrite, &e);
    if (!z || zqz_set_block_len(z, 4096) < 0) _exit(2);
    int ok = 0;
    for (int i = 0; i < 6; i++) {
      if (zqz_pwrite(z, -1, d.data() + 4096 * i, 4096) < 0) break;
      ok++;
    }
    int code = ok == 2 && e.no != 0 ? 0 : 10 + ok;
    zqz_close(z);
    _exit(code);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  Layout L = parse(read_file(p));
  ASSERT_EQ(L.problem, "");
  EXPECT_EQ(L.recs.size(), 2u);
  EXPECT_EQ(L.h.file_len, 8192);
  ASSERT_EQ(write_image(p, bytes(d.begin() + 8192, d.end()), 4096, 1, true, kResume), "");
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  EXPECT_EQ(read_all(rd.z, 4096), d);
}

TEST(ZqzSideFile, IdentifierAndLengthChecks) {
  TempDir td;
  const std::string p = td.file("g.zqz");
  const bytes d = mixed(4096 * 3, 20);
  ASSERT_EQ(write_image(p, d, 4096, 1, false), "");
  const std::string side = p + "_off";
  bytes good = read_file(side);
  ASSERT_EQ(good.size(), 16u);
  struct Row {
    const char* what;
    bytes content;
    uint32_t flags;
    bool opens;
  } rows[] = {
      {"other image, keep", bytes(16, 0xEE), kResume, false},
      {"bad length, keep", bytes(20, 0), kResume, false},
      {"other image, afresh", bytes(16, 0xEE), kWrite, true},
      {"own, keep", good, kResume, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    write_file(side, r.content);
    Img im(p, r.flags);
    EXPECT_EQ(im.z != nullptr, r.opens);
    if (!r.opens) {
      EXPECT_EQ(im.e.no, VERR_BAD_FILE_HEAD);
    }
    if (im.z) {
      im.close();
      EXPECT_EQ(read_file(side), good);
    }
    // Readers ignore a side file that is not theirs.
    Img rd(p, kRead);
    ASSERT_NE(rd.z, nullptr);
    EXPECT_EQ(read_all(rd.z, 4096), d);
  }
}

}  // namespace

namespace {

using namespace zt;

// Damage inside the data of an image without a trailer: a writer must not cut what follows it.
TEST(ZqzAppend, DamageInsideTheDataIsKeptAndRefusesAppends) {
  TempDir td;
  const std::string p = td.file("d.zqz");
  Writer w;
  w.block_len = 1024;
  const bytes d = mixed(1024 * 12, 21);
  w.data(d);
  bytes f = w.finish(false);
  Layout L = parse(f);
  ASSERT_EQ(L.recs.size(), 12u);
  // Record 3's tail word no longer matches its head word.
  const Record& r3 = L.recs[3];
  f[r3.foff + 4 + ((r3.zlen + 3) & ~3u)] ^= 0x40;
  write_file(p, f);
  {
    Img im(p, kResume);
    ASSERT_NE(im.z, nullptr) << errp_text(&im.e);
    EXPECT_EQ(zqz_is_read_only(im.z), 1);
    EXPECT_EQ(zqz_size(im.z), static_cast<int64_t>(d.size()));
    EXPECT_EQ(zqz_pwrite(im.z, -1, d.data(), 1024), -1);
    EXPECT_EQ(im.e.no, VERR_WRITE_PROTECT);
  }
  EXPECT_EQ(read_file(p), f);
  // The reader still gets every block: the walk does not need the tail words.
  Img rd(p, kRead);
  ASSERT_NE(rd.z, nullptr);
  EXPECT_EQ(read_all(rd.z, 1024), d);
}

}  // namespace
