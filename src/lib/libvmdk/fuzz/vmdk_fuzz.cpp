// libFuzzer target of the VMDK writer's open of an existing image (the header, directory and
// tables met on resume). The input is the container; the disk size is taken from the header's
// capacity (so that most inputs reach the layout checks) or, for short inputs, is 1 MiB. An open
// that fails must leave the container as it was; one that succeeds must take the next bytes
// and close, never a crash, hang or access outside the container.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libvmdk/vmdk.h"

namespace {

struct mem {
  std::string d;
  errp err{};
};

int rd(void* h, void* buf, uint32_t len, int64_t off) {
  auto* m = static_cast<mem*>(h);
  if (off < 0 || off >= (int64_t)m->d.size()) return 0;
  uint32_t n = (uint32_t)std::min<int64_t>(len, (int64_t)m->d.size() - off);
  memcpy(buf, m->d.data() + off, n);
  return (int)n;
}

int wr(void* h, void* buf, uint32_t len, int64_t off) {
  auto* m = static_cast<mem*>(h);
  if (off < 0 || off + len > (64 << 20)) return VERR_DISK_FULL;
  if ((int64_t)m->d.size() < off + len) m->d.resize(off + len, '\0');
  memcpy(&m->d[off], buf, len);
  return (int)len;
}

int64_t sz(void* h) { return (int64_t) static_cast<mem*>(h)->d.size(); }
void ec(void* h, errp* out) { errp_copy(out, &static_cast<mem*>(h)->err); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log2_set_level(nullptr, "crit");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mem m;
  m.d.assign(reinterpret_cast<const char*>(data), size);
  int64_t fsize = 1 << 20;
  if (size >= 20) {
    uint64_t cap = 0;
    for (int i = 7; i >= 0; i--) cap = cap << 8 | data[12 + i];
    if (cap > 0 && cap <= (1ull << 24)) fsize = (int64_t)cap * 512;
  }
  vmdk_io io{&m, rd, wr, sz, ec};
  errp e{};
  vmdk_img* img = vmdk_open(&io, "f.vmdk", fsize, 1, &e);
  if (!img) {
    if (e.no >= 0 || m.d.size() != size || memcmp(m.d.data(), data, size) != 0) abort();
    return 0;
  }
  int64_t at = vmdk_size(img);
  if (at < 0 || at > fsize) abort();
  static uint8_t buf[70000];
  for (size_t i = 0; i < sizeof buf; i++) buf[i] = (uint8_t)(i * 31 + (i >> 9));
  if (!vmdk_is_finished(img)) vmdk_pwrite(img, buf, sizeof buf, at, &e);
  vmdk_close(img, &e);
  return 0;
}
