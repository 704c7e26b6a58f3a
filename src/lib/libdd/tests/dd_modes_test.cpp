// The mode table as the job sees it: a mode number without a row is refused before anything is
// opened, and the job record of such a job is still written (the job reads as a mode that needs
// nothing).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "dd_test_util.h"
#include "libdd/dd_modes.h"

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST(DdModes, NumbersWithoutARowAreRefusedBeforeAnyOpen) {
  for (int32_t mode : {8, 42, -1, 1 << 30}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(dd_mode_of(mode), nullptr);
    tmp_dir d;
    write_file(d.file("in"), pattern_bytes(4096, 1));
    job_opts jo;
    jo.o.mode = mode;
    jo.in = d.file("in");
    jo.out = d.file("out");
    std::string rec = d.file("rec.json");
    jo.o.record_name = (char*)rec.c_str();
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("Not supported."), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d.file("out")));
    std::vector<uint8_t> j = read_file(rec);
    std::string text(j.begin(), j.end());
    EXPECT_NE(text.find("\"unknown\""), std::string::npos) << text;
  }
}

// The loop calls the step of every mode that runs; diff (an options mode) runs as diff_hash.
TEST(DdModes, EveryModeThatRunsHasAStep) {
  for (int32_t m = 0; m < 64; m++) {
    const dd_mode_desc* md = dd_mode_of(m);
    if (!md) continue;
    EXPECT_NE(md->step, nullptr) << m;
    EXPECT_TRUE(md->need_in || md->need_out) << m;
  }
  EXPECT_EQ(dd_mode_of(DD_MODE_DIFF), dd_mode_of(DD_MODE_DIFF_HASH));
}

}  // namespace
