// Login key and "{SHA}" password form (pwd.h), on OpenSSL's SHA-1 as the hash engine uses it.
#include "libpwd/pwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"

namespace {

// Fixed text of five letters that every client and server of this family put first.
constexpr char kLoginTag[] = "ZQLGN";

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and emits four 6-bit digits; missing tail bytes
// count as zero and the digits they would fill become '='. A 20-byte digest is six full groups
// plus two bytes, so it gives 28 characters ending in one '='.
std::string b64(const unsigned char* p, size_t n) {
  std::string o;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = (uint32_t)p[i] << 16;
    if (i + 1 < n) v |= (uint32_t)p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    o += kB64[(v >> 18) & 63];
    o += kB64[(v >> 12) & 63];
    o += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    o += i + 2 < n ? kB64[v & 63] : '=';
  }
  return o;
}

}  // namespace

void libpwd_build_key(const char* user, const char* password, const char* challenge, char* out,
                      size_t out_size) {
  if (!out || out_size < LIBPWD_KEY_LEN + 1) {
    LOG_CRIT("pwd", "expr[%s]: assert failed\n", "ret != FALSE");
    return;
  }
  LOG_VERB("pwd", "build key user=[%s] cert=[%s]\n", user ? user : "", challenge ? challenge : "");
  std::string m = kLoginTag;
  m += user ? user : "";
  m += password ? password : "";
  m += challenge ? challenge : "";
  unsigned char d[SHA_DIGEST_LENGTH];
  unsigned int dl = 0;
  EVP_Digest(m.data(), m.size(), d, &dl, EVP_sha1(), nullptr);
  // The joined text contains the password, so it is overwritten before the string releases its
  // memory.
  OPENSSL_cleanse(m.data(), m.size());
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < SHA_DIGEST_LENGTH; i++) {
    // High half first: byte 0xa9 becomes 'a', then '9'.
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  out[LIBPWD_KEY_LEN] = 0;
  OPENSSL_cleanse(d, sizeof d);
}

void libpwd_sha_form(const char* password, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  // Set before the password check, so that a null or empty password leaves an empty text and not
  // the buffer's old contents.
  out[0] = 0;
  if (!password || !*password) return;
  unsigned char d[SHA_DIGEST_LENGTH];
  unsigned int dl = 0;
  EVP_Digest(password, strlen(password), d, &dl, EVP_sha1(), nullptr);
  std::string s = "{SHA}" + b64(d, sizeof d);
  snprintf(out, out_size, "%s", s.c_str());
  OPENSSL_cleanse(d, sizeof d);
  OPENSSL_cleanse(s.data(), s.size());
}

int libpwd_key_equal(const char* a, const char* b) {
  // Both texts must be non-null, since strlen reads them. Different lengths return at once; only
  // the contents are compared in constant time. Two empty texts are equal.
  size_t la = strlen(a), lb = strlen(b);
  if (la != lb) return 0;
  return CRYPTO_memcmp(a, b, la) == 0 ? 1 : 0;
}

void libpwd_wipe(void* p, size_t n) {
  // A null pointer or a zero length does nothing.
  if (p && n) OPENSSL_cleanse(p, n);
}
