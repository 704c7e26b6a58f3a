// Refusals never touch an output: malformed or out-of-range numbers end the job before anything
// is opened, and an existing output is cut only after every check that can refuse the job.
#include <gtest/gtest.h>

#include "copy_test_util.h"

namespace {

using namespace copyt;

// Words that do not parse whole or do not fit: zqdd and (where it has the word) GNU dd refuse
// them with status 1, and the output keeps every byte.
TEST(RefuseE2E, MalformedNumbersLeaveTheOutputUntouched) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out"), dd_out = t.file("dd_out");
  spit(in, seeded(10000, 1));
  const std::string old = seeded(6000, 2);
  struct row {
    const char* words;
    const char* line;  // the line naming the word and the value
    bool gnu;          // GNU dd has these words
  } rows[] = {
      {"bs=512 seek=4x conv=notrunc", "error: invalid number [4x] in [seek]", true},
      {"bs=512 count=1O", "error: invalid number [1O] in [count]", true},
      {"bs=512 skip=2O", "error: invalid number [2O] in [skip]", true},
      {"bs=512 seek=1e30", "error: value out of range [1e30] in [seek]", true},
      {"bs=512 skip=-1", "error: invalid number [-1] in [skip]", true},
      {"bs=1x", "error: invalid number [1x] in [bs]", true},
      {"ibs=5G", "error: value out of range [5G] in [ibs]", false},
      {"bs=512 seek=18446744073709551616", "error: value out of range [18446744073709551616] in [seek]", true},
      {"bs=512 count=", "error: invalid number [] in [count]", true},
      {"bad_skip_sectors=8x conv=bad_read", "error: invalid number [8x] in [bad_skip_sectors]", false},
      {"retry_delay_seconds=2147483648", "error: value out of range [2147483648] in [retry_delay_seconds]", false},
      {"offset=12q", "error: invalid number [12q] in [offset]", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.words);
    spit(out, old);
    run_result z = run_sh(t, zqdd() + " if='" + in + "' of='" + out + "' " + r.words);
    EXPECT_EQ(z.status, 1) << z.err;
    EXPECT_TRUE(e2e::has(z.err, r.line)) << z.err;
    EXPECT_EQ(slurp(out), old);
    if (r.gnu) {
      spit(dd_out, old);
      run_result d = run_sh(t, "dd if='" + in + "' of='" + dd_out + "' " + r.words);
      EXPECT_EQ(d.status, 1) << d.err;
      EXPECT_EQ(slurp(dd_out), old);
    }
  }
}

// Refusals after an existing output was named leave it as it was; the refusal prints the value
// given.
TEST(RefuseE2E, RefusedJobsLeaveAnExistingOutputAsItWas) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  spit(in, seeded(5000, 3));
  const std::string old = seeded(64 * 1024, 4);
  struct row {
    std::string words;
    const char* line;
  } rows[] = {
      {"bs=512 skip=9223372036854775807", "skip=9223372036854775807 error: offset is too large"},
      {"bs=1k seek=9223372036854775807", "seek=9223372036854775807 error: offset is too large"},
      {"of='file://" + out + "?sector_off=128'", "dev_offset=65536 >= 65536"},
      {"of='" + out + "?sector_off=0x800'", "sector_off=0x800 invalid"},
      {"of='" + out + "?sector_off=2k'", "sector_off=2k invalid"},
      {"of='" + out + "?junk&sector_off=2'", "parameter [junk] is not key=value"},
      {"of='" + out + "?sector_size=4k'", "sector_size=4k invalid"},
      {"bs=1000 conv=bad_read", "ibs must be sector_size (512) aligned"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.words);
    spit(out, old);
    std::string words = r.words;
    if (words.find("of=") == std::string::npos) words += " of='" + out + "'";
    run_result z = run_sh(t, zqdd() + " if='" + in + "' " + words);
    EXPECT_NE(z.status, 0) << z.err;
    EXPECT_TRUE(e2e::has(z.err, r.line)) << z.err;
    EXPECT_EQ(slurp(out), old);
  }
}

// A sector offset on an existing output keeps the bytes before it: the copy lands at the offset
// and the output is cut where the copy ends, as seek= does.
TEST(RefuseE2E, SectorOffsetOnAnExistingOutputKeepsTheBytesBeforeIt) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  const std::string data = seeded(5000, 5), old = seeded(64 * 1024, 6);
  spit(in, data);
  spit(out, old);
  run_result z = run_sh(t, zqdd() + " if='" + in + "' of='file://" + out + "?sector_off=2' bs=512");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(slurp(out), old.substr(0, 1024) + data);
}

}  // namespace
