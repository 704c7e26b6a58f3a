// The core asks a driver what it can do, never which driver it is: a driver registered here, and
// unknown to the core, declares one capability and the core's public calls use it; the same
// driver without the bit gets the core's own answer. Also: the core-allocated driver state, the
// check of a table's bits against its slots, and bits one device clears for itself.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bd_test_drv.h"

namespace {

// What the capability driver saw: control codes and the state the core gave its open.
struct tcap_seen {
  std::vector<int> codes;
  bool priv_given = false;
  bool priv_zeroed = false;
  int closes = 0;
};

tcap_seen& seen() {
  static tcap_seen s;
  return s;
}

struct tcap_state {  // plain record: the core allocates it (priv_size)
  int64_t size;
  uint8_t bytes[64];
};

int tcap_probe(const char* url, uint32_t, void*) { return strncmp(url, "tcap://", 7) == 0 ? 0 : 1; }

void* tcap_open(const char*, bd_open_ctx* ctx) {
  auto* st = static_cast<tcap_state*>(ctx->priv);
  seen().priv_given = st != nullptr;
  if (!st) return nullptr;
  bool zero = st->size == 0;
  for (uint8_t b : st->bytes) zero = zero && b == 0;
  seen().priv_zeroed = zero;
  st->size = 1 << 20;
  ctx->dev->fsize = st->size;
  return st;
}

int tcap_close(void* priv) {
  seen().closes++;
  static_cast<tcap_state*>(priv)->size = -1;  // the core frees it after this
  return 0;
}

int tcap_read(bd_dev*, void* priv, int64_t off, void* buf, uint32_t len) {
  auto* st = static_cast<tcap_state*>(priv);
  if (off >= st->size) return 0;
  memset(buf, 0x5A, len);
  return (int)len;
}

int tcap_write(bd_dev*, void*, int64_t, const void*, uint32_t len) { return (int)len; }

int64_t tcap_size(bd_dev*, void* priv) { return static_cast<tcap_state*>(priv)->size; }

// Answers every code it is asked and records it; the answers are recognisable.
int tcap_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t) {
  seen().codes.push_back(code);
  switch (code) {
    case BLOCK_GET_INFO: {
      auto* ri = static_cast<bd_raw_info*>(payload);
      ri->kind = BD_KIND_FILE;
      ri->size = static_cast<tcap_state*>(priv)->size;
      snprintf(ri->desc, sizeof ri->desc, "bd_type=tcap");
      return 0;
    }
    case BLOCK_GET_PACK_TYPE:
      *static_cast<uint32_t*>(payload) = 1;
      return 0;
    case BLOCK_GET_PACK_INFO: {
      bd_pack_info pi{0, 1, 512, 65536};
      *static_cast<bd_pack_info*>(payload) = pi;
      return 0;
    }
    case BLOCK_GET_HASH_ALGO:
      *static_cast<uint64_t*>(payload) = 0x3;
      return 0;
    case BLOCK_PWRITEX:
      return (int)static_cast<bd_pwritex_arg*>(payload)->len;
    case BLOCK_HASH_INIT:
    case BLOCK_HASH_CAL:
    case BLOCK_HASH_GET:
    case BLOCK_BCOUNT_INIT:
    case BLOCK_BCOUNT_CAL:
    case BLOCK_TRUNCATE:
    case BLOCK_SEEK:
      return 0;
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
}

bd_drv tcap_table(uint32_t caps) {
  return bd_drv{
      .type = 200, .probe_ctx = nullptr, .name = "tcap", .exts = "", .support_open = 0,
      .caps = caps, .priv_size = sizeof(tcap_state),
      .bdrv_probe = tcap_probe, .bdrv_open = tcap_open, .bdrv_close = tcap_close,
      .bdrv_read = tcap_read, .bdrv_readz = nullptr, .bdrv_write = tcap_write,
      .bdrv_writez = nullptr, .bdrv_size = tcap_size, .bdrv_ioctl = tcap_ioctl,
      .bdrv_init = nullptr, .bdrv_exit = nullptr,
  };
}

bool saw(int code) {
  for (int c : seen().codes)
    if (c == code) return true;
  return false;
}

class BlockCapsTest : public TmpDirTest {};

}  // namespace

// One row per capability: a call of the public interface, and the control code the driver sees
// only when it declares the bit (without it the core answers itself or does nothing).
TEST_F(BlockCapsTest, CoreUsesWhatANewDriverDeclares) {
  struct row {
    const char* name;
    uint32_t cap;
    int code;  // reaches the driver only with the bit
    std::function<void(bd_dev*)> call;
  };
  const row rows[] = {
      {"device hash", BD_CAP_DEV_HASH, BLOCK_HASH_INIT,
       [](bd_dev* d) {
         bd_hash_param p{};
         p.modes = 1;
         p.hash_bs = 4096;
         ASSERT_EQ(bd_hash_init(d, &p), 0);
         ASSERT_EQ(bd_hash_cal(d, 0, 4096, nullptr, 0), 0);
       }},
      {"device byte count", BD_CAP_DEV_BCOUNT, BLOCK_BCOUNT_CAL,
       [](bd_dev* d) {
         bd_count_param p{};
         p.mode = 1;
         p.chunk_size = 4096;
         ASSERT_EQ(bd_count_init(d, &p), 0);
         ASSERT_EQ(bd_count_cal(d, 0, 4096, nullptr, 0), 0);
       }},
      {"device fill", BD_CAP_DEV_FILL, BLOCK_PWRITEX,
       [](bd_dev* d) { EXPECT_EQ(bd_pwritex(d, 0, 1000, 0), 1000); }},
      {"may grow", BD_CAP_GROWS, BLOCK_TRUNCATE,
       [](bd_dev* d) { EXPECT_EQ(bd_extend_test(d, 0, 4 << 20), 0); }},
      {"packed image", BD_CAP_PACKED, BLOCK_GET_PACK_INFO,
       [](bd_dev* d) {
         errp e{};
         bd_dev* plain = bd_open2("tmem://h/x?pack=1", BD_OPEN_READ, &e);
         ASSERT_NE(plain, nullptr) << errp_text(&e);
         bd_pack_mode m{-1, 512, 65536};
         EXPECT_EQ(bd_set_best_pack_mode(d, plain, &m), 0);
         bd_close(plain);
       }},
      {"remote", BD_CAP_REMOTE, BLOCK_GET_HASH_ALGO,
       [](bd_dev* d) {
         uint64_t algo = 0;
         ASSERT_EQ(bd_ioctl(d, BLOCK_GET_HASH_ALGO, &algo, sizeof algo), 0);
         EXPECT_EQ(algo, (d->caps & BD_CAP_REMOTE) ? 0x3u : 0xFFFu);
       }},
  };
  ASSERT_EQ(bd_register_drv(&tmem_drv), 0);
  for (const row& r : rows) {
    for (bool with : {true, false}) {
      SCOPED_TRACE(testing::Message() << r.name << (with ? " declared" : " not declared"));
      const bd_drv drv = tcap_table(with ? r.cap : 0);
      ASSERT_EQ(bd_register_drv(&drv), 0);
      seen() = tcap_seen{};
      errp e{};
      bd_dev* d = bd_open2("tcap://h/x", BD_OPEN_RDWR, &e);
      ASSERT_NE(d, nullptr) << errp_text(&e);
      EXPECT_EQ(bd_dev_caps(d), with ? r.cap : 0u);
      r.call(d);
      EXPECT_EQ(saw(r.code), with);
      bd_close(d);
      EXPECT_EQ(seen().closes, 1);
      bd_unregister_drv(&drv);
    }
  }
  bd_unregister_drv(&tmem_drv);
}

// Chained I/O and the cipher refusal are answered by the core from the bits alone.
TEST_F(BlockCapsTest, ChainAndCipherFromTheBits) {
  for (bool with : {true, false}) {
    SCOPED_TRACE(with ? "declared" : "not declared");
    const bd_drv drv = tcap_table(with ? BD_CAP_CHAIN | BD_CAP_NO_CIPHER : 0);
    ASSERT_EQ(bd_register_drv(&drv), 0);
    errp e{};
    bd_dev* d = bd_open2("tcap://h/x", BD_OPEN_READ, &e);
    ASSERT_NE(d, nullptr) << errp_text(&e);
    uint32_t chain = 9;
    ASSERT_EQ(bd_ioctl(d, BLOCK_CHAIN_SUPPORTED, &chain, sizeof chain), 0);
    EXPECT_EQ(chain, with ? 1u : 0u);
    bd_close(d);
    // A device that cannot carry the cipher refuses "alg" before anything else.
    errp_clear(&e);
    EXPECT_EQ(bd_open2("tcap://h/x?alg=aes256&key=k", BD_OPEN_READ, &e), nullptr);
    EXPECT_EQ(std::string(errp_text(&e)) == "KMEM_DISK Unsupported encryption", with)
        << errp_text(&e);
    bd_unregister_drv(&drv);
  }
}

// The core allocates priv_size zeroed bytes for the open and frees them after the close (the
// sanitizer build sees a leak or a use after free); a failed open frees them too.
TEST_F(BlockCapsTest, CoreAllocatesDriverState) {
  const bd_drv drv = tcap_table(0);
  ASSERT_EQ(bd_register_drv(&drv), 0);
  for (int i = 0; i < 3; i++) {
    seen() = tcap_seen{};
    errp e{};
    bd_dev* d = bd_open2("tcap://h/x", BD_OPEN_READ, &e);
    ASSERT_NE(d, nullptr) << errp_text(&e);
    EXPECT_TRUE(seen().priv_given);
    EXPECT_TRUE(seen().priv_zeroed);
    EXPECT_EQ(bd_size(d), 1 << 20);
    EXPECT_EQ(bd_close(d), 0);
  }
  // sector_off past the end fails after the driver's open: closed once, state freed.
  seen() = tcap_seen{};
  errp e{};
  EXPECT_EQ(bd_open2("tcap://h/x?sector_off=999999", BD_OPEN_READ, &e), nullptr);
  EXPECT_EQ(seen().closes, 1);
  bd_unregister_drv(&drv);
}

// A table whose bits promise slots it lacks is refused at registration.
TEST_F(BlockCapsTest, BitsMustMatchSlots) {
  const bd_drv in = tcap_table(BD_CAP_STORED_IN);
  const bd_drv out = tcap_table(BD_CAP_STORED_OUT);
  EXPECT_EQ(bd_register_drv(&in), -1);
  EXPECT_EQ(bd_register_drv(&out), -1);
  bd_drv ok = tcap_table(BD_CAP_STORED_IN | BD_CAP_STORED_OUT);
  ok.bdrv_readz = tzqz_drv.bdrv_readz;
  ok.bdrv_writez = tzqz_drv.bdrv_writez;
  EXPECT_EQ(bd_register_drv(&ok), 0);
  bd_unregister_drv(&ok);
}

// A device clears the bits its object lacks: a regular file can be read by several threads, a
// pipe cannot. The built-in tables declare what the core relies on.
TEST_F(BlockCapsTest, PerDeviceBitsAndBuiltInTables) {
  std::string f = make_file("plain", 4096);
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int keep = open(fifo.c_str(), O_RDWR);  // a writer, so that the read open does not wait
  ASSERT_GE(keep, 0);
  errp e{};
  bd_dev* df = bd_open2(f.c_str(), BD_OPEN_READ, &e);
  ASSERT_NE(df, nullptr) << errp_text(&e);
  bd_dev* dp = bd_open2(fifo.c_str(), BD_OPEN_READ, &e);
  ASSERT_NE(dp, nullptr) << errp_text(&e);
  EXPECT_TRUE(bd_dev_caps(df) & BD_CAP_CONCURRENT_READ);
  EXPECT_FALSE(bd_dev_caps(dp) & BD_CAP_CONCURRENT_READ);
  EXPECT_EQ((bd_dev_caps(dp) & ~BD_CAP_STREAM) | BD_CAP_CONCURRENT_READ, bd_drv_file.caps);
  EXPECT_TRUE(bd_dev_caps(dp) & BD_CAP_STREAM);
  EXPECT_FALSE(bd_dev_caps(df) & BD_CAP_STREAM);
  bd_close(df);
  bd_close(dp);
  close(keep);
  EXPECT_TRUE(bd_drv_zqz.caps & BD_CAP_PACKED);
  EXPECT_TRUE(bd_drv_zqz.caps & BD_CAP_IMAGE);
  EXPECT_FALSE(bd_drv_file.caps & BD_CAP_IMAGE);
  EXPECT_TRUE(bd_drv_zqsd.caps & BD_CAP_REMOTE);
  EXPECT_TRUE(bd_drv_kmem.caps & BD_CAP_NO_CIPHER);
}
