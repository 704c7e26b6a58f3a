// Login key and "{SHA}" form, checked against openssl as the oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libpwd/pwd.h"

namespace {

// Output of a shell pipeline (trailing newline removed).
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A pipeline that cannot be started gives an empty text, which then fails the comparison with a
  // non-empty key or form.
  if (!p) return out;
  char b[256];
  while (fgets(b, sizeof b, p)) out += b;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The buffer has exactly the smallest accepted size, 40 digits and the NUL; the return copies it
// into a string before it goes out of scope.
std::string key(const char* u, const char* p, const char* c) {
  char k[LIBPWD_KEY_LEN + 1];
  libpwd_build_key(u, p, c, k, sizeof k);
  return k;
}

TEST(PwdTest, LoginKeyIsTheSha1OfTagUserPasswordChallenge) {
  const std::string k = key("alice", "Alice-Pw-1", "abc");
  ASSERT_EQ(40u, k.size());
  // printf '%s' adds no newline, which would otherwise be hashed too; cut keeps the digest and
  // drops the name column after it.
  EXPECT_EQ(sh("printf '%s' 'ZQLGNaliceAlice-Pw-1abc' | openssl sha1 -r | cut -d' ' -f1"), k);
  EXPECT_EQ(k, key("alice", "Alice-Pw-1", "abc"));  // stable
  for (char ch : k) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << k;
  // One character changed anywhere changes the key.
  EXPECT_NE(k, key("alicf", "Alice-Pw-1", "abc"));
  EXPECT_NE(k, key("alice", "Alice-Pw-2", "abc"));
  EXPECT_NE(k, key("alice", "Alice-Pw-1", "abd"));
}

TEST(PwdTest, ShaForm) {
  char out[64];
  libpwd_sha_form("password", out, sizeof out);
  EXPECT_EQ("{SHA}" + sh("printf password | openssl sha1 -binary | base64"), out);
  EXPECT_EQ(33u, strlen(out));
  // The buffer still holds the 33-character form here, so this also shows that an empty password
  // clears it.
  libpwd_sha_form("", out, sizeof out);
  EXPECT_STREQ("", out);
  libpwd_sha_form(nullptr, out, sizeof out);
  EXPECT_STREQ("", out);
}

TEST(PwdTest, KeyEqualComparesWholeTexts) {
  EXPECT_EQ(1, libpwd_key_equal("abc", "abc"));
  EXPECT_EQ(0, libpwd_key_equal("abc", "abd"));
  // A common prefix is not enough: 3 characters against 4 are unequal by length alone.
  EXPECT_EQ(0, libpwd_key_equal("abc", "abcd"));
  EXPECT_EQ(0, libpwd_key_equal("", "a"));
  EXPECT_EQ(1, libpwd_key_equal("", ""));
}

}  // namespace
