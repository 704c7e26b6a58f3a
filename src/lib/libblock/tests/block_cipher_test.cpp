// Encrypted devices ("alg"/"key" parameters): the open's refusals, the key forms, the bytes on
// the medium against OpenSSL's own XTS, the 512-byte rule with its end-of-device exception,
// writes that leave the caller's buffer alone, and stored blocks passing the cipher by.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "bd_test_drv.h"
#include "bd_test_util.h"
#include "libblock/block.h"

namespace {

class BlockCipherTest : public TestDrvTest {};

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// Plain bytes of a medium holding XTS-AES-256 ciphertext (both key halves the 32-byte key) that
// starts at absolute byte `at`, by OpenSSL's XTS decryption, unit by unit.
std::vector<uint8_t> xts_plain(const std::vector<uint8_t>& key32, int64_t at, const std::vector<uint8_t>& ct) {
  std::vector<uint8_t> k(64), out(ct.size());
  std::copy(key32.begin(), key32.begin() + 32, k.begin());
  std::copy(key32.begin(), key32.begin() + 32, k.begin() + 32);
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  size_t done = 0;
  while (done + 16 <= ct.size()) {
    size_t n = std::min<size_t>(512, ct.size() - done);
    n -= n % 16;
    uint8_t iv[16] = {};
    uint64_t u = (uint64_t)(at + (int64_t)done) / 512;
    for (int b = 0; b < 8; b++) iv[b] = (uint8_t)(u >> (8 * b));
    int outl = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(x, EVP_aes_256_xts(), nullptr, k.data(), iv), 1);
    EXPECT_EQ(EVP_DecryptUpdate(x, out.data() + done, &outl, ct.data() + done, (int)n), 1);
    done += n;
  }
  EVP_CIPHER_CTX_free(x);
  std::copy(ct.begin() + (int64_t)done, ct.end(), out.begin() + (int64_t)done);
  return out;
}

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST_F(BlockCipherTest, OpenRefusesUnknownAlgorithmsAndBadKeys) {
  std::string p = make_file("x", 4096);
  struct row {
    std::string query;
    const char* text;
  } rows[] = {
      {"alg=AES&key=" + kKeyHex, "Unsupported encryption algorithm: AES"},
      {"alg=des&key=" + kKeyHex, "Unsupported encryption algorithm: des"},
      {"alg=aes&key=00112g", "invalid encryption key"},         // not hexadecimal
      {"alg=aes&key=001", "invalid encryption key"},            // odd length
      {"alg=aes&key=" + std::string(130, 'a'), "invalid encryption key"},  // over 64 bytes
      {"alg=aes&key=", "invalid encryption key"},               // empty: the all-zero key
      {"alg=aes", "invalid encryption key"},                    // absent
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    errp e{};
    dev_ptr d = open_dev(p + "?" + r.query, BD_OPEN_READ, &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.no, VERR_INVALID_PARAM);
    EXPECT_STREQ(errp_text(&e), r.text);
  }
  errp e{};
  EXPECT_FALSE(open_dev("dev://kmem_disk/x?alg=aes&key=" + kKeyHex, BD_OPEN_READ, &e));
  EXPECT_STREQ(errp_text(&e), "KMEM_DISK Unsupported encryption");
  // The file was never touched.
  EXPECT_EQ(read_all(p), pattern(4096));
}

// What lands on the medium is XTS-AES-256 by absolute offset (sector_off included); reading it
// back through the same string gives the plain bytes; the written buffer is left as it was, so
// a retried write gives the same ciphertext.
TEST_F(BlockCipherTest, WritesAreXtsByAbsoluteOffsetAndReadBack) {
  std::string p = make_file("x", 16384);
  const std::vector<uint8_t> key = unhex(kKeyHex);
  for (int sector_off : {0, 3}) {
    SCOPED_TRACE("sector_off=" + std::to_string(sector_off));
    write_all(p, pattern(16384));
    std::string url = p + "?alg=aes&key=" + kKeyHex + "&sector_off=" + std::to_string(sector_off);
    dev_ptr d = open_dev(url, BD_OPEN_RDWR);
    ASSERT_TRUE(d);
    std::vector<uint8_t> plain = pattern(8192, 99), buf = plain;
    ASSERT_EQ(bd_pwrite(d.get(), buf.data(), 8192, 1024), 8192);
    EXPECT_EQ(buf, plain);
    ASSERT_EQ(bd_pwrite(d.get(), buf.data(), 8192, 1024), 8192);  // the same write again
    std::vector<uint8_t> raw = read_all(p);
    const int64_t at = 512 * sector_off + 1024;
    std::vector<uint8_t> ct(raw.begin() + at, raw.begin() + at + 8192);
    EXPECT_NE(ct, plain);
    EXPECT_EQ(xts_plain(key, at, ct), plain);
    // Around the write the file is unchanged.
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + at, pattern(16384).begin()));
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(bd_pread(d.get(), back.data(), 8192, 1024), 8192);
    EXPECT_EQ(back, plain);
    // Sequential forms follow the device's position.
    ASSERT_EQ(bd_set_offset(d.get(), 1024), 0);
    std::vector<uint8_t> seq(4096);
    ASSERT_EQ(bd_read(d.get(), seq.data(), 4096), 4096);
    EXPECT_TRUE(std::equal(seq.begin(), seq.end(), plain.begin()));
  }
}

// Short keys are followed by zero bytes, bytes after the 32nd do not count, key=00 names the
// all-zero key (images written with it still open).
TEST_F(BlockCipherTest, KeyForms) {
  std::string p = make_file("x", 4096);
  auto cipher_of = [&](const std::string& key) {
    write_all(p, pattern(4096));
    dev_ptr d = open_dev(p + "?alg=aes&key=" + key, BD_OPEN_RDWR);
    std::vector<uint8_t> b = pattern(2048, 5);
    if (d) {
      EXPECT_EQ(bd_pwrite(d.get(), b.data(), 2048, 0), 2048);
    }
    return read_all(p);
  };
  EXPECT_EQ(cipher_of("0a0b"), cipher_of("0a0b" + std::string(60, '0')));
  EXPECT_EQ(cipher_of("0A0B"), cipher_of("0a0b"));
  EXPECT_EQ(cipher_of(kKeyHex + std::string(64, 'f')), cipher_of(kKeyHex));
  EXPECT_NE(cipher_of(kKeyHex), cipher_of("0a0b"));
  std::vector<uint8_t> zero = cipher_of("00");
  EXPECT_EQ(zero, cipher_of(std::string(64, '0')));
  EXPECT_EQ(xts_plain(std::vector<uint8_t>(32, 0), 0, std::vector<uint8_t>(zero.begin(), zero.begin() + 2048)),
            pattern(2048, 5));
}

// Reads and writes off the 512-byte grid are refused with the two alignment messages; a read
// that reaches the end of the device may be shorter, so an image of 1000 bytes reads to its end.
TEST_F(BlockCipherTest, AlignmentRuleAndTheDevicesEnd) {
  std::string p = make_file("x", 8192);
  {
    dev_ptr d = open_dev(p + "?alg=aes&key=" + kKeyHex, BD_OPEN_RDWR);
    ASSERT_TRUE(d);
    std::vector<uint8_t> b(4096);
    EXPECT_EQ(bd_pread(d.get(), b.data(), 4000, 0), VERR_INVALID_PARAM);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "len=4000 crypt must 512 alignment");
    EXPECT_EQ(bd_pread(d.get(), b.data(), 512, 100), VERR_INVALID_PARAM);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "offset=100 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(d.get(), b.data(), 4000, 0), VERR_INVALID_PARAM);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "len=4000 crypt must 512 alignment");
    EXPECT_EQ(bd_pwrite(d.get(), b.data(), 1024, 1000), VERR_INVALID_PARAM);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "offset=1000 crypt must 512 alignment");
    // A short length inside the device is refused too.
    EXPECT_EQ(bd_pread(d.get(), b.data(), 192, 7680), VERR_INVALID_PARAM);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "len=192 crypt must 512 alignment");
    EXPECT_EQ(read_all(p), pattern(8192));
  }
  // A 1000-byte image written with the cipher: 992 bytes of whole blocks, 8 left as they are.
  std::vector<uint8_t> plain = pattern(1000, 7);
  std::vector<uint8_t> img(1000);
  {
    std::string q = make_file("y", 1024);
    dev_ptr w = open_dev(q + "?alg=aes&key=" + kKeyHex, BD_OPEN_RDWR);
    ASSERT_TRUE(w);
    std::vector<uint8_t> b = plain;
    b.resize(1024, 0);
    ASSERT_EQ(bd_pwrite(w.get(), b.data(), 1024, 0), 1024);
    img = read_all(q);
    img.resize(1000);
    std::copy(plain.end() - 8, plain.end(), img.end() - 8);
  }
  std::string r = path("img1000");
  write_all(r, img);
  dev_ptr d = open_dev(r + "?alg=aes&key=" + kKeyHex, BD_OPEN_READ);
  ASSERT_TRUE(d);
  std::vector<uint8_t> b(1024, 0xEE);
  ASSERT_EQ(bd_pread(d.get(), b.data(), 512, 0), 512);
  ASSERT_EQ(bd_pread(d.get(), b.data() + 512, 488, 512), 488);  // the rest, as a copy asks for it
  b.resize(1000);
  EXPECT_EQ(b, plain);
  std::vector<uint8_t> c(1024);
  EXPECT_EQ(bd_pread(d.get(), c.data(), 1024, 0), 1000);  // a request past the end
  c.resize(1000);
  EXPECT_EQ(c, plain);
  EXPECT_EQ(bd_pread(d.get(), c.data(), 488, 0), VERR_INVALID_PARAM);  // not at the end
  EXPECT_STREQ(bd_get_errmsg(d.get()), "len=488 crypt must 512 alignment");
}

// Stored (compressed) blocks pass the cipher by: they are the image's own bytes.
TEST_F(BlockCipherTest, StoredBlocksBypassTheCipher) {
  dev_ptr d = open_dev("tzqz://h/x?size=4096&alg=aes&key=" + kKeyHex, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  ASSERT_NE(d->cipher, nullptr);
  d->writez = 1;
  std::vector<uint8_t> b(100, 1);
  EXPECT_EQ(bd_pwritez(d.get(), b.data(), 300, 100, 0), 300);
  d->writez = 0;
  EXPECT_EQ(bd_pwritez(d.get(), b.data(), 100, 0, 0), VERR_INVALID_PARAM);
}

}  // namespace
