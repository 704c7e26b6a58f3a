// The block cipher engine against standard vectors (two-key XTS-AES-256 with data-unit sequence
// numbers), against two independent computations of the one-key mode (OpenSSL's own XTS, and
// the openssl command's ECB with the tweak doubling done here), and its split over the pool.
#include "libcrypt/cipher_bs.h"
#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes seeded(size_t n, uint32_t seed) {
  bytes b(n);
  std::mt19937 g(seed);
  for (auto& c : b) c = (uint8_t)g();
  return b;
}

bytes unhex(const std::string& h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct engine_del {
  void operator()(cipher_bs* c) const { cipher_bs_close(c); }
};
using engine = std::unique_ptr<cipher_bs, engine_del>;

engine open_keyed(const bytes& key, int threads = 4) {
  engine e(cipher_bs_open_n("aes", threads));
  EXPECT_TRUE(e);
  if (e) {
    EXPECT_EQ(cipher_setkey(e.get(), key.data()), 0);
  }
  return e;
}

bytes enc(cipher_bs* c, int64_t off, bytes b) {
  EXPECT_EQ(cipher_bs_encrypt(c, off, b.data(), (uint32_t)b.size()), 0);
  return b;
}

bytes dec(cipher_bs* c, int64_t off, bytes b) {
  EXPECT_EQ(cipher_bs_decrypt(c, off, b.data(), (uint32_t)b.size()), 0);
  return b;
}

// ---------------------------------------------------------------- standard vectors

struct xts_vector {
  bool encrypt = true;
  int count = 0;
  int bits = 0;
  uint64_t seq = 0;
  bytes key, pt, ct;
};

std::string vector_file() {
  const char* cands[] = {
      "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/XTS/tweak-dataunitseqno/XTSGenAES256.rsp",
      "/usr/share/python3-cryptography-vectors/ciphers/AES/XTS/tweak-dataunitseqno/XTSGenAES256.rsp",
  };
  for (const char* c : cands)
    if (access(c, R_OK) == 0) return c;
  // Elsewhere: ask the package where it put the file.
  FILE* p = popen("dpkg -L python3-cryptography-vectors 2>/dev/null | grep 'tweak-dataunitseqno/XTSGenAES256.rsp$'", "r");
  if (!p) return "";
  char line[1024] = {};
  std::string r;
  if (fgets(line, sizeof line, p)) r = line;
  pclose(p);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return r;
}

std::vector<xts_vector> load_vectors(const std::string& path) {
  std::ifstream f(path);
  std::vector<xts_vector> out;
  xts_vector cur;
  bool in_rec = false, encrypt = true;
  std::string line;
  auto flush = [&] {
    if (in_rec && !cur.key.empty()) out.push_back(cur);
    cur = xts_vector{};
    in_rec = false;
  };
  while (std::getline(f, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
      flush();
      encrypt = line == "[ENCRYPT]";
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 3);
    if (k == "COUNT") {
      flush();
      in_rec = true;
      cur.encrypt = encrypt;
      cur.count = std::stoi(v);
    } else if (k == "DataUnitLen") {
      cur.bits = std::stoi(v);
    } else if (k == "Key") {
      cur.key = unhex(v);
    } else if (k == "DataUnitSeqNumber") {
      cur.seq = std::stoull(v);
    } else if (k == "PT") {
      cur.pt = unhex(v);
    } else if (k == "CT") {
      cur.ct = unhex(v);
    }
  }
  flush();
  return out;
}

// Every vector whose data unit is whole 16-byte blocks, three ways: the unit in one call at its
// sequence number's offset, in 16-byte calls, and inside a long buffer of units (split over the
// pool) at its place.
TEST(CipherBsVectors, NistXtsAes256WithDataUnitSequenceNumbers) {
  std::string path = vector_file();
  ASSERT_FALSE(path.empty()) << "XTSGenAES256.rsp not found: install python3-cryptography-vectors "
                                "(scripts/bootstrap)";
  auto vs = load_vectors(path);
  engine e(cipher_bs_open_n("aes", 4));
  ASSERT_TRUE(e);
  int used = 0, encs = 0, decs = 0;
  for (const auto& v : vs) {
    if (v.bits % 128 != 0) continue;
    SCOPED_TRACE((v.encrypt ? "ENCRYPT COUNT " : "DECRYPT COUNT ") + std::to_string(v.count));
    ASSERT_EQ(v.key.size(), 64u);
    ASSERT_EQ(v.pt.size() * 8, (size_t)v.bits);
    ASSERT_EQ(v.ct.size(), v.pt.size());
    ASSERT_EQ(cipher_setkey2(e.get(), v.key.data(), v.key.data() + 32), 0);
    const int64_t off = (int64_t)v.seq * CIPHER_BS_UNIT;
    const bytes& in = v.encrypt ? v.pt : v.ct;
    const bytes& want = v.encrypt ? v.ct : v.pt;
    auto run = [&](int64_t o, uint8_t* p, uint32_t n) {
      return v.encrypt ? cipher_bs_encrypt(e.get(), o, p, n) : cipher_bs_decrypt(e.get(), o, p, n);
    };
    bytes whole = in;
    ASSERT_EQ(run(off, whole.data(), (uint32_t)whole.size()), 0);
    EXPECT_EQ(hex(whole.data(), whole.size()), hex(want.data(), want.size()));
    bytes pieces = in;
    for (size_t p = 0; p < pieces.size(); p += 16) ASSERT_EQ(run(off + (int64_t)p, pieces.data() + p, 16), 0);
    EXPECT_EQ(pieces, want);
    bytes units = seeded((size_t)(v.seq + 2) * CIPHER_BS_UNIT, (uint32_t)v.count);
    std::copy(in.begin(), in.end(), units.begin() + off);
    ASSERT_EQ(run(0, units.data(), (uint32_t)units.size()), 0);
    EXPECT_EQ(bytes(units.begin() + off, units.begin() + off + (int64_t)want.size()), want);
    used++;
    (v.encrypt ? encs : decs)++;
  }
  // The file holds 300 such cases in each direction.
  EXPECT_GE(encs, 300);
  EXPECT_GE(decs, 300);
  EXPECT_EQ(used, encs + decs);
}

// ---------------------------------------------------------------- one-key mode, oracles

// OpenSSL's XTS decryption accepts equal key halves: unit by unit it must give back the plain
// bytes of the engine's output.
bytes xts_oracle_decrypt(const bytes& key32, int64_t off, const bytes& ct) {
  bytes key2(64);
  std::copy(key32.begin(), key32.begin() + 32, key2.begin());
  std::copy(key32.begin(), key32.begin() + 32, key2.begin() + 32);
  bytes out(ct.size());
  size_t done = 0;
  int64_t at = off;
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  while (done + 16 <= ct.size()) {
    size_t n = std::min<size_t>(CIPHER_BS_UNIT - (size_t)(at % CIPHER_BS_UNIT), ct.size() - done);
    n -= n % 16;
    uint8_t iv[16] = {};
    uint64_t u = (uint64_t)at / CIPHER_BS_UNIT;
    for (int b = 0; b < 8; b++) iv[b] = (uint8_t)(u >> (8 * b));
    int outl = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(x, EVP_aes_256_xts(), nullptr, key2.data(), iv), 1);
    EXPECT_EQ(EVP_DecryptUpdate(x, out.data() + done, &outl, ct.data() + done, (int)n), 1);
    done += n;
    at += (int64_t)n;
  }
  EVP_CIPHER_CTX_free(x);
  std::copy(ct.begin() + (int64_t)done, ct.end(), out.begin() + (int64_t)done);
  return out;
}

TEST(CipherBsOneKey, OpenSslXtsDecryptsTheEngineOutput) {
  const bytes key = seeded(32, 7);
  engine e = open_keyed(key);
  ASSERT_TRUE(e);
  struct {
    int64_t off;
    size_t len;
  } cases[] = {{0, 512}, {512 * 9, 4096}, {1 << 20, 65536}, {512 * 3, 65536 + 512},
               {(int64_t)1 << 33, 1 << 20}, {512 * 77, 3 * 16384 + 512 * 5}};
  uint32_t seed = 100;
  for (auto c : cases) {
    SCOPED_TRACE("off=" + std::to_string(c.off) + " len=" + std::to_string(c.len));
    bytes pt = seeded(c.len, seed++);
    bytes ct = enc(e.get(), c.off, pt);
    EXPECT_NE(ct, pt);
    EXPECT_EQ(xts_oracle_decrypt(key, c.off, ct), pt);
  }
}

// The openssl command's raw ECB, with the tweaks and their doubling computed here, gives the
// engine's bytes.
struct tmpdir {
  std::string path;
  tmpdir() {
    char t[] = "/tmp/zq_cipher_XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmpdir() {
    if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0) perror("rm");
  }
};

bool openssl_ecb(const std::string& dir, const bytes& key, const bytes& in, bytes* out) {
  std::string fi = dir + "/in", fo = dir + "/out";
  {
    std::ofstream f(fi, std::ios::binary | std::ios::trunc);
    f.write((const char*)in.data(), (std::streamsize)in.size());
  }
  std::string cmd = "openssl enc -aes-256-ecb -nopad -K " + hex(key.data(), 32) + " -in '" + fi +
                    "' -out '" + fo + "' 2>/dev/null";
  if (system(cmd.c_str()) != 0) return false;
  std::ifstream f(fo, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  std::string s = o.str();
  out->assign(s.begin(), s.end());
  return out->size() == in.size();
}

void double_le(uint8_t t[16]) {
  int carry = 0;
  for (int i = 0; i < 16; i++) {
    int c = t[i] >> 7;
    t[i] = (uint8_t)(t[i] << 1 | carry);
    carry = c;
  }
  if (carry) t[0] ^= 0x87;
}

bytes ecb_composition(const std::string& dir, const bytes& key, int64_t off, const bytes& pt) {
  const size_t blocks = pt.size() / 16;
  // Unit tweaks: one ECB run over the unit numbers.
  uint64_t first = (uint64_t)off / CIPHER_BS_UNIT;
  size_t units = (blocks * 16 + CIPHER_BS_UNIT - 1) / CIPHER_BS_UNIT;
  bytes un(units * 16, 0);
  for (size_t i = 0; i < units; i++)
    for (int b = 0; b < 8; b++) un[i * 16 + b] = (uint8_t)((first + i) >> (8 * b));
  bytes ut;
  if (!openssl_ecb(dir, key, un, &ut)) return {};
  bytes tw(blocks * 16), x(blocks * 16);
  for (size_t b = 0; b < blocks; b++) {
    uint8_t* t = &tw[b * 16];
    if (b % 32 == 0)
      memcpy(t, &ut[b / 32 * 16], 16);
    else {
      memcpy(t, &tw[(b - 1) * 16], 16);
      double_le(t);
    }
    for (int i = 0; i < 16; i++) x[b * 16 + i] = pt[b * 16 + i] ^ t[i];
  }
  bytes y;
  if (!openssl_ecb(dir, key, x, &y)) return {};
  bytes out = pt;
  for (size_t i = 0; i < blocks * 16; i++) out[i] = y[i] ^ tw[i];
  return out;
}

TEST(CipherBsOneKey, OpensslEcbWithTweakDoublingEqualsTheEngine) {
  tmpdir d;
  ASSERT_FALSE(d.path.empty());
  struct {
    int64_t off;
    size_t len;
    uint32_t seed;
  } cases[] = {{0, 512, 1}, {1 << 20, 4096, 2}, {512 * 1001, 1000, 3}, {512, 70000, 4},
               {(int64_t)3 << 30, 65536 + 512, 5}};
  for (auto c : cases) {
    SCOPED_TRACE("off=" + std::to_string(c.off) + " len=" + std::to_string(c.len));
    bytes key = seeded(32, c.seed * 31);
    engine e = open_keyed(key);
    ASSERT_TRUE(e);
    bytes pt = seeded(c.len, c.seed);
    bytes want = ecb_composition(d.path, key, c.off, pt);
    ASSERT_EQ(want.size(), pt.size()) << "openssl enc failed";
    EXPECT_EQ(enc(e.get(), c.off, pt), want);
  }
}

// ---------------------------------------------------------------- engine behaviour

TEST(CipherBsEngine, OffsetsSplitsKeysAndNames) {
  const bytes key = seeded(32, 11);
  engine e = open_keyed(key);
  ASSERT_TRUE(e);
  // 4096 bytes at 1 MiB equal eight 512-byte calls at the eight sector offsets.
  {
    bytes pt = seeded(4096, 12);
    bytes one = enc(e.get(), 1 << 20, pt);
    bytes eight = pt;
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(cipher_bs_encrypt(e.get(), (1 << 20) + 512 * i, eight.data() + 512 * i, 512), 0);
    EXPECT_EQ(one, eight);
  }
  // 1, 4 and 6 workers give the bytes of one thread (the same buffer in inline 64 KiB calls).
  for (size_t len : {size_t(1) << 20, size_t(65536 + 512)}) {
    bytes pt = seeded(len, 13);
    bytes inl = pt;
    for (size_t p = 0; p < len; p += 65536) {
      uint32_t n = (uint32_t)std::min<size_t>(65536, len - p);
      ASSERT_EQ(cipher_bs_encrypt(e.get(), 4096 + (int64_t)p, inl.data() + p, n), 0);
    }
    for (int w : {1, 4, 6}) {
      SCOPED_TRACE("workers=" + std::to_string(w) + " len=" + std::to_string(len));
      engine p = open_keyed(key, w);
      ASSERT_TRUE(p);
      EXPECT_EQ(cipher_bs_threads(p.get()), w);
      bytes ct = enc(p.get(), 4096, pt);
      EXPECT_EQ(ct, inl);
      EXPECT_EQ(dec(p.get(), 4096, ct), pt);
    }
  }
  // Decrypting at the same offset gives the plain bytes back, at another offset it does not.
  {
    bytes pt = seeded(8192, 14);
    bytes ct = enc(e.get(), 512 * 40, pt);
    EXPECT_EQ(dec(e.get(), 512 * 40, ct), pt);
    EXPECT_NE(dec(e.get(), 512 * 41, ct), pt);
  }
  // 1000 bytes: the last 8 stay as they are; encrypting into another buffer gives the same bytes
  // and leaves the source alone.
  {
    bytes pt = seeded(1000, 15);
    bytes ct = enc(e.get(), 0, pt);
    EXPECT_TRUE(std::equal(ct.end() - 8, ct.end(), pt.end() - 8));
    EXPECT_FALSE(std::equal(ct.end() - 24, ct.end() - 8, pt.end() - 24));
    bytes src = pt, dst(1000, 0xEE);
    ASSERT_EQ(cipher_bs_encrypt_to(e.get(), 0, src.data(), dst.data(), 1000), 0);
    EXPECT_EQ(dst, ct);
    EXPECT_EQ(src, pt);
    bytes big = seeded(300000, 16), bigdst(300000);
    ASSERT_EQ(cipher_bs_encrypt_to(e.get(), 512, big.data(), bigdst.data(), 300000), 0);
    EXPECT_EQ(bigdst, enc(e.get(), 512, big));
  }
  // Only the first 32 bytes of the key buffer count.
  {
    bytes k64 = key;
    k64.resize(64, 0x5A);
    engine e2(cipher_bs_open_n("aes", 2));
    ASSERT_TRUE(e2);
    ASSERT_EQ(cipher_setkey(e2.get(), k64.data()), 0);
    bytes pt = seeded(2048, 17);
    EXPECT_EQ(enc(e2.get(), 0, pt), enc(e.get(), 0, pt));
  }
  // Names: "aes" exactly.
  for (const char* bad : {"AES", "aes ", "", "des", "sm4"}) {
    cipher_bs* c = cipher_bs_open(bad);
    EXPECT_EQ(c, nullptr) << bad;
    cipher_bs_close(c);
  }
  EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
  // Calls the engine refuses: no key, offsets off the 16-byte grid or negative.
  {
    engine nk(cipher_bs_open_n("aes", 1));
    ASSERT_TRUE(nk);
    bytes b(512);
    EXPECT_EQ(cipher_bs_encrypt(nk.get(), 0, b.data(), 512), -2);
    EXPECT_EQ(cipher_bs_encrypt(e.get(), 8, b.data(), 512), -2);
    EXPECT_EQ(cipher_bs_decrypt(e.get(), -512, b.data(), 512), -2);
    EXPECT_EQ(cipher_bs_encrypt(e.get(), 0, b.data(), 0), 0);
  }
}

// A pool that does not finish in time fails the call, and the engine refuses later calls (its
// job records may still be in use) until it is closed.
std::atomic<int> g_release{0};
int stalled_job(void* j) {
  // Only the pool's workers stall; the caller's own part runs.
  while (thread_pool_worker_index() >= 0 && !g_release.load()) usleep(1000);
  return cipher_bs_job_run(j);
}

TEST(CipherBsEngine, StalledPoolFailsTheCall) {
  engine e = open_keyed(seeded(32, 21), 2);
  ASSERT_TRUE(e);
  cipher_bs_set_wait_ms(e.get(), 200);
  bytes b = seeded(1 << 20, 22);
  g_release.store(0);
  EXPECT_EQ(cipher_bs_split(e.get(), 0, b.data(), b.data(), (uint32_t)b.size(), 1, stalled_job), -40);
  bytes small(512);
  EXPECT_EQ(cipher_bs_encrypt(e.get(), 0, small.data(), 512), -40);
  g_release.store(1);
  cipher_bs_set_wait_ms(e.get(), 10000);
  EXPECT_EQ(cipher_bs_close(e.release()), 0);
}

}  // namespace
