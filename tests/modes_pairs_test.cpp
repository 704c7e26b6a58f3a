// zqdd hash_mode= with several algorithms at once: every digest equals the same algorithm run
// alone and the peer tool (for the block-wise parallel digests, a fold of the peer tool's
// per-block digests), for every pair of the twelve algorithms and for all twelve together.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "modes_util.h"

using namespace modes;

namespace {

struct Algo {
  const char* name;
  const char* label;
  const char* tool;  // peer tool reading standard input
  bool parallel;
};

const Algo kAll[] = {
    {"md5", "MD5", "md5sum", false},
    {"sha1", "SHA1", "sha1sum", false},
    {"pmd5", "PMD5", "md5sum", true},
    {"psha1", "PSHA1", "sha1sum", true},
    {"sha256", "SHA256", "sha256sum", false},
    {"psha256", "PSHA256", "sha256sum", true},
    {"sha512", "SHA512", "sha512sum", false},
    {"psha512", "PSHA512", "sha512sum", true},
    {"sm3", "SM3", "openssl dgst -sm3 -r", false},
    {"psm3", "PSM3", "openssl dgst -sm3 -r", true},
    {"xxh3", "XXH3", "xxhsum -H2", false},
    {"pxxh3", "PXXH3", "xxhsum -H2", true},
};
constexpr int kN = sizeof kAll / sizeof kAll[0];

TEST(ModesHashSets, EveryPairAndAllTwelveEqualEachAloneAndThePeerTools) {
  TmpDir d;
  ASSERT_FALSE(d.path.empty());
  const uint64_t bs = 1u << 20;
  const uint64_t sizes[] = {512, 65536, 2u << 20, (4u << 20)};
  for (uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string f = d.file("in");
    gen_file(f, size, uint32_t(size) + 5);
    const std::string words = "if=" + q(f) + " bs=" + std::to_string(bs) + " hash_mode=";
    const std::string bytes_line = std::to_string(size) + " bytes (";
    // The oracle of each algorithm: the peer tool, and zqdd running it alone.
    std::map<std::string, std::string> want;
    for (const Algo& a : kAll) {
      SCOPED_TRACE(a.name);
      std::string w = a.parallel ? fold(f, size, bs, a.tool, d.path) : peer(std::string(a.tool) + " <" + q(f), d.path);
      ASSERT_FALSE(w.empty());
      Result r = zqdd(words + a.name, d.path);
      ASSERT_EQ(r.status, 0) << r.err;
      auto got = digests(r.out);
      ASSERT_EQ(got.size(), 1u) << r.out;
      ASSERT_EQ(got[a.label], w);
      want[a.label] = w;
    }
    auto check = [&](const std::string& set, const std::vector<int>& which) {
      SCOPED_TRACE(set);
      Result r = zqdd(words + set, d.path);
      ASSERT_EQ(r.status, 0) << r.err;
      auto got = digests(r.out);
      EXPECT_EQ(got.size(), which.size()) << r.out;
      for (int i : which) EXPECT_EQ(got[kAll[i].label], want[kAll[i].label]) << kAll[i].name;
      EXPECT_TRUE(has(r.err, bytes_line)) << r.err;
    };
    for (int i = 0; i < kN; i++)
      for (int j = i + 1; j < kN; j++) check(std::string(kAll[i].name) + "," + kAll[j].name, {i, j});
    std::string every;
    std::vector<int> idx;
    for (int i = 0; i < kN; i++) {
      every += (i ? "," : "") + std::string(kAll[i].name);
      idx.push_back(i);
    }
    check(every, idx);
    unlink(f.c_str());
  }
}

}  // namespace
