// zqdd with ZQZ images: acquisition and read-back against the source (cmp, GNU dd for ranges),
// pack transport between images (stored records travel unchanged), digests under pack transport,
// images of the "none" codec copied to plain files, and resumed copies.
#include <gtest/gtest.h>

#include "modes_util.h"
#include "zqz_e2e_util.h"

namespace {

using namespace modes;

bool same_file(const std::string& a, const std::string& b, const std::string& scratch) {
  return sh("cmp " + q(a) + " " + q(b), scratch).status == 0;
}

TEST(ZqzCopy, AcquireAndReadBackManySizes) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  struct Case {
    uint64_t size;
    const char* bs;
  } cases[] = {
      {0, "4096"},   {1, "4096"},     {4095, "4096"},  {4096, "4096"},
      {4097, "4096"}, {10000, "4096"}, {(3u << 20) + 17, "64k"}, {(300ull << 20) + 12345, "1M"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::string src = d.file("src.bin"), img = d.file("img.zqz"), back = d.file("back.bin");
    gen_file(src, k.size, uint32_t(k.size) + 3);
    Result w = zqdd("if=" + q(src) + " of=" + q(img) + " bs=" + k.bs, d.path);
    ASSERT_EQ(w.status, 0) << w.err;
    Result r = zqdd("if=" + q(img) + " of=" + q(back) + " bs=" + k.bs, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(src, back, d.path));
    if (k.size > 0) {
      zqze::Image im = zqze::parse(slurp(img));
      EXPECT_EQ(im.problem, "");
      EXPECT_EQ(im.file_len, int64_t(k.size));
      EXPECT_EQ(im.pack_type, 1u);
      // More than one 128 MiB offset block: the completed copy carries the index trailer.
      EXPECT_EQ(im.trailer, k.size > (128u << 20));
    }
    EXPECT_EQ(file_size(img + "_off"), -1);  // the side file is gone after a completed copy
    unlink(src.c_str());
    unlink(img.c_str());
    unlink(back.c_str());
  }
}

// Ranges of an image read with skip/count agree with GNU dd reading the same ranges of the source.
TEST(ZqzCopy, RangesAgreeWithDdOnTheSource) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, (1u << 20) + 777, 41);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=4096", d.path).status, 0);
  const char* words[] = {"bs=1000 skip=3 count=5", "bs=4096 skip=1 count=1", "bs=512 skip=2047",
                         "bs=1M", "bs=3000 skip=349 count=2", "bs=7 skip=11 count=13"};
  for (const char* w : words) {
    SCOPED_TRACE(w);
    const std::string a = d.file("a.bin"), b = d.file("b.bin");
    ASSERT_EQ(zqdd("if=" + q(img) + " of=" + q(a) + " " + w, d.path).status, 0);
    ASSERT_EQ(sh("dd if=" + q(src) + " of=" + q(b) + " " + w, d.path).status, 0);
    EXPECT_TRUE(same_file(a, b, d.path));
  }
}

TEST(ZqzCopy, PackTransportMovesStoredRecordsUnchanged) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), a = d.file("a.zqz"), b = d.file("b.zqz"), c = d.file("c.zqz");
  gen_file(src, (8u << 20) + 5, 42);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(a) + " bs=64k", d.path).status, 0);
  // bs=1M does not matter: stored blocks keep the input's block length.
  Result r = zqdd("if=" + q(a) + " of=" + q(b) + " bs=1M", d.path, "ZQ_SH_DBG=1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "pack mode start...")) << r.err;
  zqze::Image ia = zqze::parse(slurp(a)), ib = zqze::parse(slurp(b));
  ASSERT_EQ(ib.problem, "");
  EXPECT_EQ(ib.block_len, 65536u);
  EXPECT_EQ(ib.file_len, ia.file_len);
  EXPECT_TRUE(ia.stored == ib.stored);
  // Without pack transport the blocks are decoded and compressed again, in the new block length.
  Result n = zqdd("if=" + q(a) + " of=" + q(c) + " bs=1M disable_pack_transport=1", d.path, "ZQ_SH_DBG=1");
  ASSERT_EQ(n.status, 0) << n.err;
  EXPECT_FALSE(has(n.err, "pack mode start...")) << n.err;
  zqze::Image ic = zqze::parse(slurp(c));
  ASSERT_EQ(ic.problem, "");
  EXPECT_EQ(ic.block_len, 1u << 20);
  EXPECT_EQ(ic.stored.size(), 9u);
  for (const std::string& img : {b, c}) {
    const std::string back = d.file("back.bin");
    ASSERT_EQ(zqdd("if=" + q(img) + " of=" + q(back), d.path).status, 0);
    EXPECT_TRUE(same_file(src, back, d.path)) << img;
  }
}

// A digest the user asks for is of the data, also when both sides are images.
TEST(ZqzCopy, DigestsUnderPackTransportAreOfTheData) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), a = d.file("a.zqz");
  gen_file(src, (2u << 20) + 99, 43);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(a) + " bs=64k", d.path).status, 0);
  const std::string md5 = peer("md5sum <" + q(src), d.path), sha1 = peer("sha1sum <" + q(src), d.path);
  struct Row {
    const char* status;
    const char* label;
    std::string want;
  } rows[] = {{"md5", "MD5: ", md5}, {"sha1", "SHA1: ", sha1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const std::string b = d.file(std::string("b_") + row.status + ".zqz");
    Result r = zqdd("if=" + q(a) + " of=" + q(b) + " bs=64k status=" + row.status, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(plain(r.out), std::string(row.label) + row.want + "\n")) << r.out;
    EXPECT_TRUE(has(r.err, "pack transport off")) << r.err;
    const std::string back = d.file("back.bin");
    ASSERT_EQ(zqdd("if=" + q(b) + " of=" + q(back), d.path).status, 0);
    EXPECT_TRUE(same_file(src, back, d.path));
  }
}

// An image of the "none" codec matches a plain file's pack type, but the file driver has no slot
// for stored blocks: the copy moves plain data. Into a new image it goes as stored records.
TEST(ZqzCopy, NoneCodecImageToPlainFileAndToImage) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string data = gen_data((1u << 20) + 1234, 44);
  const std::string src = d.file("src.bin"), img = d.file("none.zqz"), out = d.file("out.bin"), z = d.file("z.zqz");
  spit(src, data);
  spit(img, zqze::none_image(data, 65536));
  Result r = zqdd("if=" + q(img) + " of=" + q(out) + " bs=64k", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(src, out, d.path));
  Result r2 = zqdd("if=" + q(img) + " of=" + q(z) + " bs=64k", d.path);
  ASSERT_EQ(r2.status, 0) << r2.err;
  zqze::Image in = zqze::parse(slurp(img)), o = zqze::parse(slurp(z));
  ASSERT_EQ(o.problem, "");
  EXPECT_EQ(o.pack_type, 0u);
  EXPECT_TRUE(in.stored == o.stored);
}

// conv=resume appends at the image's end, from a plain source and between images.
TEST(ZqzCopy, ResumeContinuesAtTheImageEnd) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), img = d.file("img.zqz"), back = d.file("back.bin");
  gen_file(src, (4u << 20) + 4321, 45);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k count=20", d.path).status, 0);
  EXPECT_EQ(zqze::parse(slurp(img)).file_len, 20 * 65536);
  Result r = zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k conv=resume", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(zqdd("if=" + q(img) + " of=" + q(back), d.path).status, 0);
  EXPECT_TRUE(same_file(src, back, d.path));
  // Nothing left: exit status 7.
  EXPECT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k conv=resume", d.path).status, 7);
  // Image to image with pack transport, resumed.
  const std::string b = d.file("b.zqz");
  ASSERT_EQ(zqdd("if=" + q(img) + " of=" + q(b) + " bs=64k count=7", d.path).status, 0);
  ASSERT_EQ(zqdd("if=" + q(img) + " of=" + q(b) + " bs=64k conv=resume", d.path).status, 0);
  zqze::Image ia = zqze::parse(slurp(img)), ib = zqze::parse(slurp(b));
  ASSERT_EQ(ib.problem, "");
  EXPECT_TRUE(ia.stored == ib.stored);
}

// Image to image with words that change the data or its framing: stored blocks cannot pass (but
// for plain re-blocking), the copy decodes them, and the result agrees with GNU dd doing the same
// to the source.
TEST(ZqzCopy, ImageToImageWithConversionsAgreesWithDd) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), a = d.file("a.zqz");
  gen_file(src, (1u << 20) + 3001, 47);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(a) + " bs=64k", d.path).status, 0);
  struct Row {
    const char* words;
    bool pack;
  } rows[] = {
      {"bs=64k conv=sync", false},  // the short last block is padded
      {"bs=64k conv=swab", false},  // byte pairs swapped
      {"bs=1000 skip=3", false},    // input offset inside a stored block
      {"bs=1M count=1", false},     // count in blocks of another length than the image's
      {"ibs=64k obs=128k", true},   // re-blocking: the stored blocks keep the input's length
  };
  for (const Row& row : rows) {
    const char* w = row.words;
    SCOPED_TRACE(w);
    const std::string b = d.file("b.zqz"), back = d.file("back.bin"), want = d.file("want.bin");
    unlink(b.c_str());
    unlink(want.c_str());
    Result r = zqdd("if=" + q(a) + " of=" + q(b) + " " + w, d.path, "ZQ_SH_DBG=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(has(r.err, "pack mode start..."), row.pack) << r.err;
    ASSERT_EQ(zqdd("if=" + q(b) + " of=" + q(back), d.path).status, 0);
    ASSERT_EQ(sh("dd if=" + q(src) + " of=" + q(want) + " " + w, d.path).status, 0);
    EXPECT_TRUE(same_file(want, back, d.path));
  }
}

// Records sit at any 4-byte offset, so images are never opened for direct I/O: iflag=direct and
// oflag=direct still copy.
TEST(ZqzCopy, DirectIoFlagsAreServedWithCachedIo) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), img = d.file("img.zqz"), back = d.file("back.bin");
  gen_file(src, (1u << 20) + 5, 48);
  Result w = zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k oflag=direct", d.path);
  ASSERT_EQ(w.status, 0) << w.err;
  Result r = zqdd("if=" + q(img) + " of=" + q(back) + " bs=64k iflag=direct", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(src, back, d.path));
}

TEST(ZqzCopy, WritesInsideAnImageAreRefused) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string src = d.file("src.bin"), img = d.file("img.zqz");
  gen_file(src, 1u << 20, 46);
  ASSERT_EQ(zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k", d.path).status, 0);
  const std::string before = slurp(img);
  Result r = zqdd("if=" + q(src) + " of=" + q(img) + " bs=64k seek=1 conv=notrunc count=1", d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "Only supports tail write data")) << r.err;
  EXPECT_EQ(slurp(img), before);
}

}  // namespace
