// Platform file layer: virtual /dev/ files, positioned I/O, append never moving a positioned
// write, size/truncate/seek, file information, time-outs and their clamping, errors.
#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "bd_test_util.h"

namespace {

struct file_closer {
  void operator()(os_file* f) const { os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

file_ptr open_ok(const std::string& p, uint32_t flags) {
  errp e{};
  os_file* f = os_file_open(p.c_str(), flags, &e);
  EXPECT_NE(f, nullptr) << p << ": " << errp_text(&e);
  return file_ptr(f);
}

class OsFileTest : public TmpDirTest {};

TEST_F(OsFileTest, VirtualFilesReadWriteAndInfo) {
  struct row {
    const char* path;
    int read_kind;  // 0 end at once, 1 zeros, 2 random
  } rows[] = {{"/dev/null", 0}, {"/dev/zero", 1}, {"/dev/random", 2}, {"\\dev\\zero", 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    file_ptr f = open_ok(r.path, OS_FILE_RDWR);
    ASSERT_TRUE(f);
    os_file_info info;
    ASSERT_EQ(os_file_get_info(f.get(), &info), 0);
    EXPECT_EQ(info.kind, OS_FILE_KIND_VIRTUAL);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(os_file_size(f.get()), 0);
    std::vector<uint8_t> a(4096, 0x5A), b(4096, 0x5A);
    int n = os_file_pread(f.get(), a.data(), 4096, 0);
    switch (r.read_kind) {
      case 0:
        EXPECT_EQ(n, 0);
        break;
      case 1:
        EXPECT_EQ(n, 4096);
        EXPECT_EQ(a, std::vector<uint8_t>(4096, 0));
        break;
      case 2:
        EXPECT_EQ(n, 4096);
        EXPECT_EQ(os_file_pread(f.get(), b.data(), 4096, -1), 4096);
        EXPECT_NE(a, b);  // two reads of 4 KiB of random bytes never agree
        EXPECT_NE(a, std::vector<uint8_t>(4096, 0x5A));
        break;
    }
    // Every write is accepted and discarded.
    EXPECT_EQ(os_file_pwrite(f.get(), a.data(), 4096, -1), 4096);
    EXPECT_EQ(os_file_pwrite(f.get(), a.data(), 100, 1 << 20), 100);
    EXPECT_EQ(os_file_truncate(f.get(), 10), 0);
  }
}

TEST_F(OsFileTest, DevNamesOtherThanTheVirtualOnesAreOrdinaryFiles) {
  // "/dev/file" and names that only start like a virtual one are looked up on disk.
  for (const char* p : {"/dev/file", "/dev/nullx", "/dev/zero/", "/devnull"}) {
    SCOPED_TRACE(p);
    errp e{};
    os_file* f = os_file_open(p, OS_FILE_READ, &e);
    EXPECT_EQ(f, nullptr);
    EXPECT_LT(e.no, 0);
    os_file_close(f);
  }
  // The real character device is not the virtual one: it reports kind 2, not 3.
  file_ptr f = open_ok("/dev/urandom", OS_FILE_READ);
  ASSERT_TRUE(f);
  os_file_info info;
  ASSERT_EQ(os_file_get_info(f.get(), &info), 0);
  EXPECT_EQ(info.kind, OS_FILE_KIND_FILE);
}

TEST_F(OsFileTest, StdinIsAStreamWithForwardSeekAndReadTimeout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  ASSERT_EQ(write(fds[1], "abcdefgh", 8), 8);
  {
    file_ptr f = open_ok("/dev/stdin", OS_FILE_READ);
    ASSERT_TRUE(f);
    os_file_info info;
    ASSERT_EQ(os_file_get_info(f.get(), &info), 0);
    EXPECT_EQ(info.kind, OS_FILE_KIND_VIRTUAL);
    char buf[8] = {};
    // Offset 2 of a stream: the first two bytes are read and dropped.
    ASSERT_EQ(os_file_pread(f.get(), buf, 3, 2), 3);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_EQ(os_file_tell(f.get()), 5);
    // Going back is impossible on a stream.
    EXPECT_LT(os_file_pread(f.get(), buf, 1, 0), 0);
    ASSERT_EQ(os_file_pread(f.get(), buf, 8, -1), 3);
    EXPECT_EQ(std::string(buf, 3), "fgh");
    // Nothing more arrives: the read time-out (1 s, the shortest) ends the wait.
    os_file_set_read_timeout(f.get(), 1000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_file_pread(f.get(), buf, 1, -1), VERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(os_file_errp(f.get())->no, VERR_TIMEOUT);
    // Writer closed: end of the stream.
    close(fds[1]);
    EXPECT_EQ(os_file_pread(f.get(), buf, 1, -1), 0);
  }
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST_F(OsFileTest, PositionedAndOwnPositionIo) {
  std::string p = make_file("a", 1000);
  file_ptr f = open_ok(p, OS_FILE_RDWR);
  ASSERT_TRUE(f);
  std::vector<uint8_t> buf(100);
  // Positioned reads leave the own position alone.
  ASSERT_EQ(os_file_pread(f.get(), buf.data(), 100, 500), 100);
  EXPECT_EQ(buf, pattern(100, 500));
  EXPECT_EQ(os_file_tell(f.get()), 0);
  // Own-position reads advance it.
  ASSERT_EQ(os_file_pread(f.get(), buf.data(), 100, -1), 100);
  EXPECT_EQ(buf, pattern(100, 0));
  ASSERT_EQ(os_file_read(f.get(), buf.data(), 100), 100);
  EXPECT_EQ(buf, pattern(100, 100));
  EXPECT_EQ(os_file_tell(f.get()), 200);
  // A read over the end is short, then 0.
  ASSERT_EQ(os_file_pread(f.get(), buf.data(), 100, 950), 50);
  ASSERT_EQ(os_file_pread(f.get(), buf.data(), 100, 1000), 0);
  // Own-position write lands at the position; positioned write at its offset.
  ASSERT_EQ(os_file_write(f.get(), "XY", 2), 2);
  EXPECT_EQ(os_file_tell(f.get()), 202);
  ASSERT_EQ(os_file_pwrite(f.get(), "Z", 1, 2000), 1);
  EXPECT_EQ(os_file_tell(f.get()), 202);
  EXPECT_EQ(os_file_size(f.get()), 2001);
  auto data = read_all(p);
  ASSERT_EQ(data.size(), 2001u);
  EXPECT_EQ(data[200], 'X');
  EXPECT_EQ(data[201], 'Y');
  EXPECT_EQ(data[2000], 'Z');
  EXPECT_EQ(data[1500], 0);  // the gap reads as zeros
  // Seek from the end and the current position.
  EXPECT_EQ(os_file_seek(f.get(), -1, SEEK_END), 2000);
  EXPECT_EQ(os_file_seek(f.get(), -1000, SEEK_CUR), 1000);
  EXPECT_LT(os_file_seek(f.get(), -2000, SEEK_CUR), 0);
  EXPECT_LT(os_file_pread(f.get(), buf.data(), 1, -5), 0);
  // Truncate and flush.
  ASSERT_EQ(os_file_truncate(f.get(), 10), 0);
  EXPECT_EQ(os_file_size(f.get()), 10);
  EXPECT_EQ(os_file_flush(f.get()), 0);
}

TEST_F(OsFileTest, AppendNeverMovesAPositionedWrite) {
  // 0x1c: read-write, create, append (conv=notrunc). pwrite on an O_APPEND descriptor would go
  // to the end; the layer must write where the offset says.
  std::string p = path("a");
  write_all(p, std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  file_ptr f = open_ok(p, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND);
  ASSERT_TRUE(f);
  ASSERT_EQ(os_file_pwrite(f.get(), "AB", 2, 2), 2);
  ASSERT_EQ(os_file_pwrite(f.get(), "C", 1, 0), 1);
  auto d = read_all(p);
  EXPECT_EQ(std::string(d.begin(), d.end()), "C1AB456789");
  // A write at the own position appends.
  ASSERT_EQ(os_file_write(f.get(), "!", 1), 1);
  d = read_all(p);
  EXPECT_EQ(std::string(d.begin(), d.end()), "C1AB456789!");
  EXPECT_EQ(os_file_tell(f.get()), 11);
}

TEST_F(OsFileTest, OpenFlags) {
  std::string p = path("new");
  errp e{};
  // Without create a missing file fails with the converted system error.
  os_file* f = os_file_open(p.c_str(), OS_FILE_RDWR, &e);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(e.no, VERR_FILE_NOT_FOUND);
  // Create makes it with mode 0644 (before the umask).
  {
    file_ptr g = open_ok(p, OS_FILE_RDWR | OS_FILE_CREATE);
    ASSERT_TRUE(g);
    ASSERT_EQ(os_file_pwrite(g.get(), "hello", 5, 0), 5);
  }
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // Truncate at open empties it; read-only ignores the truncate flag.
  {
    file_ptr g = open_ok(p, OS_FILE_READ | OS_FILE_TRUNC);
    EXPECT_EQ(os_file_size(g.get()), 5);
    char c;
    EXPECT_LT(os_file_pwrite(g.get(), &c, 1, 0), 0);  // no write access
  }
  {
    file_ptr g = open_ok(p, OS_FILE_RDWR | OS_FILE_TRUNC);
    EXPECT_EQ(os_file_size(g.get()), 0);
  }
  // Direct and synchronous I/O open (direct falls back where the file system refuses it).
  {
    file_ptr g = open_ok(p, OS_FILE_RDWR | OS_FILE_DIRECT | OS_FILE_SYNC | OS_FILE_VSS | OS_FILE_SHARED);
    EXPECT_TRUE(g);
  }
}

TEST_F(OsFileTest, FileInformation) {
  std::string p = make_file("a", 3000);
  file_ptr f = open_ok(p, OS_FILE_READ);
  ASSERT_TRUE(f);
  os_file_seek(f.get(), 77, SEEK_SET);
  os_file_info info;
  ASSERT_EQ(os_file_get_info(f.get(), &info), 0);
  EXPECT_EQ(info.kind, OS_FILE_KIND_FILE);
  EXPECT_EQ(info.size, 3000);
  EXPECT_EQ(info.pos, 77);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_LT(strlen(info.desc), sizeof info.desc);
  file_ptr d = open_ok(dir_, OS_FILE_READ);
  ASSERT_TRUE(d);
  ASSERT_EQ(os_file_get_info(d.get(), &info), 0);
  EXPECT_EQ(info.kind, OS_FILE_KIND_DIR);
}

TEST_F(OsFileTest, TimeoutsDefaultAndClamp) {
  file_ptr f = open_ok("/dev/null", OS_FILE_RDWR);
  ASSERT_TRUE(f);
  EXPECT_EQ(os_file_get_read_timeout(f.get()), 15000);
  EXPECT_EQ(os_file_get_write_timeout(f.get()), 8000);
  struct row {
    int32_t ms, want;
  } rows[] = {{-5, 1000},        {0, 1000},         {999, 1000},       {1000, 1000},
              {30000, 30000},    {600000, 600000},  {600001, 600000},  {INT32_MAX, 600000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ms);
    EXPECT_EQ(os_file_timeout_clamp(r.ms), r.want);
    EXPECT_EQ(os_file_set_read_timeout(f.get(), r.ms), r.want);
    EXPECT_EQ(os_file_get_read_timeout(f.get()), r.want);
    EXPECT_EQ(os_file_set_write_timeout(f.get(), r.ms), r.want);
    EXPECT_EQ(os_file_get_write_timeout(f.get()), r.want);
  }
}

TEST_F(OsFileTest, ErrorsLandInTheHandleRecord) {
  file_ptr f = open_ok(dir_, OS_FILE_READ);
  ASSERT_TRUE(f);
  char buf[16];
  int n = os_file_pread(f.get(), buf, sizeof buf, 0);  // reading a directory: EISDIR
  EXPECT_LT(n, 0);
  errp copy{};
  os_file_err_copy(f.get(), &copy);
  EXPECT_EQ(copy.no, n);
  EXPECT_NE(copy.text[0], 0);
  errp e{};
  EXPECT_EQ(os_file_open("", OS_FILE_READ, &e), nullptr);
  EXPECT_EQ(e.no, VERR_INVALID_PARAM);
}

}  // namespace

namespace {

struct aligned_buf {
  void* p = nullptr;
  explicit aligned_buf(size_t n) {
    if (posix_memalign(&p, 4096, n) != 0) p = nullptr;
  }
  ~aligned_buf() { free(p); }
  uint8_t* data() const { return static_cast<uint8_t*>(p); }
};

// Direct I/O accepts only aligned requests; the short last block of a file (iflag=direct,
// oflag=direct on a file whose size is not a multiple of the block) must still be read and
// written, not fail with "Invalid argument".
TEST_F(OsFileTest, DirectIoServesUnalignedRequests) {
  const std::string in = make_file("in", 10000);
  {
    file_ptr f = open_ok(in, OS_FILE_READ | OS_FILE_DIRECT);
    ASSERT_TRUE(f);
    if (!(fcntl(os_file_fd(f.get()), F_GETFL) & O_DIRECT)) GTEST_SKIP() << "no direct i/o on this file system";
    struct row {
      int64_t off;
      uint32_t len, want;
    } rows[] = {{0, 4096, 4096}, {8192, 4096, 1808}, {8192, 1808, 1808}, {4096, 4096, 4096}, {100, 50, 50}};
    aligned_buf b(8192);
    ASSERT_NE(b.data(), nullptr);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.off);
      ASSERT_EQ(os_file_pread(f.get(), b.data(), r.len, r.off), (int)r.want) << errp_text(os_file_errp(f.get()));
      EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + r.want), pattern(r.want, r.off));
    }
  }
  const std::string out = path("out");
  {
    file_ptr f = open_ok(out, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_DIRECT);
    ASSERT_TRUE(f);
    aligned_buf b(8192);
    ASSERT_NE(b.data(), nullptr);
    auto src = pattern(5000);
    memcpy(b.data(), src.data(), 4096);
    ASSERT_EQ(os_file_pwrite(f.get(), b.data(), 4096, 0), 4096);
    memcpy(b.data(), src.data() + 4096, 904);
    ASSERT_EQ(os_file_pwrite(f.get(), b.data(), 904, 4096), 904) << errp_text(os_file_errp(f.get()));
  }
  EXPECT_EQ(read_all(out), pattern(5000));
}

}  // namespace
