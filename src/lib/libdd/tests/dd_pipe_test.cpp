// The copy that reads ahead on a thread of its own (and digests on others) against the
// one-thread loop (ZQ_PIPE=0): the same output bytes, counters, digests and exit status, around
// the ring's and the blocks' boundaries, with damaged sectors, failing reads that a reopen gets
// past, and a disk that fills up.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "dd_test_util.h"
#include "libdd/dd_int.h"
#include "libpal/hash/file_hash.h"
#include "libpal/os/os_thread.h"
#include "libpal/testing/os_fault.h"

namespace {

constexpr int kBs = 65536;  // 32 slots of the ring at this size

std::string digest_hex(const EVP_MD* md, const std::vector<uint8_t>& v) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(v.data(), v.size(), d, &n, md, nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; i++) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// "MD5: <hex>" of the report, "" when absent.
std::string reported(const std::string& out, const std::string& label) {
  size_t p = out.find(label + ": ");
  if (p == std::string::npos) return "";
  p += label.size() + 2;
  size_t e = out.find_first_not_of("0123456789abcdef", p);
  return out.substr(p, e - p);
}

struct outcome {
  job_result r;
  std::vector<uint8_t> bytes;
  int64_t piped_runs = 0;
  int64_t kernel_blocks = 0;  // blocks copy_file_range moved
};

// One job with ZQ_PIPE set to `pipe`; `faults` (optional) is in effect while it runs.
outcome run_with(const char* pipe, job_opts jo, const std::string& out, const std::function<os_fault_plan()>& faults,
                 const std::vector<uint8_t>& out_before) {
  setenv("ZQ_PIPE", pipe, 1);
  write_file(out, out_before);
  outcome o;
  int64_t runs0 = dd_pipe_runs(), blocks0 = dd_pipe_range_blocks();
  {
    std::unique_ptr<os_fault_scope> f;
    if (faults) f = std::make_unique<os_fault_scope>(faults());
    o.r = run_job(jo);
  }
  unsetenv("ZQ_PIPE");
  o.piped_runs = dd_pipe_runs() - runs0;
  o.kernel_blocks = dd_pipe_range_blocks() - blocks0;
  o.bytes = read_file(out);
  return o;
}

void expect_same(const outcome& a, const outcome& b) {
  EXPECT_EQ(a.r.status, b.r.status) << a.r.err << "\n---\n" << b.r.err;
  EXPECT_EQ(a.r.rin_full, b.r.rin_full);
  EXPECT_EQ(a.r.rin_part, b.r.rin_part);
  EXPECT_EQ(a.r.rout_full, b.r.rout_full);
  EXPECT_EQ(a.r.rout_part, b.r.rout_part);
  EXPECT_EQ(a.r.done_bytes, b.r.done_bytes);
  EXPECT_EQ(a.r.bad_bytes, b.r.bad_bytes);
  EXPECT_EQ(a.r.i_offset, b.r.i_offset);
  EXPECT_EQ(a.r.o_offset, b.r.o_offset);
  EXPECT_TRUE(a.bytes == b.bytes) << "outputs differ: " << a.bytes.size() << " / " << b.bytes.size();
  for (const char* label : {"MD5", "SHA1", "SHA256", "SHA512", "SM3", "XXH3"})
    EXPECT_EQ(reported(a.r.out, label), reported(b.r.out, label)) << label;
}

// Sizes around the block and the ring (32 blocks), with every serial digest beside the copy
// (status=md5, status=sha1 and hash_mode=sha256,sha512,sm3,xxh3, each on a thread of its own):
// the digests are the data's, and the copy is the input.
TEST(DdPipe, DigestsAndBytesAroundBlockAndRingBoundaries) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out");
  const size_t sizes[] = {0, 1, kBs - 1, kBs, kBs + 1, 32u * kBs - 1, 32u * kBs, 32u * kBs + 1, 67u * kBs + 7};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> src = pattern_bytes(n, (uint32_t)n);
    write_file(in, src);
    job_opts jo;
    jo.bs(kBs);
    jo.o.flags |= DD_F_MD5 | DD_F_SHA1;
    jo.o.mode = DD_MODE_HASH;  // with an output: a copy that keeps these digests too
    jo.o.hash_mode = FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_SM3 | FILE_HASH_XXH3;
    jo.in = in;
    jo.out = out;
    outcome p = run_with("1", jo, out, nullptr, {});
    outcome s = run_with("0", jo, out, nullptr, {});
    EXPECT_EQ(p.piped_runs, 1);
    EXPECT_EQ(s.piped_runs, 0);
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    EXPECT_TRUE(p.bytes == src);
    EXPECT_EQ(reported(p.r.out, "MD5"), digest_hex(EVP_md5(), src)) << p.r.out;
    EXPECT_EQ(reported(p.r.out, "SHA1"), digest_hex(EVP_sha1(), src)) << p.r.out;
    EXPECT_EQ(reported(p.r.out, "SHA256"), digest_hex(EVP_sha256(), src)) << p.r.out;
    EXPECT_EQ(reported(p.r.out, "SHA512"), digest_hex(EVP_sha512(), src)) << p.r.out;
    EXPECT_EQ(reported(p.r.out, "SM3").size(), 64u) << p.r.out;
    EXPECT_EQ(reported(p.r.out, "XXH3").size(), 32u) << p.r.out;
    expect_same(p, s);
  }
}

// The conversions and windows of the loop: padding, re-blocking (whose digests stay on the
// worker), byte swapping, count, skip and seek into a kept output.
TEST(DdPipe, ConversionsAndWindowsMatchTheLoop) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out");
  std::vector<uint8_t> src = pattern_bytes(40 * 4096 + 333, 7);
  write_file(in, src);
  struct row {
    const char* name;
    std::function<void(job_opts&)> set;
  };
  const row rows[] = {
      {"sync", [](job_opts& j) { j.o.flags |= DD_F_SYNC | DD_F_MD5; }},
      {"reblock", [](job_opts& j) { j.o.obs = 3000; j.o.flags |= DD_F_MD5; }},
      {"swab", [](job_opts& j) { j.o.flags |= DD_F_SWAB | DD_F_SHA1; }},
      {"count", [](job_opts& j) { j.o.flags |= DD_F_COUNT | DD_F_MD5; j.o.count = 7; }},
      {"skip_seek", [](job_opts& j) {
         j.o.skip = 3;
         j.o.seek = 2;
         j.o.flags |= DD_F_NOTRUNC | DD_F_MD5;
       }},
      {"small_blocks", [](job_opts& j) { j.bs(512); j.o.flags |= DD_F_MD5 | DD_F_SHA1; }},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    job_opts jo;
    jo.bs(4096);
    jo.in = in;
    jo.out = out;
    w.set(jo);
    const std::vector<uint8_t> before = pattern_bytes(10 * 4096, 9);
    outcome p = run_with("1", jo, out, nullptr, before);
    outcome s = run_with("0", jo, out, nullptr, before);
    EXPECT_EQ(p.piped_runs, 1);
    EXPECT_EQ(p.r.status, 0) << p.r.err;
    expect_same(p, s);
  }
}

// Failures at chosen offsets: damaged sectors (walked or zero-filled, or ending the copy with
// conv=noerror), reads that fail once and are got past by a reopen, and a disk that fills up
// in the middle of the copy.
TEST(DdPipe, FailuresAtChosenOffsetsMatchTheLoop) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out");
  std::vector<uint8_t> src = pattern_bytes(50 * kBs + 1000, 11);
  write_file(in, src);
  struct row {
    const char* name;
    uint32_t flags;
    std::function<os_fault_plan()> plan;
    int status;
  };
  const int64_t mid = 20 * kBs + 5 * 512;
  const row rows[] = {
      {"bad_read", DD_F_BAD_READ | DD_F_MD5, [&] { return os_fault_plan{.file = in, .ranges = {{mid, 512}, {mid + 9 * kBs, 1024}}}; }, 0},
      {"zero_fill", DD_F_MD5, [&] { return os_fault_plan{.file = in, .ranges = {{mid, 512}}}; }, 9},
      {"noerror", DD_F_NOERROR | DD_F_MD5, [&] { return os_fault_plan{.file = in, .ranges = {{mid, 512}}}; }, 3},
      {"reopen", DD_F_MD5,
       [&] { return os_fault_plan{.file = in, .ranges = {{mid, 512}}, .times = 1, .read_errno = EBUSY}; }, 0},
      {"disk_full", DD_F_MD5, [&] { return os_fault_plan{.file = out, .reads = false, .write_room = mid}; }, 4},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    job_opts jo;
    jo.bs(kBs);
    jo.o.flags |= w.flags;
    jo.o.bad_skip_sectors = 1;
    jo.o.retry_kind = 2;
    jo.o.retry_open = 2;
    jo.o.retry_delay_seconds = 0;
    jo.in = in;
    jo.out = out;
    outcome p = run_with("1", jo, out, w.plan, {});
    outcome s = run_with("0", jo, out, w.plan, {});
    EXPECT_GE(p.piped_runs, 1);
    EXPECT_EQ(p.r.status, w.status) << p.r.err;
    expect_same(p, s);
    if (w.status == 0 || w.status == 9) {  // 9: complete, with a filled block
      EXPECT_EQ(reported(p.r.out, "MD5"), digest_hex(EVP_md5(), p.bytes));
    }
  }
}

// A file-to-file copy that changes no byte is copied by the kernel block by block, with the
// loop's counts and windows; a digest keeps it in the loop. A block the kernel cannot copy (a
// damaged sector, a full disk) goes through the loop's read and write and ends as the loop's.
TEST(DdPipe, KernelCopyOfFilesMatchesTheLoop) {
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out");
  std::vector<uint8_t> src = pattern_bytes(40 * kBs + 777, 13);
  write_file(in, src);
  const int64_t mid = 17 * kBs + 3 * 512;
  struct row {
    const char* name;
    std::function<void(job_opts&)> set;
    std::function<os_fault_plan()> plan;
    int status;
    bool kernel;  // the kernel copies blocks
  };
  const row rows[] = {
      {"plain", [](job_opts&) {}, nullptr, 0, true},
      {"window", [](job_opts& j) {
         j.o.skip = 3;
         j.o.seek = 5;
         j.o.count = 20;
         j.o.flags |= DD_F_COUNT | DD_F_NOTRUNC;
       }, nullptr, 0, true},
      {"digest", [](job_opts& j) { j.o.flags |= DD_F_MD5; }, nullptr, 0, false},
      {"media_error", [](job_opts& j) { j.o.flags |= DD_F_BAD_READ; },
       [&] { return os_fault_plan{.file = in, .ranges = {{mid, 512}}}; }, 0, true},
      {"reopen", [](job_opts&) {},
       [&] { return os_fault_plan{.file = in, .ranges = {{mid, 512}}, .times = 1, .read_errno = EBUSY}; }, 0, true},
      {"disk_full", [](job_opts&) {}, [&] { return os_fault_plan{.file = out, .reads = false, .write_room = mid}; }, 4,
       true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    job_opts jo;
    jo.bs(kBs);
    jo.o.bad_skip_sectors = 1;
    jo.o.retry_kind = 2;
    jo.o.retry_open = 2;
    jo.o.retry_delay_seconds = 0;
    jo.in = in;
    jo.out = out;
    w.set(jo);
    const std::vector<uint8_t> before = pattern_bytes(3 * kBs, 17);
    outcome k = run_with("-1", jo, out, w.plan, before);
    outcome s = run_with("0", jo, out, w.plan, before);
    EXPECT_EQ(k.r.status, w.status) << k.r.err;
    EXPECT_EQ(k.kernel_blocks > 0, w.kernel) << k.kernel_blocks;
    EXPECT_EQ(s.kernel_blocks, 0);
    expect_same(k, s);
  }
}

}  // namespace

// Without ZQ_PIPE a job that ends at once reads on the worker alone: an empty input and one that
// fits in the first block start no reader thread; a longer one reads ahead from its second
// block on. A job with a digest reads ahead from the first block (its digests run on threads of
// their own). Every row ends as the one-thread loop does.
TEST(DdPipe, JobsThatEndAtOnceStartNoReader) {
  if (os_cpu_count() < 2) GTEST_SKIP() << "one processor: never reads ahead";
  tmp_dir t;
  const std::string in = t.file("in"), out = t.file("out");
  struct row {
    size_t n;
    bool md5;
    int64_t runs;  // runs that read ahead
  };
  const row rows[] = {{0, false, 0},       {1, false, 0},          {kBs - 1, false, 0}, {kBs, false, 0},
                      {kBs + 1, false, 1}, {9u * kBs + 5, false, 1}, {0, true, 1},        {kBs, true, 1}};
  for (const row& w : rows) {
    SCOPED_TRACE(std::to_string(w.n) + (w.md5 ? " md5" : ""));
    std::vector<uint8_t> src = pattern_bytes(w.n, (uint32_t)w.n + 5);
    write_file(in, src);
    job_opts jo;
    jo.bs(kBs);
    jo.o.flags |= DD_F_FSYNC;  // keeps the copy out of the kernel's file-to-file copy
    if (w.md5) jo.o.flags |= DD_F_MD5;
    jo.in = in;
    jo.out = out;
    unsetenv("ZQ_PIPE");
    write_file(out, {});
    int64_t runs0 = dd_pipe_runs();
    outcome a;
    a.r = run_job(jo);
    a.piped_runs = dd_pipe_runs() - runs0;
    a.bytes = read_file(out);
    outcome s = run_with("0", jo, out, nullptr, {});
    EXPECT_EQ(a.piped_runs, w.runs);
    EXPECT_EQ(a.r.status, 0) << a.r.err;
    EXPECT_TRUE(a.bytes == src);
    if (w.md5) {
      EXPECT_EQ(reported(a.r.out, "MD5"), digest_hex(EVP_md5(), src)) << a.r.out;
    }
    expect_same(a, s);
  }
}
