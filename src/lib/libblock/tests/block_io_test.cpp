// Block I/O: positioned and sequential reads and writes, relative offsets over vol_start, the
// control codes and which level answers them, device information, sector-wise reads, the
// extend test, the fill writer, chained I/O, hashing and counting on a device.
#include <openssl/evp.h>

#include <cstring>

#include "bd_test_drv.h"
#include "libpal/hash/file_bcount.h"
#include "libpal/hash/file_hash.h"

namespace {

class BlockIoTest : public TestDrvTest {};

// Computes the expected digest with a one-shot OpenSSL call, apart from the device's own hashing,
// so the two can be compared. The buffer is 16 bytes because that is the size of an MD5 digest.
std::vector<uint8_t> md5_of(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(16);
  unsigned len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// make_file fills the file so that byte i equals pattern_byte(i), and pattern(n, off) yields the n
// bytes starting at off. Comparing with it therefore checks where the bytes came from as well as
// how many arrived.
TEST_F(BlockIoTest, PositionedAndSequentialOnTheFileDriver) {
  std::string p = make_file("x", 10000);
  dev_ptr d = open_dev(p, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  std::vector<uint8_t> b(1000);
  ASSERT_EQ(bd_pread(d.get(), b.data(), 1000, 5000), 1000);
  EXPECT_EQ(b, pattern(1000, 5000));
  // Sequential reads continue from the current position, which positioned reads do not move.
  ASSERT_EQ(bd_read(d.get(), b.data(), 1000), 1000);
  EXPECT_EQ(b, pattern(1000, 0));
  ASSERT_EQ(bd_read(d.get(), b.data(), 1000), 1000);
  EXPECT_EQ(b, pattern(1000, 1000));
  // From 9500, 500 of the 10000 bytes remain, so a request for 1000 returns a short count. The
  // next read, now at the end, returns 0 and not an error.
  ASSERT_EQ(bd_set_offset(d.get(), 9500), 0);
  ASSERT_EQ(bd_read(d.get(), b.data(), 1000), 500);
  EXPECT_EQ(bd_read(d.get(), b.data(), 1000), 0);
  // Writes land at their offset; the sequential form at the position.
  std::vector<uint8_t> w(100, 0xEE);
  // This write covers 200..299 and the sequential one below covers 300..399, so a single loop can
  // check both. Bytes 199 and 400 must keep the pattern, which shows that neither write spilled
  // over.
  ASSERT_EQ(bd_pwrite(d.get(), w.data(), 100, 200), 100);
  ASSERT_EQ(bd_set_offset(d.get(), 300), 0);
  ASSERT_EQ(bd_write(d.get(), w.data(), 100), 100);
  auto data = read_all(p);
  for (int i = 200; i < 400; ++i) ASSERT_EQ(data[i], 0xEE) << i;
  EXPECT_EQ(data[199], pattern_byte(199));
  EXPECT_EQ(data[400], pattern_byte(400));
  // Compressed forms behave as the plain ones when compression is off.
  uint32_t stored = 99;
  // stored was preset to 99, so the 0 seen afterwards must have been written by the call. It tells
  // the caller that no compressed bytes were delivered.
  ASSERT_EQ(bd_preadz(d.get(), b.data(), 100, &stored, 1000), 100);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 100), pattern(100, 1000));
  ASSERT_EQ(bd_pwritez(d.get(), w.data(), 10, 0, 0), 10);
  EXPECT_EQ(read_all(p)[9], 0xEE);
  // Offsets below -1 and a -1 position are refused.
  EXPECT_EQ(bd_pread(d.get(), b.data(), 10, -2), VERR_INVALID_PARAM);
  // A position of -1 is refused here, while bd_pread accepts -1 as "use the current offset", so -2
  // is the first offset that bd_pread turns down.
  EXPECT_EQ(bd_set_offset(d.get(), -1), VERR_INVALID_PARAM);
}

TEST_F(BlockIoTest, RelativeOffsetsOverVolStart) {
  // sector_off=8 with 512-byte sectors: vol_start 4096.
  std::string p = make_file("x", 16384);
  dev_ptr d = open_dev(p + "?sector_off=8", BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->vol_start, 4096);
  // The device's size excludes the skipped start: 16384 - 4096 = 12288.
  ASSERT_EQ(bd_size(d.get()), 16384 - 4096);
  std::vector<uint8_t> b(512);
  ASSERT_EQ(bd_pread(d.get(), b.data(), 512, 0), 512);
  EXPECT_EQ(b, pattern(512, 4096));
  uint32_t stored = 1;
  ASSERT_EQ(bd_preadz(d.get(), b.data(), 512, &stored, 0), 512);
  EXPECT_EQ(b, pattern(512, 4096));
  ASSERT_EQ(bd_read(d.get(), b.data(), 512), 512);  // the position starts at relative 0
  EXPECT_EQ(b, pattern(512, 4096));
  std::vector<uint8_t> w(512, 0xA5);
  // This overwrites absolute 4096..4607. The read at relative 1000 further down starts at absolute
  // 5096, beyond the overwritten part, so it can still be compared with the original pattern.
  ASSERT_EQ(bd_pwritez(d.get(), w.data(), 512, 0, 0), 512);
  auto data = read_all(p);
  EXPECT_EQ(data[4095], pattern_byte(4095));
  EXPECT_EQ(data[4096], 0xA5);
  // Seek, position and conversions are relative.
  int64_t to = 1000;
  // The seek takes relative 1000, and the 4-byte read that follows returns absolute 5096..5099. It
  // leaves the position at relative 1004, the value BLOCK_GET_INFO must report below.
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_SEEK, &to, sizeof to), 0);
  int64_t pos = 0;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
  EXPECT_EQ(pos, 1000);
  ASSERT_EQ(bd_read(d.get(), b.data(), 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), pattern(4, 5096));
  // 5000 - 4096 = 904. An input of -1 maps to 0 and not to a negative relative offset.
  EXPECT_EQ(bd_offset_2_rel(d.get(), 5000), 904);
  EXPECT_EQ(bd_offset_2_rel(d.get(), -1), 0);
  bd_volume v{};
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_VOLUME, &v, sizeof v), 0);
  EXPECT_EQ(v.vol_start, 4096);
  EXPECT_EQ(v.vol_size, 16384 - 4096);
  bd_raw_info ri{};
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_INFO, &ri, sizeof ri), 0);
  EXPECT_EQ(ri.pos, 1004);
  EXPECT_EQ(ri.size, 16384 - 4096);
  // The hash of relative 0..512 is the hash of absolute 4096..4608.
  bd_hash_param hp{FILE_HASH_MD5, 512, 0, 1, nullptr};
  // The three steps depend on each other: init chooses the algorithm, bd_hash_cal feeds the range,
  // and only then can the digest be fetched.
  ASSERT_EQ(bd_hash_init(d.get(), &hp), 0) << bd_get_errmsg(d.get());
  char state[4096];
  ASSERT_EQ(bd_hash_cal(d.get(), 0, 512, state, sizeof state), 0) << bd_get_errmsg(d.get());
  uint8_t dig[16];
  ASSERT_EQ(bd_hash_get_digest(d.get(), FILE_HASH_MD5, dig, sizeof dig), 0);
  // The file is read again because the 0xA5 write above changed the hashed range. A digest of the
  // original pattern would not match.
  auto now = read_all(p);
  EXPECT_EQ(std::vector<uint8_t>(dig, dig + 16), md5_of(now.data() + 4096, 512));
  // Hashing needs an explicit offset; the -1 shorthand that bd_pread takes is an invalid parameter
  // here.
  EXPECT_EQ(bd_hash_cal(d.get(), -1, 512, state, sizeof state), VERR_INVALID_PARAM);
}

TEST_F(BlockIoTest, DriverWithoutOwnPositionUsesTheDevicesOffset) {
  dev_ptr d = open_dev("tmem://h/x?size=8192&sector_off=2", BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  // A drv_pos of 0 marks a driver that keeps no position itself. The device then tracks d->offset,
  // relative to vol_start, and hands the driver absolute offsets; vol_start is 2 * 512 = 1024
  // here.
  ASSERT_EQ(d->drv_pos, 0);
  // Looking into the driver's private state shows the absolute offset it was really given, which
  // the public calls do not reveal.
  auto* st = static_cast<tmem_state*>(d->priv);
  std::vector<uint8_t> b(100);
  ASSERT_EQ(bd_read(d.get(), b.data(), 100), 100);
  EXPECT_EQ(st->last_read_off, 1024);  // absolute: vol_start + offset 0
  EXPECT_EQ(b, pattern(100, 1024));
  EXPECT_EQ(d->offset, 100);
  // The sequential read left the offset at 100, so the driver sees 1024 + 100 = 1124. The offset
  // staying at 100 afterwards is what separates this form from bd_read.
  ASSERT_EQ(bd_pread(d.get(), b.data(), 100, -1), 100);  // -1: the device's offset, not moved
  EXPECT_EQ(st->last_read_off, 1124);
  EXPECT_EQ(d->offset, 100);
  ASSERT_EQ(bd_pread(d.get(), b.data(), 100, 50), 100);
  EXPECT_EQ(st->last_read_off, 1074);
  int64_t pos = 0;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
  EXPECT_EQ(pos, 100);
  // The driver names its kind with "bd_type=".
  bd_dev_info di;
  ASSERT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, &di, sizeof di), 0);
  EXPECT_STREQ(di.kind_name, "tmem");
  // The description is empty because its text was used up as the kind name. The file driver's
  // "regular file" has no such prefix and stays in desc, as ControlCodesOfTheFileDriver checks.
  EXPECT_STREQ(di.desc, "");
  EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);
  EXPECT_EQ(di.size, 8192 - 1024);
  // Chains are offered by BD_CAP_CHAIN drivers only (of the built-ins: the file driver).
  uint32_t chain = 9;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_CHAIN_SUPPORTED, &chain, sizeof chain), 0);
  EXPECT_EQ(chain, 0u);
  // bd_extend_test answers 0 without trying for drivers without BD_CAP_GROWS.
  EXPECT_EQ(bd_extend_test(d.get(), 0, 1 << 30), 0);
}

// The plain, sequential and compressed write calls must all give the same refusal, and the device
// must keep the code and its message for later queries.
TEST_F(BlockIoTest, ReadOnlyDriverRefusesWrites) {
  dev_ptr d = open_dev("tro://h/x", BD_OPEN_READ);
  ASSERT_TRUE(d);
  std::vector<uint8_t> b(10);
  EXPECT_EQ(bd_pwrite(d.get(), b.data(), 10, 0), VERR_NOT_IMPLEMENTED);
  EXPECT_EQ(bd_write(d.get(), b.data(), 10), VERR_NOT_IMPLEMENTED);
  EXPECT_EQ(bd_pwritez(d.get(), b.data(), 10, 0, 0), VERR_NOT_IMPLEMENTED);
  EXPECT_EQ(bd_get_errno(d.get()), VERR_NOT_IMPLEMENTED);
  EXPECT_STREQ(bd_get_errmsg(d.get()), "The request function is not implemented.");
}

TEST_F(BlockIoTest, ControlCodesOfTheFileDriver) {
  std::string p = make_file("x", 5000);
  std::string url = "file://" + p + "?sector_size=4096";
  dev_ptr d = open_dev(url, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  uint32_t u = 0;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_SECTOR_SIZE, &u, sizeof u), 0);
  EXPECT_EQ(u, 4096u);
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_SIZE_TYPE, &u, sizeof u), 0);
  EXPECT_EQ(u, BLOCK_SIZE_EXTENSIBLE);
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_PACK_TYPE, &u, sizeof u), 0);
  EXPECT_EQ(u, 0u);
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_CHAIN_SUPPORTED, &u, sizeof u), 0);
  EXPECT_EQ(u, 1u);
  uint64_t algo = 0;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_HASH_ALGO, &algo, sizeof algo), 0);
  EXPECT_EQ(algo, 0xFFFu);
  EXPECT_EQ(bd_ioctl(d.get(), BLOCK_FSYNC, nullptr, 0), 0);
  const char* path = nullptr;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_PATH, &path, sizeof path), 0);
  // The path is the full text the device was opened with, scheme and query included, not the bare
  // file name. Comparing with a std::string compares the contents, not the pointers.
  EXPECT_EQ(path, url);
  bd_dev_info di;
  ASSERT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, &di, sizeof di), 0);
  EXPECT_EQ(di.kind, 2u);
  EXPECT_STREQ(di.kind_name, "file");
  EXPECT_STREQ(di.desc, "regular file");  // kept: it does not begin with "bd_type="
  EXPECT_EQ(di.sector_size, 4096u);
  EXPECT_EQ(di.size, 5000);
  EXPECT_STREQ(di.size_type_name, "extensible size type");
  // Remote-only and unknown codes reach the driver, which does not know them.
  for (int code : std::vector<int>{BLOCK_GET_PACK_INFO, BLOCK_SET_PACK_INFO, BLOCK_HASH_INIT, BLOCK_HASH_CAL,
                   BLOCK_HASH_GET, BLOCK_HASH_BS_GET, BLOCK_BCOUNT_INIT, BLOCK_BCOUNT_CAL, 0, 4, 99}) {
    SCOPED_TRACE(code);
    // The payload is large, so the expected failure is VERR_NOT_SUPPORTED from the driver and not
    // the VERR_INVALID_PARAM that short payloads get further down.
    uint8_t payload[256] = {};
    EXPECT_EQ(bd_ioctl(d.get(), code, payload, sizeof payload), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "Not supported.");
  }
  // The error record is copied out.
  errp e{};
  // This reads the failure left by the last code of the loop. It has to come before the
  // short-payload calls, which fail with a different error.
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_ERROR, &e, sizeof e), 0);
  EXPECT_EQ(e.no, VERR_NOT_SUPPORTED);
  // Payloads too short are refused.
  uint8_t small[2];
  EXPECT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, small, sizeof small), VERR_INVALID_PARAM);
  EXPECT_EQ(bd_ioctl(d.get(), BLOCK_SEEK, nullptr, 0), VERR_INVALID_PARAM);
  // Truncate.
  int64_t len = 3000;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_TRUNCATE, &len, sizeof len), 0);
  EXPECT_EQ(read_all(p).size(), 3000u);
}

TEST_F(BlockIoTest, CacheNameIsTheCrc32OfTheText) {
  struct row {
    const char* text;
    const char* want;
  } rows[] = {{"123456789", "cbf43926.cache"}, {"", "0.cache"}, {"a", "e8b7be43.cache"}};
  for (const auto& r : rows) {
    char out[64];
    bd_cache_name_arg a{r.text, out, sizeof out};
    // The name depends on the text alone, so this code works without a device. BLOCK_GET_OFFSET
    // below needs one and answers VERR_INVALID_HANDLE.
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &a, sizeof a), 0);
    EXPECT_STREQ(out, r.want);
  }
  // "cbf43926.cache" needs 15 bytes with its terminator, so a 4-byte buffer must produce an error
  // and not a shortened name.
  char tiny[4];
  bd_cache_name_arg a{"123456789", tiny, sizeof tiny};
  EXPECT_LT(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &a, sizeof a), 0);
  EXPECT_EQ(bd_ioctl(nullptr, BLOCK_GET_OFFSET, nullptr, 0), VERR_INVALID_HANDLE);
}

TEST_F(BlockIoTest, TruncateWrittenCutsOnlyWhereAsked) {
  struct row {
    const char* name;
    uint32_t flags;
    int64_t write_at;  // -1: nothing written
    // Each file starts at 1000 bytes and each write is 10 bytes long. Writing at 100 makes 110 the
    // highest written end, so the file is cut there. The append row would be cut to 10 by the same
    // rule but must stay at 1000, and writing at 1500 grows the file to 1510 with nothing left to
    // cut.
    size_t want;
  } rows[] = {
      {"plain write cuts at the highest end", BD_OPEN_RDWR, 100, 110},
      {"append (conv=notrunc) never shortens", BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_APPEND, 0, 1000},
      {"nothing written leaves the file", BD_OPEN_RDWR, -1, 1000},
      {"a write past the end is kept", BD_OPEN_RDWR, 1500, 1510},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row recreates the file at 1000 bytes, so a cut made by one row cannot affect the next.
    std::string p = make_file("t", 1000);
    {
      // The device lives in an inner scope and is closed before the size is checked, so the result
      // also covers anything that closing does to the file.
      dev_ptr d = open_dev(p, r.flags);
      ASSERT_TRUE(d);
      std::vector<uint8_t> w(10, 0x11);
      if (r.write_at >= 0) {
        ASSERT_EQ(bd_pwrite(d.get(), w.data(), 10, r.write_at), 10);
      }
      ASSERT_EQ(bd_ioctl(d.get(), BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    }
    auto data = read_all(p);
    EXPECT_EQ(data.size(), r.want);
    if (r.write_at >= 0 && (size_t)r.write_at < data.size()) {
      EXPECT_EQ(data[r.write_at], 0x11);
    }
  }
}

TEST_F(BlockIoTest, AppendFlagWritesLandAtTheirOffset) {
  // conv=notrunc with seek, or a resumed copy: 0x1c must not send writes to the end.
  std::string p = make_file("o", 4096);
  // On Linux, pwrite on a descriptor opened with O_APPEND adds data at the end whatever offset is
  // given. If the flag were passed through that way, the file would grow to 4608 bytes and byte
  // 1024 would keep its old value.
  dev_ptr d = open_dev(p, BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_APPEND);
  ASSERT_TRUE(d);
  std::vector<uint8_t> w(512, 0x77);
  ASSERT_EQ(bd_pwrite(d.get(), w.data(), 512, 1024), 512);
  auto data = read_all(p);
  ASSERT_EQ(data.size(), 4096u);
  EXPECT_EQ(data[1023], pattern_byte(1023));
  EXPECT_EQ(data[1024], 0x77);
  EXPECT_EQ(data[1535], 0x77);
  EXPECT_EQ(data[1536], pattern_byte(1536));
}

TEST_F(BlockIoTest, PreadBufReadsWholeSectors) {
  std::string p = make_file("x", 2048);
  dev_ptr d = open_dev(p, BD_OPEN_READ);
  ASSERT_TRUE(d);
  struct row {
    int64_t off;
    uint32_t len;
  } rows[] = {{510, 10}, {0, 1}, {0, 2048}, {511, 1025}, {2047, 1}, {1024, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.off);
    // The 8 extra bytes are guards. Whole sectors are read underneath, so the surplus must not
    // reach the caller's buffer past r.len.
    std::vector<uint8_t> b(r.len + 8, 0xCD);
    ASSERT_EQ(bd_pread_buf(d.get(), b.data(), r.len, r.off), (int)r.len);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + r.len), pattern(r.len, r.off));
    for (size_t i = r.len; i < b.size(); ++i) ASSERT_EQ(b[i], 0xCD) << "overrun at " << i;
  }
  std::vector<uint8_t> b(100);
  EXPECT_EQ(bd_pread_buf(d.get(), b.data(), 10, -1), VERR_INVALID_PARAM);
  // 2044 + 10 = 2054 passes the 2048-byte end. This call fails outright, where bd_read returns a
  // short count.
  EXPECT_EQ(bd_pread_buf(d.get(), b.data(), 10, 2044), -1);  // runs past the end
}

TEST_F(BlockIoTest, ExtendTest) {
  std::string p = make_file("x", 1000);
  dev_ptr d = open_dev(p, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  // A position other than 0 lets the check below notice if the trial growth moved it.
  ASSERT_EQ(bd_set_offset(d.get(), 300), 0);
  EXPECT_EQ(bd_extend_test(d.get(), 0, 1000), 0);
  EXPECT_EQ(bd_extend_test(d.get(), 500, 1 << 20), 0);  // a regular file can grow
  EXPECT_EQ(read_all(p).size(), 1000u);                 // and was put back
  int64_t pos = 0;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
  EXPECT_EQ(pos, 300);
  // An offset of -1 is accepted here, unlike in bd_pread_buf. The position is still 300, and 300 +
  // 700 ends exactly at the file's 1000 bytes.
  EXPECT_EQ(bd_extend_test(d.get(), -1, 700), 0);
  // A read-only file cannot grow.
  dev_ptr r = open_dev(p, BD_OPEN_READ);
  ASSERT_TRUE(r);
  // 1 is the answer for "cannot grow"; it is a result and not an error code.
  EXPECT_EQ(bd_extend_test(r.get(), 0, 5000), 1);
  // Virtual files are unlimited.
  dev_ptr z = open_dev("/dev/zero", BD_OPEN_READ);
  // The LL suffix matters: shifting a plain int by 40 bits would be undefined.
  EXPECT_EQ(bd_extend_test(z.get(), 0, 1LL << 40), 0);
}

TEST_F(BlockIoTest, FillWriter) {
  std::string p = make_file("x", 10000);
  dev_ptr d = open_dev(p + "?sector_off=1", BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  ASSERT_EQ(bd_pwritex_init(d.get(), 0xAB, 1024), 0);
  // The length is not a multiple of the 1024 given at init, so the fill must stop partway: 612 +
  // 3000 = 3612 is the first byte left alone.
  EXPECT_EQ(bd_pwritex(d.get(), 0xAB, 3000, 100), 3000);  // relative 100 = absolute 612
  auto data = read_all(p);
  EXPECT_EQ(data[611], pattern_byte(611));
  for (int i = 612; i < 3612; ++i) ASSERT_EQ(data[i], 0xAB) << i;
  EXPECT_EQ(data[3612], pattern_byte(3612));
  EXPECT_EQ(bd_pwritex(d.get(), 0xAB, 10, -1), VERR_INVALID_PARAM);
  // The control form takes an absolute offset; another fill value rebinds the writer.
  bd_pwritex_arg a{0x00, 8000, 100};
  EXPECT_EQ(bd_ioctl(d.get(), BLOCK_PWRITEX, &a, sizeof a), 100);
  data = read_all(p);
  for (int i = 8000; i < 8100; ++i) ASSERT_EQ(data[i], 0) << i;
  EXPECT_EQ(data[8100], pattern_byte(8100));
  // Random fill changes the bytes.
  bd_pwritex_init_arg ia{PWRITEX_RANDOM, 512};
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_PWRITEX_INIT, &ia, sizeof ia), 0);
  // Relative 4000 is absolute 4512, and 4512 + 2048 = 6560, the range compared below. The test
  // asks only that the bytes differ from the old pattern, since random content cannot be
  // predicted.
  EXPECT_EQ(bd_pwritex(d.get(), PWRITEX_RANDOM, 2048, 4000), 2048);
  data = read_all(p);
  EXPECT_NE(std::vector<uint8_t>(data.begin() + 4512, data.begin() + 6560), pattern(2048, 4512));
  // 257 does not fit in a byte, so it is refused as a fill value.
  EXPECT_EQ(bd_pwritex_init(d.get(), 257, 512), -1);
}

TEST_F(BlockIoTest, ChainedReadThroughTheFileDriver) {
  std::string p = make_file("x", 8192);
  dev_ptr d = open_dev(p, BD_OPEN_RDWR);
  ASSERT_TRUE(d);
  // Two pieces of 10 and 20 bytes at relative offsets 0 and 100 from base 4096.
  uint8_t req[24];
  int64_t base = 4096;
  int32_t o1 = 0, o2 = 100;
  uint32_t l1 = 10, l2 = 20;
  memcpy(req, &base, 8);
  memcpy(req + 8, &o1, 4);
  memcpy(req + 12, &l1, 4);
  memcpy(req + 16, &o2, 4);
  memcpy(req + 20, &l2, 4);
  uint8_t ans[256];
  bd_chain_arg io{req, (int32_t)sizeof req, ans, (int32_t)sizeof ans, 0};
  // Each piece in the answer is preceded by its 4-byte length. The first occupies bytes 0..13, so
  // the second length sits at 14 and its data at 18..37. The return value and ans_len both give
  // the total of 38.
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_CHAIN_PREAD, &io, sizeof io), 4 + 10 + 4 + 20);
  EXPECT_EQ(io.ans_len, 38);
  uint32_t c1, c2;
  memcpy(&c1, ans, 4);
  memcpy(&c2, ans + 14, 4);
  EXPECT_EQ(c1, 10u);
  EXPECT_EQ(c2, 20u);
  EXPECT_EQ(std::vector<uint8_t>(ans + 4, ans + 14), pattern(10, 4096));
  EXPECT_EQ(std::vector<uint8_t>(ans + 18, ans + 38), pattern(20, 4196));
  // A malformed request fails.
  bd_chain_arg bad{req, 12, ans, (int32_t)sizeof ans, 0};
  EXPECT_LT(bd_ioctl(d.get(), BLOCK_CHAIN_PREAD, &bad, sizeof bad), 0);
}

TEST_F(BlockIoTest, ByteCountOnADevice) {
  std::string p = make_file("x", 5000);
  // vol_start is 2 * 512 = 1024, so counting relative 0..999 must match the pattern from absolute
  // 1024, which the loop over want tallies separately.
  dev_ptr d = open_dev(p + "?sector_off=2", BD_OPEN_READ);
  ASSERT_TRUE(d);
  bd_count_param cp{0, 0, 0, 1, nullptr};
  ASSERT_EQ(bd_count_init(d.get(), &cp), 0) << bd_get_errmsg(d.get());
  std::vector<char> text(FILE_BCOUNT_STATE_MAX + 1);
  ASSERT_EQ(bd_count_cal(d.get(), 0, 1000, text.data(), (uint32_t)text.size()), 0)
      << bd_get_errmsg(d.get());
  uint64_t counts[256];
  // bd_count_cal delivers its counts as text; parsing turns them back into one counter per byte
  // value.
  ASSERT_EQ(file_bcount_parse_state(text.data(), counts), 0);
  uint64_t want[256] = {};
  for (uint8_t b : pattern(1000, 1024)) want[b]++;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(counts[i], want[i]) << i;
  EXPECT_EQ(bd_count_cal(d.get(), -1, 10, text.data(), (uint32_t)text.size()), VERR_INVALID_PARAM);
}

TEST_F(BlockIoTest, BestPackModeBetweenPlainDevices) {
  std::string a = make_file("a", 100), b = make_file("b", 100);
  dev_ptr in = open_dev(a, BD_OPEN_READ), out = open_dev(b, BD_OPEN_RDWR);
  ASSERT_TRUE(in && out);
  // Both flags are preset to 1 and direct to 9, so the zeros below show that the call clears
  // leftovers from earlier use and does not just leave them alone.
  in->readz = 1;
  out->writez = 1;
  bd_pack_mode m{9, 512, 65536};
  ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &m), 0);
  EXPECT_EQ(m.direct, 0);
  EXPECT_EQ(in->readz, 0);
  EXPECT_EQ(out->writez, 0);
}

}  // namespace

namespace {

// In these rows direct is 1 exactly when the input is packed and the output, after the call, has
// the same pack type. A packed input supplies the block length unless the output is an existing
// packed image, which keeps its own. With 131072 against 65536 the result is therefore the
// caller's 4096 and the output stays at 65536. An output marked new=1 takes over the input's pack
// type.
TEST_F(BlockIoTest, BestPackModeTable) {
  // "tzqz" devices answer like packed images (BD_CAP_PACKED); "tmem" devices like any other driver.
  struct row {
    const char* in;
    const char* out;
    int32_t direct;
    uint32_t block_len;     // result's block length (the caller gives 4096)
    int32_t out_pack_after; // output's pack type after the call (ZQZ outputs), -1 not checked
    int32_t out_bl_after;
  } rows[] = {
      {"tzqz://h/i?pack=1&bl=65536", "tmem://h/o?pack=1", 1, 65536, -1, 0},
      {"tzqz://h/i?pack=1&bl=65536", "tmem://h/o?pack=0", 0, 65536, -1, 0},
      {"tmem://h/i?pack=1", "tzqz://h/o?pack=1&new=0&bl=32768", 1, 32768, 1, 32768},
      {"tmem://h/i?pack=0", "tzqz://h/o?pack=0&new=0&bl=32768", 0, 32768, 0, 32768},
      {"tmem://h/i?pack=1", "tzqz://h/o?pack=0&new=1&bl=1024", 1, 4096, 1, 4096},
      {"tmem://h/i?pack=0", "tzqz://h/o?pack=0&new=1&bl=1024", 0, 4096, 0, 4096},
      {"tzqz://h/i?pack=1&bl=131072", "tzqz://h/o?pack=0&new=1&bl=1024", 1, 131072, 1, 131072},
      {"tzqz://h/i?pack=1&bl=131072", "tzqz://h/o?pack=1&new=0&bl=65536", 1, 4096, 1, 65536},
      {"tzqz://h/i?pack=0&bl=131072", "tzqz://h/o?pack=1&new=0&bl=65536", 0, 4096, 1, 65536},
      {"tmem://h/i?pack=1", "tmem://h/o?pack=1", 1, 4096, -1, 0},
      {"tmem://h/i?pack=0", "tmem://h/o?pack=0", 0, 4096, -1, 0},
      {"tmem://h/i?pack=1", "tmem://h/o?pack=0", 0, 4096, -1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.in) + " -> " + r.out);
    dev_ptr in = open_dev(r.in, BD_OPEN_READ), out = open_dev(r.out, BD_OPEN_RDWR);
    ASSERT_TRUE(in && out);
    // direct starts at -1, which no row expects, so the call must set it. 2048 and 4096 are the
    // caller's sector size and block length, used where neither device dictates one.
    bd_pack_mode m{-1, 2048, 4096};
    ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &m), 0);
    EXPECT_EQ(m.direct, r.direct);
    EXPECT_EQ(m.block_len, r.block_len);
    // The result is also stored on both devices: the input reads compressed data and the output
    // writes it only when the blocks can be passed on directly, so the two flags must agree.
    EXPECT_EQ(in->readz, r.direct);
    EXPECT_EQ(out->writez, r.direct);
    auto* ost = static_cast<tmem_state*>(out->priv);
    if (r.out_pack_after >= 0) {
      EXPECT_EQ(ost->pack.pack_type, r.out_pack_after);
      EXPECT_EQ(ost->pack.block_len, r.out_bl_after);
      // The sector size is checked only if the call reconfigured the output. An existing image
      // that was left alone keeps its own value, which need not be 2048.
      if (ost->set_pack_calls) {
        EXPECT_EQ(ost->pack.sector_size, 2048);
      }
    }
  }
}

}  // namespace
