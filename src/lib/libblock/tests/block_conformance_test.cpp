// One contract, every driver: the same reads (at 0, at odd offsets and lengths, across the
// driver's internal boundaries, up to, across and past the end), sequential reads, sizes,
// GET_DEV_INFO, refused offsets and unknown control codes, and the write cases of each driver's
// write form, run against every driver that claims them. A driver joins with one row of kDrivers.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bd_test_drv.h"

namespace {

// How a row's device is made to hold given bytes.
enum class make_kind {
  raw_file,     // a plain file with the bytes, opened as a path
  url_write,    // open `url` (%S: the size) for writing and write the bytes through the driver
  zqz_append,   // a new ZQZ image written block by block, then opened read-only
  converted,    // a raw file turned into an image by the shell command `url` ({raw}, {img}),
                // then opened read-only with probing
};

// What a device does with writes.
enum class write_kind {
  none,       // refused: the bytes stay as they are
  random,     // any offset; past the end the object grows (grows) or the write is cut there
  append,     // whole blocks at the tail only
};

struct drv_row {
  const char* name;
  make_kind make;
  const char* url;  // url_write: open string; converted: command; else unused
  write_kind writes;
  bool grows;
  const char* kind_name;   // GET_DEV_INFO kind_name
  uint32_t size_type;      // GET_DEV_INFO size_type of a device holding data
  int64_t boundary;        // an internal block boundary that reads must cross
};

// Test names and failure messages show the row's name.
void PrintTo(const drv_row& r, std::ostream* os) { *os << r.name; }

constexpr uint32_t kZqzBlock = 65536;

const drv_row kDrivers[] = {
    {"file", make_kind::raw_file, "", write_kind::random, true, "file", BLOCK_SIZE_EXTENSIBLE, 4096},
    {"zqz", make_kind::zqz_append, "", write_kind::append, false, "zqz", BLOCK_SIZE_FIXED, kZqzBlock},
    {"mem", make_kind::url_write, "dev://umem_disk/?size=%S", write_kind::random, false, "mem",
     BLOCK_SIZE_FIXED, 1 << 20},
    {"tmem", make_kind::url_write, "tmem://h/x?size=%S", write_kind::random, true, "tmem",
     BLOCK_SIZE_FIXED, 4096},
    {"tro", make_kind::url_write, "tro://h/x?size=%S", write_kind::none, false, "tmem",
     BLOCK_SIZE_FIXED, 4096},
    {"vdi", make_kind::converted, "qemu-img convert -f raw -O vdi {raw} {img}", write_kind::none, false, "vdi",
     BLOCK_SIZE_FIXED, 1 << 20},
    {"vdi_static", make_kind::converted, "qemu-img convert -f raw -O vdi -o static=on {raw} {img}",
     write_kind::none, false, "vdi", BLOCK_SIZE_FIXED, 1 << 20},
};

// Size of the devices that hold data: a multiple of 512 (image formats need it), not of any
// block length above 512.
constexpr int64_t kSize = (2 << 20) + 1536;

std::string with_size(std::string s, int64_t size) {
  size_t at = s.find("%S");
  if (at != std::string::npos) s.replace(at, 2, std::to_string(size));
  return s;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

class BlockConformance : public TestDrvTest, public ::testing::WithParamInterface<drv_row> {
 protected:
  const drv_row& row() const { return GetParam(); }

  // A device that holds `data`. For url_write drivers whose open makes the content (the test
  // drivers' pattern), data must be pattern(size).
  dev_ptr open_with(const std::vector<uint8_t>& data) {
    const int64_t size = (int64_t)data.size();
    switch (row().make) {
      case make_kind::raw_file: {
        std::string p = path("data.raw");
        write_all(p, data);
        return open_dev(p, BD_OPEN_RDWR);
      }
      case make_kind::url_write: {
        std::string url = with_size(row().url, size);
        if (row().writes == write_kind::none) return open_dev(url, BD_OPEN_READ);
        dev_ptr d = open_dev(url, BD_OPEN_RDWR);
        if (!d) return d;
        for (int64_t o = 0; o < size; o += 100000) {
          uint32_t n = (uint32_t)std::min<int64_t>(100000, size - o);
          std::vector<uint8_t> piece(data.begin() + o, data.begin() + o + n);
          EXPECT_EQ(bd_pwrite(d.get(), piece.data(), n, o), (int)n) << bd_get_errmsg(d.get());
        }
        return d;
      }
      case make_kind::zqz_append: {
        std::string p = path("data.zqz");
        {
          dev_ptr w = new_zqz(p);
          if (!w) return w;
          for (int64_t o = 0; o < size; o += kZqzBlock) {
            uint32_t n = (uint32_t)std::min<int64_t>(kZqzBlock, size - o);
            std::vector<uint8_t> piece(data.begin() + o, data.begin() + o + n);
            EXPECT_EQ(bd_write(w.get(), piece.data(), n), (int)n) << bd_get_errmsg(w.get());
          }
        }
        return open_dev(p, BD_OPEN_READ | BD_OPEN_PROBE);
      }
      case make_kind::converted: {
        std::string raw = path("data.raw"), img = path(std::string("data.") + row().kind_name);
        write_all(raw, data);
        std::string cmd = row().url;
        replace_all(cmd, "{raw}", "'" + raw + "'");
        replace_all(cmd, "{img}", "'" + img + "'");
        int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
        EXPECT_EQ(rc, 0) << cmd;
        if (rc != 0) return dev_ptr();
        return open_dev(img, BD_OPEN_READ | BD_OPEN_PROBE);
      }
    }
    return dev_ptr();
  }

  // A device for the write cases: empty (growing drivers), of `size` zero bytes (fixed ones), or
  // a new ZQZ image.
  dev_ptr open_fresh(int64_t size) {
    switch (row().make) {
      case make_kind::raw_file:
        return open_dev(path("fresh.raw"), BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC);
      case make_kind::url_write:
        return open_dev(with_size(row().url, row().grows ? 0 : size), BD_OPEN_RDWR);
      case make_kind::zqz_append:
        return new_zqz(path("fresh.zqz"));
      case make_kind::converted:
        break;
    }
    return dev_ptr();
  }

  dev_ptr new_zqz(const std::string& p) {
    dev_ptr d = open_dev(p, BD_OPEN_RDWR | BD_OPEN_CREATE | BD_OPEN_TRUNC | BD_OPEN_PROBE);
    if (!d) return d;
    bd_pack_info set{1, 1, 512, (int32_t)kZqzBlock};
    EXPECT_EQ(bd_ioctl(d.get(), BLOCK_SET_PACK_INFO, &set, sizeof set), 0) << bd_get_errmsg(d.get());
    return d;
  }

  // Reads len bytes at off and checks the count, the bytes against want, and that nothing
  // beyond the count was touched.
  void check_read(bd_dev* d, const std::vector<uint8_t>& want, int64_t off, uint32_t len) {
    SCOPED_TRACE(testing::Message() << "read " << off << "+" << len);
    const int64_t size = (int64_t)want.size();
    const int expect = off >= size ? 0 : (int)std::min<int64_t>(len, size - off);
    std::vector<uint8_t> b((size_t)len + 64, 0xEE);
    ASSERT_EQ(bd_pread(d, b.data(), len, off), expect) << bd_get_errmsg(d);
    ASSERT_EQ(0, memcmp(b.data(), want.data() + (expect ? off : 0), (size_t)expect));
    for (size_t i = (size_t)expect; i < b.size(); i++) ASSERT_EQ(b[i], 0xEE) << "byte " << i << " overwritten";
  }

  std::vector<std::pair<int64_t, uint32_t>> read_cases(int64_t size) const {
    const int64_t bnd = row().boundary;
    return {{0, 0},          {0, 1},          {0, 4096},        {1, 511},         {777, 1234},
            {bnd - 1, 2},    {bnd - 100, 3000}, {bnd, 512},     {2 * bnd - 7, 9}, {size / 2, 0},
            {size - 100, 4096}, {size - 1, 1}, {size - 512, 512}, {size, 512},    {size + 12345, 10},
            {0, (uint32_t)size + 1000}};
  }
};

TEST_P(BlockConformance, SizeAndDeviceInformation) {
  dev_ptr d = open_with(pattern(kSize));
  ASSERT_TRUE(d);
  EXPECT_EQ(bd_size(d.get()), kSize);
  EXPECT_EQ(d->fsize, kSize);
  EXPECT_EQ(d->sector_size, 512u);
  bd_dev_info di{};
  ASSERT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, &di, sizeof di), 0) << bd_get_errmsg(d.get());
  EXPECT_EQ(di.size, kSize);
  EXPECT_EQ(di.pos, 0);
  EXPECT_EQ(di.sector_size, 512u);
  EXPECT_STREQ(di.kind_name, row().kind_name);
  EXPECT_EQ(di.size_type, row().size_type);
  uint32_t pack = 99;
  ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_PACK_TYPE, &pack, sizeof pack), 0) << bd_get_errmsg(d.get());
  EXPECT_LE(pack, 1u);
  // The position moves with sequential reads and shows in the device information.
  std::vector<uint8_t> b(1000);
  ASSERT_EQ(bd_read(d.get(), b.data(), 1000), 1000);
  ASSERT_EQ(bd_ioctl(d.get(), GET_DEV_INFO, &di, sizeof di), 0);
  EXPECT_EQ(di.pos, 1000);
}

TEST_P(BlockConformance, ReadsAtEveryPlace) {
  const std::vector<uint8_t> data = pattern(kSize);
  dev_ptr d = open_with(data);
  ASSERT_TRUE(d);
  for (auto [off, len] : read_cases(kSize)) check_read(d.get(), data, off, len);
}

TEST_P(BlockConformance, SequentialReadsCoverTheDataThenEnd) {
  const std::vector<uint8_t> data = pattern(kSize);
  dev_ptr d = open_with(data);
  ASSERT_TRUE(d);
  ASSERT_EQ(bd_set_offset(d.get(), 0), 0);
  std::vector<uint8_t> all, b(70001);
  uint32_t lens[] = {1, 511, 4096, 70001, 65535, 3};
  for (int i = 0; all.size() < data.size() + 1; i++) {
    int n = bd_read(d.get(), b.data(), lens[i % 6]);
    ASSERT_GE(n, 0) << bd_get_errmsg(d.get());
    if (n == 0) break;
    all.insert(all.end(), b.begin(), b.begin() + n);
  }
  EXPECT_EQ(all.size(), data.size());
  EXPECT_TRUE(all == data);
  EXPECT_EQ(bd_read(d.get(), b.data(), 512), 0);
}

TEST_P(BlockConformance, RefusedOffsetsAndUnknownCodes) {
  dev_ptr d = open_with(pattern(kSize));
  ASSERT_TRUE(d);
  uint8_t b[512];
  for (int64_t off : {int64_t(-2), int64_t(-512), INT64_MIN}) {
    EXPECT_EQ(bd_pread(d.get(), b, 512, off), VERR_INVALID_PARAM) << off;
    EXPECT_LT(bd_pwrite(d.get(), b, 512, off), 0) << off;
  }
  EXPECT_EQ(bd_set_offset(d.get(), -1), VERR_INVALID_PARAM);
  for (int code : {0, 4, 99, 1000, -5}) {
    SCOPED_TRACE(code);
    uint64_t payload[64] = {};
    EXPECT_EQ(bd_ioctl(d.get(), code, payload, sizeof payload), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_get_errmsg(d.get()), "Not supported.");
  }
  // The device still reads after the refusals.
  check_read(d.get(), pattern(kSize), 1000, 512);
}

TEST_P(BlockConformance, Writes) {
  // Fixed-size devices get room for internal blocks that nothing is written to.
  const int64_t size = row().grows ? kSize : kSize + 3 * row().boundary;
  std::mt19937 g(29);
  // n seeded bytes (one more, so that even a zero-length write passes a real buffer).
  auto bytes = [&](uint32_t n) {
    std::vector<uint8_t> v(n + 1);
    for (auto& c : v) c = (uint8_t)g();
    return v;
  };
  switch (row().writes) {
    case write_kind::none: {
      const std::vector<uint8_t> data = pattern(size);
      dev_ptr d = open_with(data);
      ASSERT_TRUE(d);
      std::vector<uint8_t> w = bytes(4096);
      EXPECT_LT(bd_pwrite(d.get(), w.data(), 4096, 0), 0);
      EXPECT_LT(bd_write(d.get(), w.data(), 512), 0);
      EXPECT_LT(bd_get_errno(d.get()), 0);
      check_read(d.get(), data, 0, 8192);
      break;
    }
    case write_kind::random: {
      dev_ptr d = open_fresh(size);
      ASSERT_TRUE(d);
      std::vector<uint8_t> ref(row().grows ? 0 : (size_t)size, 0);
      const int64_t bnd = row().boundary;
      const std::pair<int64_t, uint32_t> cases[] = {
          {0, 1}, {1, 511}, {4095, 2}, {bnd - 3, 7}, {size / 2 + 1, 70000}, {3, 0},
          {size - 576, 4096},  // across the end: cut there, or the object grows
          {size + 100, 50},    // past the end: nothing, or a hole of zeros and then the bytes
      };
      for (auto [off, len] : cases) {
        SCOPED_TRACE(testing::Message() << "write " << off << "+" << len);
        std::vector<uint8_t> w = bytes(len);
        int want = (int)len;
        if (!row().grows) want = off >= size ? 0 : (int)std::min<int64_t>(len, size - off);
        ASSERT_EQ(bd_pwrite(d.get(), w.data(), len, off), want) << bd_get_errmsg(d.get());
        if (row().grows && ref.size() < (size_t)(off + len)) ref.resize((size_t)(off + len), 0);
        if (want > 0) memcpy(ref.data() + off, w.data(), (size_t)want);
      }
      // Sequential writes go on from the position.
      ASSERT_EQ(bd_set_offset(d.get(), 10000), 0);
      for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> w = bytes(1001);
        ASSERT_EQ(bd_write(d.get(), w.data(), 1001), 1001);
        memcpy(ref.data() + 10000 + 1001 * i, w.data(), 1001);
      }
      EXPECT_EQ(bd_size(d.get()), (int64_t)ref.size());
      // Everything reads back; bytes never written are zeros.
      for (auto [off, len] : read_cases((int64_t)ref.size())) check_read(d.get(), ref, off, len);
      break;
    }
    case write_kind::append: {
      const std::string p = path("fresh.zqz");
      std::vector<uint8_t> ref;
      {
        dev_ptr d = open_fresh(size);
        ASSERT_TRUE(d);
        for (int i = 0; i < 3; i++) {
          std::vector<uint8_t> w = bytes(kZqzBlock);
          ASSERT_EQ(bd_write(d.get(), w.data(), kZqzBlock), (int)kZqzBlock) << bd_get_errmsg(d.get());
          ref.insert(ref.end(), w.begin(), w.begin() + kZqzBlock);
        }
        // Only the tail takes blocks.
        std::vector<uint8_t> w = bytes(kZqzBlock);
        EXPECT_LT(bd_pwrite(d.get(), w.data(), kZqzBlock, 0), 0);
        EXPECT_LT(bd_pwrite(d.get(), w.data(), kZqzBlock, 5 * kZqzBlock), 0);
        w = bytes(1000);  // a short last block ends the image
        ASSERT_EQ(bd_pwrite(d.get(), w.data(), 1000, (int64_t)ref.size()), 1000) << bd_get_errmsg(d.get());
        ref.insert(ref.end(), w.begin(), w.begin() + 1000);
        EXPECT_LT(bd_write(d.get(), w.data(), 1000), 0);
        EXPECT_EQ(bd_size(d.get()), (int64_t)ref.size());
      }
      dev_ptr d = open_dev(p, BD_OPEN_READ | BD_OPEN_PROBE);
      ASSERT_TRUE(d);
      for (auto [off, len] : read_cases((int64_t)ref.size())) check_read(d.get(), ref, off, len);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, BlockConformance, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<drv_row>& i) { return std::string(i.param.name); });

}  // namespace
