// An image read over a container given as a table of functions (zqz_open_io): the same bytes
// as from the file, with and without a trailer, and with a side file or none; a container that
// fails reads fails the image; writes over a container are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "zqz_test_util.h"

namespace {

using namespace zt;

// A container in memory whose reads fail from fail_at on (-1: never).
struct mem_box {
  bytes data;
  int64_t fail_at = -1;
  errp err{};
};

int box_pread(void* h, void* buf, uint32_t len, int64_t off) {
  auto* b = static_cast<mem_box*>(h);
  if (b->fail_at >= 0 && off + len > b->fail_at) {
    ERRP_SET0(&b->err, VERR_DEV_IO);
    return VERR_DEV_IO;
  }
  if (off >= (int64_t)b->data.size()) return 0;
  uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)b->data.size() - off);
  memcpy(buf, b->data.data() + off, n);
  return (int)n;
}
int64_t box_size(void* h) { return (int64_t) static_cast<mem_box*>(h)->data.size(); }
void box_err(void* h, errp* out) { errp_copy(out, &static_cast<mem_box*>(h)->err); }

zqz_io box_io(mem_box* b) { return zqz_io{b, box_pread, nullptr, box_size, nullptr, nullptr, box_err, nullptr}; }

TEST(ZqzIo, ReadsTheSameStreamAsTheFile) {
  TempDir td;
  const bytes d = mixed(300000, 7);
  struct row {
    const char* name;
    bool trailer;
    bool side;  // give the side file of the unfinished image
  };
  const row rows[] = {{"trailer", true, false}, {"side file", false, true}, {"records measured", false, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string p = td.file(std::string("i_") + (r.trailer ? "t" : r.side ? "s" : "m") + ".zqz");
    ASSERT_EQ(write_image(p, d, 65536, 1, r.trailer), "");
    mem_box box{read_file(p)};
    zqz_io io = box_io(&box);
    std::string side = r.side ? p + ZQZ_SIDE_SUFFIX : "";
    errp e{};
    zqz_img* z = zqz_open_io(&io, p.c_str(), side.c_str(), kRead, &e);
    ASSERT_NE(z, nullptr) << errp_text(&e);
    EXPECT_EQ(zqz_size(z), (int64_t)d.size());
    EXPECT_EQ(read_all(z, 70000), d);
    EXPECT_EQ(zqz_close(z), 0);
  }
}

TEST(ZqzIo, FailingContainerAndRefusedWrites) {
  TempDir td;
  const bytes d = random_bytes(300000, 8);  // stored as it is: block k sits near k x 64 KiB
  std::string p = td.file("f.zqz");
  ASSERT_EQ(write_image(p, d, 65536, 1, true), "");
  // Reads past a point of the container fail: the image read fails with the container's reason.
  mem_box box{read_file(p), 150000};
  zqz_io io = box_io(&box);
  errp e{};
  zqz_img* z = zqz_open_io(&io, p.c_str(), nullptr, kRead, &e);
  ASSERT_NE(z, nullptr) << errp_text(&e);
  std::vector<uint8_t> buf(65536);
  EXPECT_EQ(zqz_pread(z, 0, buf.data(), 65536), 65536);
  EXPECT_LT(zqz_pread(z, 3 * 65536, buf.data(), 65536), 0);
  EXPECT_EQ(e.no, VERR_DEV_IO);
  zqz_close(z);
  // Writing needs the file itself.
  mem_box w{read_file(p)};
  zqz_io wio = box_io(&w);
  errp_clear(&e);
  EXPECT_EQ(zqz_open_io(&wio, p.c_str(), nullptr, kWrite, &e), nullptr);
  EXPECT_EQ(e.no, VERR_NOT_SUPPORTED);
}

}  // namespace
