// The listing (libpart_get): open, device information, the readers in their order, the
// whole-device entry; volume selection, release, kind names and the helpers the readers share.
#include "libpart/part.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "libpart/part_int.h"
#include "liblog/log2.h"

namespace {

// Passed to every opener by libpart_get; the in-memory path skips open and so does not use it.
constexpr uint32_t kOpenFlags = 0x8001;  // read, choose the driver by probing

void set_err(char* errbuf, const char* text) {
  if (errbuf) snprintf(errbuf, PART_ERR_MAX, "%s", text);
}

// A device held in memory: the fuzz target's and the tests' source of bytes.
struct mem_dev {
  const uint8_t* data;
  uint64_t len;
  uint32_t ss;
};

// Not reached through libpart_get_mem, which builds its mem_dev itself and goes straight to
// list_opened. The table entry exists because part_opener has the slot.
void* mem_open(const char*, uint32_t, char*) { return nullptr; }
int mem_info(void* h, part_dev_info* out) {
  auto* m = static_cast<mem_dev*>(h);
  out->size = m->len > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)m->len;
  out->sector_size = m->ss;
  out->no_tables = 0;
  snprintf(out->desc, sizeof out->desc, "memory");
  return 0;
}
int mem_pread(void* h, void* buf, uint32_t len, int64_t off) {
  auto* m = static_cast<mem_dev*>(h);
  // The offset is checked before the subtraction, so the remaining length cannot wrap. With 1000
  // bytes held, offset 600 and length 500, 500 exceeds the 400 left and the read fails whole
  // rather than short.
  if (off < 0 || (uint64_t)off > m->len || len > m->len - (uint64_t)off) return -1;
  memcpy(buf, m->data + off, len);
  return (int)len;
}
const char* mem_errtext(void*) { return "read past the end"; }
// Nothing to release: the mem_dev is a local of libpart_get_mem and the bytes belong to its
// caller.
void mem_close(void*) {}
const part_opener kMemOpener = {mem_open, mem_info, mem_pread, mem_errtext, mem_close};

// Runs the readers on an opened device and fills out. 0 or negative with the reason in errbuf.
int list_opened(part_rd* r, const part_dev_info& di, part_list* out, char* errbuf) {
  // Signed comparison, so a negative size is refused as well. A device that passes holds at least
  // one whole sector, which the whole-device entry below relies on.
  if (di.size < (int64_t)di.sector_size) {
    LOG_INFO(PART_LOG_TAG, "size=%llu sector_bytes=%u\n", (unsigned long long)di.size,
             di.sector_size);
    set_err(errbuf, "invalid image file size");
    return -2;
  }
  r->ss = di.sector_size;
  r->size = di.size;
  r->buf.assign(r->ss, 0);
  if (!di.no_tables) {
    struct step {
      int (*fn)(part_rd*);
      const char* fail;
      uint32_t kind;  // kind when it leaves entries (0: the reader sets it itself)
    };
    // Order matters: the first reader that leaves entries wins and later ones are not run.
    // part_dos comes last because its kind of 0 ends the loop whatever it found.
    const step steps[] = {{part_dvh, "dvh_get_parts failed", PART_KIND_DVH},
                          {part_amiga, "amiga_get_parts failed", PART_KIND_AMIGA},
                          {part_apple, "apple_get_parts failed", PART_KIND_APPLE},
                          {part_dos, "dos_get_parts failed", 0}};
    for (const step& s : steps) {
      int rc = s.fn(r);
      // Only a failed read aborts the listing, even if the reader had already added entries. Any
      // other result is judged by whether r->vols has entries.
      if (rc == PART_EREAD) {
        LOG_INFO(PART_LOG_TAG, "%s\n", s.fail);
        set_err(errbuf, r->err.empty() ? "read error" : r->err.c_str());
        return -2;
      }
      // Tested before the entries are looked at, so the kind part_dos stored in r is not
      // overwritten with 0.
      if (s.kind == 0) break;
      if (!r->vols.empty()) {
        r->kind = s.kind;
        break;
      }
    }
  }
  if (r->vols.empty()) {
    r->kind = PART_KIND_VOLUME;
    // Counts whole sectors only: 1000000 bytes at 512 give 1953 sectors, and the last 64 bytes are
    // left out.
    part_add(r, 0, (uint64_t)di.size / r->ss, "disk or volume");
  }
  // Last step that can fail. The output is filled only from here on, so a failed listing hands the
  // caller no array to free. On success the array belongs to out until libpart_free.
  out->vols = new (std::nothrow) part_vol[r->vols.size()];
  if (!out->vols) {
    set_err(errbuf, "Memory allocation failed.");
    return -8;
  }
  memcpy(out->vols, r->vols.data(), r->vols.size() * sizeof(part_vol));
  out->count = (uint32_t)r->vols.size();
  out->dev_size = di.size;
  out->sector_size = r->ss;
  out->kind = r->kind;
  out->kind_name = libpart_kind_name(r->kind);
  snprintf(out->desc, sizeof out->desc, "%.127s", di.desc);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

int part_read(part_rd* r, uint64_t off, void* buf, uint32_t len) {
  // Compared by subtraction so that off + len cannot overflow. A range outside the device yields
  // PART_NONE, not PART_EREAD: a table entry pointing past the end is not reported as a device
  // failure.
  if (off > (uint64_t)r->size || len > (uint64_t)r->size - off) {
    LOG_DBG(PART_LOG_TAG, "offset=%llu len=%u past the end (size=%lld)\n", (unsigned long long)off,
            len, (long long)r->size);
    return PART_NONE;
  }
  int n = r->op->pread(r->h, buf, len, (int64_t)off);
  // A short read counts as a failure too; the driver's reason is kept in r->err for list_opened to
  // report.
  if (n != (int)len) {
    const char* t = r->op->errtext(r->h);
    r->err = t && *t ? t : "read error";
    return PART_EREAD;
  }
  return PART_OK;
}

// Returns false, adding nothing, once PART_VOLS_MAX entries are held. A null name leaves the name
// empty, and a long one is cut to fit.
bool part_add(part_rd* r, uint64_t first, uint64_t count, const char* name) {
  if (r->vols.size() >= PART_VOLS_MAX) {
    LOG_WARN(PART_LOG_TAG, "more than %d volumes: the rest is not listed\n", PART_VOLS_MAX);
    return false;
  }
  part_vol v{};
  v.first = first;
  v.count = count;
  if (name) snprintf(v.name, sizeof v.name, "%s", name);
  r->vols.push_back(v);
  return true;
}

// Product, or UINT64_MAX on overflow: 2^55 sectors of 512 bytes would be 2^64 and saturate, so
// range checks made afterwards still see a huge value instead of a small wrapped one.
uint64_t part_mul_sat(uint64_t a, uint64_t b) {
  uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// Reads at most 2 * units bytes from p and stops at the first zero unit. out must have room for
// PART_NAME_MAX bytes and is always terminated. An unpaired surrogate becomes U+FFFD.
void part_utf16le_to_utf8(const uint8_t* p, uint32_t units, char* out) {
  size_t n = 0;
  auto put = [&](uint32_t cp) -> bool {
    char t[4];
    size_t k;
    if (cp < 0x80) {
      t[0] = (char)cp;
      k = 1;
    } else if (cp < 0x800) {
      // Lead byte carries the high bits, each following byte six more: U+00E9 becomes C3 A9.
      t[0] = (char)(0xC0 | cp >> 6);
      t[1] = (char)(0x80 | (cp & 0x3F));
      k = 2;
    } else if (cp < 0x10000) {
      t[0] = (char)(0xE0 | cp >> 12);
      t[1] = (char)(0x80 | (cp >> 6 & 0x3F));
      t[2] = (char)(0x80 | (cp & 0x3F));
      k = 3;
    } else {
      t[0] = (char)(0xF0 | cp >> 18);
      t[1] = (char)(0x80 | (cp >> 12 & 0x3F));
      t[2] = (char)(0x80 | (cp >> 6 & 0x3F));
      t[3] = (char)(0x80 | (cp & 0x3F));
      k = 4;
    }
    if (n + k > PART_NAME_MAX - 1) return false;  // cut on a character boundary
    memcpy(out + n, t, k);
    n += k;
    return true;
  };
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t u = (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8;
    if (u == 0) break;
    uint32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit gets lo = 0, which fails the range test, so nothing past
      // the input is read.
      uint32_t lo = i + 1 < units ? ((uint32_t)p[2 * i + 2] | (uint32_t)p[2 * i + 3] << 8) : 0;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i consumes the low
        // half.
        cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        // Here i is not advanced, so the unit after a lone high surrogate is decoded on its own.
        cp = 0xFFFD;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (!put(cp)) break;
  }
  out[n] = 0;
}

// ---------------------------------------------------------------- public

const char* libpart_kind_name(uint32_t kind) {
  switch (kind) {
    case PART_KIND_VOLUME: return "volume";
    case PART_KIND_MBR: return "MBR";
    case PART_KIND_GPT: return "GPT";
    case PART_KIND_APPLE: return "APPLE";
    case PART_KIND_AMIGA: return "AMIGA";
    case PART_KIND_DVH: return "DVH";
    default: return "UNKOWN";
  }
}

int libpart_get(const char* url, const part_opener* op, part_list* out, char* errbuf) {
  if (errbuf) errbuf[0] = 0;
  if (!url || !op || !out) {
    set_err(errbuf, "Invalid parameter.");
    return -2;
  }
  // Cleared before the open, so every later failure leaves an empty list that libpart_free
  // accepts.
  memset(out, 0, sizeof *out);
  char oerr[PART_ERR_MAX] = "";
  void* h = op->open(url, kOpenFlags, oerr);
  if (!h) {
    LOG_INFO(PART_LOG_TAG, "open [%s] error: %s\n", url, oerr);
    set_err(errbuf, oerr[0] ? oerr : "open failed");
    return -2;
  }
  part_rd r;
  r.op = op;
  r.h = h;
  part_dev_info di{};
  int rc = op->info(h, &di);
  if (rc < 0) {
    const char* t = op->errtext(h);
    // The driver's text is copied while the handle is still open; close follows on both paths.
    set_err(errbuf, t && *t ? t : "device information error");
  } else {
    rc = list_opened(&r, di, out, errbuf);
  }
  op->close(h);
  return rc;
}

int libpart_get_mem(const void* data, uint64_t len, uint32_t sector_size, part_list* out,
                    char* errbuf) {
  if (errbuf) errbuf[0] = 0;
  // Null data passes only with length 0, which list_opened then refuses as too small.
  if (!out || (!data && len) ||
      (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096)) {
    set_err(errbuf, "Invalid parameter.");
    return -2;
  }
  memset(out, 0, sizeof *out);
  mem_dev m{static_cast<const uint8_t*>(data), len, sector_size};
  part_rd r;
  r.op = &kMemOpener;
  r.h = &m;
  part_dev_info di{};
  mem_info(&m, &di);
  return list_opened(&r, di, out, errbuf);
}

// Clearing the pointer and count makes a second call harmless.
void libpart_free(part_list* list) {
  if (!list) return;
  delete[] list->vols;
  list->vols = nullptr;
  list->count = 0;
}

// Volume numbers start at 1. Every failure returns -1, whatever code the listing gave, and start
// and size are written only on success.
int libpart_get_vol(const char* url, const part_opener* op, int vol_idx, int64_t* start,
                    int64_t* size, char* errbuf) {
  part_list l{};
  if (libpart_get(url, op, &l, errbuf) < 0) return -1;
  int rc = 0;
  if (vol_idx < 1 || (uint32_t)vol_idx > l.count) {
    if (errbuf) snprintf(errbuf, PART_ERR_MAX, "vol_idx=%d valid values: 1-%d", vol_idx, (int)l.count);
    rc = -1;
  } else {
    const part_vol& v = l.vols[vol_idx - 1];
    uint64_t s = part_mul_sat(v.first, l.sector_size);
    uint64_t z = part_mul_sat(v.count, l.sector_size);
    // With 512-byte sectors, a first sector of 2^54 gives 2^63 and is refused, while 2^54 - 1
    // still fits.
    if (s > (uint64_t)INT64_MAX) {
      // A start that 63 bits cannot address is refused, never wrapped.
      if (errbuf)
        snprintf(errbuf, PART_ERR_MAX, "volume size error [start=%llu size=%llu]",
                 (unsigned long long)s, (unsigned long long)z);
      rc = -1;
    } else {
      // A size beyond 63 bits is cut at the device's end by the open all the same.
      *start = (int64_t)s;
      *size = z > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)z;
    }
  }
  libpart_free(&l);
  return rc;
}
