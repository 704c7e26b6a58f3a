// Hash engine: published vectors, the peers (openssl dgst, xxhsum) as oracles on files of
// awkward lengths, parallel digests recomputed independently, state texts, block lists, errors.
#include "libpal/hash/file_hash.h"

#include <gtest/gtest.h>

#include "liblog/log2_capture.h"
#include <openssl/evp.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <cstdarg>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "liblog/log2.h"
#include "libpal/hash/crc8.h"
#include "libpal/hash/sm3.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"

namespace {

using log_capture = log2_capture;

struct alg_row {
  uint32_t bit;
  uint32_t pbit;
  const char* name;    // our name
  const char* evp;     // OpenSSL digest name (null: xxh3)
  int dsize;
};
const alg_row kAlgs[] = {
    {FILE_HASH_MD5, FILE_HASH_PMD5, "md5", "MD5", 16},
    {FILE_HASH_SHA1, FILE_HASH_PSHA1, "sha1", "SHA1", 20},
    {FILE_HASH_SHA256, FILE_HASH_PSHA256, "sha256", "SHA256", 32},
    {FILE_HASH_SHA512, FILE_HASH_PSHA512, "sha512", "SHA512", 64},
    {FILE_HASH_SM3, FILE_HASH_PSM3, "sm3", "SM3", 32},
    {FILE_HASH_XXH3, FILE_HASH_PXXH3, "xxh3", nullptr, 16},
};

std::string hex(const void* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

// Independent digest: OpenSSL's EVP interface, or libxxhash's one-shot XXH3-128.
std::vector<uint8_t> oracle(const alg_row& a, const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(a.dsize);
  if (!a.evp) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(p, n));
    memcpy(out.data(), c.digest, 16);
    return out;
  }
  unsigned len = 0;
  const EVP_MD* md = EVP_get_digestbyname(a.evp);
  EXPECT_NE(md, nullptr) << a.evp;
  if (md) {
    EXPECT_EQ(EVP_Digest(p, n, out.data(), &len, md, nullptr), 1);
  }
  return out;
}

// Bit-by-bit CRC-8/SMBUS, independent of the table version.
uint8_t crc8_bits(const uint8_t* p, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int b = 0; b < 8; b++) c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

// The parallel digest from per-block digests: position-wise 32-bit sums, CRC-8 of each sum's
// little-endian bytes.
std::string parallel_expect(const alg_row& a, const std::vector<uint8_t>& data, size_t bs) {
  std::vector<uint32_t> sums(a.dsize, 0);
  for (size_t off = 0; off < data.size(); off += bs) {
    size_t n = std::min(bs, data.size() - off);
    std::vector<uint8_t> d = oracle(a, data.data() + off, n);
    for (int i = 0; i < a.dsize; i++) sums[i] += d[i];
  }
  std::vector<uint8_t> out(a.dsize);
  for (int i = 0; i < a.dsize; i++) {
    uint8_t le[4] = {(uint8_t)sums[i], (uint8_t)(sums[i] >> 8), (uint8_t)(sums[i] >> 16),
                     (uint8_t)(sums[i] >> 24)};
    out[i] = crc8_bits(le, 4);
  }
  return hex(out.data(), out.size());
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = (uint8_t)g();
  return v;
}

// In-memory source with a call log and chosen failures.
struct mem_src {
  std::vector<uint8_t> data;
  std::vector<uint32_t> lens;  // lengths asked, in order
  int fail_at = -1;            // read index that fails
  int64_t short_after = -1;    // reads answer nothing from this offset on
  uint32_t max_read = 0;       // like a pipe: no read answers more than this (0: no limit)
};

int mem_read(void* s, void* buf, uint32_t len, int64_t off) {
  mem_src* m = static_cast<mem_src*>(s);
  int idx = (int)m->lens.size();
  m->lens.push_back(len);
  if (idx == m->fail_at) return -1;
  int64_t end = (int64_t)m->data.size();
  if (m->short_after >= 0 && m->short_after < end) end = m->short_after;
  if (off >= end) return 0;
  size_t n = (size_t)std::min<int64_t>(len, end - off);
  if (m->max_read && n > m->max_read) n = m->max_read;
  memcpy(buf, m->data.data() + off, n);
  return (int)n;
}

void mem_errcp(void*, errp* e) { ERRP_SET(e, VERR_DEV_IO, "mem source failed"); }

struct hash_owner {
  file_hash* h = nullptr;
  ~hash_owner() { file_hash_close(h); }
};

file_hash_param mem_param(mem_src* s, uint32_t modes, uint32_t bs, uint32_t bs_count, int use_pool,
                          thread_pool* pool = nullptr, const char* init = nullptr) {
  file_hash_param p{};
  p.modes = modes;
  p.src = s;
  p.read_fn = mem_read;
  p.errcp_fn = mem_errcp;
  p.hash_bs = bs;
  p.bs_count = bs_count;
  p.use_pool = use_pool;
  p.pool = pool;
  p.init_state = init;
  return p;
}

std::string digest_of(file_hash* h, uint32_t bit) {
  uint8_t d[FILE_HASH_DIGEST_MAX];
  int n = file_hash_digest_size(bit);
  if (file_hash_get_digest(h, bit, d, sizeof d) != 0) return "(failed)";
  return hex(d, n);
}

// Hashes data[from, to) with calls of `call` bytes (0: one call) into an open context.
bool feed(file_hash* h, size_t from, size_t to, size_t call) {
  for (size_t off = from; off < to;) {
    size_t n = call ? std::min(call, to - off) : to - off;
    if (file_hash_cal(h, (int64_t)off, (uint32_t)n) != 0) return false;
    off += n;
  }
  return true;
}

// ---- published vectors -------------------------------------------------------------------------

TEST(FileHash, PublishedVectorsInOneCallChunksAndByteByByte) {
  const std::string mil(1000000, 'a');
  struct vec {
    uint32_t mode;
    std::string msg;
    const char* want;
  } rows[] = {
      // RFC 1321
      {FILE_HASH_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {FILE_HASH_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {FILE_HASH_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {FILE_HASH_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {FILE_HASH_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {FILE_HASH_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {FILE_HASH_MD5,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180 examples
      {FILE_HASH_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {FILE_HASH_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {FILE_HASH_SHA1, mil, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {FILE_HASH_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {FILE_HASH_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {FILE_HASH_SHA256, mil, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {FILE_HASH_SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {FILE_HASH_SHA512,
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      // GB/T 32905 examples
      {FILE_HASH_SM3, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {FILE_HASH_SM3, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      // XXH3-128, seed 0, canonical (cross-checked with xxhsum -H2)
      {FILE_HASH_XXH3, "", "99aa06d3014798d86001c324468d497f"},
      {FILE_HASH_XXH3, "abc", "06b05ab6733a618578af5f94892f3950"},
  };
  for (const vec& r : rows) {
    size_t n = r.msg.size();
    struct way {
      uint32_t bs;
      size_t call;
    } ways[] = {{(uint32_t)std::max<size_t>(n, 1), 0}, {64, 64}, {1000, 3000}, {1, 1}};
    for (const way& w : ways) {
      if (w.bs == 1 && n > 200) continue;  // byte by byte only for the short ones
      mem_src s;
      s.data.assign(r.msg.begin(), r.msg.end());
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, r.mode, w.bs, 0, 0);
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr) << errp_text(&e);
      ASSERT_TRUE(feed(ho.h, 0, n, w.call)) << errp_text(&e);
      EXPECT_EQ(digest_of(ho.h, r.mode), r.want)
          << file_hash_mode_names(r.mode) << " len " << n << " bs " << w.bs;
    }
  }
}

TEST(Crc8, CheckValueAndIncremental) {
  const char* s = "123456789";
  EXPECT_EQ(crc8_update(0, s, 9), 0xF4);
  EXPECT_EQ(crc8_bits(reinterpret_cast<const uint8_t*>(s), 9), 0xF4);
  EXPECT_EQ(crc8_update(crc8_update(0, s, 4), s + 4, 5), 0xF4);
  std::vector<uint8_t> r = random_bytes(1000, 7);
  EXPECT_EQ(crc8_update(0, r.data(), r.size()), crc8_bits(r.data(), r.size()));
}

TEST(Sm3, MatchesOpenSslAcrossLengthsAndSplits) {
  const alg_row& a = kAlgs[4];
  std::vector<uint8_t> r = random_bytes(300, 11);
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 300}) {
    uint8_t d[32];
    sm3_digest(r.data(), n, d);
    EXPECT_EQ(hex(d, 32), hex(oracle(a, r.data(), n).data(), 32)) << n;
    for (size_t cut = 0; cut <= n; cut += 7) {
      sm3_ctx c;
      sm3_init(&c);
      sm3_update(&c, r.data(), cut);
      sm3_update(&c, r.data() + cut, n - cut);
      sm3_final(&c, d);
      ASSERT_EQ(hex(d, 32), hex(oracle(a, r.data(), n).data(), 32)) << n << " cut " << cut;
    }
  }
}

// ---- the peers on files of awkward lengths ---------------------------------------------------

struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/zq_hash_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmp_dir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cleanup of %s failed\n", path.c_str());
    }
  }
};

// First word of a command's output.
std::string run_first_word(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[512] = {};
  std::string out;
  if (fgets(buf, sizeof buf, f)) out = buf;
  pclose(f);
  size_t sp = out.find_first_of(" \t\n");
  return sp == std::string::npos ? out : out.substr(0, sp);
}

TEST(FileHash, FilesOfAwkwardLengthsMatchOpensslAndXxhsum) {
  tmp_dir td;
  ASSERT_FALSE(td.path.empty());
  const uint32_t bs = 4096;
  std::vector<size_t> lens = {0, 1, 55, 56, 63, 64, 65, bs + 1, 3 * 1024 * 1024 + 5};
  std::vector<uint8_t> all = random_bytes(lens.back(), 1234);
  for (size_t n : lens) {
    std::string path = td.path + "/f" + std::to_string(n);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (n) {
      ASSERT_EQ(fwrite(all.data(), 1, n, f), n);
    }
    fclose(f);
    errp oe{};
    os_file* of = os_file_open(path.c_str(), OS_FILE_READ, &oe);
    ASSERT_NE(of, nullptr) << errp_text(&oe);
    // Default read function (the platform file layer), known size, serial path, all six at once.
    errp e{};
    file_hash_param p{};
    p.modes = FILE_HASH_SERIAL;
    p.src = of;
    p.src_size = (int64_t)n;
    p.hash_bs = bs;
    p.bs_count = 16;
    hash_owner ho;
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr) << errp_text(&e);
    if (n) {
      ASSERT_TRUE(feed(ho.h, 0, n, 16 * bs)) << errp_text(&e);
    }
    for (const alg_row& a : kAlgs) {
      std::string peer = a.evp ? run_first_word("openssl dgst -" + std::string(a.name) + " -r '" + path + "'")
                               : run_first_word("xxhsum -H2 '" + path + "'");
      ASSERT_FALSE(peer.empty()) << "peer tool for " << a.name << " did not run";
      EXPECT_EQ(digest_of(ho.h, a.bit), peer) << a.name << " len " << n;
    }
    os_file_close(of);
  }
}

// ---- parallel digests --------------------------------------------------------------------------

TEST(FileHash, Pmd5FourBlockExampleInOneOrFourCallsAnyPool) {
  const uint32_t bs = 64 * 1024;
  mem_src s;
  s.data = random_bytes(3 * bs + bs / 2, 99);
  // Recomputed independently: block MD5s, position-wise sums, CRC-8 of each sum.
  std::string want = parallel_expect(kAlgs[0], s.data, bs);
  for (int threads : {1, 4, 15}) {
    thread_pool_param tp{threads, "tpool"};
    thread_pool* pool = thread_pool_init(&tp);
    ASSERT_NE(pool, nullptr);
    for (size_t call : {(size_t)0, (size_t)bs}) {
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, FILE_HASH_PMD5, bs, 4, 1, pool);
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr) << errp_text(&e);
      ASSERT_TRUE(feed(ho.h, 0, s.data.size(), call)) << errp_text(&e);
      EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), want) << threads << " workers, call " << call;
    }
    thread_ctx_exit(pool);
  }
  // The context's own pool ("phash_thread_pool"), and the serial path (no pool), agree.
  for (int use_pool : {1, 0}) {
    errp e{};
    hash_owner ho;
    file_hash_param p = mem_param(&s, FILE_HASH_PMD5, bs, 4, use_pool);
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr) << errp_text(&e);
    ASSERT_TRUE(feed(ho.h, 0, s.data.size(), 0)) << errp_text(&e);
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), want) << "use_pool " << use_pool;
  }
}

TEST(FileHash, EveryParallelAlgorithmOnPoolAndSerialPath) {
  const uint32_t bs = 10000;  // not a multiple of any digest block
  mem_src s;
  s.data = random_bytes(7 * bs + 123, 5);
  for (const alg_row& a : kAlgs) {
    std::string want = parallel_expect(a, s.data, bs);
    for (int use_pool : {1, 0}) {
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, a.pbit, bs, 3, use_pool);
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr) << errp_text(&e);
      ASSERT_TRUE(feed(ho.h, 0, s.data.size(), 3 * bs)) << errp_text(&e);
      EXPECT_EQ(digest_of(ho.h, a.pbit), want) << a.name << " use_pool " << use_pool;
    }
  }
}

TEST(FileHash, SingleBlockParallelDigestIsNotThePlainDigest) {
  mem_src s;
  s.data = random_bytes(1000, 3);
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, FILE_HASH_PMD5 | FILE_HASH_PXXH3, 4096, 1, 1);
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr);
  ASSERT_EQ(file_hash_cal(ho.h, 0, 1000), 0);
  for (const alg_row* a : {&kAlgs[0], &kAlgs[5]}) {
    std::vector<uint8_t> d = oracle(*a, s.data.data(), 1000);
    std::string want;
    for (uint8_t b : d) {
      uint8_t le[4] = {b, 0, 0, 0};
      uint8_t c = crc8_bits(le, 4);
      want += hex(&c, 1);
    }
    EXPECT_EQ(digest_of(ho.h, a->pbit), want);
    EXPECT_NE(want, hex(d.data(), d.size()));
  }
}

TEST(FileHash, AllTwelveTogetherUseTheSerialPathAndListBlocksInOrder) {
  const uint32_t bs = 8192;
  mem_src s;
  s.data = random_bytes(5 * bs + 77, 21);
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, FILE_HASH_ALL, bs, 2, 1);
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr) << errp_text(&e);
  // Calls of two blocks: the block list shows the last call's blocks, emptied by get_blocks.
  std::string blocks;
  for (size_t off = 0; off < s.data.size(); off += 2 * bs) {
    size_t n = std::min<size_t>(2 * bs, s.data.size() - off);
    ASSERT_EQ(file_hash_cal(ho.h, (int64_t)off, (uint32_t)n), 0) << errp_text(&e);
    char text[8192];
    ASSERT_EQ(file_hash_get_blocks(ho.h, text, sizeof text), 0);
    std::string want;
    for (const alg_row& a : kAlgs) {
      want += std::string("p") + a.name + " ";
      for (size_t b = off; b < off + n; b += bs) {
        if (b != off) want += "|";
        std::vector<uint8_t> d = oracle(a, s.data.data() + b, std::min<size_t>(bs, off + n - b));
        want += hex(d.data(), d.size());
      }
      want += "\n";
    }
    want.pop_back();
    EXPECT_EQ(std::string(text), want) << "call at " << off;
    ASSERT_EQ(file_hash_get_blocks(ho.h, text, sizeof text), 0);
    EXPECT_EQ(std::string(text),
              "pmd5 \npsha1 \npsha256 \npsha512 \npsm3 \npxxh3 ");
  }
  for (const alg_row& a : kAlgs) {
    EXPECT_EQ(digest_of(ho.h, a.bit), hex(oracle(a, s.data.data(), s.data.size()).data(), a.dsize))
        << a.name;
    EXPECT_EQ(digest_of(ho.h, a.pbit), parallel_expect(a, s.data, bs)) << a.name;
  }
  // Asked again: the same digest (kept), never a digest of a wiped context.
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_XXH3),
            hex(oracle(kAlgs[5], s.data.data(), s.data.size()).data(), 16));
}

// ---- state texts -------------------------------------------------------------------------------

TEST(FileHash, FreshMd5StateText) {
  mem_src s;
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, FILE_HASH_MD5, 512, 1, 0);
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr);
  char text[4096];
  ASSERT_EQ(file_hash_get_state(ho.h, text, sizeof text), 0);
  std::string want = "md5 67452301,efcdab89,98badcfe,10325476,0,0";
  for (int i = 0; i < 64; i++) want += ",0";
  EXPECT_EQ(std::string(text), want);
  // Cut to the output size.
  char small[10];
  ASSERT_EQ(file_hash_get_state(ho.h, small, sizeof small), 0);
  EXPECT_EQ(std::string(small), want.substr(0, 9));
}

// Items of each algorithm's state line.
size_t items_of(const std::string& line) {
  size_t n = 1;
  for (char c : line) n += c == ',';
  return n;
}

TEST(FileHash, StateTextContinuesInANewContextForEveryAlgorithm) {
  const uint32_t bs = 1000;  // pieces that leave bytes waiting in every digest's buffer
  mem_src s;
  s.data = random_bytes(9 * bs + 333, 77);
  const size_t cut = 4 * bs;
  const std::map<std::string, size_t> counts = {{"md5", 70},    {"sha1", 71}, {"sha256", 74},
                                                {"sha512", 138}, {"sm3", 74}, {"pmd5", 16},
                                                {"psha512", 64}, {"pxxh3", 16}};
  for (const alg_row& a : kAlgs) {
    for (uint32_t modes : {a.bit, a.pbit, a.bit | a.pbit}) {
      errp e{};
      hash_owner first;
      file_hash_param p = mem_param(&s, modes, bs, 4, 0);
      first.h = file_hash_open(&p, &e);
      ASSERT_NE(first.h, nullptr);
      ASSERT_TRUE(feed(first.h, 0, cut, 0));
      static char state[16384];
      ASSERT_EQ(file_hash_get_state(first.h, state, sizeof state), 0);
      std::string st(state);
      ASSERT_EQ(st.back() == '\n', false);
      // Line format and item counts.
      size_t pos = 0;
      while (pos < st.size()) {
        size_t end = st.find('\n', pos);
        if (end == std::string::npos) end = st.size();
        std::string line = st.substr(pos, end - pos);
        std::string name = line.substr(0, line.find(' '));
        std::string val = line.substr(name.size() + 1);
        if (name == "xxh3") {
          EXPECT_EQ(val.size(), 1152u);
        } else if (counts.count(name)) {
          EXPECT_EQ(items_of(val), counts.at(name)) << name;
        }
        pos = end + 1;
      }
      hash_owner second;
      file_hash_param p2 = mem_param(&s, modes, bs, 6, 0, nullptr, state);
      second.h = file_hash_open(&p2, &e);
      ASSERT_NE(second.h, nullptr);
      char again[16384];
      ASSERT_EQ(file_hash_get_state(second.h, again, sizeof again), 0);
      EXPECT_EQ(std::string(again), st) << file_hash_mode_names(modes);
      ASSERT_TRUE(feed(second.h, cut, s.data.size(), 0));
      if (modes & a.bit) {
        EXPECT_EQ(digest_of(second.h, a.bit),
                  hex(oracle(a, s.data.data(), s.data.size()).data(), a.dsize))
            << a.name;
      }
      if (modes & a.pbit) {
        EXPECT_EQ(digest_of(second.h, a.pbit), parallel_expect(a, s.data, bs)) << "p" << a.name;
      }
    }
  }
}

TEST(FileHash, MalformedInitialStateStartsFresh) {
  mem_src s;
  s.data = random_bytes(5000, 8);
  std::string fresh_md5 = hex(oracle(kAlgs[0], s.data.data(), 5000).data(), 16);
  std::string fresh_xxh = hex(oracle(kAlgs[5], s.data.data(), 5000).data(), 16);
  std::string bad1152(1152, 'f');
  const char* states[] = {
      "md5 1,2,3",                       // too few items
      "md5 67452301,efcdab89,98badcfe,10325476,0,0,zz",  // not hexadecimal
      "md5 ",                            // empty
      "xxh3 00",                         // wrong length
      nullptr,                           // xxh3 record of the right length but nonsense
  };
  for (const char* st : states) {
    std::string text = st ? st : "xxh3 " + bad1152;
    errp e{};
    hash_owner ho;
    file_hash_param p = mem_param(&s, FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PMD5, 4096, 2, 0,
                                  nullptr, text.c_str());
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    ASSERT_TRUE(feed(ho.h, 0, 5000, 0));
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_MD5), fresh_md5) << text.substr(0, 40);
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_XXH3), fresh_xxh) << text.substr(0, 40);
  }
  // A sums line with the wrong count leaves the sums at 0.
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, FILE_HASH_PMD5, 4096, 2, 0, nullptr, "pmd5 1,2,3");
  log_capture lc;
  ho.h = file_hash_open(&p, &e);
  EXPECT_EQ(lc.level_of("set_sum [1,2,3] failed\n"), 3);
  ASSERT_NE(ho.h, nullptr);
  ASSERT_TRUE(feed(ho.h, 0, 5000, 0));
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), parallel_expect(kAlgs[0], s.data, 4096));
}

// A strict state (a server's client sent it) is taken whole or not at all: every malformed
// state above, and a state whose lines are not exactly those of the selected algorithms, fail
// the open instead of starting fresh; a state the engine wrote itself is taken.
TEST(FileHash, StrictInitialStateIsTakenWholeOrRefused) {
  mem_src s;
  s.data = random_bytes(5000, 9);
  const uint32_t modes = FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PMD5;
  std::string good;
  {
    errp e{};
    hash_owner ho;
    file_hash_param p = mem_param(&s, modes, 1000, 2, 0);
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    ASSERT_TRUE(feed(ho.h, 0, 2000, 0));
    static char st[16384];
    file_hash_get_state(ho.h, st, sizeof st);
    good = st;
  }
  const std::string md5_line = good.substr(0, good.find('\n'));
  const std::string rest = good.substr(good.find('\n') + 1);
  const std::string bad[] = {
      "md5 1,2,3\n" + rest,                        // a line that does not parse
      "xxh3 00\n" + md5_line + "\npmd5 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0",
      rest,                                       // no md5 line
      good + "\nsha1 0",                          // a line of an algorithm not selected
      good + "\n" + md5_line,                      // md5 twice
      good + "\n",                                // an empty line
      "nonsense",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 60));
    errp e{};
    file_hash_param p = mem_param(&s, modes, 1000, 2, 0, nullptr, text.c_str());
    p.strict_state = 1;
    file_hash* h = file_hash_open(&p, &e);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(e.no, VERR_INVALID_PARAM);
    file_hash_close(h);
  }
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, modes, 1000, 3, 0, nullptr, good.c_str());
  p.strict_state = 1;
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr) << e.text;
  ASSERT_TRUE(feed(ho.h, 2000, 5000, 0));
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_MD5), hex(oracle(kAlgs[0], s.data.data(), 5000).data(), 16));
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), parallel_expect(kAlgs[0], s.data, 1000));
}

// ---- names -------------------------------------------------------------------------------------

TEST(FileHash, ModeParseAndNames) {
  struct row {
    const char* text;
    int32_t want;
  } rows[] = {
      {"md5,pxxh3", 0x801}, {"md5,nonsense", 1},   {"nonsense", -1}, {"MD5", -1},
      {"", -1},             {"sha1,sha1", 2},      {",sm3,", 0x100}, {"psm3,sha512,psha256", 0x260},
      {"xxh3", 0x400},      {"md5 ", -1},
  };
  for (const row& r : rows) EXPECT_EQ(file_hash_mode_parse(r.text), r.want) << r.text;
  EXPECT_EQ(file_hash_mode_parse(nullptr), -1);
  EXPECT_STREQ(file_hash_mode_names(0x805), "md5|pmd5|pxxh3");
  EXPECT_STREQ(file_hash_mode_names(0xFFF),
               "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");
  EXPECT_STREQ(file_hash_mode_names(0), "");
  // Every set survives names -> comma list -> parse.
  for (uint32_t m = 1; m <= 0xFFF; m++) {
    std::string list = file_hash_mode_names(m);
    for (char& c : list) c = c == '|' ? ',' : c;
    ASSERT_EQ(file_hash_mode_parse(list.c_str()), (int32_t)m) << list;
  }
}

// ---- errors ------------------------------------------------------------------------------------

TEST(FileHash, OpenRefusesBadParameters) {
  mem_src s;
  struct row {
    uint32_t modes;
    int64_t size;
    uint32_t bs;
    verrno want;
  } rows[] = {
      {0x1000, 0, 512, VERR_NOT_SUPPORTED},
      {0xFFFFFFFF, 0, 512, VERR_NOT_SUPPORTED},
      {0, 0, 512, VERR_INVALID_PARAM},
      {1, -1, 512, VERR_INVALID_PARAM},
      {1, 0, 0, VERR_INVALID_PARAM},
  };
  for (const row& r : rows) {
    log_capture lc;
    errp e{};
    file_hash_param p = mem_param(&s, r.modes, r.bs, 1, 0);
    p.src_size = r.size;
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.no, r.want) << std::hex << r.modes;
    if (r.want == VERR_NOT_SUPPORTED) {
      char line[64];
      snprintf(line, sizeof line, "flag=0x%x\n", r.modes);
      EXPECT_EQ(lc.level_of(line), 3) << line;
      EXPECT_STREQ(errp_text(&e), "Not supported.");
    }
  }
  errp e{};
  file_hash_param p = mem_param(&s, 1, 512, 1, 0);
  p.errcp_fn = nullptr;
  EXPECT_EQ(file_hash_open(&p, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
  EXPECT_EQ(file_hash_open(nullptr, &e), nullptr);
  EXPECT_EQ(file_hash_close(nullptr), 0);
}

TEST(FileHash, CallErrors) {
  // The pool, the hashing thread, and the reader's thread (xxh3 alone).
  const struct {
    int use_pool;
    uint32_t modes;
  } paths[] = {{1, FILE_HASH_PSHA1}, {0, FILE_HASH_SHA1}, {0, FILE_HASH_XXH3}};
  for (const auto& path : paths) {
    const int use_pool = path.use_pool;
    const uint32_t modes = path.modes;
    SCOPED_TRACE(modes);
    // Length 0: end of file, and the buffers are not sized by it.
    {
      mem_src s;
      s.data = random_bytes(10000, 1);
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, modes, 1000, 0, use_pool);
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr);
      EXPECT_EQ(file_hash_cal(ho.h, 0, 0), -1);
      EXPECT_EQ(e.no, VERR_EOF);
      // The first real call sizes the buffers (2000: whole blocks already); longer calls are
      // refused before anything is read.
      ASSERT_EQ(file_hash_cal(ho.h, 0, 2000), 0);
      ASSERT_EQ(file_hash_cal(ho.h, 2000, 2000), 0);
      size_t reads = s.lens.size();
      e = errp{};
      log_capture lc;
      EXPECT_EQ(file_hash_cal(ho.h, 4000, 2001), -1);
      EXPECT_EQ(lc.level_of("len=2001 > max_len=2000\n"), 3);
      EXPECT_EQ(s.lens.size(), reads);
      EXPECT_STREQ(e.text, "len=2001 > max_len=2000");
    }
    // A first call of 2500 bytes is raised to whole blocks: 3000.
    {
      mem_src s;
      s.data = random_bytes(10000, 1);
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, modes, 1000, 0, use_pool);
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr);
      ASSERT_EQ(file_hash_cal(ho.h, 0, 2500), 0);
      EXPECT_EQ(file_hash_cal(ho.h, 2500, 3001), -1);
      EXPECT_STREQ(e.text, "len=3001 > max_len=3000");
    }
    // At or past a known source size: end of file.
    {
      mem_src s;
      s.data = random_bytes(4000, 1);
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, modes, 1000, 4, use_pool);
      p.src_size = 4000;
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr);
      EXPECT_EQ(file_hash_cal(ho.h, 4000, 1000), -1);
      EXPECT_EQ(e.no, VERR_EOF);
      EXPECT_EQ(file_hash_cal(ho.h, 9000, 1000), -1);
      EXPECT_EQ(e.no, VERR_EOF);
      for (uint32_t n : s.lens) EXPECT_LE(n, 4000u);  // reads never pass the size
    }
    // A failing read: the error-copy function's error.
    {
      mem_src s;
      s.data = random_bytes(8000, 1);
      s.fail_at = 0;
      errp e{};
      hash_owner ho;
      file_hash_param p = mem_param(&s, modes, 1000, 8, use_pool);
      p.ra_size = 1000;
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr);
      EXPECT_EQ(file_hash_cal(ho.h, 0, 8000), -1);
      EXPECT_EQ(e.no, VERR_DEV_IO);
      EXPECT_STREQ(e.text, "mem source failed");
    }
  }
}

// md5 goes through the hashing thread, xxh3 alone is digested in the reader's thread: both end
// the stream the same way.
TEST(FileHash, ShortReadEndsTheCallAndCompletesTheSerialStream) {
  for (int a : {0, 5}) {
    SCOPED_TRACE(kAlgs[a].name);
    mem_src s;
    s.data = random_bytes(8000, 2);
    s.short_after = 2500;
    errp e{};
    hash_owner ho;
    file_hash_param p = mem_param(&s, kAlgs[a].bit, 1000, 8, 0);
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    EXPECT_EQ(file_hash_cal(ho.h, 0, 8000), 0);  // short, not an error
    EXPECT_EQ(digest_of(ho.h, kAlgs[a].bit), hex(oracle(kAlgs[a], s.data.data(), 2500).data(), kAlgs[a].dsize));
    // The stream is complete: a later call fails with the time-out error (at once here).
    s.short_after = -1;
    EXPECT_EQ(file_hash_cal(ho.h, 2500, 1000), -1);
    EXPECT_EQ(e.no, VERR_TIMEOUT);
  }
  // A stream that ends on a block boundary is not complete: the next call is at the end.
  for (int a : {0, 5}) {
    SCOPED_TRACE(kAlgs[a].name);
    mem_src s;
    s.data = random_bytes(3000, 3);
    errp e{};
    hash_owner ho;
    file_hash_param p = mem_param(&s, kAlgs[a].bit, 1000, 8, 0);
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    EXPECT_EQ(file_hash_cal(ho.h, 0, 8000), 0);
    EXPECT_EQ(file_hash_cal(ho.h, 3000, 1000), -1);
    EXPECT_EQ(e.no, VERR_EOF);
    EXPECT_EQ(digest_of(ho.h, kAlgs[a].bit), hex(oracle(kAlgs[a], s.data.data(), 3000).data(), kAlgs[a].dsize));
  }
}

TEST(FileHash, SmallBlocksAreReadThroughTheReadAhead) {
  mem_src s;
  s.data = random_bytes(5 * 1024 * 1024, 4);
  for (int use_pool : {0, 1}) {
    s.lens.clear();
    errp e{};
    hash_owner ho;
    uint32_t modes = use_pool ? FILE_HASH_PMD5 : FILE_HASH_MD5;
    file_hash_param p = mem_param(&s, modes, 4096, 256, use_pool);
    p.src_size = (int64_t)s.data.size();
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    ASSERT_TRUE(feed(ho.h, 0, s.data.size(), 256 * 4096));
    // 5 MiB in 4 KiB blocks, read as 2 MiB pieces (the last cut at the size).
    ASSERT_EQ(s.lens.size(), 3u);
    EXPECT_EQ(s.lens[0], 2u * 1024 * 1024);
    EXPECT_EQ(s.lens[2], 1u * 1024 * 1024);
    if (use_pool) {
      EXPECT_EQ(digest_of(ho.h, modes), parallel_expect(kAlgs[0], s.data, 4096));
    } else {
      EXPECT_EQ(digest_of(ho.h, modes), hex(oracle(kAlgs[0], s.data.data(), s.data.size()).data(), 16));
    }
  }
}

TEST(FileHash, DigestQueries) {
  mem_src s;
  s.data = random_bytes(100, 1);
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, FILE_HASH_SHA256 | FILE_HASH_PSHA1, 100, 1, 0);
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr);
  ASSERT_EQ(file_hash_cal(ho.h, 0, 100), 0);
  uint8_t d[64];
  EXPECT_EQ(file_hash_get_digest(ho.h, FILE_HASH_MD5, d, sizeof d), -1);     // not selected
  EXPECT_EQ(file_hash_get_digest(ho.h, FILE_HASH_SHA256, d, 31), -1);        // too small
  EXPECT_EQ(file_hash_get_digest(ho.h, FILE_HASH_PSHA1, d, 19), -1);
  // Several bits: the first in the fixed order (sha256 before psha1).
  EXPECT_EQ(file_hash_get_digest(ho.h, FILE_HASH_ALL, d, 32), 0);
  EXPECT_EQ(hex(d, 32), hex(oracle(kAlgs[2], s.data.data(), 100).data(), 32));
  EXPECT_EQ(file_hash_digest_size(FILE_HASH_PSHA1), 20);
  EXPECT_EQ(file_hash_digest_size(0), 0);
}

TEST(FileHash, UncleanGivenPoolIsRefused) {
  thread_pool_param tp{2, "busy"};
  thread_pool* pool = thread_pool_init(&tp);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(thead_ctx_create(pool, [](void*) {
    os_sleep_ms(300);
    return 0;
  }, nullptr), 0);
  mem_src s;
  s.data = random_bytes(1000, 1);
  errp e{};
  {
    hash_owner ho;
    file_hash_param p = mem_param(&s, FILE_HASH_PMD5, 1000, 1, 1, pool);
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    log_capture lc;
    EXPECT_EQ(file_hash_cal(ho.h, 0, 1000), -1);
    EXPECT_STREQ(e.text, "thread_pool must empty");
    EXPECT_EQ(lc.level_of("thread_pool must empty"), 3);
  }
  EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
  thread_ctx_exit(pool);
}

}  // namespace

namespace {

TEST(FileHash, LargeCallsOfSmallBlocksReadAheadSizedPieces) {
  const uint32_t bs = 4096, mib = 1024 * 1024;
  struct row {
    int64_t short_after;  // -1: none
    bool known_size;
    int want_ret_last;    // result of the last call
    size_t hashed;        // bytes the digest covers
  } rows[] = {
      {-1, true, 0, 5 * mib + 100},
      {-1, false, 0, 5 * mib + 100},
      {3 * mib + 1000, false, 0, 3 * mib + 1000},  // ends inside a block: short block, no error
      {3 * mib, false, 0, 3 * mib},                // ends on a block boundary: the call ends there
  };
  for (int use_pool : {1, 0})
  for (const row& r : rows) {
    mem_src s;
    s.data = random_bytes(5 * mib + 100, 6);
    s.short_after = r.short_after;
    errp e{};
    hash_owner ho;
    // Without the pool the serial path runs (md5 with it), reading into its ring of slots.
    uint32_t modes = FILE_HASH_PSHA256 | FILE_HASH_PMD5 | (use_pool ? 0u : (uint32_t)FILE_HASH_MD5);
    file_hash_param p = mem_param(&s, modes, bs, 1024, use_pool);
    if (r.known_size) p.src_size = (int64_t)s.data.size();
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr);
    // Calls of 4 MiB up to the one that meets the end of the data.
    int ret = 0;
    size_t end = r.short_after >= 0 ? (size_t)r.short_after : s.data.size();
    for (size_t off = 0; off < end && ret == 0; off += 4 * mib) {
      uint32_t n = (uint32_t)std::min<size_t>(4 * mib, s.data.size() - off);
      ret = file_hash_cal(ho.h, (int64_t)off, n);
    }
    EXPECT_EQ(ret, r.want_ret_last) << r.short_after << " use_pool " << use_pool;
    if (ret) {
      EXPECT_EQ(e.no, VERR_EOF);
    } else {
      // The last call says how far it got: to the end of the data.
      EXPECT_EQ(file_hash_last_len(ho.h), (r.hashed - 1) % (4 * mib) + 1) << r.short_after;
    }
    // A call at the end of data that ended on a block boundary has nothing to take in.
    if (r.short_after >= 0 && r.hashed % bs == 0) {
      EXPECT_EQ(file_hash_cal(ho.h, (int64_t)r.hashed, 4 * mib), -1);
      EXPECT_EQ(e.no, VERR_EOF);
    }
    // The source saw read-ahead sized reads.
    ASSERT_GE(s.lens.size(), 2u);
    EXPECT_EQ(s.lens[0], 2 * mib);
    EXPECT_EQ(s.lens[1], 2 * mib);
    std::vector<uint8_t> part(s.data.begin(), s.data.begin() + r.hashed);
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), parallel_expect(kAlgs[0], part, bs)) << r.short_after;
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_PSHA256), parallel_expect(kAlgs[2], part, bs));
    if (!use_pool) {
      EXPECT_EQ(digest_of(ho.h, FILE_HASH_MD5), hex(oracle(kAlgs[0], part.data(), part.size()).data(), 16));
    }
  }
}

TEST(FileHash, SerialRingSmallerThanTheCall) {
  // 40 MiB calls of 1 MiB pieces go through a ring of fewer slots; the digest is unchanged.
  mem_src s;
  s.data = random_bytes(41 * 1024 * 1024 + 5, 12);
  errp e{};
  hash_owner ho;
  file_hash_param p = mem_param(&s, FILE_HASH_XXH3 | FILE_HASH_PXXH3, 1024 * 1024, 40, 0);
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr);
  ASSERT_TRUE(feed(ho.h, 0, s.data.size(), 40 * 1024 * 1024)) << errp_text(&e);
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_XXH3), hex(oracle(kAlgs[5], s.data.data(), s.data.size()).data(), 16));
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_PXXH3), parallel_expect(kAlgs[5], s.data, 1024 * 1024));
}

}  // namespace

namespace {

// Threads that cannot start: the serial path hashes in the caller's thread (fallback buffer),
// the parallel path fails its set-up with "Memory allocation failed.".
TEST(FileHash, WithoutThreadsSerialFallsBackAndParallelFails) {
  const char* old = getenv("ZQ_THREAD_STACK_SIZE");
  std::string saved = old ? old : "";
  setenv("ZQ_THREAD_STACK_SIZE", "1073741824G", 1);
  mem_src s;
  s.data = random_bytes(10000, 9);
  {
    errp e{};
    hash_owner ho;
    file_hash_param p = mem_param(&s, FILE_HASH_SHA1 | FILE_HASH_PMD5, 4096, 3, 1);
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr) << errp_text(&e);
    EXPECT_TRUE(feed(ho.h, 0, 10000, 0));
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_SHA1), hex(oracle(kAlgs[1], s.data.data(), 10000).data(), 20));
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), parallel_expect(kAlgs[0], s.data, 4096));
  }
  {
    errp e{};
    file_hash_param p = mem_param(&s, FILE_HASH_PMD5, 4096, 3, 1);
    EXPECT_EQ(file_hash_open(&p, &e), nullptr);
    EXPECT_EQ(e.no, VERR_NO_MEMORY);
  }
  if (old) {
    setenv("ZQ_THREAD_STACK_SIZE", saved.c_str(), 1);
  } else {
    unsetenv("ZQ_THREAD_STACK_SIZE");
  }
}

}  // namespace

namespace {

// A source that answers less than asked without being at its end (a pipe) loses nothing.
TEST(FileHash, SourcesGivingShortPiecesMidStream) {
  const uint32_t bs = 4096, mib = 1024 * 1024;
  for (uint32_t max_read : {65536u, 65536u + 100u, 3000u}) {
    for (int use_pool : {1, 0}) {
      mem_src s;
      s.data = random_bytes(6 * mib + 777, 31);
      s.max_read = max_read;
      errp e{};
      hash_owner ho;
      uint32_t modes = FILE_HASH_PSHA1 | (use_pool ? 0u : (uint32_t)FILE_HASH_SHA256);
      file_hash_param p = mem_param(&s, modes, bs, 1024, use_pool);
      ho.h = file_hash_open(&p, &e);
      ASSERT_NE(ho.h, nullptr);
      ASSERT_TRUE(feed(ho.h, 0, s.data.size(), 4 * mib)) << errp_text(&e) << " max_read " << max_read;
      EXPECT_EQ(digest_of(ho.h, FILE_HASH_PSHA1), parallel_expect(kAlgs[1], s.data, bs))
          << "max_read " << max_read << " use_pool " << use_pool;
      if (!use_pool) {
        EXPECT_EQ(digest_of(ho.h, FILE_HASH_SHA256),
                  hex(oracle(kAlgs[2], s.data.data(), s.data.size()).data(), 32));
      }
    }
  }
}

}  // namespace

// ---- pool jobs reading their own blocks ---------------------------------------------------------

namespace {

// A positioned source that takes reads from any thread: failures by offset, an early end, and
// answers cut short like a network drive's; it notes which threads read.
struct par_src {
  std::vector<uint8_t> data;
  int64_t fail_off = -1;     // a read covering this offset fails
  int64_t short_after = -1;  // reads answer nothing from this offset on
  uint32_t max_read = 0;     // no read answers more than this (0: no limit)
  std::mutex mu;
  std::map<std::thread::id, int> readers;
};

int par_read(void* s, void* buf, uint32_t len, int64_t off) {
  par_src* m = static_cast<par_src*>(s);
  {
    std::lock_guard<std::mutex> lk(m->mu);
    m->readers[std::this_thread::get_id()]++;
  }
  if (m->fail_off >= 0 && off <= m->fail_off && m->fail_off < off + (int64_t)len) return -1;
  int64_t end = (int64_t)m->data.size();
  if (m->short_after >= 0 && m->short_after < end) end = m->short_after;
  if (off >= end) return 0;
  size_t n = (size_t)std::min<int64_t>(len, end - off);
  if (m->max_read && n > m->max_read) n = m->max_read;
  memcpy(buf, m->data.data() + off, n);
  return (int)n;
}

// What one way of hashing a stream gave: per-call results and texts, then the digests.
struct run_trace {
  std::vector<int> rcs;
  std::vector<std::string> errs, states, blocks;
  std::map<uint32_t, std::string> digests;
  bool other_threads_read = false;
  bool operator==(const run_trace& o) const {
    return rcs == o.rcs && errs == o.errs && states == o.states && blocks == o.blocks && digests == o.digests;
  }
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n--\n";
  return s;
}

// Hashes s->data in calls of `call` bytes (and one call past the end) with the given path:
// way 0 the serial path, 1 the pool with the caller reading, 2 the pool with the jobs reading.
run_trace trace_run(par_src* s, uint32_t modes, uint32_t bs, uint32_t call, int way, thread_pool* pool) {
  run_trace t;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->readers.clear();
  }
  file_hash_param p{};
  p.modes = modes;
  p.src = s;
  p.read_fn = par_read;
  p.errcp_fn = mem_errcp;
  p.hash_bs = bs;
  p.bs_count = call / bs;
  p.use_pool = way != 0;
  p.pool = pool;
  p.concurrent_read = way == 2;
  errp e{};
  hash_owner ho;
  ho.h = file_hash_open(&p, &e);
  EXPECT_NE(ho.h, nullptr) << errp_text(&e);
  if (!ho.h) return t;
  std::vector<char> text(1 << 20);
  for (size_t off = 0;; off += call) {
    bool past = off >= s->data.size();
    e = errp{};
    t.rcs.push_back(file_hash_cal(ho.h, (int64_t)off, call));
    t.errs.push_back(errp_text(&e));
    file_hash_get_state(ho.h, text.data(), (int)text.size());
    t.states.push_back(text.data());
    file_hash_get_blocks(ho.h, text.data(), (int)text.size());
    t.blocks.push_back(text.data());
    if (past) break;
  }
  for (const alg_row& a : kAlgs)
    if (modes & a.pbit) t.digests[a.pbit] = digest_of(ho.h, a.pbit);
  std::lock_guard<std::mutex> lk(s->mu);
  for (auto& r : s->readers)
    if (r.first != std::this_thread::get_id()) t.other_threads_read = true;
  return t;
}

// The jobs reading their own blocks give the same texts, results and digests as the caller
// reading them and as the serial path, for block sizes below, at and above one read piece and
// the read-ahead size, with the stream ending mid-call, reads failing, and short answers.
TEST(FileHash, JobsReadingTheirOwnBlocksMatchTheOtherPaths) {
  const uint32_t kib = 1024, mib = 1024 * kib;
  struct row {
    uint32_t bs, call;
    int64_t short_after, fail_off;
    uint32_t max_read;
  };
  const row rows[] = {
      {4 * kib, 4 * mib, -1, -1, 0},                  // small blocks, stream ends mid-call
      {100000, 3000000, 5 * mib - 12345, -1, 0},      // early end inside a block
      {256 * kib, 2 * mib, 4 * mib, -1, 0},           // early end on a block boundary
      {300000, 1800000, -1, 3 * mib + 7, 0},          // a failed read in a large block
      {3 * mib, 3 * mib, -1, 4 * mib, 0},             // a failed read in the last (part) block
      {5 * mib / 2, 5 * mib / 2, -1, -1, 0},          // a last part block below the read-ahead
      {4 * kib, 4 * mib, -1, 3 * mib + 100, 0},       // a failed read among small blocks
      {2 * mib + 1, 2 * mib + 1, -1, -1, 70000},      // blocks above the read-ahead, short answers
      {64 * kib, 4 * mib, -1, -1, 65536 + 3},         // short answers across block edges
  };
  thread_pool_param tp{4, "own_read"};
  thread_pool* pool = thread_pool_init(&tp);
  ASSERT_NE(pool, nullptr);
  par_src s;
  s.data = random_bytes(5 * mib + 777, 77);
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "bs " << r.bs << " call " << r.call << " short_after " << r.short_after
                                    << " fail_off " << r.fail_off << " max_read " << r.max_read);
    s.short_after = r.short_after;
    s.fail_off = r.fail_off;
    s.max_read = r.max_read;
    uint32_t modes = r.bs > mib ? (uint32_t)FILE_HASH_PARALLEL : (uint32_t)(FILE_HASH_PMD5 | FILE_HASH_PXXH3);
    run_trace serial = trace_run(&s, modes, r.bs, r.call, 0, nullptr);
    run_trace caller = trace_run(&s, modes, r.bs, r.call, 1, pool);
    run_trace jobs = trace_run(&s, modes, r.bs, r.call, 2, pool);
    EXPECT_TRUE(jobs == caller) << "jobs:\n" << join(jobs.states) << join(jobs.errs) << "caller:\n"
                                << join(caller.states) << join(caller.errs);
    EXPECT_FALSE(caller.other_threads_read);  // a source without concurrent reads: caller only
    EXPECT_TRUE(jobs.other_threads_read);
    // Cross-check with the independent oracle where the stream is clean.
    if (r.fail_off < 0) {
      size_t end = r.short_after >= 0 ? std::min<size_t>((size_t)r.short_after, s.data.size()) : s.data.size();
      std::vector<uint8_t> seen(s.data.begin(), s.data.begin() + (ptrdiff_t)end);
      for (const alg_row& a : kAlgs) {
        if (modes & a.pbit) {
          EXPECT_EQ(jobs.digests[a.pbit], parallel_expect(a, seen, r.bs)) << a.name;
        }
      }
      // The serial path ends its stream at a short block (later calls fail differently), but
      // its digests and the block lists of the calls up to there agree.
      EXPECT_EQ(serial.digests, jobs.digests);
      for (size_t i = 0; i < serial.rcs.size() && i < jobs.rcs.size() && serial.rcs[i] == 0; i++) {
        EXPECT_EQ(serial.blocks[i], jobs.blocks[i]) << "call " << i;
      }
      // Every call ran to the end of the data; the one past it reports the end.
      ASSERT_FALSE(jobs.rcs.empty());
      EXPECT_EQ(jobs.rcs.back(), -1);
      EXPECT_EQ(jobs.errs.back(), "Reached the end of the file.");
    } else {
      // The failing call reports the source's error and ends the stream's good calls.
      auto it = std::find(jobs.rcs.begin(), jobs.rcs.end(), -1);
      ASSERT_NE(it, jobs.rcs.end());
      EXPECT_EQ(jobs.errs[it - jobs.rcs.begin()], "mem source failed");
    }
  }
  thread_ctx_exit(pool);
}

// With the default read function a regular file is read by the pool's jobs; a pipe, which can
// only be read in order, still by the caller: both digest the whole stream.
TEST(FileHash, DefaultReaderOfAFileAndOfAPipe) {
  tmp_dir td;
  ASSERT_FALSE(td.path.empty());
  const uint32_t bs = 192 * 1024;
  std::vector<uint8_t> data = random_bytes(3 * 1024 * 1024 + 99, 5);
  std::string path = td.path + "/data";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  fclose(f);
  std::string fifo = td.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool pipe : {false, true}) {
    std::thread writer;
    if (pipe) {
      writer = std::thread([&] {
        FILE* w = fopen(fifo.c_str(), "wb");
        if (!w) return;
        fwrite(data.data(), 1, data.size(), w);
        fclose(w);
      });
    }
    errp e{};
    os_file* of = os_file_open(pipe ? fifo.c_str() : path.c_str(), OS_FILE_READ, &e);
    ASSERT_NE(of, nullptr) << errp_text(&e);
    file_hash_param p{};
    p.modes = FILE_HASH_PSHA256 | FILE_HASH_PSM3;
    p.src = of;
    p.hash_bs = bs;
    p.bs_count = 8;
    p.use_pool = 1;
    hash_owner ho;
    ho.h = file_hash_open(&p, &e);
    ASSERT_NE(ho.h, nullptr) << errp_text(&e);
    size_t off = 0;
    while (off < data.size()) {
      ASSERT_EQ(file_hash_cal(ho.h, (int64_t)off, 8 * bs), 0) << errp_text(&e) << " at " << off;
      off += 8 * bs;
    }
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_PSHA256), parallel_expect(kAlgs[2], data, bs)) << "pipe " << pipe;
    EXPECT_EQ(digest_of(ho.h, FILE_HASH_PSM3), parallel_expect(kAlgs[4], data, bs)) << "pipe " << pipe;
    os_file_close(of);
    if (writer.joinable()) writer.join();
  }
}


std::vector<std::string> task_names() {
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

// Each serial algorithm digests on a thread of its own (one per processor but one at most), over
// a staging ring that the stream passes through several times: the digests are still the
// whole stream's, with the per-block lists of a parallel algorithm beside them, and the threads
// end with the stream.
TEST(FileHash, SerialAlgorithmsDigestOnThreadsOfTheirOwn) {
  mem_src src;
  src.data = random_bytes((20u << 20) + 4097, 31);
  const uint32_t bs = 65536, per_call = 16;
  const uint32_t modes = FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_PMD5;
  file_hash_param p = mem_param(&src, modes, bs, per_call, 0);
  errp e{};
  hash_owner ho;
  ho.h = file_hash_open(&p, &e);
  ASSERT_NE(ho.h, nullptr) << errp_text(&e);
  const int lanes = std::min(5, std::max(1, (int)std::thread::hardware_concurrency() - 1));
  std::vector<std::string> names;
  for (size_t off = 0; off < src.data.size(); off += (size_t)bs * per_call) {
    ASSERT_EQ(file_hash_cal(ho.h, (int64_t)off, bs * per_call), 0) << errp_text(&e) << " at " << off;
    // Until the short last block completes the stream, every lane waits for more.
    if (off == 0) names = task_names();
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "hash_cal"), lanes) << ::testing::PrintToString(names);
  for (const alg_row& a : kAlgs) {
    if (!(modes & a.bit)) continue;
    std::vector<uint8_t> want = oracle(a, src.data.data(), src.data.size());
    EXPECT_EQ(digest_of(ho.h, a.bit), hex(want.data(), want.size())) << a.name;
  }
  EXPECT_EQ(digest_of(ho.h, FILE_HASH_PMD5), parallel_expect(kAlgs[0], src.data, bs));
  file_hash_close(ho.h);
  ho.h = nullptr;
  names = task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "hash_cal"), 0);
}

}  // namespace
