// Raw reads and writes of the client against a scripted server: what travels, and replies that
// would put a wrong block into an image or another server's file fail instead.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/zcomp.h"
#include "libzqsd/zqsd_cli.h"
#include "libzqsd/zqsd_wire.h"
#include "script_srv.h"

namespace {

using namespace zqsd_test;

std::string lz4(const std::string& plain) {
  zcomp z{};
  snprintf(z.name, sizeof z.name, "lz4");
  EXPECT_EQ(0, zcomp_open_ex(&z));
  std::string out(zcomp_bound((uint32_t)plain.size()), '\0');
  int32_t n = zcomp_compress(&z, plain.data(), (int32_t)plain.size(), out.data(), (int32_t)out.size());
  zcomp_close(&z);
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

std::string unlz4(const std::string& packed, size_t len) {
  zcomp z{};
  snprintf(z.name, sizeof z.name, "lz4");
  EXPECT_EQ(0, zcomp_open_ex(&z));
  std::string out(len, '\0');
  int32_t n = zcomp_decompress(&z, packed.data(), (int32_t)packed.size(), out.data(), (int32_t)len);
  zcomp_close(&z);
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

void raw_reply(zqsd_msg* m, int32_t len, const std::string& data) {
  ok(m);
  zqsd_msg_add_i32(m, "len", len);
  zqsd_msg_add_i32(m, "flags", 0);
  zqsd_msg_add_bytes(m, "data", data.data(), (uint32_t)data.size());
}

const std::string kBlock = std::string(3000, 'a') + "tail of the block" + std::string(1000, 'z');

// Reads of 4096 bytes get the hostile answer of the row; reads of other lengths a good one, so
// that the connection shows it goes on after each refusal.
TEST(ZqsdCliRawTest, RepliesThatWouldStoreAWrongBlockFail) {
  const std::string good = lz4(kBlock.substr(0, 100));
  struct row {
    const char* what;
    int32_t len;
    std::string data;
    int32_t status;
  } rows[] = {
      {"len above the length asked", 4097, lz4(std::string(4097, 'x')), ZQSD_ST_DATA},
      {"negative len", -5, "", ZQSD_ST_DATA},
      {"more packed bytes than twice the length", 4096, std::string(8193, 'q'), ZQSD_ST_DATA_LEN},
      {"bytes that do not unpack", 4096, "\xff\xff\xff\xff garbage", ZQSD_ST_UNPACK},
      {"bytes that unpack short of len", 4096, lz4(std::string(4000, 'y')), ZQSD_ST_UNPACK},
      {"len without bytes", 4096, "", ZQSD_ST_UNPACK},
      {"bytes at the end", 0, lz4("extra"), ZQSD_ST_UNPACK},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    script_srv s(file_script{"ver=[1.8.2]\n", 0, [&](const req& q, zqsd_msg* m) {
      if (q.cmd == ZQSD_CMD_PREAD && q.len == 4096)
        raw_reply(m, r.len, r.data);
      else if (q.cmd == ZQSD_CMD_PREAD)
        raw_reply(m, 100, good);
      else
        ok(m);
      return true;
    }});
    conn c;
    c.c = zqsd_cli_connect3_imp(s.url("u:p").c_str(), nullptr, 1, &c.e);
    ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
    zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 1);
    ASSERT_NE(nullptr, f);
    std::vector<char> buf(2 * 4096 + 64, 0x5a);
    uint32_t packed = 77;
    EXPECT_EQ(-1, zqsd_cli_read_raw(f, buf.data(), 4096, &packed, 8192));
    EXPECT_EQ(0u, packed);
    // Status 2 and 8 read "read data content error"; 7 is the unpack error.
    EXPECT_STREQ(r.status == ZQSD_ST_UNPACK ? "unkown error=7" : "read data content error", zqsd_cli_errstr(c.c));
    EXPECT_EQ(r.status == ZQSD_ST_UNPACK ? VERR_GENERAL : VERR_PROTOCOL, zqsd_cli_errp(c.c)->no);
    for (char ch : buf) ASSERT_EQ(0x5a, ch);  // nothing of the reply reached the caller
    EXPECT_EQ(8192, zqsd_cli_file_pos(f));
    // The same connection still serves a good block.
    EXPECT_EQ(100, zqsd_cli_read_raw(f, buf.data(), 200, &packed, 0));
    EXPECT_EQ(good.size(), packed);
    EXPECT_EQ(good, std::string(buf.data(), packed));
    EXPECT_EQ(100, zqsd_cli_file_pos(f));
  }
}

TEST(ZqsdCliRawTest, BlocksTravelInOneRequestAndFilledBlocksArePackedOnTheWay) {
  std::vector<req> writes;
  const std::string packed_block = lz4(kBlock);
  script_srv s(file_script{"ver=[1.8.2]\n", 0, [&](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_PREAD) {
      raw_reply(m, (int32_t)kBlock.size(), packed_block);
    } else if (q.cmd == ZQSD_CMD_PWRITE) {
      writes.push_back(q);
      ok(m);
      zqsd_msg_add_i32(m, "len", q.len);
    } else {
      ok(m);
    }
    return true;
  }});
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url("u:p").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 0x2 | 0x8);
  ASSERT_NE(nullptr, f);
  // A read asks for the whole block once, whatever the connection's block size.
  std::vector<char> buf(2 * 1048576);
  uint32_t packed = 0;
  const size_t before = s.reqs.size();
  ASSERT_EQ((int)kBlock.size(), zqsd_cli_read_raw(f, buf.data(), 1048576, &packed, 1 << 20));
  EXPECT_EQ(before + 1, s.reqs.size());
  EXPECT_EQ(1048576, s.reqs.back().len);
  EXPECT_EQ(1 << 20, s.reqs.back().offset);
  EXPECT_EQ(packed_block, std::string(buf.data(), packed));
  EXPECT_EQ((1 << 20) + (int64_t)kBlock.size(), zqsd_cli_file_pos(f));

  // Stored bytes go out as they are; a plain block (stored length 0) is packed by the client.
  ASSERT_EQ((int)kBlock.size(), zqsd_cli_write_raw(f, packed_block.data(), (uint32_t)kBlock.size(),
                                                   (uint32_t)packed_block.size(), 0));
  const std::string zeros(4096, '\0');
  ASSERT_EQ(4096, zqsd_cli_write_raw(f, zeros.data(), 4096, 0, 65536));
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(packed_block, writes[0].data);
  EXPECT_EQ((int32_t)kBlock.size(), writes[0].len);
  EXPECT_EQ(0, writes[0].offset);
  EXPECT_FALSE(writes[1].data.empty());
  EXPECT_EQ(4096, writes[1].len);
  EXPECT_EQ(65536, writes[1].offset);
  EXPECT_EQ(zeros, unlz4(writes[1].data, 4096));

  // Lengths above what one request may carry are refused before anything is sent.
  const size_t sent = s.reqs.size();
  EXPECT_EQ(-1, zqsd_cli_read_raw(f, buf.data(), ZQSD_BLOCK_MAX + 1, &packed, 0));
  EXPECT_EQ(VERR_INVALID_PARAM, zqsd_cli_errp(c.c)->no);
  EXPECT_EQ(-1, zqsd_cli_write_raw(f, buf.data(), ZQSD_BLOCK_MAX + 1, 100, 0));
  EXPECT_EQ(VERR_INVALID_PARAM, zqsd_cli_errp(c.c)->no);
  EXPECT_EQ(0, zqsd_cli_read_raw(f, buf.data(), 0, &packed, 0));
  // So are stored bytes beyond what the codec ever makes of the length.
  EXPECT_EQ(-1, zqsd_cli_write_raw(f, buf.data(), 4096, zcomp_bound(4096) + 1, 0));
  EXPECT_EQ(VERR_INVALID_PARAM, zqsd_cli_errp(c.c)->no);
  EXPECT_EQ(sent, s.reqs.size());
}

}  // namespace

namespace {

using namespace zqsd_test;

// A whole block asks for the next ones at once (2 MiB of them: two blocks of 1 MiB); the next
// raw read of the first takes its reply, and any other request first takes (and drops) the
// replies nobody asked for.
TEST(ZqsdCliRawTest, TheNextBlocksAreAskedForAhead) {
  constexpr int64_t kB = 1 << 20;
  script_srv s(file_script{"ver=[1.8.2]\n", 0, [&](const req& q, zqsd_msg* m) {
    if (q.cmd == ZQSD_CMD_PREAD) {
      // Block k holds the letter 'a' + k; the file ends after four blocks.
      const int64_t k = q.offset / kB;
      const std::string plain = k < 4 ? std::string((size_t)q.len, char('a' + k)) : "";
      raw_reply(m, (int32_t)plain.size(), plain.empty() ? "" : lz4(plain));
    } else if (q.cmd == ZQSD_CMD_DEV_INFO) {
      ok(m);
      zqsd_msg_add_i32(m, "type", 2);
      zqsd_msg_add_i64(m, "len", 4 * kB);
      zqsd_msg_add_i64(m, "offset", 0);
      zqsd_msg_add_i32(m, "sector_bytes", 512);
      zqsd_msg_add_str(m, "info", "");
    } else {
      ok(m);
    }
    return true;
  }});
  conn c;
  c.c = zqsd_cli_connect3_imp(s.url("u:p").c_str(), nullptr, 1, &c.e);
  ASSERT_NE(nullptr, c.c) << errp_text(&c.e);
  zqsd_cli_file* f = zqsd_cli_open(c.c, "/d", 1);
  ASSERT_NE(nullptr, f);
  std::vector<char> buf(2 * kB);
  uint32_t packed = 0;
  auto block = [&](int64_t off) -> std::string {
    int n = zqsd_cli_read_raw(f, buf.data(), (uint32_t)kB, &packed, off);
    return n < 0 ? "error" : n == 0 ? "" : std::string(1, unlz4(std::string(buf.data(), packed), (size_t)n)[0]);
  };
  auto preads = [&]() {
    std::vector<int64_t> v;
    for (const req& q : s.reqs)
      if (q.cmd == ZQSD_CMD_PREAD) v.push_back(q.offset / kB);
    return v;
  };
  // (The requests are looked at only once a reply shows the server has taken them all.)
  EXPECT_EQ("a", block(0));
  EXPECT_EQ("b", block(-1));  // taken from the reply on its way
  // Another request: the replies for blocks 2 and 3 are dropped, the device information is its own.
  zqsd_cli_devinfo di;
  ASSERT_EQ(0, zqsd_cli_devinfo_get(f, &di));
  EXPECT_EQ(4 * kB, di.len);
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3}), preads());  // block 1 was asked for once
  // A read elsewhere asks again; at the end of the file the empty block ends it.
  EXPECT_EQ("c", block(2 * kB));
  EXPECT_EQ("d", block(-1));
  EXPECT_EQ("", block(-1));
  EXPECT_EQ(4 * kB, zqsd_cli_file_pos(f));
  EXPECT_EQ(0, zqsd_cli_close(f));  // takes the reply for block 5 first
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3, 2, 3, 4, 5}), preads());
}

}  // namespace
