// zqdd hash_mode=: digests against the peer tools, the report's lines, the block-wise parallel
// digests against an independent fold of per-block digests, and the bs_count word order.
#include <gtest/gtest.h>

#include <map>

#include "modes_util.h"

using namespace modes;

namespace {

// Each row holds the mode word, the label in the report and a command that digests its standard
// input. The -r option makes openssl print the digest first, as the sum tools do, and -H2 selects
// the 128-bit XXH3.
const Peer kSerial[] = {
    {"md5", "MD5", "md5sum"},
    {"sha1", "SHA1", "sha1sum"},
    {"sha256", "SHA256", "sha256sum"},
    {"sha512", "SHA512", "sha512sum"},
    {"sm3", "SM3", "openssl dgst -sm3 -r"},
    {"xxh3", "XXH3", "xxhsum -H2"},
};

TEST(ModesHash, SerialDigestsEqualThePeerTools) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  // Size 0 checks the digest of no data. With bs=64k a step of 32 blocks is 2 MiB, so 3 MiB + 17
  // gives one full step and one short one.
  struct Case {
    uint64_t size;
    const char* bs;
  } cases[] = {
      {0, "4096"},
      {5, "4096"},
      {10000, "4096"},              // not a multiple of bs
      {(3u << 20) + 17, "64k"},     // several steps of 32 blocks
      {(300ull << 20) + 12345, "1M"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    std::string f = d.file("in_" + std::to_string(k.size));
    gen_file(f, k.size, uint32_t(k.size));
    Result r = zqdd("if=" + q(f) + " hash_mode=md5,sha1,sha256,sha512,sm3,xxh3 bs=" + k.bs, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = digests(r.out);
    for (const Peer& p : kSerial) {
      SCOPED_TRACE(p.name);
      std::string want = peer(std::string(p.tool) + " <" + q(f), d.path);
      // got[] yields an empty string for a label that was not printed, so an empty expected value
      // must not get as far as the comparison.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got[p.label], want);
    }
    EXPECT_TRUE(has(r.err, std::to_string(k.size) + " bytes (")) << r.err;
    // Each size has its own file name, so the file is removed here to give back the space, 300 MiB
    // in the last case.
    unlink(f.c_str());
  }
}

// xxh3 alone is read and digested in the reader's thread (pieces of 256 KiB); beside md5 it goes
// through the hashing thread. Both equal xxhsum for sizes around pieces and calls, from files
// and from a pipe (which answers in short reads).
TEST(ModesHash, Xxh3AloneAndBesideMd5EqualXxhsum) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  // P is the piece size, so the first four cases are a single byte, then one below, at and above a
  // piece. At bs=64k the default step of 32 blocks is 2 MiB, which puts the next two sizes at and
  // just past the end of a step; at bs=4096 a step is 128 KiB, smaller than a piece.
  const uint64_t P = 256 << 10;
  struct Case {
    uint64_t size;
    const char* bs;
  } cases[] = {
      {1, "64k"},      {P - 1, "64k"},     {P, "64k"},          {P + 1, "64k"},
      {2 << 20, "64k"}, {(2 << 20) + 1, "64k"}, {(5u << 20) + 17, "4096"}, {(7u << 20) + 3, "1M"},
  };
  const std::string f = d.file("in");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " bs=" + k.bs);
    gen_file(f, k.size, uint32_t(k.size) + 1);
    const std::string want = peer("xxhsum -H2 <" + q(f), d.path);
    ASSERT_FALSE(want.empty());
    for (const std::string& src : {"if=" + q(f), std::string("if=/dev/stdin")}) {
      for (const char* modes : {"xxh3", "xxh3,md5"}) {
        SCOPED_TRACE(src + " " + modes);
        // Only the /dev/stdin source needs a pipe in front; for the file source the prefix stays
        // empty and the command is otherwise the same.
        const std::string feed = src == "if=/dev/stdin" ? "cat " + q(f) + " | " : "";
        Result r = sh(feed + q(ZQDD_BIN) + " " + src + " hash_mode=" + modes + " bs=" + k.bs, d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(digests(r.out)["XXH3"], want);
        EXPECT_TRUE(has(r.err, std::to_string(k.size) + " bytes (")) << r.err;
      }
    }
  }
}

TEST(ModesHash, ReportLinesOrderColoursAndLink) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 100000, 3);
  // The words are given as sha256,md5 on purpose: both the report and the start-up line put md5
  // first, so the order does not follow the command line.
  Result r = zqdd("if=" + q(f) + " hash_mode=sha256,md5 bs=4096", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string md5 = peer("md5sum <" + q(f), d.path), sha = peer("sha256sum <" + q(f), d.path);
  std::string link = std::string("https://www.virustotal.com/gui/file/") + sha;
  // The whole output is compared, escape codes included. Each line ends with its newline before
  // the colour is reset, and the link is built from the SHA-256 digest.
  EXPECT_EQ(r.out, "\033[07;37mMD5: " + md5 + "\n\033[0m" + "\033[07;37mSHA256: " + sha + "\n\033[0m" +
                       "\033[07;37m" + link + "\n\033[0m");
  EXPECT_TRUE(has(r.err, "hash_mode=[md5|sha256]\n")) << r.err;
  EXPECT_TRUE(has(r.err, "hash_bs_count=[32]\n"));
  EXPECT_TRUE(has(r.err, "100000 bytes (97.7K) hash, ")) << r.err;

  // Without sha256 there is no link line.
  r = zqdd("if=" + q(f) + " hash_mode=xxh3,pmd5,md5 bs=4096", d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  auto ls = lines(plain(r.out));
  ASSERT_EQ(ls.size(), 3u) << r.out;
  // rfind with position 0 matches only at the start of the line, so "PMD5: " cannot pass for "MD5:
  // ".
  EXPECT_EQ(ls[0].rfind("MD5: ", 0), 0u);
  EXPECT_EQ(ls[1].rfind("PMD5: ", 0), 0u);
  EXPECT_EQ(ls[2].rfind("XXH3: ", 0), 0u);
}

TEST(ModesHash, ParallelDigestsFoldThePerBlockDigests) {
  TmpDir d;
  // This size gives six blocks at bs=1 MiB, the last of 4321 bytes, and three at 2 MiB, so the
  // fold always includes a short block.
  const uint64_t size = (5u << 20) + 4321;
  std::string f = d.file("in");
  gen_file(f, size, 11);
  const Peer kPar[] = {
      {"pmd5", "PMD5", "md5sum"},
      {"psha1", "PSHA1", "sha1sum"},
      {"psha256", "PSHA256", "sha256sum"},
      {"pxxh3", "PXXH3", "xxhsum -H2"},
  };
  // The results are kept per block size for the comparison after the loop.
  std::map<std::string, std::string> by_bs[2];
  const uint64_t sizes[] = {1u << 20, 2u << 20};
  for (int b = 0; b < 2; b++) {
    SCOPED_TRACE(sizes[b]);
    std::string bs = std::to_string(sizes[b]);
    Result r = zqdd("if=" + q(f) + " hash_mode=pmd5,psha1,psha256,pxxh3 bs_count=2 bs=" + bs, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    by_bs[b] = digests(r.out);
    // One hashing thread gives the same values as the pool.
    Result one = zqdd("if=" + q(f) + " hash_mode=pmd5,psha1,psha256,pxxh3 conv=cal_one_task bs=" + bs, d.path);
    ASSERT_EQ(one.status, 0) << one.err;
    // The one-thread run also leaves out bs_count=2, so equal digests show that the number of
    // blocks per step does not affect the value.
    EXPECT_EQ(digests(one.out), by_bs[b]);
    for (const Peer& p : kPar) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(by_bs[b][p.label], fold(f, size, sizes[b], p.tool, d.path));
    }
  }
  // A block-wise digest depends on where the blocks are cut: the same file gives another PMD5 at
  // another bs, while a serial digest would not change.
  EXPECT_NE(by_bs[0]["PMD5"], by_bs[1]["PMD5"]);
}

TEST(ModesHash, ParallelAndSerialTogetherGiveBoth) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 777777, 12);
  Result all = zqdd("if=" + q(f) + " hash_mode=md5,pmd5 bs=64k", d.path);
  Result par = zqdd("if=" + q(f) + " hash_mode=pmd5 bs=64k", d.path);
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(par.status, 0) << par.err;
  EXPECT_EQ(digests(all.out)["MD5"], peer("md5sum <" + q(f), d.path));
  // md5sum over the whole file cannot confirm a block-wise digest, so the run with pmd5 alone
  // serves as the reference.
  EXPECT_EQ(digests(all.out)["PMD5"], digests(par.out)["PMD5"]);
}

TEST(ModesHash, BsCountTakesEffectOnlyAfterTheModeWord) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, 50000, 13);
  // In the first case the mode word comes later and the count stays at its default of 32; in the
  // other two the given value holds. bs=1000 with 50000 bytes makes 50 blocks, so the three counts
  // cut the input into 2, 50 and 8 steps.
  struct Case {
    const char* words;
    const char* line;
  } cases[] = {
      {"bs_count=1 hash_mode=md5", "hash_bs_count=[32]\n"},
      {"hash_mode=md5 bs_count=1", "hash_bs_count=[1]\n"},
      {"hash_mode=md5 bs_count=7", "hash_bs_count=[7]\n"},
  };
  std::string want = peer("md5sum <" + q(f), d.path);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words);
    Result r = zqdd("if=" + q(f) + " bs=1000 " + k.words, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, k.line)) << r.err;
    // The steps differ between the cases but the serial digest must not.
    EXPECT_EQ(digests(r.out)["MD5"], want);
  }
}

// A stream has no size: the last short step counts only what it held, and the digests match.
TEST(ModesHash, StreamInputCountsTheBytesItHeld) {
  TmpDir d;
  std::string f = d.file("in");
  const uint64_t size = 3000000;  // one full step of 32 x 64 KiB, then a short one
  gen_file(f, size, 17);
  for (const char* modes : {"md5", "sha256,sha1", "sha512,sm3", "sm3"}) {
    SCOPED_TRACE(modes);
    // cat feeds the data through a pipe, so the total cannot be taken from a file size; 902848
    // bytes remain for the second step.
    Result r = sh("cat " + q(f) + " | " + q(ZQDD_BIN) + " hash_mode=" + modes + " bs=64k", d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = digests(r.out);
    // An empty map would let the loop below skip every algorithm and the test pass without a
    // comparison.
    ASSERT_FALSE(got.empty()) << r.out;
    for (const Peer& p : kSerial) {
      // count() is asked first because got[] would insert the missing label; only the algorithms
      // of this run are compared.
      if (got.count(p.label)) {
        EXPECT_EQ(got[p.label], peer(std::string(p.tool) + " <" + q(f), d.path)) << p.name;
      }
    }
    EXPECT_TRUE(has(r.err, "3000000 bytes (2.9M) hash, ")) << r.err;
  }
}

TEST(ModesHash, FailedJobPrintsNoDigests) {
  TmpDir d;
  // sha256 is among the modes so that the link line, which is printed only with it, has to be
  // absent too.
  Result r = zqdd("if=" + q(d.file("missing")) + " hash_mode=md5,sha256", d.path);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(plain(r.out).find("MD5"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("virustotal"), std::string::npos);
}

}  // namespace

#ifdef ZQ_FAULT_SHIM
namespace {

// The input fails once in the middle of the job (a time-out, which is retried): the job reopens
// it and goes on from the offset reached, and the digests still cover the whole source.
TEST(ModesHash, DigestsAfterAReopenEqualThePeerTools) {
  TmpDir d;
  std::string f = d.file("in");
  gen_file(f, (9u << 20) + 1001, 21);
  const std::string shim = std::string("LD_PRELOAD='") + ZQ_FAULT_SHIM +
                           "' ASAN_OPTIONS=verify_asan_link_order=0 ZQ_FAULT_FILE=" + q(f) +
                           " ZQ_FAULT_ERRNO=110 ZQ_FAULT_RANGES=5243000+10 ZQ_FAULT_TIMES=1 ZQ_FAULT_LOG=1";
  // The serial digests run once. The block-wise ones run both with and without conv=cal_one_task,
  // since blocks hashed out of order must still be folded in order after the reopen.
  struct Case {
    const char* modes;
    const char* words;
  } cases[] = {
      {"md5,sha1,sha256,sha512,sm3,xxh3", "bs=64k"},
      {"pmd5,psha256,pxxh3", "bs=64k"},
      {"pmd5,psha256,pxxh3", "bs=64k conv=cal_one_task"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.modes) + " " + k.words);
    std::string words = "if=" + q(f) + " hash_mode=" + k.modes + " " + k.words;
    // The undisturbed run is the reference for the block-wise digests, which have no entry in
    // kSerial.
    Result clean = zqdd(words, d.path);
    ASSERT_EQ(clean.status, 0) << clean.err;
    Result r = zqdd(words + " retry_open=1 retry_delay_seconds=1", d.path, shim);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(has(r.err, "fault_shim:")) << "no failure was injected: " << r.err;
    auto got = digests(r.out);
    // Comparing the maps checks the set of labels as well as the values, so a digest lost in the
    // reopen also fails.
    EXPECT_EQ(got, digests(clean.out));
    for (const Peer& p : kSerial) {
      if (got.count(p.label)) {
        EXPECT_EQ(got[p.label], peer(std::string(p.tool) + " <" + q(f), d.path)) << p.name;
      }
    }
    // The summary must show the source size once: bytes read again after the reopen may not be
    // added twice.
    EXPECT_TRUE(has(r.err, std::to_string((9u << 20) + 1001) + " bytes (")) << r.err;
  }
}

}  // namespace
#endif
