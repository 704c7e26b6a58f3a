// A memory-backed test driver for the block layer tests: "tmem://host/name?size=N" opens N
// pattern bytes; "tro://..." is the same without a write slot. It does not keep the position
// (drv_pos false) and records what the core handed to its open.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "libpal/string/url.h"

struct tmem_state {
  std::vector<uint8_t> data;
  int64_t last_read_off = -2;
  bd_pack_info pack{};  // "pack", "new", "bl" parameters; pack info only on BD_CAP_PACKED ("tzqz")
  int set_pack_calls = 0;
};

struct tmem_seen {
  std::string url;
  uint32_t flags = 0;
  uint32_t vol_idx = 0;
  std::string url_orig;
  int opens = 0;
  int closes = 0;
};

inline tmem_seen& tmem_last() {
  static tmem_seen s;
  return s;
}

inline int tmem_probe(const char* url, uint32_t, void* ctx) {
  const char* scheme = static_cast<const char*>(ctx);
  return strncmp(url, scheme, strlen(scheme)) == 0 ? 0 : 1;
}

inline void* tmem_open(const char* url, bd_open_ctx* ctx) {
  tmem_seen& s = tmem_last();
  s.url = url;
  s.flags = ctx->flags;
  s.vol_idx = ctx->vol_idx;
  s.url_orig = ctx->url_orig;
  s.opens++;
  int64_t size = url_get_param_int64(url, "size", 4096);
  if (url_get_param_int(url, "fail", 0)) {
    ERRP_SET(&ctx->dev->err, VERR_DEV_IO, "tmem open failed on purpose");
    return nullptr;
  }
  auto* st = new tmem_state;
  st->data = pattern(size);
  st->pack.pack_type = url_get_param_int(url, "pack", 0);
  st->pack.new_image = url_get_param_int(url, "new", 0);
  st->pack.block_len = url_get_param_int(url, "bl", 0);
  st->pack.sector_size = 512;
  ctx->dev->fsize = size;
  return st;
}

inline int tmem_close(void* priv) {
  tmem_last().closes++;
  delete static_cast<tmem_state*>(priv);
  return 7;  // a recognisable result for bd_close
}

inline int tmem_read(bd_dev* dev, void* priv, int64_t off, void* buf, uint32_t len) {
  auto* st = static_cast<tmem_state*>(priv);
  st->last_read_off = off;
  if (off < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "tmem needs an offset");
    return VERR_INVALID_PARAM;
  }
  if (off >= (int64_t)st->data.size()) return 0;
  uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)st->data.size() - off);
  memcpy(buf, st->data.data() + off, n);
  return (int)n;
}

inline int tmem_write(bd_dev* dev, void* priv, int64_t off, const void* buf, uint32_t len) {
  auto* st = static_cast<tmem_state*>(priv);
  if (off < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "tmem needs an offset");
    return VERR_INVALID_PARAM;
  }
  if ((int64_t)st->data.size() < off + len) st->data.resize((size_t)(off + len));
  memcpy(st->data.data() + off, buf, len);
  return (int)len;
}

inline int64_t tmem_size(bd_dev*, void* priv) { return (int64_t)static_cast<tmem_state*>(priv)->data.size(); }

inline int tmem_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t) {
  auto* st = static_cast<tmem_state*>(priv);
  if (code == BLOCK_GET_INFO) {
    auto* ri = static_cast<bd_raw_info*>(payload);
    ri->kind = 6;
    ri->size = (int64_t)st->data.size();
    ri->pos = 0;
    ri->sector_size = dev->sector_size;
    snprintf(ri->desc, sizeof ri->desc, "bd_type=tmem");
    return 0;
  }
  if (code == BLOCK_GET_PACK_TYPE) {
    *static_cast<uint32_t*>(payload) = (uint32_t)st->pack.pack_type;
    return 0;
  }
  if ((dev->caps & BD_CAP_PACKED) && code == BLOCK_GET_PACK_INFO) {
    *static_cast<bd_pack_info*>(payload) = st->pack;
    return 0;
  }
  if ((dev->caps & BD_CAP_PACKED) && code == BLOCK_SET_PACK_INFO) {
    st->pack = *static_cast<bd_pack_info*>(payload);
    st->set_pack_calls++;
    return 0;
  }
  ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
  return VERR_NOT_SUPPORTED;
}

inline const bd_drv tmem_drv = {
    .type = 100, .probe_ctx = (void*)"tmem://", .name = "tmem", .exts = "", .support_open = 0,
    .caps = 0, .priv_size = 0,
    .bdrv_probe = tmem_probe, .bdrv_open = tmem_open, .bdrv_close = tmem_close,
    .bdrv_read = tmem_read, .bdrv_readz = nullptr, .bdrv_write = tmem_write,
    .bdrv_writez = nullptr, .bdrv_size = tmem_size, .bdrv_ioctl = tmem_ioctl,
    .bdrv_init = nullptr, .bdrv_exit = nullptr,
};

inline const bd_drv tro_drv = {
    .type = 101, .probe_ctx = (void*)"tro://", .name = "tro", .exts = "", .support_open = 0,
    .caps = 0, .priv_size = 0,
    .bdrv_probe = tmem_probe, .bdrv_open = tmem_open, .bdrv_close = tmem_close,
    .bdrv_read = tmem_read, .bdrv_readz = nullptr, .bdrv_write = nullptr,
    .bdrv_writez = nullptr, .bdrv_size = tmem_size, .bdrv_ioctl = tmem_ioctl,
    .bdrv_init = nullptr, .bdrv_exit = nullptr,
};

inline int tmem_readz(bd_dev*, void*, int64_t, void*, uint32_t, uint32_t* stored) {
  *stored = 0;
  return 0;
}
inline int tmem_writez(bd_dev*, void*, int64_t, const void*, uint32_t len, uint32_t) { return (int)len; }

// A packed image to the block layer (BD_CAP_PACKED) for the pack-transport decision.
inline const bd_drv tzqz_drv = {
    .type = 102, .probe_ctx = (void*)"tzqz://", .name = "tzqz", .exts = "", .support_open = 0,
    .caps = BD_CAP_STORED_IN | BD_CAP_STORED_OUT | BD_CAP_IMAGE | BD_CAP_PACKED, .priv_size = 0,
    .bdrv_probe = tmem_probe, .bdrv_open = tmem_open, .bdrv_close = tmem_close,
    .bdrv_read = tmem_read, .bdrv_readz = tmem_readz, .bdrv_write = tmem_write,
    .bdrv_writez = tmem_writez, .bdrv_size = tmem_size, .bdrv_ioctl = tmem_ioctl,
    .bdrv_init = nullptr, .bdrv_exit = nullptr,
};

// Registers the test drivers for the lifetime of a test.
class TestDrvTest : public TmpDirTest {
 protected:
  void SetUp() override {
    TmpDirTest::SetUp();
    ASSERT_EQ(bd_register_drv(&tmem_drv), 0);
    ASSERT_EQ(bd_register_drv(&tro_drv), 0);
    ASSERT_EQ(bd_register_drv(&tzqz_drv), 0);
    tmem_last() = tmem_seen{};
  }
  void TearDown() override {
    bd_unregister_drv(&tmem_drv);
    bd_unregister_drv(&tro_drv);
    bd_unregister_drv(&tzqz_drv);
    TmpDirTest::TearDown();
  }
};

struct dev_closer {
  void operator()(bd_dev* d) const { bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

inline dev_ptr open_dev(const std::string& url, uint32_t flags, errp* e = nullptr) {
  errp local{};
  bd_dev* d = bd_open2s(url.c_str(), flags, nullptr, e ? e : &local);
  if (!e) {
    EXPECT_NE(d, nullptr) << url << ": " << errp_text(&local);
  }
  return dev_ptr(d);
}
