// ZQZ images left by a killed writer or damaged afterwards: a resume with another bs never seals
// the image, malformed records end a job at once instead of being retried, and a reader either
// reads what the records hold (saying so when the header or the side file disagree with them) or
// fails; it never presents a shorter or longer image silently.
#include <gtest/gtest.h>
#include <time.h>

#include <regex>

#include "modes_util.h"
#include "zqz_e2e_util.h"

namespace {

using namespace modes;
using zqze::get_le;
using zqze::put_le;

// File offsets of the records of a little-endian image, up to a trailer or a bad word.
std::vector<size_t> record_offsets(const std::string& f) {
  std::vector<size_t> v;
  auto u = reinterpret_cast<const unsigned char*>(f.data());
  for (size_t pos = 64; pos + 8 <= f.size();) {
    uint32_t w = uint32_t(get_le(u + pos, 4));
    if (w == 0 || (w & 0x80000000u)) break;
    v.push_back(pos);
    pos += 8 + ((w + 3) & ~3u);
  }
  return v;
}

// What a writer killed before the end leaves: no trailer, the header's length still 0, and the
// offset index in the side file.
void make_killed(const std::string& img) {
  std::string f = slurp(img);
  auto u = reinterpret_cast<const unsigned char*>(f.data());
  int64_t oc = int64_t(get_le(u + 40, 8));
  std::string side = f.substr(48, 16);
  if (oc > 0) {
    uint32_t tlen = uint32_t(get_le(u + oc, 4)) & 0x7FFFFFFFu;
    side += f.substr(size_t(oc) + 4, tlen);
    f.resize(size_t(oc));
  }
  put_le(f, 40, 0, 8);
  put_le(f, 24, 0, 8);
  spit(img, f);
  spit(img + "_off", side);
}

// Source of 260 MiB that compresses well: 4 KiB of seeded bytes at the start of every MiB, so that
// the image has offset-index entries (every 128 MiB) while it stays small.
std::string sparse_source(const TmpDir& d) {
  std::string src = d.file("src260.bin");
  std::string mib(1u << 20, '\0');
  std::ofstream o(src, std::ios::binary);
  for (int i = 0; i < 260; i++) {
    std::string head = gen_data(4096, 900 + i);
    mib.replace(0, head.size(), head);
    o.write(mib.data(), std::streamsize(mib.size()));
  }
  return src;
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string sha256_of_image(const std::string& img, const TmpDir& d, Result* r) {
  *r = zqdd("if=" + q(img) + " hash_mode=sha256", d.path);
  return digests(r->out)["SHA256"];
}

// A killed acquisition made with bs=2M, resumed with a smaller, the same and a larger bs: the
// resume moves blocks of the image's own length, so nothing seals the image, and it finishes
// with the source's digest.
TEST(ZqzDamage, ResumeWithAnotherBsKeepsTheImageAppendable) {
  TmpDir d;
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, (9u << 20) + 777, 61);
  const std::string want = peer("sha256sum <" + q(src), d.path);
  for (const char* bs : {"1M", "2M", "4M", "64k"}) {
    SCOPED_TRACE(bs);
    unlink(img.c_str());
    unlink((img + "_off").c_str());
    ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=2M count=2", d.path).status, 0);
    make_killed(img);
    // A first resume with the other bs stopped after a few blocks, then one to the end.
    Result r = zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume bs=" + bs, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    zqze::Image im = zqze::parse(slurp(img));
    ASSERT_EQ(im.problem, "");
    EXPECT_EQ(im.block_len, 2u << 20);
    for (size_t k = 0; k + 1 < im.stored.size(); k++) EXPECT_GT(im.stored[k].size(), 0u);
    EXPECT_EQ(im.file_len, int64_t(9u << 20) + 777);
    Result h;
    EXPECT_EQ(sha256_of_image(img, d, &h), want) << h.err;
  }
}

// count= fixes the block size in the words: a resume with another bs is refused before anything
// is written, and the image still resumes with the right bs.
TEST(ZqzDamage, ResumeThatCannotUseTheImageBlocksIsRefusedUnchanged) {
  TmpDir d;
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, (9u << 20) + 777, 62);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=2M count=2", d.path).status, 0);
  make_killed(img);
  const std::string before = slurp(img);
  Result r = zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume bs=1M count=3", d.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "holds blocks of 2097152 bytes: bs=1048576 does not fit it (use bs=2097152)")) << r.err;
  // Nothing appended (the open only corrects the killed writer's header length).
  EXPECT_EQ(file_size(img), int64_t(before.size()));
  EXPECT_TRUE(zqze::parse(slurp(img)).stored == zqze::parse(before).stored);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume bs=2M", d.path).status, 0);
  Result h;
  EXPECT_EQ(sha256_of_image(img, d, &h), peer("sha256sum <" + q(src), d.path)) << h.err;
}

// A record length that says the data is malformed (-148) ends copy, hash and byte count at once
// with status 3; the default retries would go on for a minute.
TEST(ZqzDamage, MalformedRecordEndsTheJobAtOnce) {
  TmpDir d;
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, 20u << 20, 63);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=1M", d.path).status, 0);
  std::string f = slurp(img);
  std::vector<size_t> recs = record_offsets(f);
  ASSERT_EQ(recs.size(), 20u);
  put_le(f, recs[5], 0x7FFFFF00u, 4);
  spit(img, f);
  const std::string words[] = {"of=" + q(d.file("out.bin")), "of=" + q(d.file("out.zqz")), "hash_mode=md5",
                               "hash_mode=md5 bs=64k", "bcount_mode=u8"};
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    double t0 = now_s();
    Result r = zqdd("if=" + q(img) + " " + w, d.path);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_LT(now_s() - t0, 20.0);
    EXPECT_TRUE(has(r.err, "Invalid file baby data.")) << r.err;
    EXPECT_TRUE(digests(r.out).empty());
  }
}

// A killed writer's image (header length 0) with one damaged record near its end: read as what
// the records before the damage hold, and said so; a resume refuses to append to it.
TEST(ZqzDamage, KilledImageWithADamagedRecordReadsUpToTheDamageAndSaysSo) {
  TmpDir d;
  const std::string src = sparse_source(d), img = d.file("img.zqz");
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=1M", d.path).status, 0);
  make_killed(img);
  std::string f = slurp(img);
  std::vector<size_t> recs = record_offsets(f);
  ASSERT_EQ(recs.size(), 260u);
  put_le(f, recs[257], 0x00FFFFFFu, 4);
  spit(img, f);
  Result r = zqdd("if=" + q(img) + " hash_mode=md5", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "header length 0 is stale: the image is read as the 269484032 bytes before the damage"))
      << r.err;
  EXPECT_TRUE(has(r.err, "size: 269484032 ")) << r.err;
  EXPECT_EQ(digests(r.out)["MD5"], peer("head -c 269484032 " + q(src) + " | md5sum", d.path));
  Result a = zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume bs=1M", d.path);
  EXPECT_NE(a.status, 0) << a.err;
  EXPECT_TRUE(slurp(img) == f);
}

// One changed side-file entry of a killed writer's image: the reader walks the records and reads
// the whole image (saying the side file was wrong); a resume rebuilds the side file, so that
// the finished image's trailer points at the right records.
TEST(ZqzDamage, ChangedSideFileEntryIsRebuiltFromTheRecords) {
  TmpDir d;
  const std::string src = sparse_source(d), img = d.file("img.zqz"), clean = d.file("clean.zqz");
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(clean) + " bs=1M", d.path).status, 0);
  const std::string want = peer("md5sum <" + q(src), d.path);
  zqze::Image ci = zqze::parse(slurp(clean));
  ASSERT_GT(ci.off_cache, 0);
  const std::string clean_trailer = slurp(clean).substr(size_t(ci.off_cache));
  for (int entry : {1, 2}) {
    SCOPED_TRACE("entry " + std::to_string(entry));
    ASSERT_EQ(system(("cp " + q(clean) + " " + q(img)).c_str()), 0);
    make_killed(img);
    std::string f = slurp(img);
    std::vector<size_t> recs = record_offsets(f);
    std::string side = slurp(img + "_off");
    ASSERT_EQ(side.size(), 16u + 16u);
    put_le(side, 16 + 8 * size_t(entry - 1), recs[size_t(128 * entry + 2)], 8);
    spit(img + "_off", side);
    Result r = zqdd("if=" + q(img) + " hash_mode=md5", d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(digests(r.out)["MD5"], want);
    EXPECT_TRUE(has(r.err, "side file does not match the records: offset index rebuilt from the records")) << r.err;
    EXPECT_TRUE(has(r.err, "size: 272629760 ")) << r.err;
    // A resume with nothing left to copy still leaves a sound side file; a copy of the last
    // block from scratch finishes it with the clean trailer.
    f = slurp(img);
    f.resize(recs[259]);
    spit(img, f);
    Result a = zqdd("if=" + q(src) + " of=" + q(img) + " conv=resume bs=1M", d.path);
    ASSERT_EQ(a.status, 0) << a.err;
    zqze::Image im = zqze::parse(slurp(img));
    ASSERT_EQ(im.problem, "");
    ASSERT_TRUE(im.trailer);
    EXPECT_TRUE(slurp(img).substr(size_t(im.off_cache)) == clean_trailer);
    // From 200 MiB on (skip counts steps of 32 x 64 KiB), reached through the index.
    Result h = zqdd("if=" + q(img) + " hash_mode=md5 bs=64k skip=100", d.path);
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(digests(h.out)["MD5"],
              peer("tail -c +" + std::to_string(100ull * 32 * 65536 + 1) + " " + q(src) + " | md5sum", d.path));
  }
}

// A header length beyond what the file could hold (near INT64_MAX) is refused at the open.
TEST(ZqzDamage, ImpossibleHeaderLengthIsRefused) {
  TmpDir d;
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, 3u << 20, 64);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=1M", d.path).status, 0);
  std::string f = slurp(img);
  for (uint64_t len : {uint64_t(0x7FFFFFFFFFFFFF00ull), uint64_t(0x7FFFFFFFFFFFFFFFull), uint64_t(f.size()) / 12 * (1u << 20) + 1}) {
    SCOPED_TRACE(len);
    put_le(f, 24, len, 8);
    spit(img, f);
    for (const char* w : {"hash_mode=md5", "bcount_mode=u8", "of=/dev/null"}) {
      Result r = zqdd("if=" + q(img) + " " + w, d.path);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(has(r.err, "Invalid file head data.")) << r.err;
      EXPECT_TRUE(digests(r.out).empty());
    }
  }
}

// An image cut at a record boundary while its header keeps the whole length: hash, byte count
// and copy fail as an input that ends early does.
TEST(ZqzDamage, ImageCutAtARecordBoundaryFailsAsAnEarlyEnd) {
  TmpDir d;
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, 8u << 20, 65);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=1M", d.path).status, 0);
  std::string f = slurp(img);
  std::vector<size_t> recs = record_offsets(f);
  ASSERT_EQ(recs.size(), 8u);
  f.resize(recs[3]);
  spit(img, f);
  for (const char* w : {"hash_mode=md5", "hash_mode=pmd5 bs=64k", "bcount_mode=u8"}) {
    SCOPED_TRACE(w);
    Result r = zqdd("if=" + q(img) + " " + w, d.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "need_bytes=5242880 error: Unread completed")) << r.err;
    EXPECT_TRUE(digests(r.out).empty()) << r.out;
  }
  Result c = zqdd("if=" + q(img) + " of=" + q(d.file("out.bin")), d.path);
  EXPECT_EQ(c.status, 1) << c.err;
  EXPECT_TRUE(has(c.err, "need_bytes=5242880 error: Unread completed")) << c.err;
}

}  // namespace

#ifdef ZQ_FAULT_SHIM
namespace {

// A read of the image that fails once (a time-out, retried): the retry continues exactly where
// the digest stands, and the digest is the source's.
TEST(ZqzDamage, RetryOfAnImageReadContinuesWhereTheDigestStands) {
  TmpDir d;
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  spit(src, e2e::seeded(70000000, 66));  // incompressible: the failing read below lies in the last step
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=1M", d.path).status, 0);
  const std::string shim = std::string("LD_PRELOAD='") + ZQ_FAULT_SHIM +
                           "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" + q(img) +
                           " ZQ_FAULT_ERRNO=110 ZQ_FAULT_RANGES=" + std::to_string(file_size(img) * 98 / 100) +
                           "+10 ZQ_FAULT_TIMES=1 ZQ_FAULT_LOG=1";
  const std::string want = peer("md5sum <" + q(src), d.path);
  for (const char* w : {"hash_mode=md5", "hash_mode=md5 bs=64k", "hash_mode=md5 conv=cal_one_task"}) {
    SCOPED_TRACE(w);
    Result r = zqdd("if=" + q(img) + " retry_delay_seconds=1 " + w, d.path, shim);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(has(r.err, "fault_shim:")) << r.err;
    EXPECT_EQ(digests(r.out)["MD5"], want);
    EXPECT_TRUE(has(r.err, "70000000 bytes (")) << r.err;
  }
}

}  // namespace
#endif
