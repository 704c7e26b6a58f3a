// zqdd against GNU dd: for word sets made only of words both tools share, the same input and the
// same existing output give byte-identical outputs and the same record counts.
#include <gtest/gtest.h>

#include "copy_test_util.h"

namespace {

using namespace copyt;

struct dd_case {
  const char* words;
  size_t in_size;
  long old_out;  // existing output of this many bytes, -1 none
};

const dd_case kCases[] = {
    {"bs=512", 0, -1},
    {"bs=512", 1, -1},
    {"bs=512", 511, -1},
    {"bs=512", 512, -1},
    {"bs=512", 513, -1},
    {"bs=512", 1000, -1},
    {"bs=4k", 100000, -1},
    {"bs=1M", 3 << 20, -1},
    {"bs=64k", 1000001, -1},
    {"ibs=512 obs=1024", 3000, -1},
    {"ibs=1024 obs=512", 3000, -1},
    {"ibs=1000 obs=3000", 70001, -1},
    {"bs=512 count=2", 5000, -1},
    {"bs=512 count=0", 5000, -1},
    {"bs=512 skip=3", 5000, -1},
    {"bs=512 skip=3 count=4", 5000, -1},
    {"bs=512 seek=2", 1000, -1},
    {"bs=512 seek=2", 1000, 4096},
    {"bs=512 seek=2 conv=notrunc", 1000, 4096},
    {"bs=512 conv=notrunc", 700, 4096},
    {"bs=512", 700, 4096},
    {"ibs=512 obs=1024 seek=1", 3000, 5000},
    {"bs=512 conv=sync", 1000, -1},
    {"bs=512 conv=sync", 512, -1},
    {"ibs=512 obs=700 conv=sync", 1000, -1},
    {"bs=2 conv=swab", 7, -1},
    {"bs=3 conv=swab", 7, -1},
    {"bs=4096 conv=swab", 10001, -1},
    {"bs=3 conv=swab,sync", 7, -1},
    {"ibs=3 obs=2 conv=swab", 7, -1},
    {"bs=512 conv=swab,notrunc seek=1", 1001, 3000},
    {"bs=1k skip=2 seek=3 count=5 conv=notrunc", 20000, 9000},
};

TEST(CopyVsGnuDd, SharedWords) {
  tmp_dir t;
  int k = 0;
  for (const dd_case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.words << " in=" << c.in_size << " old=" << c.old_out);
    std::string in = t.file("in");
    spit(in, seeded(c.in_size, 1000 + k++));
    std::string a = t.file("out_dd"), b = t.file("out_zq");
    unlink(a.c_str());
    unlink(b.c_str());
    if (c.old_out >= 0) {
      std::string old = seeded((size_t)c.old_out, 99);
      spit(a, old);
      spit(b, old);
    }
    run_result rd = run_sh(t, "dd if='" + in + "' of='" + a + "' " + c.words);
    ASSERT_EQ(rd.status, 0) << rd.err;
    run_result rz = run_sh(t, zqdd() + " if='" + in + "' of='" + b + "' " + c.words);
    ASSERT_EQ(rz.status, 0) << rz.err;
    EXPECT_EQ(slurp(a), slurp(b));
    std::string want = records(rd.err);
    ASSERT_FALSE(want.empty()) << rd.err;
    EXPECT_EQ(records(rz.err), want) << rz.err;
  }
}

// A pipe as the input (size unknown) and standard output as the output.
TEST(CopyVsGnuDd, PipesBothEnds) {
  tmp_dir t;
  std::string in = t.file("in");
  spit(in, seeded(300000, 5));
  run_result rz = run_sh(t, "cat '" + in + "' | " + zqdd() + " bs=64k > '" + t.file("out") + "'");
  ASSERT_EQ(rz.status, 0) << rz.err;
  EXPECT_EQ(slurp(t.file("out")), slurp(in));
  EXPECT_NE(rz.err.find("in_file=[/dev/stdin] dtype=[file]"), std::string::npos) << rz.err;
}

// status=md5 and status=sha1 agree with md5sum and sha1sum of the source.
TEST(CopyVsGnuDd, DigestsAgreeWithCoreutils) {
  tmp_dir t;
  std::string in = t.file("in");
  spit(in, seeded(1234567, 6));
  run_result rz = run_sh(t, zqdd() + " if='" + in + "' of=/dev/null bs=64k status=md5,sha1");
  ASSERT_EQ(rz.status, 0) << rz.err;
  std::string md5 = run_sh(t, "md5sum < '" + in + "' | cut -d' ' -f1").out;
  std::string sha1 = run_sh(t, "sha1sum < '" + in + "' | cut -d' ' -f1").out;
  ASSERT_EQ(md5.size(), 33u);
  EXPECT_NE(rz.out.find("MD5: " + md5.substr(0, 32)), std::string::npos) << rz.out;
  EXPECT_NE(rz.out.find("SHA1: " + sha1.substr(0, 40)), std::string::npos) << rz.out;
}

// Resume onto an output as long as the input: nothing to copy, exit status 7 with the line;
// resume of a 1000-byte output from a 3000-byte input continues at byte 1000.
TEST(CopyVsGnuDd, Resume) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  std::string src = seeded(3000, 7);
  spit(in, src);
  spit(out, src.substr(0, 1000));
  run_result r = run_sh(t, zqdd() + " if='" + in + "' of='" + out + "' bs=512 conv=resume");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(out), src);
  EXPECT_NE(r.err.find("in type=[file] size: 3000 (2.9K) offset: 1000 "), std::string::npos) << r.err;
  run_result again = run_sh(t, zqdd() + " if='" + in + "' of='" + out + "' bs=512 conv=resume");
  EXPECT_EQ(again.status, 7);
  EXPECT_NE(again.err.find("skip=3000 size=3000d error: no data to copy"), std::string::npos)
      << again.err;
  EXPECT_EQ(slurp(out), src);
}

}  // namespace
