// libFuzzer target of the VDI reader: the input is an image held in memory. Every image must
// open or fail with -147 or -8 and a reason; an opened one is read whole (bounded) in pieces that
// answer data or -250, and no read of the container may leave the header, the block map or the
// data area the header names. Never a crash, a hang or a read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvdi/vdi.h"
#include "liblog/log2.h"

namespace {

struct src_state {
  const uint8_t* data;
  size_t size;
  uint64_t map_off, map_end, data_off, data_end;
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

int fz_pread(void* h, void* buf, uint32_t len, int64_t off) {
  auto* s = static_cast<src_state*>(h);
  const uint64_t end = (uint64_t)off + len;
  const bool head = off == 0 && len == VDI_HEAD_LEN;
  const bool map = (uint64_t)off >= s->map_off && end <= s->map_end;
  const bool data = (uint64_t)off >= s->data_off && end <= s->data_end && end <= s->size;
  if (off < 0 || !(head || map || data)) abort();
  if ((uint64_t)off >= s->size) return 0;
  size_t n = len < s->size - (size_t)off ? len : s->size - (size_t)off;
  memcpy(buf, s->data + off, n);
  return (int)n;
}

void fz_err(void*, errp* out) { ERRP_SET(out, VERR_DEV_IO, "fuzz source"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log2_set_level(nullptr, "crit");  // the reader's lines are not what is being tested
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  src_state s{data, size, 0, 0, 0, 0};
  if (size >= VDI_HEAD_LEN) {
    s.map_off = le32(data + VDI_H_MAP_OFFSET);
    s.map_end = s.map_off + 4ull * le32(data + VDI_H_BLOCKS);
    s.data_off = le32(data + VDI_H_DATA_OFFSET);
    s.data_end = s.data_off + (uint64_t)le32(data + VDI_H_BLOCKS_ALLOCATED) * le32(data + VDI_H_BLOCK_SIZE);
  }
  vdi_src src{&s, fz_pread, fz_err, (int64_t)size, nullptr};
  errp e{};
  vdi_img* v = vdi_open_src(&src, &e);
  if (!v) {
    if ((e.no != VERR_BAD_FILE_HEAD && e.no != VERR_NO_MEMORY) || !e.text[0]) abort();
    return 0;
  }
  std::vector<uint8_t> buf(1 << 20);
  const int64_t disk = vdi_size(v);
  for (int64_t off = 0; off < disk && off < (int64_t)(64 << 20); off += 777777) {
    if (vdi_seek(v, off) != off) abort();
    int n = vdi_read(v, buf.data(), (uint32_t)buf.size());
    if (n < 0 ? n != VERR_DEV_IO : n == 0 || n > (int)buf.size()) abort();
  }
  vdi_close(v);
  return 0;
}
