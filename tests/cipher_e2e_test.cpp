// Encryption through the built zqdd: encrypted outputs and inputs ("alg=aes&key=HEX"), the job's
// own cipher (ZQ_CRYPT_NAME, ZQ_CRYPT_KEY, ZQ_CRYPT_ENC), and every refusal, which must leave an
// existing output as it was. The bytes on disk are checked against OpenSSL's own XTS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace {

const std::string kHex = "6b65792d666f722d7a716464206369706865722d74657374732d6f6e6c792121";
const std::string kText = "key-for-zqdd cipher-tests-only!!";  // the same 32 bytes as text

std::string zqdd() { return std::string("'") + ZQDD_BIN + "'"; }

// Plain bytes of XTS-AES-256 ciphertext (both key halves `key32`) that starts at absolute byte
// `at`, decrypted unit by unit by OpenSSL; the last len % 16 bytes are copied.
std::string xts_plain(const std::string& key32, int64_t at, const std::string& ct) {
  std::string k = key32.substr(0, 32);
  k.resize(32, '\0');
  k += k;
  std::string out(ct.size(), '\0');
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  size_t done = 0;
  while (done + 16 <= ct.size()) {
    size_t n = std::min<size_t>(512 - (size_t)((at + (int64_t)done) % 512), ct.size() - done);
    n -= n % 16;
    unsigned char iv[16] = {};
    uint64_t u = (uint64_t)(at + (int64_t)done) / 512;
    for (int b = 0; b < 8; b++) iv[b] = (unsigned char)(u >> (8 * b));
    int outl = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(x, EVP_aes_256_xts(), nullptr, (const unsigned char*)k.data(), iv), 1);
    EXPECT_EQ(EVP_DecryptUpdate(x, (unsigned char*)&out[done], &outl, (const unsigned char*)&ct[done], (int)n), 1);
    done += n;
  }
  EVP_CIPHER_CTX_free(x);
  out.replace(done, std::string::npos, ct.substr(done));
  return out;
}

std::string md5sum(const std::string& dir, const std::string& file) {
  e2e::run_result r = e2e::run_sh(dir, "md5sum '" + file + "' | cut -d' ' -f1");
  return r.out.substr(0, 32);
}

std::string env_job(const std::string& key, int enc) {
  return "ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY='" + key + "' ZQ_CRYPT_ENC=" + std::to_string(enc) + " ";
}

// An encrypted output: OpenSSL's XTS decrypts it to the input (also behind a sector offset), it
// reads back through the same string, and status=md5 is the digest of the input, not of the
// ciphertext.
TEST(CipherE2E, EncryptedOutputIsXtsAndReadsBack) {
  e2e::tmp_dir d;
  const std::string in = d.file("in"), out = d.file("out"), back = d.file("back");
  const std::string data = e2e::seeded(300 * 1024, 1);
  e2e::spit(in, data);
  const std::string key(kText);
  for (const char* bs : {"64k", "1M"}) {
    SCOPED_TRACE(bs);
    e2e::run_result r = e2e::run_sh(d.path, zqdd() + " if=" + in + " of='" + out + "?alg=aes&key=" + kHex +
                                                "' bs=" + bs + " status=md5");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ct = e2e::slurp(out);
    ASSERT_EQ(ct.size(), data.size());
    EXPECT_NE(ct.substr(0, 512), data.substr(0, 512));
    EXPECT_EQ(xts_plain(key, 0, ct), data);
    EXPECT_TRUE(e2e::has(r.out, md5sum(d.path, in))) << r.out;
    r = e2e::run_sh(d.path, zqdd() + " if='" + out + "?alg=aes&key=" + kHex + "' of=" + back + " bs=" + bs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::slurp(back), data);
  }
  // Behind a sector offset the units are counted from the file's start.
  e2e::spit(out, std::string(4096, 'z'));
  e2e::run_result r = e2e::run_sh(d.path, zqdd() + " if=" + in + " of='" + out + "?alg=aes&key=" + kHex +
                                              "&sector_off=3' bs=64k conv=notrunc");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string raw = e2e::slurp(out);
  ASSERT_EQ(raw.size(), 1536 + data.size());
  EXPECT_EQ(raw.substr(0, 1536), std::string(1536, 'z'));
  EXPECT_EQ(xts_plain(key, 1536, raw.substr(1536)), data);
  r = e2e::run_sh(d.path, zqdd() + " if='" + out + "?alg=aes&key=" + kHex + "&sector_off=3' of=" + back);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(back), data);
  // A short key is padded with zero bytes, and the user is told.
  r = e2e::run_sh(d.path, zqdd() + " if=" + in + " of='" + out + "?alg=aes&key=0a0b' bs=64k");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "the key has 2 bytes, AES-256 takes 32: zero bytes fill the rest")) << r.err;
  EXPECT_EQ(xts_plain(std::string("\x0a\x0b", 2), 0, e2e::slurp(out)), data);
}

// The job's cipher keys by the input offset: with skip=3 seek=3 bs=4096 the output from byte
// 12288 on is unit 24 onwards, and the text key is the hexadecimal key= of the same bytes. A
// second run with ZQ_CRYPT_ENC=0 gives the input back.
TEST(CipherE2E, JobCipherFollowsTheInputOffset) {
  e2e::tmp_dir d;
  const std::string in = d.file("in"), out = d.file("out"), back = d.file("back");
  const std::string data = e2e::seeded(64 * 1024, 2);
  e2e::spit(in, data);
  e2e::run_result r = e2e::run_sh(d.path, env_job(kText, 1) + zqdd() + " if=" + in + " of=" + out +
                                              " skip=3 seek=3 bs=4096");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "ZQ_CRYPT_NAME=aes\n")) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "ZQ_CRYPT_ENC=1\n")) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "ZQ_CRYPT_KEY taken from the environment (not shown)")) << r.err;
  std::string raw = e2e::slurp(out);
  ASSERT_EQ(raw.size(), data.size());
  EXPECT_EQ(xts_plain(kText, 12288, raw.substr(12288)), data.substr(12288));
  // The same bytes open as an encrypted input with the key in hexadecimal.
  r = e2e::run_sh(d.path, zqdd() + " if='" + out + "?alg=aes&key=" + kHex + "' of=" + back +
                              " skip=3 bs=4096");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(back), data.substr(12288));
  // Decrypting with the job's cipher, skip equal in both runs.
  r = e2e::run_sh(d.path, env_job(kText, 0) + zqdd() + " if=" + out + " of=" + back + " skip=3 seek=3 bs=4096");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(back).substr(12288), data.substr(12288));
  // Only the first 32 characters of a longer key count.
  r = e2e::run_sh(d.path, env_job(kText + "and more", 1) + zqdd() + " if=" + in + " of=" + back +
                              " skip=3 seek=3 bs=4096");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(back).substr(12288), raw.substr(12288));
  EXPECT_TRUE(e2e::has(r.err, "the characters after the 32nd are not used")) << r.err;
}

// A 1000-byte file through the job's cipher reads to its end through alg=aes; from a pipe that
// delivers it in odd pieces the job gives the same bytes as from the file.
TEST(CipherE2E, ShortImagesAndPipes) {
  e2e::tmp_dir d;
  const std::string in = d.file("in"), out = d.file("out"), back = d.file("back"), piped = d.file("piped");
  const std::string data = e2e::seeded(1000, 3);
  e2e::spit(in, data);
  e2e::run_result r = e2e::run_sh(d.path, env_job(kText, 1) + zqdd() + " if=" + in + " of=" + out + " bs=512");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ct = e2e::slurp(out);
  ASSERT_EQ(ct.size(), 1000u);
  EXPECT_EQ(ct.substr(992), data.substr(992));  // the last 8 bytes are no whole block
  EXPECT_EQ(xts_plain(kText, 0, ct), data);
  r = e2e::run_sh(d.path, zqdd() + " if='" + out + "?alg=aes&key=" + kHex + "' of=" + back + " bs=512");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(back), data);

  const std::string big = e2e::seeded(204800, 4);
  e2e::spit(in, big);
  r = e2e::run_sh(d.path, env_job(kText, 1) + zqdd() + " if=" + in + " of=" + out + " bs=8192");
  ASSERT_EQ(r.status, 0) << r.err;
  // Pieces of 700, 1 and 3333 bytes with pauses between them, then the rest.
  std::string feed = "{ head -c 700 '" + in + "'; sleep 0.2; tail -c +701 '" + in + "' | head -c 1; sleep 0.2; " +
                     "tail -c +702 '" + in + "' | head -c 3333; sleep 0.2; tail -c +4035 '" + in + "'; }";
  r = e2e::run_sh(d.path, feed + " | " + env_job(kText, 1) + zqdd() + " of=" + piped + " bs=8192");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::slurp(piped), e2e::slurp(out));
  // The same pipe into an encrypted output.
  r = e2e::run_sh(d.path, feed + " | " + zqdd() + " of='" + piped + "?alg=aes&key=" + kHex + "' bs=8192");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(xts_plain(kText, 0, e2e::slurp(piped)), big);
}

// Jobs that cannot be done are refused before the output is touched, with exit status > 0 and
// the reason on standard error.
TEST(CipherE2E, RefusalsLeaveTheOutputUnchanged) {
  e2e::tmp_dir d;
  const std::string in = d.file("in"), enc = d.file("enc"), out = d.file("out"), odd = d.file("odd");
  e2e::spit(in, e2e::seeded(64 * 1024, 5));
  e2e::spit(odd, e2e::seeded(1000, 6));
  ASSERT_EQ(e2e::run_sh(d.path, zqdd() + " if=" + in + " of='" + enc + "?alg=aes&key=" + kHex + "'").status, 0);
  const std::string keep = e2e::seeded(5000, 7);
  const std::string oe = "of='" + out + "?alg=aes&key=";
  const std::string ie = "if='" + enc + "?alg=aes&key=" + kHex + "'";
  struct row {
    std::string cmd;
    const char* text;
  } rows[] = {
      {"if=" + in + " of='" + out + "?alg=AES&key=" + kHex + "'", "Unsupported encryption algorithm: AES"},
      {"if=" + in + " of='" + out + "?alg=des&key=" + kHex + "'", "Unsupported encryption algorithm: des"},
      {"if=" + in + " " + oe + "00zz'", "invalid encryption key"},
      {"if=" + in + " " + oe + "001'", "invalid encryption key"},
      {"if=" + in + " " + oe + std::string(130, 'a') + "'", "invalid encryption key"},
      {"if=" + in + " " + oe + "'", "invalid encryption key"},
      {"if=" + in + " of='" + out + "?alg=aes'", "invalid encryption key"},
      {ie + " of=" + out + " ibs=1000 obs=4096", "len=1000 crypt must 512 alignment"},
      {ie + " of=" + out + " skip=100 iflag=skip_bytes", "offset=100 crypt must 512 alignment"},
      {"if=" + in + " " + oe + kHex + "' obs=1000 ibs=4096", "len=1000 crypt must 512 alignment"},
      {"if=" + in + " " + oe + kHex + "' seek=100 oflag=seek_bytes conv=notrunc", "offset=100 crypt must 512 alignment"},
      {"if=" + odd + " " + oe + kHex + "' bs=512", "len=1000 crypt must 512 alignment"},
      {"ZQ_CRYPT_NAME=des ZQ_CRYPT_KEY=k %Z if=" + in + " of=" + out, "cipher_bs_open [des] failed"},
      {"ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY= %Z if=" + in + " of=" + out, "cipher_setkey failed"},
      {"ZQ_CRYPT_NAME=aes ZQ_CRYPT_ENC=0 %Z if=" + in + " of=" + out, "decrypting needs the key in ZQ_CRYPT_KEY"},
      {"ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY=k %Z if=" + in + " of=" + out + " ibs=1000 obs=4096",
       "len=1000 crypt must 512 alignment"},
      {"ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY=k %Z if=" + in + " of=" + out + " skip=100 iflag=skip_bytes",
       "offset=100 crypt must 512 alignment"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cmd);
    e2e::spit(out, keep);
    std::string cmd = r.cmd;
    size_t z = cmd.find("%Z");
    if (z != std::string::npos)
      cmd.replace(z, 2, zqdd());
    else
      cmd = zqdd() + " " + cmd;
    e2e::run_result res = e2e::run_sh(d.path, cmd);
    EXPECT_GT(res.status, 0);
    EXPECT_TRUE(e2e::has(res.err, r.text)) << res.err;
    EXPECT_EQ(e2e::slurp(out), keep);
  }
  // The conv=sync hint: a 1000-byte input is padded to whole units and is accepted.
  e2e::spit(out, keep);
  e2e::run_result res = e2e::run_sh(d.path, zqdd() + " if=" + odd + " " + oe + kHex + "' bs=512 conv=sync");
  EXPECT_EQ(res.status, 0) << res.err;
  std::string o = e2e::slurp(out);
  ASSERT_EQ(o.size(), 1024u);
  std::string want = e2e::slurp(odd) + std::string(24, '\0');
  EXPECT_EQ(xts_plain(kText, 0, o), want);
}

// Outside a copy the job's cipher is not used, and says so; the digest is that of the data.
TEST(CipherE2E, JobCipherOnlyInCopies) {
  e2e::tmp_dir d;
  const std::string in = d.file("in");
  e2e::spit(in, e2e::seeded(8192, 8));
  e2e::run_result r = e2e::run_sh(d.path, env_job(kText, 0) + zqdd() + " if=" + in + " hash_mode=md5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "ZQ_CRYPT_NAME=aes is not used: the job's cipher applies to copies only")) << r.err;
  EXPECT_TRUE(e2e::has(r.out, md5sum(d.path, in))) << r.out;
  // Without a key the random key is announced: the output cannot be decrypted.
  r = e2e::run_sh(d.path, "ZQ_CRYPT_NAME=aes " + zqdd() + " if=" + in + " of=" + d.file("o"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::has(r.err, "random key that is not kept, it can never be decrypted")) << r.err;
  EXPECT_NE(e2e::slurp(d.file("o")), e2e::slurp(in));
}

// While zqdd runs, its command line as other processes see it carries no key and no password.
TEST(CipherE2E, ProcessListingShowsMaskedWords) {
  e2e::tmp_dir d;
  const std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string a1 = "if=" + fifo + "?alg=aes&key=DEADBEEF99";
  std::string a2 = "of=" + d.file("o") + "?password=PASSW0RD";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 1);
    dup2(nul, 2);
    execl(ZQDD_BIN, "zqdd", a1.c_str(), a2.c_str(), (char*)nullptr);
    _exit(127);
  }
  std::string cmdline;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    cmdline = e2e::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (e2e::has(cmdline, "key=_")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  for (char& c : cmdline)
    if (c == 0) c = ' ';
  EXPECT_TRUE(e2e::has(cmdline, "?alg=_&key=_")) << cmdline;
  EXPECT_TRUE(e2e::has(cmdline, "o?password=_")) << cmdline;
  EXPECT_FALSE(e2e::has(cmdline, "DEADBEEF99")) << cmdline;
  EXPECT_FALSE(e2e::has(cmdline, "PASSW0RD")) << cmdline;
}

}  // namespace
