// The copy job in-process: sizes, re-blocking, conversions, offsets and limits, resume, the
// output-keeping rules, and the job's refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dd_test_util.h"
#include "libblock/block.h"
#include "tst_drv.h"

namespace {

struct bd_env : ::testing::Environment {
  void SetUp() override { ASSERT_EQ(bd_init(), 0); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new bd_env);

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Copies of assorted sizes and block sizes come out identical, with dd's record counts.
TEST(DdCopy, SizesAndBlockSizes) {
  tmp_dir t;
  struct row { size_t size; int ibs, obs; };
  const row rows[] = {
      {0, 512, 512},    {1, 512, 512},     {511, 512, 512},   {512, 512, 512},
      {513, 512, 512},  {1000, 512, 512},  {3000, 512, 1024}, {3000, 1024, 512},
      {100000, 4096, 4096}, {100000, 65536, 1000}, {70000, 1000, 3000}, {5, 2, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "size=" << r.size << " ibs=" << r.ibs << " obs=" << r.obs);
    auto src = pattern_bytes(r.size, (uint32_t)r.size);
    write_file(t.file("in"), src);
    job_opts jo;
    jo.o.ibs = r.ibs;
    jo.o.obs = r.obs;
    jo.in = t.file("in");
    jo.out = t.file("out");
    job_result res = run_job(jo);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(t.file("out")), src);
    EXPECT_EQ(res.rin_full, (int64_t)(r.size / r.ibs));
    EXPECT_EQ(res.rin_part, (int64_t)(r.size % r.ibs ? 1 : 0));
    EXPECT_EQ(res.rout_full, (int64_t)(r.size / r.obs));
    EXPECT_EQ(res.rout_part, (int64_t)(r.size % r.obs ? 1 : 0));
    EXPECT_EQ(res.done_bytes, (int64_t)r.size);
    EXPECT_EQ(res.need_bytes, r.size ? (int64_t)r.size : -1);  // size 0 tells nothing
    EXPECT_EQ(res.count, r.size ? ceil_div((int64_t)r.size, r.ibs) : -1);
  }
}

// ibs=512 obs=1024 on 3000 bytes: writes of 1024, 1024 and the pending 952.
TEST(DdCopy, ReblockingWriteLengths) {
  tst_dev& in = tst_get("rb_in");
  in.data = pattern_bytes(3000, 7);
  tst_dev& out = tst_get("rb_out");
  out.data.clear();
  out.writes.clear();
  job_opts jo;
  jo.o.ibs = 512;
  jo.o.obs = 1024;
  jo.in = tst_url("rb_in");
  jo.out = tst_url("rb_out");
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(out.writes.size(), 3u);
  EXPECT_EQ(out.writes[0].len, 1024u);
  EXPECT_EQ(out.writes[1].len, 1024u);
  EXPECT_EQ(out.writes[2].len, 952u);
  EXPECT_EQ(out.writes[2].off, 2048);
  EXPECT_EQ(r.rout_full, 2);
  EXPECT_EQ(r.rout_part, 1);
  EXPECT_EQ(out.data, in.data);
}

// conv=sync pads the short last block; the padding does not make the complete copy fail.
TEST(DdCopy, SyncPaddingCompletesTheCopy) {
  tmp_dir t;
  auto src = pattern_bytes(1000, 3);
  write_file(t.file("in"), src);
  job_opts jo;
  jo.bs(512);
  jo.o.flags |= DD_F_SYNC;
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.done_bytes, 1024);
  EXPECT_EQ(r.rin_full, 1);
  EXPECT_EQ(r.rin_part, 1);
  EXPECT_EQ(r.rout_full, 2);
  EXPECT_EQ(r.rout_part, 0);
  EXPECT_EQ(r.err.find("Unread completed"), std::string::npos) << r.err;
  auto out = read_file(t.file("out"));
  ASSERT_EQ(out.size(), 1024u);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 1000, out.end(), [](uint8_t b) { return b == 0; }));
}

// count=, skip= (blocks or bytes) and seek= place and limit the copy like dd.
TEST(DdCopy, SkipSeekCount) {
  tmp_dir t;
  auto src = pattern_bytes(5000, 11);
  write_file(t.file("in"), src);
  struct row { int64_t skip, seek, count; uint32_t flags; int64_t in_off, out_off, len; };
  const row rows[] = {
      {3, 0, -1, 0, 1536, 0, 5000 - 1536},
      {3, 0, -1, DD_F_SKIP_BYTES, 3, 0, 4997},
      {0, 0, 2, 0, 0, 0, 1024},
      {1, 2, 3, 0, 512, 1024, 1536},
      {0, 5, 1, DD_F_SEEK_BYTES, 0, 5, 512},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << "skip=" << w.skip << " seek=" << w.seek << " count=" << w.count);
    unlink(t.file("out").c_str());
    job_opts jo;
    jo.bs(512);
    jo.o.skip = w.skip;
    jo.o.seek = w.seek;
    jo.o.flags |= w.flags;
    if (w.count >= 0) {
      jo.o.count = w.count;
      jo.o.flags |= DD_F_COUNT;
    }
    jo.in = t.file("in");
    jo.out = t.file("out");
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = read_file(t.file("out"));
    ASSERT_EQ((int64_t)out.size(), w.out_off + w.len);
    EXPECT_TRUE(std::equal(out.begin() + w.out_off, out.end(), src.begin() + w.in_off));
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + w.out_off, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(r.done_bytes, w.len);
  }
  // A start past the end of the input: nothing to do (status 7), nothing written.
  unlink(t.file("out").c_str());
  job_opts jo;
  jo.bs(512);
  jo.o.skip = 20;
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("error: the start is past the end of the input"), std::string::npos) << r.err;
  EXPECT_EQ(r.done_bytes, 0);
}

// The output-keeping rules: notrunc never shortens, seek without notrunc keeps what lies before
// the seek point and cuts there, a plain copy replaces the file.
TEST(DdCopy, OutputKeepingRules) {
  tmp_dir t;
  auto old = pattern_bytes(4096, 21);
  auto src = pattern_bytes(700, 22);
  write_file(t.file("in"), src);
  struct row { uint32_t flags; int64_t seek; size_t out_size; };
  const row rows[] = {
      {DD_F_NOTRUNC, 0, 4096},  // boot sector into an image: the rest stays
      {DD_F_NOTRUNC, 2, 4096},  // notrunc and seek: written in place, at the offset named
      {0, 2, 1024 + 700},       // cut at the seek point, bytes before it kept
      {0, 0, 700},              // replaced
  };
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << "flags=" << w.flags << " seek=" << w.seek);
    write_file(t.file("out"), old);
    job_opts jo;
    jo.bs(512);
    jo.o.flags |= w.flags;
    jo.o.seek = w.seek;
    jo.in = t.file("in");
    jo.out = t.file("out");
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = read_file(t.file("out"));
    ASSERT_EQ(out.size(), w.out_size);
    std::vector<uint8_t> want(old.begin(), old.end());
    want.resize(std::max<size_t>(w.out_size, 0));
    size_t at = (size_t)w.seek * 512;
    if (!(w.flags & DD_F_NOTRUNC) && w.seek == 0) want.assign(w.out_size, 0);
    std::copy(src.begin(), src.end(), want.begin() + at);
    EXPECT_EQ(out, want);
  }
}

// conv=resume: continues at the end of the output; an output as long as the input has no data
// left to copy (exit status 7).
TEST(DdCopy, Resume) {
  tmp_dir t;
  auto src = pattern_bytes(3000, 5);
  write_file(t.file("in"), src);
  write_file(t.file("out"), std::vector<uint8_t>(src.begin(), src.begin() + 1000));
  job_opts jo;
  jo.bs(512);
  jo.o.flags |= DD_F_RESUME;
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(t.file("out")), src);
  EXPECT_EQ(r.done_bytes, 2000);
  EXPECT_EQ(r.off_count, 2);
  EXPECT_EQ(r.all_count, r.count + 2);
  EXPECT_EQ(r.count, ceil_div(2000, 512));

  job_result again = run_job(jo);
  EXPECT_EQ(again.status, 7);
  EXPECT_NE(again.err.find("error: no data to copy"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("size=3000d"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(t.file("out")), src);
}

// A disk of fixed size larger than the input: the copy ends with the input and succeeds; a disk
// smaller than the input bounds the copy. A disk is never cut at the end.
TEST(DdCopy, FixedSizeOutputLimits) {
  // A smaller input fills the start of the disk and succeeds; a larger one fills the disk and
  // fails (the copy is not complete), saying how much of the input did not fit.
  struct row { size_t in_size, disk_size; int64_t done; int status; };
  const row rows[] = {{3000, 8192, 3000, 0}, {8192, 4096, 4096, 1}, {8192, 3584, 3584, 1}};
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << "in=" << w.in_size << " disk=" << w.disk_size);
    tst_dev& in = tst_get("fx_in");
    in = tst_dev();
    in.data = pattern_bytes(w.in_size, 9);
    tst_dev& disk = tst_get("fx_disk");
    disk = tst_dev();
    disk.kind = 5;
    disk.data.assign(w.disk_size, 0xEE);
    job_opts jo;
    jo.bs(1024);
    jo.in = tst_url("fx_in");
    jo.out = tst_url("fx_disk");
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, w.status) << r.err;
    if (w.status != 0) {
      EXPECT_NE(r.err.find("is full: " + std::to_string(w.in_size - w.disk_size) + " bytes of the input not copied"),
                std::string::npos) << r.err;
    }
    EXPECT_EQ(r.done_bytes, w.done);
    EXPECT_EQ(r.need_bytes, w.done);
    EXPECT_EQ(disk.data.size(), w.disk_size);
    EXPECT_TRUE(std::equal(disk.data.begin(), disk.data.begin() + w.done, in.data.begin()));
    EXPECT_TRUE(std::all_of(disk.data.begin() + w.done, disk.data.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(disk.truncates.empty());
  }
}

// The end-of-copy call reaches image-like outputs, also with notrunc, once all bytes are written.
TEST(DdCopy, TruncateWrittenOnlyWhenComplete) {
  tst_dev& in = tst_get("tw_in");
  in = tst_dev();
  in.data = pattern_bytes(2000, 1);
  tst_dev& out = tst_get("tw_out");
  out = tst_dev();
  job_opts jo;
  jo.bs(512);
  jo.o.flags |= DD_F_NOTRUNC;
  jo.in = tst_url("tw_in");
  jo.out = tst_url("tw_out");
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out.truncate_written, 1);
  // Opened as read/write + create + append for notrunc (never truncate at open).
  EXPECT_EQ(out.last_open_flags & 0x3c, 0x1cu);
}

// conv=swab swaps byte pairs across block boundaries; the odd last byte goes out unchanged.
TEST(DdCopy, Swab) {
  tmp_dir t;
  const std::string text = "abcdefg";
  write_file(t.file("in"), std::vector<uint8_t>(text.begin(), text.end()));
  for (int bs : {1, 2, 3, 4, 7, 8}) {
    SCOPED_TRACE(bs);
    job_opts jo;
    jo.bs(bs);
    jo.o.flags |= DD_F_SWAB;
    jo.in = t.file("in");
    jo.out = t.file("out");
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = read_file(t.file("out"));
    EXPECT_EQ(std::string(out.begin(), out.end()), "badcfeg");
  }
}

// status=md5 / status=sha1: the digests printed cover every byte written.
TEST(DdCopy, DigestsOfTheDataWritten) {
  tmp_dir t;
  auto src = pattern_bytes(300000, 77);
  write_file(t.file("in"), src);
  auto hex = [](const EVP_MD* md, const std::vector<uint8_t>& v) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(v.data(), v.size(), d, &n, md, nullptr);
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", d[i]);
      s += b;
    }
    return s;
  };
  job_opts jo;
  jo.bs(65536);
  jo.o.flags |= DD_F_MD5 | DD_F_SHA1;
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MD5: " + hex(EVP_md5(), src)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SHA1: " + hex(EVP_sha1(), src)), std::string::npos) << r.out;
}

// dd_work refuses bad block sizes before anything is opened.
TEST(DdCopy, Refusals) {
  tmp_dir t;
  struct row { int32_t ibs, obs; const char* line; };
  const row rows[] = {
      {0, 512, "ibs=0 error range: [1-2147483647]"},
      {512, 0, "ibs=0 error range: [1-2147483647]"},
      {(int32_t)3221225472u, 512, "ibs=3221225472 error range: [1-2147483647]"},
  };
  for (const row& w : rows) {
    job_opts jo;
    jo.o.ibs = w.ibs;
    jo.o.obs = w.obs;
    jo.in = t.file("missing_in");
    jo.out = t.file("never_made");
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find(w.line), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat(t.file("never_made").c_str(), &st), 0);
  }
}

// A missing input is not retried: exit status 1 with the open error, no output made.
TEST(DdCopy, MissingInput) {
  tmp_dir t;
  job_opts jo;
  jo.bs(512);
  jo.in = t.file("nope");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("open [" + t.file("nope") + "] error: "), std::string::npos) << r.err;
}

// The start-up lines of a copy.
TEST(DdCopy, StartupLines) {
  tmp_dir t;
  write_file(t.file("in"), pattern_bytes(10, 1));
  job_opts jo;
  jo.bs(4096);
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("in_file=[" + t.file("in") + "] dtype=[file]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("out_file=[" + t.file("out") + "] dtype=[file]\n"), std::string::npos);
  EXPECT_NE(r.err.find("block_size=[4096]\nis_contiue=[0]\n"), std::string::npos);
  EXPECT_NE(r.err.find("in type=[file] size: 10 (10) offset: 0 sector_size: 512"), std::string::npos);
}

}  // namespace

namespace {

// The job's own cipher is not built in yet: asking for one refuses the job before anything is
// opened, rather than copying plain data.
// Decrypting with the job's cipher needs its key: without one the job is refused before
// anything is opened (a random key would turn the input into noise reported as success).
TEST(DdCopy, JobCipherDecryptingNeedsAKey) {
  tmp_dir t;
  write_file(t.file("in"), pattern_bytes(4096, 2));
  setenv("ZQ_CRYPT_NAME", "aes", 1);
  setenv("ZQ_CRYPT_ENC", "0", 1);
  job_opts jo;
  jo.bs(512);
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  unsetenv("ZQ_CRYPT_NAME");
  unsetenv("ZQ_CRYPT_ENC");
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("ZQ_CRYPT_NAME=aes\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ZQ_CRYPT_ENC=0 error: decrypting needs the key in ZQ_CRYPT_KEY"), std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(stat(t.file("out").c_str(), &st), 0);
}

}  // namespace

namespace {

// Open flags handed to the block layer for the input and the output.
TEST(DdCopy, OpenFlags) {
  struct row { uint32_t set, clear; int64_t seek; uint32_t in_flags, out_flags; };
  const row rows[] = {
      {0, 0, 0, 0x8081, 0x802c},
      {DD_F_IDIRECT | DD_F_ODIRECT, 0, 0, 0x80c1, 0x806c},
      {0, DD_F_IPROBE | DD_F_OPROBE, 0, 0x81, 0x2c},
      {DD_F_NOTRUNC, 0, 0, 0x8081, 0x801c},
      {DD_F_RESUME, 0, 0, 0x8081, 0x801c},
      {0, 0, 3, 0x8081, 0x800c},  // a seek point keeps the bytes before it
      {DD_F_IVSS, 0, 0, 0x18081, 0x802c},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "set=" << w.set << " clear=" << w.clear);
    tst_dev& in = tst_get("of_in");
    in = tst_dev();
    in.data = pattern_bytes(1024, 1);
    tst_dev& out = tst_get("of_out");
    out = tst_dev();
    job_opts jo;
    jo.bs(512);
    jo.o.flags = (jo.o.flags | w.set) & ~w.clear;
    jo.o.seek = w.seek;
    jo.in = tst_url("of_in");
    jo.out = tst_url("of_out");
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(in.last_open_flags & 0x1ffff, w.in_flags);
    EXPECT_EQ(out.last_open_flags & 0x1ffff, w.out_flags);
  }
}

// conv=bad_read needs ibs to be whole sectors of the input.
TEST(DdCopy, BadReadNeedsSectorAlignedIbs) {
  tst_dev& in = tst_get("al_in");
  in = tst_dev();
  in.sector_size = 4096;
  in.data = pattern_bytes(16384, 1);
  tst_dev& out = tst_get("al_out");
  out = tst_dev();
  job_opts jo;
  jo.bs(6144);
  jo.o.flags |= DD_F_BAD_READ;
  jo.in = tst_url("al_in");
  jo.out = tst_url("al_out");
  job_result r = run_job(jo);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ibs=6144 ibs must be sector_size (4096) aligned"), std::string::npos) << r.err;
  EXPECT_TRUE(out.writes.empty());
}

// Resume onto an output longer than the input: nothing to copy, exit status 7.
TEST(DdCopy, ResumeOutputLongerThanInput) {
  tmp_dir t;
  write_file(t.file("in"), pattern_bytes(1000, 1));
  auto old = pattern_bytes(1500, 2);
  write_file(t.file("out"), old);
  job_opts jo;
  jo.bs(512);
  jo.o.flags |= DD_F_RESUME;
  jo.in = t.file("in");
  jo.out = t.file("out");
  job_result r = run_job(jo);
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.err.find("skip=1500 size=1000 error: offset is larger than file size"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(t.file("out")), old);
}

}  // namespace

namespace {

// Offsets whose byte value does not fit 63 bits are refused instead of wrapping around onto the
// start of the output; a count beyond 63 bits is no limit.
TEST(DdCopy, HugeOffsetsAndCounts) {
  tmp_dir t;
  auto src = pattern_bytes(3000, 4);
  write_file(t.file("in"), src);
  struct row { int64_t skip, seek; uint64_t count; int status; const char* line; };
  const row rows[] = {
      {0, (int64_t)(4ull << 50), 0, 1, "seek=4503599627370496 error: offset is too large"},
      {(int64_t)(1ull << 62), 0, 0, 1, "skip=4611686018427387904 error: offset is too large"},
      {INT64_MIN, 0, 0, 1, "error: offset is too large"},
      {0, 0, 1ull << 63, 0, nullptr},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(testing::Message() << "skip=" << w.skip << " seek=" << w.seek);
    write_file(t.file("out"), {});
    job_opts jo;
    jo.bs(2 << 20);
    jo.o.skip = w.skip;
    jo.o.seek = w.seek;
    if (w.count) {
      jo.o.count = (int64_t)w.count;
      jo.o.flags |= DD_F_COUNT;
    }
    jo.in = t.file("in");
    jo.out = t.file("out");
    job_result r = run_job(jo);
    EXPECT_EQ(r.status, w.status) << r.err;
    if (w.line) {
      EXPECT_NE(r.err.find(w.line), std::string::npos) << r.err;
      EXPECT_TRUE(read_file(t.file("out")).empty());
    } else {
      EXPECT_EQ(read_file(t.file("out")), src);
    }
  }
}

}  // namespace

namespace {

// The proxy options travel as a parameter of remote-style open strings, proxy before proxy_url.
TEST(DdCopy, ProxyParameter) {
  struct row { const char* proxy; const char* proxy_url; const char* want; };
  const row rows[] = {
      {"lab", "http://p:3128", "proxy=lab"},
      {nullptr, "http://p:3128", "proxy_url=http"},
      {nullptr, nullptr, nullptr},
  };
  for (const row& w : rows) {
    tst_dev& in = tst_get("px_in");
    in = tst_dev();
    in.data = pattern_bytes(100, 1);
    tst_dev& out = tst_get("px_out");
    out = tst_dev();
    job_opts jo;
    jo.bs(512);
    jo.o.proxy = (char*)w.proxy;
    jo.o.proxy_url = (char*)w.proxy_url;
    jo.in = tst_url("px_in");
    jo.out = tst_url("px_out");
    job_result r = run_job(jo);
    ASSERT_EQ(r.status, 0) << r.err;
    if (w.want) {
      EXPECT_NE(in.last_url.find(w.want), std::string::npos) << in.last_url;
      EXPECT_NE(out.last_url.find(w.want), std::string::npos) << out.last_url;
    } else {
      EXPECT_EQ(in.last_url.find("proxy"), std::string::npos) << in.last_url;
    }
  }
}

// The status=md5 digest text is taken from a copy of the running context: asking for it in the
// middle (a status report) leaves the final digest covering every byte.
TEST(DdCopy, DigestTextLeavesTheContextRunning) {
  dd_ctx* ctx = dd_ctx_alloc();
  ctx->md5 = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx->md5, EVP_md5(), nullptr), 1);
  auto data = pattern_bytes(10000, 3);
  EVP_DigestUpdate(ctx->md5, data.data(), 4000);
  char mid1[64], mid2[64], fin[64];
  ASSERT_EQ(dd_digest_hex(ctx, DD_F_MD5, mid1, sizeof mid1), 32);
  ASSERT_EQ(dd_digest_hex(ctx, DD_F_MD5, mid2, sizeof mid2), 32);
  EXPECT_STREQ(mid1, mid2);
  EVP_DigestUpdate(ctx->md5, data.data() + 4000, 6000);
  ASSERT_EQ(dd_digest_hex(ctx, DD_F_MD5, fin, sizeof fin), 32);
  unsigned char d[16];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  char want[33];
  for (int i = 0; i < 16; i++) snprintf(want + 2 * i, 3, "%02x", d[i]);
  EXPECT_STREQ(fin, want);
  EXPECT_STRNE(mid1, fin);
  EXPECT_EQ(dd_digest_hex(ctx, DD_F_SHA1, fin, sizeof fin), -1);  // not running
  EXPECT_EQ(dd_digest_hex(ctx, DD_F_MD5, fin, 32), -1);           // no room for the text
  dd_close(ctx);
}


// Status reports (SIGUSR1) may come at any moment, also while the worker frees the job's mode
// records at its end: a sync job with a reporter thread running all along, and a status report
// once the worker is done, which prints nothing (the final report is out already).
TEST(DdCopy, StatusReportsUntilAndAfterTheEnd) {
  tmp_dir d;
  auto src = pattern_bytes(3 << 20, 21);
  auto dst = src;
  for (size_t i = 0; i < dst.size(); i += 300000) dst[i] ^= 0x5a;
  write_file(d.file("a"), src);
  write_file(d.file("b"), dst);
  job_opts jo;
  jo.in = d.file("a");
  jo.out = d.file("b");
  jo.o.mode = DD_MODE_SYNC;
  jo.o.bs_count = 4;
  jo.o.mbs = 65536;
  jo.bs(65536);
  off_t grew = -1;
  job_result r = run_job_during(jo, [&grew](dd_ctx* ctx) {
    std::atomic<bool> done{false};
    std::thread reporter([&] {
      while (!done.load()) dd_show_status(ctx);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!__atomic_load_n(&ctx->opened, __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    while (__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    done = true;
    reporter.join();
    struct stat before, after;
    fstat(2, &before);
    dd_show_status(ctx);  // the worker is done: nothing more to say
    fstat(2, &after);
    grew = after.st_size - before.st_size;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("b")), src);
  EXPECT_EQ(grew, 0);
}

}  // namespace
