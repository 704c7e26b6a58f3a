// Damaged media and a full disk under a real file, in-process: the platform layer's system table
// (os_fault.h) fails the chosen reads and writes of a file the job opens with the file driver.
#include <gtest/gtest.h>

#include "dd_test_util.h"
#include "libpal/testing/os_fault.h"

namespace {

// Sector 10 fails with a media error at bs=64k: walked around with the fill pattern, or the
// whole block is filled with zeros, or (conv=noerror) the copy ends with a read error.
TEST(DdFault, MediaErrorOnSector10) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  std::vector<uint8_t> src = pattern_bytes(200000, 4);
  write_file(in, src);
  struct row {
    uint32_t flags;
    const char* fill;
    int status;
    int64_t bad_bytes;
  };
  const row rows[] = {{DD_F_BAD_READ, "AB", 0, 512}, {0, "", 9, 65536}, {DD_F_NOERROR, "", 3, 0}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.flags);
    unlink(out.c_str());
    os_fault_scope faults({.file = in, .ranges = {{5120, 512}}});
    job_opts jo;
    jo.bs(65536);
    jo.o.flags |= w.flags;
    jo.o.bad_skip_sectors = 1;
    snprintf(jo.o.bad_fill_str, sizeof jo.o.bad_fill_str, "%s", w.fill);
    jo.in = in;
    jo.out = out;
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_NE(r.err.find("read [" + in + "] offset=0 bs=65536 errno=-250 error: "), std::string::npos) << r.err;
    EXPECT_GT(faults.reads_failed(), 0);
    std::vector<uint8_t> got = read_file(out);
    if (w.status == 3) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    std::vector<uint8_t> want = src;
    if (w.flags & DD_F_BAD_READ) {
      for (int u = 0; u < 16; u++) {
        std::fill(want.begin() + 5120 + 32 * u, want.begin() + 5120 + 32 * (u + 1), 0);
        want[5120 + 32 * u] = 'A';
        want[5121 + 32 * u] = 'B';
      }
    } else {
      std::fill(want.begin(), want.begin() + 65536, 0);
    }
    EXPECT_EQ(r.bad_bytes, w.bad_bytes);
    EXPECT_EQ(got, want);
  }
}

// The output's disk fills up after 3 blocks: the copy fails, says how far it got, and counts
// only the bytes that reached the disk. It is a write error (status 4, with the report), ended
// at once: no retry makes room, even where retries are asked for.
TEST(DdFault, FullDiskEndsTheCopy) {
  tmp_dir t;
  std::string in = t.file("in"), out = t.file("out");
  write_file(in, pattern_bytes(8 * 4096, 5));
  write_file(out, {});
  os_fault_scope faults({.file = out, .reads = false, .write_room = 3 * 4096});
  job_opts jo;
  jo.bs(4096);
  jo.in = in;
  jo.out = out;
  int failed_once = 0;  // failed writes of the run that asks for no retry
  for (int retry_kind : {0, 2}) {
    SCOPED_TRACE("retry_kind=" + std::to_string(retry_kind));
    jo.o.retry_kind = retry_kind;
    jo.o.retry_open = 3;
    jo.o.retry_delay_seconds = 1;
    const int before = faults.writes_failed();
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3+0 records out"), std::string::npos) << r.err;
    EXPECT_EQ(r.done_bytes, 3 * 4096);
    EXPECT_EQ(read_file(out).size(), 3u * 4096);
    const int failed = faults.writes_failed() - before;
    EXPECT_GT(failed, 0);
    if (retry_kind == 0) failed_once = failed;
    EXPECT_EQ(failed, failed_once) << "the full disk was written to again";
  }
}

}  // namespace
