// zqdd's argument vector after its words are read: keys and passwords read "_" in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zqdd_opts.h"

namespace {

TEST(ArgvMask, SecretsBecomeUnderscoresInPlace) {
  struct row {
    const char* word;
    const char* want;
  } rows[] = {
      {"if=disk.raw?alg=aes&key=00112233", "if=disk.raw?alg=_&key=_"},
      {"of=file:///c/x.zqz?key=ABCD&sector_off=2", "of=file:///c/x.zqz?key=_&sector_off=2"},
      {"if=zqp://bob:s3cret@host:6688/dev/sda", "if=zqp://bob:_@host:6688/dev/sda"},
      {"if=zqp://bob:p@ss@host/dev/sda?password=x&pwd=y", "if=zqp://bob:_@host/dev/sda?password=_&pwd=_"},
      {"proxy_url=http://u:pw@proxy:3128", "proxy_url=http://u:_@proxy:3128"},
      {"if=/plain/path", "if=/plain/path"},
      {"bs=1M", "bs=1M"},
      {"if=x?key=", "if=x?key="},
      {"if=zqp://bob@host/x#key=abc", "if=zqp://bob@host/x#key=_"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    std::vector<char> buf(r.word, r.word + strlen(r.word) + 1);
    char prog[] = "zqdd";
    char* argv[] = {prog, buf.data(), nullptr};
    zqdd_mask_argv(2, argv);
    EXPECT_STREQ(buf.data(), r.want);
    // The freed bytes are NULs up to the word's old end: nothing of the secret stays behind.
    for (size_t i = strlen(r.want); i < buf.size(); i++) EXPECT_EQ(buf[i], 0) << i;
  }
}

}  // namespace
