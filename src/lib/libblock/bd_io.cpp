// Block I/O on an open device: positioned and sequential reads and writes (plain and stored
// blocks), the cipher's alignment rule, the position and the volume window, the control call
// with its code table, sector-wise reads, the extend test, the fill writer, hashing and byte
// counting on a device, and the pack-transport decision.
#include <openssl/crypto.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "libcrypt/cipher_bs.h"
#include "libpal/hash/file_bcount.h"
#include "libpal/hash/file_hash.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_assert.h"
#include "liblog/log2.h"

namespace {

// Buffer size for a fill writer that bd_pwritex has to set up by itself when no earlier
// bd_pwritex_init has left a size in pwx.bs.
constexpr uint32_t kPwxDefaultBuf = 1024 * 1024;

// The sector sizes bd_dev_info_get passes on as they are; for any other value, 0 included, it
// reports 512.
bool valid_sector_size(uint32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }

bool has_cap(const bd_dev* dev, uint32_t cap) { return (dev->caps & cap) != 0; }

// Absolute offset for a driver call: -1 stays -1 on drv_pos devices, else the device's own
// position; any other offset gets vol_start added. Returns false for offsets below -1.
bool abs_offset(bd_dev* dev, int64_t off, int64_t* out) {
  // With vol_start 1048576 and a position of 512, -1 becomes 1049088. A drv_pos driver keeps its
  // own absolute position, so it gets the -1 itself, and the callers that need the number ask
  // through drv_position.
  if (off == -1) {
    *out = dev->drv_pos ? -1 : dev->offset + dev->vol_start;
    return true;
  }
  if (off < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "offset=%lld", (long long)off);
    return false;
  }
  *out = off + dev->vol_start;
  return true;
}

// A volume is a window of fixed size: a transfer at relative offset off (-1: the position) is
// cut to what lies inside it. Returns the length allowed (0 at or past its end).
uint32_t window_len(const bd_dev* dev, int64_t off, uint32_t len) {
  // Without a fixed window the length passes unchanged, and the driver decides where the data
  // ends.
  if (!dev->vol_fixed) return len;
  int64_t at = off == -1 ? dev->offset : off;
  if (at < 0 || at >= dev->vol_size) return 0;
  // The rest of the window is compared in 64 bits and narrowed only when it is smaller than len,
  // so a rest above 4 GiB is not truncated. With vol_size 10000, at 8192 and len 4096, the result
  // is 1808.
  return (uint64_t)(dev->vol_size - at) < len ? (uint32_t)(dev->vol_size - at) : len;
}

// Checks a payload: present, and at least `need` bytes when the caller gave a length.
bool payload_ok(bd_dev* dev, void* payload, uint32_t len, size_t need) {
  // A length of 0 means the caller gave none: then only a null payload is refused and the size
  // goes unchecked.
  if (payload && (len == 0 || len >= need)) return true;
  // dev may be null here, because bd_ioctl answers BLOCK_CACHE_NAME without a device.
  if (dev) ERRP_SET(&dev->err, VERR_INVALID_PARAM, "payload len=%u need=%zu", len, need);
  return false;
}

// Goes straight to the driver, past the code table of bd_ioctl. bd_raw_info_get relies on this:
// sending BLOCK_GET_INFO through bd_ioctl would lead back to itself. Offsets handed over this way
// must already be absolute.
int drv_ioctl(bd_dev* dev, int code, void* payload, uint32_t len) {
  if (!dev->drv->bdrv_ioctl) {
    ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
    return VERR_NOT_SUPPORTED;
  }
  return dev->drv->bdrv_ioctl(dev, dev->priv, code, payload, len);
}

// Decrypts n bytes read at the absolute offset, in place. 0 or negative (reason in dev->err).
int crypt_read(bd_dev* dev, void* buf, uint32_t n, int64_t abs_off) {
  // The cipher works from the absolute offset, so a block decrypts the same whether it is reached
  // through a volume or through the whole device.
  int r = cipher_bs_decrypt(dev->cipher, abs_off, buf, n);
  if (r < 0) ERRP_SET(&dev->err, r, "decrypt offset=%lld len=%u failed", (long long)abs_off, n);
  return r;
}

// Encrypts len bytes into the device's own buffer (the caller's bytes stay as they are: a write
// that is retried, and the digests taken after it, see the plain data). The buffer grows to the
// largest write and is kept. Returns it, or null (reason in dev->err).
const uint8_t* crypt_write(bd_dev* dev, const void* buf, uint32_t len, int64_t abs_off) {
  // The new buffer is allocated before the old one is released, so a failed allocation leaves cbuf
  // and cbuf_size as a matching pair.
  if (dev->cbuf_size < len) {
    auto* nb = new (std::nothrow) uint8_t[len];
    if (!nb) {
      ERRP_SET0(&dev->err, VERR_NO_MEMORY);
      return nullptr;
    }
    delete[] dev->cbuf;
    dev->cbuf = nb;
    dev->cbuf_size = len;
  }
  int r = cipher_bs_encrypt_to(dev->cipher, abs_off, buf, dev->cbuf, len);
  if (r < 0) {
    ERRP_SET(&dev->err, r, "encrypt offset=%lld len=%u failed", (long long)abs_off, len);
    return nullptr;
  }
  return dev->cbuf;
}

// Engine adaptors (engines take int lengths and a const write buffer).
int pread_fn_int(void* dev, void* buf, int len, int64_t off) {
  // A negative length would turn into a huge unsigned one in the cast below.
  if (len < 0) return VERR_INVALID_PARAM;
  return bd_pread(static_cast<bd_dev*>(dev), buf, (uint32_t)len, off);
}

// Write callback that bd_pwritex_init gives the fill writer. Offsets stay relative to the volume,
// since bd_pwrite adds vol_start.
int pwrite_fn_const(void* d, const void* buf, int len, int64_t off) {
  auto* dev = static_cast<bd_dev*>(d);
  if (len < 0) return VERR_INVALID_PARAM;
  // bd_pwrite leaves the buffer as it is, also on an encrypted device.
  return bd_pwrite(dev, const_cast<void*>(buf), (uint32_t)len, off);
}

}  // namespace

// ---------------------------------------------------------------- cipher

// Hexadecimal key text into the 64-byte key buffer: 2 to 128 digits, an even number of them.
static bool decode_key(const char* text, uint8_t out[64], size_t* n) {
  // Fills only the first n bytes of out, so the caller has to clear the buffer beforehand. On a
  // bad digit some bytes may already be written, and n is left alone.
  size_t len = strlen(text);
  if (len < 2 || len > 128 || len % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < len; i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte, the high half first: "a5" gives 10 << 4 | 5 = 0xa5.
    out[i / 2] = (uint8_t)(hi << 4 | lo);
  }
  *n = len / 2;
  return true;
}

// Attaches a cipher to the device, with the key taken from the "key" parameter of the URL.
// dev->cipher is set only at the end, so after a failure the device has no new cipher, and each
// failing step closes the one opened here. bd_cipher_close releases it after success.
int bd_cipher_open(bd_dev* dev, const char* url, const char* alg) {
  cipher_bs* c = cipher_bs_open(alg);
  if (!c) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "Unsupported encryption algorithm: %s", alg);
    return VERR_INVALID_PARAM;
  }
  // An absent or empty key would encrypt under the all-zero key, a key anybody knows: refused.
  // key=00 still names that key, so images written with it open.
  std::vector<char> text(BD_URL_MAX);
  // Cleared up front because decode_key writes only the bytes it was given: the rest of a short
  // key has to be zero, not stack contents.
  uint8_t key[64] = {};
  size_t n = 0;
  url_get_param(url, "key", "", text.data(), text.size());
  bool ok = decode_key(text.data(), key, &n);
  // The key text is wiped before the result is looked at, so this covers both outcomes.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) {
    cipher_bs_close(c);
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "invalid encryption key");
    return VERR_INVALID_PARAM;
  }
  // A key of another length is accepted with a warning. 32 hexadecimal digits give n = 16, so the
  // second half of the AES-256 key is zero bytes.
  if (n != CIPHER_BS_KEY_LEN)
    LOG_WARN(BD_LOG_TAG, "encryption key of %zu bytes: AES-256 takes 32, %s\n", n,
             n < CIPHER_BS_KEY_LEN ? "zero bytes fill the rest" : "the bytes after the 32nd are not used");
  int r = cipher_setkey(c, key);
  // Wiped before r is tested, so the decoded key does not outlive a failed cipher_setkey either.
  OPENSSL_cleanse(key, sizeof key);
  if (r < 0) {
    cipher_bs_close(c);
    ERRP_SET(&dev->err, VERR_GENERAL, "cipher_setkey failed");
    return VERR_GENERAL;
  }
  dev->cipher = c;
  // Keeps the number of bytes given in the URL, not the length the cipher uses; decode_key allows
  // at most 64, which fits the 8-bit field.
  dev->key_len = (uint8_t)n;
  return 0;
}

// Pointers and size are reset along with the release, so a second call finds nothing to free and
// crypt_write allocates anew after another bd_cipher_open.
void bd_cipher_close(bd_dev* dev) {
  if (dev->cipher) cipher_bs_close(dev->cipher);
  dev->cipher = nullptr;
  delete[] dev->cbuf;
  dev->cbuf = nullptr;
  dev->cbuf_size = 0;
}

// Encrypted devices take whole 512-byte units at 512-byte offsets. A read that reaches the end
// of the device may be shorter (the last piece of an image whose size is not a multiple of 512).
static int bd_crypt_check_off(bd_dev* dev, int64_t abs_off) {
  // The absolute offset counts, not the one within the volume: with vol_start 256, relative offset
  // 256 passes (512) while relative offset 0 fails.
  if (abs_off % 512 != 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "offset=%lld crypt must 512 alignment", (long long)abs_off);
    return VERR_INVALID_PARAM;
  }
  return 0;
}

// Applied to every encrypted write; bd_pread calls it only for a full read that stops short of the
// device's end.
static int bd_crypt_check_len(bd_dev* dev, uint32_t len) {
  if (len % 512 != 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "len=%u crypt must 512 alignment", len);
    return VERR_INVALID_PARAM;
  }
  return 0;
}

// Absolute position of a drv_pos driver, for the cipher of sequential I/O.
static int drv_position(bd_dev* dev, int64_t* at) {
  // The driver is asked directly, so pos is absolute; bd_raw_info_get would return it relative to
  // the volume.
  bd_raw_info ri{};
  int r = drv_ioctl(dev, BLOCK_GET_INFO, &ri, sizeof ri);
  if (r < 0) return r;
  *at = ri.pos;
  return 0;
}

// ---------------------------------------------------------------- I/O

int bd_pread(bd_dev* dev, void* buf, uint32_t len, int64_t offset) {
  // Returns the bytes read, 0 at the end, or a negative error. The position in dev->offset does
  // not move here, which is left to bd_read.
  if (!dev) return VERR_INVALID_HANDLE;
  int64_t abs;
  if (!abs_offset(dev, offset, &abs)) return VERR_INVALID_PARAM;
  // The window is measured with the relative offset, before vol_start is added; abs goes only to
  // the driver and the cipher.
  len = window_len(dev, offset, len);
  if (len == 0 && dev->vol_fixed) return 0;  // the end of the volume
  // A plain read is a single driver call and may come back short.
  if (!dev->cipher) return dev->drv->bdrv_read(dev, dev->priv, abs, buf, len);
  int64_t at = abs;
  // Only a drv_pos device still has -1 here. Its position has to be fetched before the read,
  // because the driver moves it while reading and decryption needs the place where the data began.
  if (at == -1) {
    int r = drv_position(dev, &at);
    if (r < 0) return r;
  }
  int r = bd_crypt_check_off(dev, at);
  if (r < 0) return r;
  // Whole units only: a stream that answers in pieces is read until the request is full or
  // the stream ends, so that every unit is decrypted whole and the next read stays aligned.
  uint32_t got = 0;
  while (got < len) {
    // With -1 the driver continues from where its last piece ended; otherwise the offset advances
    // by hand. If 4096 bytes are asked and 1000 arrive, the next call asks for 3096 at abs + 1000.
    int n = dev->drv->bdrv_read(dev, dev->priv, abs == -1 ? -1 : abs + got, (uint8_t*)buf + got, len - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += (uint32_t)n;
  }
  if (got == 0) return 0;
  // A length off the unit is taken only when the read reaches the end of the device.
  if (got == len && len % 512 != 0) {
    int64_t size = dev->vol_size != 0 ? dev->vol_size : dev->fsize;
    // With size 1000 and vol_start 0, a read of 488 bytes at 512 ends at 1000 and is taken, while
    // 400 bytes at 512 end at 912 and are refused. If the size is unknown, the end cannot be
    // proved and the length is refused too.
    if (size <= 0 || at + len < dev->vol_start + size) return bd_crypt_check_len(dev, len);
  }
  // Uses got, not len: a stream that ended early is decrypted as far as it came.
  r = crypt_read(dev, buf, got, at);
  return r < 0 ? r : (int)got;
}

static int window_write_len(bd_dev* dev, int64_t offset, uint32_t* len);

int bd_pwrite(bd_dev* dev, void* buf, uint32_t len, int64_t offset) {
  if (!dev) return VERR_INVALID_HANDLE;
  // A driver without a write function marks a device that cannot be written, so this is tested
  // before offsets and window.
  if (!dev->drv->bdrv_write) {
    ERRP_SET0(&dev->err, VERR_NOT_IMPLEMENTED);
    return VERR_NOT_IMPLEMENTED;
  }
  int64_t abs;
  if (!abs_offset(dev, offset, &abs)) return VERR_INVALID_PARAM;
  // len may shrink here, so the alignment check further down sees the cut length: on an encrypted
  // volume of 1000 bytes, 1024 bytes at offset 0 become 1000 and are refused.
  if (int w = window_write_len(dev, offset, &len); w < 0) return w;
  if (!dev->cipher) return dev->drv->bdrv_write(dev, dev->priv, abs, buf, len);
  int64_t at = abs;
  if (at == -1) {
    int r = drv_position(dev, &at);
    if (r < 0) return r;
  }
  // Unlike reads, writes get no exception for a last short piece.
  int r = bd_crypt_check_len(dev, len);
  if (r == 0) r = bd_crypt_check_off(dev, at);
  if (r < 0) return r;
  const uint8_t* enc = crypt_write(dev, buf, len, at);
  // crypt_write leaves its reason in dev->err; VERR_GENERAL stands in if no negative code was
  // recorded there.
  if (!enc) return dev->err.no < 0 ? dev->err.no : VERR_GENERAL;
  return dev->drv->bdrv_write(dev, dev->priv, abs, enc, len);
}

// Writes of a volume stay inside it: a write that starts at its end is refused with "Disk is
// full.", one that runs past it is cut there (a short write).
static int window_write_len(bd_dev* dev, int64_t offset, uint32_t* len) {
  // An empty write is let through before the window test, which would otherwise report it as a
  // full disk.
  if (!dev->vol_fixed || *len == 0) return 0;
  uint32_t n = window_len(dev, offset, *len);
  if (n == 0) {
    ERRP_SET(&dev->err, VERR_DISK_FULL, "offset=%lld is past the end of the volume (size=%lld)",
             (long long)(offset == -1 ? dev->offset : offset), (long long)dev->vol_size);
    return VERR_DISK_FULL;
  }
  *len = n;
  return 0;
}

int bd_preadz(bd_dev* dev, void* buf, uint32_t len, uint32_t* stored_len, int64_t offset) {
  if (!dev) return VERR_INVALID_HANDLE;
  // readz is set by bd_set_best_pack_mode. While it is 0 the data is read plain, and a stored
  // length of 0 tells the caller so.
  if (!dev->readz) {
    if (stored_len) *stored_len = 0;
    return bd_pread(dev, buf, len, offset);
  }
  pl_assert(dev->drv->bdrv_readz!=NULL);
  int64_t abs;
  if (!abs_offset(dev, offset, &abs)) return VERR_INVALID_PARAM;
  // The driver gets a local variable, so the caller may pass null for stored_len.
  uint32_t sl = 0;
  // There is no window cut on this path: bd_set_best_pack_mode leaves readz at 0 when either side
  // is a fixed volume.
  int n = dev->drv->bdrv_readz(dev, dev->priv, abs, buf, len, &sl);
  if (stored_len) *stored_len = sl;
  return n;
}

int bd_copy_range(bd_dev* out, bd_dev* in, int64_t in_off, int64_t out_off, uint32_t len) {
  if (!out || !in) return VERR_INVALID_HANDLE;
  // The driver copies by itself and the bytes do not pass through this code. So both devices must
  // belong to the same driver, and neither a cipher nor stored blocks may be in use, as those need
  // the data handled here.
  if (!has_cap(out, BD_CAP_COPY_RANGE) || !has_cap(in, BD_CAP_COPY_RANGE) || out->drv != in->drv ||
      out->cipher || in->cipher || in->readz || out->writez) {
    ERRP_SET0(&out->err, VERR_NOT_SUPPORTED);
    return VERR_NOT_SUPPORTED;
  }
  // Both offsets must be explicit: -1 for the current position is not accepted, and neither
  // position is moved.
  if (in_off < 0 || out_off < 0) {
    ERRP_SET(&out->err, VERR_INVALID_PARAM, "offsets %lld, %lld", (long long)in_off, (long long)out_off);
    return VERR_INVALID_PARAM;
  }
  // The input's window cuts first, then the output's. If 8192 bytes are asked, with 6000 left in
  // the input and 4096 in the output, the length goes to 6000 and then 4096. An exhausted input
  // returns 0, a full output an error.
  len = window_len(in, in_off, len);
  if (len == 0) return 0;  // the end of the input's volume, or nothing asked
  if (int w = window_write_len(out, out_off, &len); w < 0) return w;
  bd_copy_range_arg a{in, in_off + in->vol_start, out_off + out->vol_start, len};
  return drv_ioctl(out, BLOCK_COPY_RANGE, &a, sizeof a);
}

int bd_pwritez(bd_dev* dev, void* buf, uint32_t len, uint32_t stored_len, int64_t offset) {
  if (!dev) return VERR_INVALID_HANDLE;
  // Without the flag the block goes out as plain data and stored_len is ignored.
  if (!dev->writez) return bd_pwrite(dev, buf, len, offset);
  if (!dev->drv->bdrv_write) {
    ERRP_SET0(&dev->err, VERR_NOT_IMPLEMENTED);
    return VERR_NOT_IMPLEMENTED;
  }
  pl_assert(dev->drv->bdrv_writez!=NULL);
  int64_t abs;
  if (!abs_offset(dev, offset, &abs)) return VERR_INVALID_PARAM;
  return dev->drv->bdrv_writez(dev, dev->priv, abs, buf, len, stored_len);
}

int bd_read(bd_dev* dev, void* buf, uint32_t len) {
  int n = bd_pread(dev, buf, len, -1);
  // Moves by what was really read; at the end or on an error the position stays. It is kept on
  // drv_pos devices too, because window_len measures -1 from it.
  if (n > 0) dev->offset += n;
  return n;
}

int bd_readz(bd_dev* dev, void* buf, uint32_t len, uint32_t* stored_len) {
  int n = bd_preadz(dev, buf, len, stored_len, -1);
  // Advances by the driver's return value, not by stored_len.
  if (n > 0) dev->offset += n;
  return n;
}

int bd_write(bd_dev* dev, void* buf, uint32_t len) {
  int n = bd_pwrite(dev, buf, len, -1);
  // After a short write at the end of a volume the position stands exactly at that end, and the
  // next write of at least one byte gets VERR_DISK_FULL.
  if (n > 0) dev->offset += n;
  return n;
}

int bd_writez(bd_dev* dev, void* buf, uint32_t len, uint32_t stored_len) {
  int n = bd_pwritez(dev, buf, len, stored_len, -1);
  if (n > 0) dev->offset += n;
  return n;
}

// Read callback for the hash engine, which knows the device only as a void pointer.
int bd_pread_fn(void* dev, void* buf, uint32_t len, int64_t offset) {
  return bd_pread(static_cast<bd_dev*>(dev), buf, len, offset);
}

int bd_pwrite_fn(void* dev, void* buf, uint32_t len, int64_t offset) {
  return bd_pwrite(static_cast<bd_dev*>(dev), buf, len, offset);
}

// ---------------------------------------------------------------- position and size

int bd_set_offset(bd_dev* dev, int64_t offset) {
  if (!dev) return VERR_INVALID_HANDLE;
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  // The driver seeks first and dev->offset follows only on success, so the two positions do not
  // drift apart. The offset given is relative and not compared with the volume's end: reading past
  // a fixed volume returns 0.
  if (dev->drv_pos) {
    int64_t abs = offset + dev->vol_start;
    int r = drv_ioctl(dev, BLOCK_SEEK, &abs, sizeof abs);
    if (r < 0) return r;
  }
  dev->offset = offset;
  return 0;
}

// Inverse of adding vol_start: with vol_start 4096, 5120 becomes 1024. Offsets below vol_start
// must be ruled out by the caller, as bd_raw_info_get does; -1 counts as the start.
int64_t bd_offset_2_rel(bd_dev* dev, int64_t offset) {
  if (offset == -1) return 0;
  pl_assert(offset>=dev->vol_start);
  return offset - dev->vol_start;
}

int64_t bd_size(bd_dev* dev) {
  if (!dev) return VERR_INVALID_HANDLE;
  // A size of 0 means that none was set for the volume, and the driver is asked; -1 means it
  // cannot tell.
  if (dev->vol_size != 0) return dev->vol_size;
  return dev->drv->bdrv_size ? dev->drv->bdrv_size(dev, dev->priv) : -1;
}

// ---------------------------------------------------------------- device information

int bd_raw_info_get(bd_dev* dev, bd_raw_info* info) {
  if (!dev || !info) return VERR_INVALID_PARAM;
  memset(info, 0, sizeof *info);
  // The driver reports absolute values. The lines below replace position, size and sector size
  // with the device's own view, so callers see numbers relative to the volume.
  int r = drv_ioctl(dev, BLOCK_GET_INFO, info, sizeof *info);
  if (r < 0) return r;
  info->sector_size = dev->sector_size;
  if (dev->drv_pos) {
    // Tested here so that a driver position before the volume comes back as an error and does not
    // trip the assertion in bd_offset_2_rel.
    if (info->pos < dev->vol_start) {
      ERRP_SET(&dev->err, VERR_GENERAL, "position %lld before the volume start %lld",
               (long long)info->pos, (long long)dev->vol_start);
      return VERR_GENERAL;
    }
    info->pos = bd_offset_2_rel(dev, info->pos);
  } else {
    info->pos = dev->offset;
  }
  info->size = dev->vol_size != 0 ? dev->vol_size : dev->fsize;
  // A description that fills the whole field would have no terminator, and bd_dev_info_get goes on
  // to treat it as a string.
  info->desc[sizeof info->desc - 1] = 0;
  return 0;
}

int bd_dev_info_get(bd_dev* dev, bd_dev_info* info) {
  if (!dev || !info) return VERR_INVALID_PARAM;
  bd_raw_info ri;
  int r = bd_raw_info_get(dev, &ri);
  if (r < 0) return r;
  memset(info, 0, sizeof *info);
  info->kind = (uint32_t)ri.kind;
  // The size type decides what bd_extend_test does: fixed sizes fail beyond the end, unlimited
  // ones pass, and extensible ones are tried out.
  if (ri.kind == BD_KIND_DISK || ri.kind == BD_KIND_BDEV)
    info->size_type = BLOCK_SIZE_FIXED;
  else if (ri.kind == BD_KIND_FILE)
    info->size_type = BLOCK_SIZE_EXTENSIBLE;
  else
    info->size_type = BLOCK_SIZE_UNLIMITED;
  if (dev->vol_fixed) info->size_type = BLOCK_SIZE_FIXED;  // a volume never grows or shrinks
  info->sector_size = valid_sector_size(ri.sector_size) ? ri.sector_size : 512;
  info->vol_start = dev->vol_start;
  info->size = ri.size;
  info->pos = ri.pos;
  switch (info->size_type) {
    // These names are string literals and must not be freed.
    case BLOCK_SIZE_FIXED: info->size_type_name = "fixed size type"; break;
    case BLOCK_SIZE_EXTENSIBLE: info->size_type_name = "extensible size type"; break;
    case BLOCK_SIZE_UNLIMITED: info->size_type_name = "unlimited size type"; break;
    default: info->size_type_name = "error size type"; break;
  }
  // The prefix is 8 characters long and is written by bd_bdev_ioctl: "bd_type=abc" gives the kind
  // name "abc", and the description stays empty.
  if (strncmp(ri.desc, "bd_type=", 8) == 0) {
    snprintf(info->kind_name, sizeof info->kind_name, "%.63s", ri.desc + 8);
  } else {
    const char* k = "file";
    if (ri.kind == BD_KIND_VIRTUAL) k = "dev";
    else if (ri.kind == BD_KIND_DISK) k = "disk";
    else if (ri.kind == BD_KIND_BDEV) k = "bdev";
    snprintf(info->kind_name, sizeof info->kind_name, "%s", k);
    if (ri.kind != BD_KIND_BDEV) snprintf(info->desc, sizeof info->desc, "%s", ri.desc);
  }
  return 0;
}

// ---------------------------------------------------------------- control

static int cache_name(bd_cache_name_arg* a) {
  if (!a->text || !a->out || a->out_size == 0) return VERR_INVALID_PARAM;
  uLong crc = crc32(0L, Z_NULL, 0);
  // The name depends only on the text: "123456789" has the CRC-32 cbf43926 and gives
  // "cbf43926.cache". %x drops leading zeros, so names can be shorter; 15 bytes hold the longest,
  // terminator included.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(a->text), (uInt)strlen(a->text));
  int n = snprintf(a->out, a->out_size, "%x.cache", (unsigned)crc);
  // snprintf returns the length it wanted, so a value equal to out_size already means the name was
  // cut.
  return n >= 0 && (uint32_t)n < a->out_size ? 0 : VERR_OVERFLOW;
}

// Codes are settled in layers: the cache name needs no device, cuts of a fixed volume come next,
// then the codes answered from the device's own fields. What is left goes to a remote driver
// unchanged, or through a second table to a local one.
int bd_ioctl(bd_dev* dev, int code, void* payload, uint32_t len) {
  if (code == BLOCK_CACHE_NAME) {
    if (!payload_ok(dev, payload, len, sizeof(bd_cache_name_arg))) return VERR_INVALID_PARAM;
    int r = cache_name(static_cast<bd_cache_name_arg*>(payload));
    if (r < 0 && dev) ERRP_SET0(&dev->err, r);
    return r;
  }
  if (!dev) return VERR_INVALID_HANDLE;
  const bool remote = has_cap(dev, BD_CAP_REMOTE);
  if (dev->vol_fixed && (code == BLOCK_TRUNCATE || code == BLOCK_TRUNCATE_WRITTEN)) {
    // No cut touches the object a volume lies in: the cut after a copy has nothing to do (an
    // image format still finishes its layout), and a length inside the volume cannot be set.
    if (code == BLOCK_TRUNCATE_WRITTEN)
      return has_cap(dev, BD_CAP_IMAGE) ? drv_ioctl(dev, code, payload, len) : 0;
    if (!payload_ok(dev, payload, len, sizeof(int64_t))) return VERR_INVALID_PARAM;
    int64_t want = *static_cast<int64_t*>(payload);
    // The wanted length is absolute. With vol_start 4096 and vol_size 8192 the end is 12288: a
    // request for 12288 or more returns 0 and changes nothing, 12000 is refused.
    if (want >= dev->vol_start + dev->vol_size) return 0;
    ERRP_SET(&dev->err, VERR_NOT_SUPPORTED, "volume [start=%lld size=%lld] cannot be cut at %lld",
             (long long)dev->vol_start, (long long)dev->vol_size, (long long)want);
    return VERR_NOT_SUPPORTED;
  }
  switch (code) {
    case BLOCK_SEEK: {
      if (!payload_ok(dev, payload, len, sizeof(int64_t))) return VERR_INVALID_PARAM;
      // The payload here is relative to the volume; bd_set_offset turns it into the absolute
      // offset that the driver's own BLOCK_SEEK takes.
      return bd_set_offset(dev, *static_cast<int64_t*>(payload));
    }
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE: {
      bd_dev_info di;
      int r = bd_dev_info_get(dev, &di);
      if (r < 0) return r;
      if (code == BLOCK_GET_OFFSET) {
        if (!payload_ok(dev, payload, len, sizeof(int64_t))) return VERR_INVALID_PARAM;
        *static_cast<int64_t*>(payload) = di.pos;
      } else {
        if (!payload_ok(dev, payload, len, sizeof(uint32_t))) return VERR_INVALID_PARAM;
        *static_cast<uint32_t*>(payload) = code == BLOCK_GET_SECTOR_SIZE ? di.sector_size : di.size_type;
      }
      return 0;
    }
    case BLOCK_GET_VOLUME: {
      if (!payload_ok(dev, payload, len, sizeof(bd_volume))) return VERR_INVALID_PARAM;
      auto* v = static_cast<bd_volume*>(payload);
      v->vol_start = dev->vol_start;
      v->vol_size = dev->vol_size;
      return 0;
    }
    case BLOCK_GET_INFO:
      if (!payload_ok(dev, payload, len, sizeof(bd_raw_info))) return VERR_INVALID_PARAM;
      return bd_raw_info_get(dev, static_cast<bd_raw_info*>(payload));
    case GET_DEV_INFO:
      if (!payload_ok(dev, payload, len, sizeof(bd_dev_info))) return VERR_INVALID_PARAM;
      return bd_dev_info_get(dev, static_cast<bd_dev_info*>(payload));
    case BLOCK_GET_ERROR:
      if (!payload_ok(dev, payload, len, sizeof(errp))) return VERR_INVALID_PARAM;
      errp_copy(static_cast<errp*>(payload), &dev->err);
      return 0;
    case BLOCK_GET_PATH:
      if (!payload_ok(dev, payload, len, sizeof(const char*))) return VERR_INVALID_PARAM;
      *static_cast<const char**>(payload) = dev->path ? dev->path : "";
      return 0;
    default:
      break;
  }
  // Has to stand before the second table: for a remote device the driver answers these codes, not
  // the flags and the fill writer on this side.
  if (remote) return drv_ioctl(dev, code, payload, len);
  switch (code) {
    case BLOCK_CHAIN_SUPPORTED:
      if (!payload_ok(dev, payload, len, sizeof(uint32_t))) return VERR_INVALID_PARAM;
      *static_cast<uint32_t*>(payload) = has_cap(dev, BD_CAP_CHAIN) ? 1 : 0;
      return 0;
    case BLOCK_PWRITEX: {
      if (!payload_ok(dev, payload, len, sizeof(bd_pwritex_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_pwritex_arg*>(payload);
      // The offset in this payload is absolute, the same form bd_pwritex sends to a driver that
      // fills by itself. bd_pwritex takes a relative one, hence the subtraction below.
      if (a->offset < dev->vol_start) {
        ERRP_SET(&dev->err, VERR_INVALID_PARAM, "offset=%lld before the volume start",
                 (long long)a->offset);
        return VERR_INVALID_PARAM;
      }
      int64_t n = bd_pwritex(dev, a->fill, a->len, a->offset - dev->vol_start);
      // The count has 64 bits but the return value is an int: 3 GiB written is reported as
      // 2147483647. Negative errors pass unchanged.
      return n > INT32_MAX ? INT32_MAX : (int)n;
    }
    case BLOCK_PWRITEX_INIT: {
      if (!payload_ok(dev, payload, len, sizeof(bd_pwritex_init_arg))) return VERR_INVALID_PARAM;
      auto* a = static_cast<bd_pwritex_init_arg*>(payload);
      return bd_pwritex_init(dev, a->fill, a->buf_size);
    }
    case BLOCK_GET_HASH_ALGO:
      if (!payload_ok(dev, payload, len, sizeof(uint64_t))) return VERR_INVALID_PARAM;
      *static_cast<uint64_t*>(payload) = FILE_HASH_ALL;
      return 0;
    default:
      return drv_ioctl(dev, code, payload, len);
  }
}

// ---------------------------------------------------------------- sector-wise read, extend test

int bd_pread_buf(bd_dev* dev, void* buf, uint32_t len, int64_t offset) {
  if (!dev) return -1;
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  const uint32_t ss = dev->sector_size;
  // A sector has to fit the scratch buffer, and 0 would divide by zero in the rounding below.
  if (ss == 0 || ss > 4096) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "sector_size=%u > 4096", ss);
    return -1;
  }
  uint8_t scratch[4096];
  auto* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  // Rounds down to a sector start. With 512-byte sectors, offset 700 and len 1000: at = 512 and
  // skip = 188, then 324, 512 and 164 bytes are taken from three sectors.
  int64_t at = offset - offset % ss;
  uint32_t skip = (uint32_t)(offset - at);
  while (done < len) {
    int n = bd_pread(dev, scratch, ss, at);
    if (n < 0) return -1;
    // Also catches n = 0 with skip = 0, which would otherwise loop without progress.
    if ((uint32_t)n <= skip) {
      ERRP_SET(&dev->err, VERR_EOF, "offset=%lld len=%u: read past the end", (long long)offset, len);
      return -1;
    }
    uint32_t take = std::min<uint32_t>((uint32_t)n - skip, len - done);
    memcpy(out + done, scratch + skip, take);
    done += take;
    skip = 0;
    at += ss;
    // A short sector is the last one. That is an error only while bytes are still owed; a request
    // ending inside it succeeds.
    if ((uint32_t)n < ss && done < len) {
      ERRP_SET(&dev->err, VERR_EOF, "offset=%lld len=%u: read past the end", (long long)offset, len);
      return -1;
    }
  }
  return (int)len;
}

int bd_extend_test(bd_dev* dev, int64_t offset, int64_t len) {
  // Tells whether len bytes at offset would fit: 0 for yes, 1 for no, -1 when it could not be
  // found out. A device without BD_CAP_GROWS is not tested and gets 0.
  if (!dev) return -1;
  if (!has_cap(dev, BD_CAP_GROWS)) {
    LOG_INFO(BD_LOG_TAG, "not support\n");
    return 0;
  }
  bd_dev_info di;
  if (bd_dev_info_get(dev, &di) < 0) {
    LOG_INFO(BD_LOG_TAG, "bd_ioctl GET_DEV_INFO failed\n");
    return -1;
  }
  if (di.size_type == BLOCK_SIZE_UNLIMITED) return 0;
  // di.pos and di.size are both relative to the volume, so the comparison needs no vol_start.
  if (offset == -1) offset = di.pos;
  if (offset + len <= di.size) return 0;
  if (di.size_type == BLOCK_SIZE_FIXED) {
    LOG_INFO(BD_LOG_TAG, "type==BLOCK_SIZE_FIXED failed\n");
    return 1;
  }
  // Try to grow the object (absolute length), then put it back as it was.
  int64_t old_size = dev->drv->bdrv_size ? dev->drv->bdrv_size(dev, dev->priv) : -1;
  // Without the old size the object could not be put back, so nothing is tried.
  if (old_size < 0) return -1;
  int64_t want = dev->vol_start + offset + len;
  int r = drv_ioctl(dev, BLOCK_TRUNCATE, &want, sizeof want);
  if (r < 0) return 1;
  int r2 = drv_ioctl(dev, BLOCK_TRUNCATE, &old_size, sizeof old_size);
  // The position is set again after both length changes, whatever the driver did to it meanwhile,
  // and even if restoring the size failed.
  if (bd_set_offset(dev, di.pos) < 0 || r2 < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------- fill writer

int bd_pwritex_init(bd_dev* dev, uint32_t fill, uint32_t buf_size) {
  if (!dev) return -1;
  // buf_size is handed on as a signed 32-bit value, hence the upper limit.
  if (fill > PWRITEX_RANDOM || buf_size == 0 || buf_size > (uint32_t)INT32_MAX) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "fill=%u buf_size=%u", fill, buf_size);
    return -1;
  }
  if (has_cap(dev, BD_CAP_DEV_FILL)) {
    bd_pwritex_init_arg a{fill, buf_size};
    return drv_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof a) < 0 ? -1 : 0;
  }
  // Releases the state of an earlier call, so the mode or buffer size can be changed by calling
  // this again.
  pwritex_free(&dev->pwx);
  dev->pwx.dev = dev;
  dev->pwx.write = pwrite_fn_const;
  dev->pwx.ecp = bd_err_copy;
  dev->pwx.err = &dev->err;
  return pwritex_init(&dev->pwx, dev, (int32_t)fill, (int32_t)buf_size) < 0 ? -1 : 0;
}

int64_t bd_pwritex(bd_dev* dev, uint32_t fill, int64_t len, int64_t offset) {
  if (!dev) return VERR_INVALID_HANDLE;
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (len < 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "len=%lld", (long long)len);
    return VERR_INVALID_PARAM;
  }
  if (has_cap(dev, BD_CAP_DEV_FILL)) {
    // The length field of the argument has 32 bits: 4294967296 would arrive as 0, so it is
    // refused.
    if (len > (int64_t)UINT32_MAX) {
      ERRP_SET(&dev->err, VERR_INVALID_PARAM, "len=%lld", (long long)len);
      return VERR_INVALID_PARAM;
    }
    bd_pwritex_arg a{fill, offset + dev->vol_start, (uint32_t)len};
    return drv_ioctl(dev, BLOCK_PWRITEX, &a, sizeof a);
  }
  // The writer is set up on first use and again when the fill mode changes; otherwise its buffer
  // is reused. A mode change keeps the earlier buffer size.
  if (!dev->pwx.buf || dev->pwx.mode != (int32_t)fill) {
    uint32_t bs = dev->pwx.bs > 0 ? (uint32_t)dev->pwx.bs : kPwxDefaultBuf;
    if (bd_pwritex_init(dev, fill, bs) < 0) return -1;
  }
  return pwritex_exec(&dev->pwx, len, offset);
}

// ---------------------------------------------------------------- hashing and counting

int bd_hash_init(bd_dev* dev, const bd_hash_param* p) {
  if (!dev || !p) return -1;
  // Remembered because bd_hash_cal and the getters must turn to the same side, driver or local
  // engine, that was set up here.
  dev->hash_local = p->local;
  if (has_cap(dev, BD_CAP_DEV_HASH) && !p->local) {
    // The control call takes a writable payload, while p is const.
    bd_hash_param copy = *p;
    return drv_ioctl(dev, BLOCK_HASH_INIT, &copy, sizeof copy) < 0 ? -1 : 0;
  }
  // Starting over drops the old engine and what it has gathered; init_state is the way to hand a
  // state to the new one.
  if (dev->hash) {
    file_hash_close(dev->hash);
    dev->hash = nullptr;
  }
  int64_t size = bd_size(dev);
  file_hash_param hp{};
  hp.modes = p->modes;
  hp.src = dev;
  hp.read_fn = bd_pread_fn;
  hp.errcp_fn = bd_err_copy;
  // An unknown size, negative from bd_size, is passed as 0.
  hp.src_size = size > 0 ? size : 0;
  hp.hash_bs = p->hash_bs;
  hp.use_pool = p->use_pool;
  hp.init_state = p->init_state;
  // Parallel reads need the driver's consent and no cipher, since all decryption of a device goes
  // through its one dev->cipher.
  hp.concurrent_read = !dev->cipher && has_cap(dev, BD_CAP_CONCURRENT_READ) ? 1 : 0;
  dev->hash = file_hash_open(&hp, &dev->err);
  return dev->hash ? 0 : -1;
}

int bd_hash_cal(bd_dev* dev, int64_t offset, uint32_t len, char* text, uint32_t text_size) {
  if (!dev) return -1;
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (has_cap(dev, BD_CAP_DEV_HASH) && !dev->hash_local) {
    // The driver works with absolute offsets: with vol_start 4096, offset 512 is sent as 4608,
    // while the local engine below gets 512.
    bd_cal_arg a{offset + dev->vol_start, len, text, text_size};
    return drv_ioctl(dev, BLOCK_HASH_CAL, &a, sizeof a);
  }
  if (!dev->hash) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "bd_hash_init not called");
    return -1;
  }
  // The engine reads through bd_pread, which adds vol_start: the offset stays relative here.
  if (file_hash_cal(dev->hash, offset, len) < 0) return -1;
  if (text && text_size) file_hash_get_state(dev->hash, text, (int)text_size);
  return 0;
}

int bd_hash_get_digest(bd_dev* dev, uint32_t mode, void* out, uint32_t out_size) {
  if (!dev) return -1;
  if (has_cap(dev, BD_CAP_DEV_HASH) && !dev->hash_local) {
    bd_hash_get_arg a{mode, out, out_size};
    return drv_ioctl(dev, BLOCK_HASH_GET, &a, sizeof a) < 0 ? -1 : 0;
  }
  if (!dev->hash) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "bd_hash_init not called");
    return -1;
  }
  return file_hash_get_digest(dev->hash, mode, out, (int)out_size) < 0 ? -1 : 0;
}

int bd_hash_bs_get(bd_dev* dev, void* out, uint32_t out_size) {
  if (!dev) return -1;
  if (has_cap(dev, BD_CAP_DEV_HASH) && !dev->hash_local) {
    bd_hash_get_arg a{0, out, out_size};
    return drv_ioctl(dev, BLOCK_HASH_BS_GET, &a, sizeof a);
  }
  // On the local path a null buffer returns 0 even before bd_hash_init.
  if (!out) return 0;
  if (!dev->hash) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "bd_hash_init not called");
    return -1;
  }
  return file_hash_get_blocks(dev->hash, static_cast<char*>(out), (int)out_size);
}

int bd_count_init(bd_dev* dev, const bd_count_param* p) {
  if (!dev || !p) return -1;
  // A flag separate from hash_local, so hashing can run in the driver while counting runs here, or
  // the other way round.
  dev->bcount_local = p->local;
  if (has_cap(dev, BD_CAP_DEV_BCOUNT) && !p->local) {
    bd_count_param copy = *p;
    return drv_ioctl(dev, BLOCK_BCOUNT_INIT, &copy, sizeof copy) < 0 ? -1 : 0;
  }
  if (dev->bcount) {
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
  }
  file_bcount_param bp{};
  bp.src = dev;
  // This engine passes int lengths, so it reads through the adaptor that rejects negative ones,
  // not through bd_pread_fn.
  bp.read = pread_fn_int;
  bp.ecp = bd_err_copy;
  bp.chunk = p->chunk_size;
  bp.parallel = p->use_pool;
  bp.init_counts = p->init_counts;
  dev->bcount = file_bcount_open(&bp, &dev->err);
  return dev->bcount ? 0 : -1;
}

int bd_count_cal(bd_dev* dev, int64_t offset, uint32_t len, char* text, uint32_t text_size) {
  if (!dev) return -1;
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (has_cap(dev, BD_CAP_DEV_BCOUNT) && !dev->bcount_local) {
    // Absolute for the driver, as in bd_hash_cal; the local engine gets the relative offset.
    bd_cal_arg a{offset + dev->vol_start, len, text, text_size};
    return drv_ioctl(dev, BLOCK_BCOUNT_CAL, &a, sizeof a);
  }
  if (!dev->bcount) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "bd_count_init not called");
    return -1;
  }
  if (file_bcount_cal(dev->bcount, offset, len) < 0) return -1;
  if (text && text_size) file_bcount_get_state(dev->bcount, text, (int)text_size);
  return 0;
}

int64_t bd_hash_last_len(const bd_dev* dev) {
  // The flags are checked as well as the pointer: an engine from an earlier local run may still be
  // there after hashing has moved to the driver, and its length would be the wrong answer.
  if (!dev || (has_cap(dev, BD_CAP_DEV_HASH) && !dev->hash_local) || !dev->hash) return -1;
  return file_hash_last_len(dev->hash);
}

int64_t bd_count_last_len(const bd_dev* dev) {
  if (!dev || (has_cap(dev, BD_CAP_DEV_BCOUNT) && !dev->bcount_local) || !dev->bcount) return -1;
  return file_bcount_last_len(dev->bcount);
}

// ---------------------------------------------------------------- pack transport

int bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_mode* res) {
  if (!in || !out || !res) return -1;
  // Cleared first, so that each error return below leaves both devices on plain transfer.
  in->readz = 0;
  out->writez = 0;
  uint32_t pin = 0, pout = 0;
  if (bd_ioctl(in, BLOCK_GET_PACK_TYPE, &pin, sizeof pin) < 0) return -1;
  if (bd_ioctl(out, BLOCK_GET_PACK_TYPE, &pout, sizeof pout) < 0) return -1;
  const bool zin = has_cap(in, BD_CAP_PACKED), zout = has_cap(out, BD_CAP_PACKED);
  int32_t direct = 0;
  bd_pack_info ii{}, oi{};
  if (zin && !zout) {
    if (bd_ioctl(in, BLOCK_GET_PACK_INFO, &ii, sizeof ii) < 0) return -1;
    // Stored blocks can pass only if the output takes the very type the input image holds. The
    // block length follows the input image in either case.
    direct = (uint32_t)ii.pack_type == pout;
    res->block_len = (uint32_t)ii.block_len;
  } else if (zout && !zin) {
    if (bd_ioctl(out, BLOCK_GET_PACK_INFO, &oi, sizeof oi) < 0) return -1;
    // An existing image keeps its type and block length, so the input has to match; type 0 on the
    // input means plain transfer.
    if (oi.new_image == 0) {
      direct = pin == (uint32_t)oi.pack_type && pin != 0;
      res->block_len = (uint32_t)oi.block_len;
    } else {
      direct = pin != 0;
      bd_pack_info set = oi;
      // A new image takes over the input's type; if that is 0 it keeps its own and receives plain
      // data. Sector size and block length come from res, so the caller must have filled them in.
      if (pin != 0) set.pack_type = (int32_t)pin;
      set.sector_size = (int32_t)res->sector_size;
      set.block_len = (int32_t)res->block_len;
      if (bd_ioctl(out, BLOCK_SET_PACK_INFO, &set, sizeof set) < 0) return -1;
    }
  } else if (zin && zout) {
    if (bd_ioctl(in, BLOCK_GET_PACK_INFO, &ii, sizeof ii) < 0) return -1;
    if (bd_ioctl(out, BLOCK_GET_PACK_INFO, &oi, sizeof oi) < 0) return -1;
    // A new image copies type and block length from the input image, which is why direct transfer
    // needs no comparison here.
    if (oi.new_image == 1) {
      direct = 1;
      res->block_len = (uint32_t)ii.block_len;
      bd_pack_info set = oi;
      set.pack_type = ii.pack_type;
      set.sector_size = (int32_t)res->sector_size;
      set.block_len = ii.block_len;
      if (bd_ioctl(out, BLOCK_SET_PACK_INFO, &set, sizeof set) < 0) return -1;
    } else {
      direct = pin == (uint32_t)oi.pack_type;
    }
  } else {
    // Neither side is a packed image: equal types are not enough, as two devices of type 0 would
    // match without any stored form to pass on.
    direct = pin == pout && pin != 0;
  }
  // Stored blocks are laid out from the image's start: a volume inside it moves plain data.
  if (in->vol_fixed || out->vol_fixed) direct = 0;
  res->direct = direct;
  // Both flags get the same value, so bd_preadz and bd_pwritez agree on whether a block is stored
  // or plain.
  in->readz = (uint8_t)direct;
  out->writez = (uint8_t)direct;
  return 0;
}
