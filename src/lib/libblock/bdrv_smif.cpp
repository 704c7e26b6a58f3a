// Driver "smif" (type BD_DRV_SMIF): images read (and EWF images written) through the libyal
// libraries, loaded at run time by file name: libvmdk (VMDK), libvhdi (VHD, VHDX), libewf (EWF),
// libsmraw (split raw) and libqcow (QCOW).
//
// The libraries are started once at bd_init: each is looked for under its table name, then its
// run-time name; its get-version function is checked and logged and its functions are resolved
// into a slot. A library that does not load only disables its formats. No libyal header is
// included: the few functions called are declared here over opaque handles.
//
// EWF writing keeps every byte and the image's name: writes only at the next offset, whole
// sectors only (a known size or a stream end off a sector boundary fails), the base name handed
// to libewf is the path without ".E01" (libewf adds it), an existing image is never restarted
// by a reopen, and a failed finish fails the close. Damaged chunks, which libewf answers with
// zeros and success, fail the read with -254 so that the engine fills and counts them.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_int.h"
#include "liblog/log2.h"
#include "libpal/hash/file_hash_alg.h"
#include "libpal/os/os_dl.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/string/str.h"
#include "libpal/string/url.h"

namespace {

enum smif_fmt : int { SMIF_VMDK = 1, SMIF_VHDI = 2, SMIF_EWF = 3, SMIF_SMRAW = 4, SMIF_QCOW = 5 };

// Function slots; which ones a format uses is in its symbol list.
enum smif_fn : int {
  F_VERSION, F_ERR_SPRINT, F_ERR_BT, F_ERR_FREE, F_INIT, F_FREE, F_OPEN, F_OPEN_EXT, F_SET_EXT_PATH,
  F_GLOB, F_GLOB_FREE, F_CLOSE, F_BPS, F_MSIZE, F_READ, F_WRITE, F_SET_MSIZE, F_GET_HDR, F_SET_HDR,
  F_GET_HASH, F_SET_HASH, F_FINALIZE, F_SET_SEG, F_SET_BPS, F_GET_OFF, F_SET_CMETHOD, F_SET_CVALUES,
  F_NCKERR, F_CKERR, F_SET_FORMAT, F_WRITE_SEQ, F_COUNT
};

// The libyal calling forms (opaque handles; an error is a pointer the library allocates).
using yerr = void*;
using fn_version = const char* (*)();
using fn_err_sprint = int (*)(yerr, char*, size_t);
using fn_err_free = void (*)(yerr*);
using fn_init = int (*)(void**, yerr*);
using fn_free = int (*)(void**, yerr*);
using fn_open1 = int (*)(void*, const char*, int, yerr*);
using fn_openn = int (*)(void*, char* const[], int, int, yerr*);
using fn_open_ext = int (*)(void*, yerr*);
using fn_set_ext_path = int (*)(void*, const char*, size_t, yerr*);
using fn_glob_ewf = int (*)(const char*, size_t, uint8_t, char***, int*, yerr*);
using fn_glob_smraw = int (*)(const char*, size_t, char***, int*, yerr*);
using fn_glob_free = int (*)(char**, int, yerr*);
using fn_close = int (*)(void*, yerr*);
using fn_get_u32 = int (*)(void*, uint32_t*, yerr*);
using fn_get_u64 = int (*)(void*, uint64_t*, yerr*);
using fn_set_u32 = int (*)(void*, uint32_t, yerr*);
using fn_set_u64 = int (*)(void*, uint64_t, yerr*);
using fn_read_at = ssize_t (*)(void*, void*, size_t, int64_t, yerr*);
using fn_write_at = ssize_t (*)(void*, const void*, size_t, int64_t, yerr*);
using fn_set_value = int (*)(void*, const uint8_t*, size_t, const uint8_t*, size_t, yerr*);
using fn_get_value = int (*)(void*, const uint8_t*, size_t, uint8_t*, size_t, yerr*);
using fn_finalize = ssize_t (*)(void*, yerr*);
using fn_get_off = int (*)(void*, int64_t*, yerr*);
using fn_set_cmethod = int (*)(void*, uint16_t, yerr*);
using fn_set_cvalues = int (*)(void*, int8_t, uint8_t, yerr*);
using fn_ckerr = int (*)(void*, uint32_t, uint64_t*, uint64_t*, yerr*);

using fn_write_seq = ssize_t (*)(void*, const void*, size_t, yerr*);
using fn_set_format = int (*)(void*, uint8_t, yerr*);

constexpr int kOpenRead = 1, kOpenWrite = 2;  // the libyal access flags
constexpr uint8_t kFormatEncase6 = 6;

struct smif_sym {
  smif_fn idx;
  const char* name;
  const char* fallback;  // tried when name is missing (same arguments), or null
  bool required;
};

#define SYM_COMMON(p)                                                                      \
  {F_VERSION, p "_get_version", nullptr, true}, {F_ERR_SPRINT, p "_error_sprint", nullptr, true}, \
      {F_ERR_BT, p "_error_backtrace_sprint", nullptr, true}, {F_ERR_FREE, p "_error_free", nullptr, false}

const smif_sym kVmdkSyms[] = {
    SYM_COMMON("libvmdk"),
    {F_INIT, "libvmdk_handle_initialize", nullptr, true},
    {F_FREE, "libvmdk_handle_free", nullptr, true},
    {F_OPEN, "libvmdk_handle_open", nullptr, true},
    {F_OPEN_EXT, "libvmdk_handle_open_extent_data_files", nullptr, true},
    {F_SET_EXT_PATH, "libvmdk_handle_set_extent_data_files_path", nullptr, true},
    {F_CLOSE, "libvmdk_handle_close", nullptr, true},
    {F_MSIZE, "libvmdk_handle_get_media_size", nullptr, true},
    {F_READ, "libvmdk_handle_read_buffer_at_offset", nullptr, true},
};
const smif_sym kVhdiSyms[] = {
    SYM_COMMON("libvhdi"),
    {F_INIT, "libvhdi_file_initialize", nullptr, true},
    {F_FREE, "libvhdi_file_free", nullptr, true},
    {F_OPEN, "libvhdi_file_open", nullptr, true},
    {F_CLOSE, "libvhdi_file_close", nullptr, true},
    {F_BPS, "libvhdi_file_get_bytes_per_sector", nullptr, false},
    {F_MSIZE, "libvhdi_file_get_media_size", nullptr, true},
    {F_READ, "libvhdi_file_read_buffer_at_offset", nullptr, true},
};
const smif_sym kEwfSyms[] = {
    SYM_COMMON("libewf"),
    {F_INIT, "libewf_handle_initialize", nullptr, true},
    {F_FREE, "libewf_handle_free", nullptr, true},
    {F_OPEN, "libewf_handle_open", nullptr, true},
    {F_GLOB, "libewf_glob", nullptr, true},
    {F_GLOB_FREE, "libewf_glob_free", nullptr, true},
    {F_CLOSE, "libewf_handle_close", nullptr, true},
    {F_BPS, "libewf_handle_get_bytes_per_sector", nullptr, true},
    {F_MSIZE, "libewf_handle_get_media_size", nullptr, true},
    {F_READ, "libewf_handle_read_buffer_at_offset", "libewf_handle_read_random", true},
    {F_WRITE, "libewf_handle_write_buffer_at_offset", "libewf_handle_write_random", true},
    {F_SET_MSIZE, "libewf_handle_set_media_size", nullptr, true},
    {F_GET_HDR, "libewf_handle_get_utf8_header_value", nullptr, true},
    {F_SET_HDR, "libewf_handle_set_utf8_header_value", nullptr, true},
    {F_GET_HASH, "libewf_handle_get_utf8_hash_value", nullptr, true},
    {F_SET_HASH, "libewf_handle_set_utf8_hash_value", nullptr, true},
    {F_FINALIZE, "libewf_handle_write_finalize", nullptr, true},
    {F_SET_SEG, "libewf_handle_set_maximum_segment_size", nullptr, true},
    {F_SET_BPS, "libewf_handle_set_bytes_per_sector", nullptr, true},
    {F_GET_OFF, "libewf_handle_get_offset", nullptr, true},
    // Missing in older releases, which write deflate (method 1) anyway: skipped.
    {F_SET_CMETHOD, "libewf_handle_set_compression_method", nullptr, false},
    {F_SET_CVALUES, "libewf_handle_set_compression_values", nullptr, true},
    {F_NCKERR, "libewf_handle_get_number_of_checksum_errors", nullptr, true},
    {F_CKERR, "libewf_handle_get_checksum_error", nullptr, true},
    // The EnCase 6 format, which keeps the SHA-1 beside the MD5.
    {F_SET_FORMAT, "libewf_handle_set_format", nullptr, false},
    // Writes at the handle's position: older releases refuse a positioned write inside a chunk
    // not yet complete, and this driver writes in order anyway.
    {F_WRITE_SEQ, "libewf_handle_write_buffer", nullptr, false},
};
const smif_sym kSmrawSyms[] = {
    SYM_COMMON("libsmraw"),
    {F_INIT, "libsmraw_handle_initialize", nullptr, true},
    {F_FREE, "libsmraw_handle_free", nullptr, true},
    {F_OPEN, "libsmraw_handle_open", nullptr, true},
    {F_GLOB, "libsmraw_glob", nullptr, true},
    {F_GLOB_FREE, "libsmraw_glob_free", nullptr, true},
    {F_CLOSE, "libsmraw_handle_close", nullptr, true},
    {F_MSIZE, "libsmraw_handle_get_media_size", nullptr, true},
    {F_READ, "libsmraw_handle_read_buffer_at_offset", nullptr, true},
};
const smif_sym kQcowSyms[] = {
    SYM_COMMON("libqcow"),
    {F_INIT, "libqcow_file_initialize", nullptr, true},
    {F_FREE, "libqcow_file_free", nullptr, true},
    {F_OPEN, "libqcow_file_open", nullptr, true},
    {F_CLOSE, "libqcow_file_close", nullptr, true},
    // Not in every release; the sector size then stays 512.
    {F_BPS, "libqcow_file_get_bytes_per_sector", nullptr, false},
    {F_MSIZE, "libqcow_file_get_media_size", nullptr, true},
    {F_READ, "libqcow_file_read_buffer_at_offset", nullptr, true},
};

// One row of the library table.
struct smif_lib {
  int fmt;
  const char* lib;       // "libvmdk": the log name and the symbol prefix
  const char* name;      // format name, shown as "bd_type=%s"
  const char* patterns;  // ";"-separated file patterns
  const smif_sym* syms;
  size_t nsyms;
};

const smif_lib kLibs[] = {
    {SMIF_VMDK, "libvmdk", "vmdk", "*.vmdk", kVmdkSyms, std::size(kVmdkSyms)},
    {SMIF_VHDI, "libvhdi", "vhdi", "*.vhd;*.vhdx", kVhdiSyms, std::size(kVhdiSyms)},
    {SMIF_EWF, "libewf", "ewf", "*.s01;*.e01;*.ex01;*.l01;*.lx01", kEwfSyms, std::size(kEwfSyms)},
    {SMIF_SMRAW, "libsmraw", "smraw", "*.000;*.001", kSmrawSyms, std::size(kSmrawSyms)},
    {SMIF_QCOW, "libqcow", "qcow", "*.qcow;*.qcow2;*.qcow3", kQcowSyms, std::size(kQcowSyms)},
};

// The file names of the built-in table: the development link name, then the run-time name.
const bd_smif_lib_file kFiles[] = {
    {SMIF_VMDK, "libvmdk.so", "libvmdk.so.1"},   {SMIF_VHDI, "libvhdi.so", "libvhdi.so.1"},
    {SMIF_EWF, "libewf.so", "libewf.so.2"},      {SMIF_SMRAW, "libsmraw.so", "libsmraw.so.1"},
    {SMIF_QCOW, "libqcow.so", "libqcow.so.1"},
};

struct smif_slot {
  const smif_lib* lib = nullptr;
  void* dl = nullptr;
  void* fn[F_COUNT] = {};
};

struct smif_registry {
  bool started = false;  // the libraries were looked for (at the first open, or a restart)
  bool failed = false;
  std::vector<smif_slot> slots;  // filled slots in load order (at most 8)
  // Formats whose library did not load or lacks a function: the reason, for the open's message.
  std::vector<std::pair<const smif_lib*, std::string>> missing;
};

smif_registry g_smif;
std::mutex g_smif_mu;

const smif_lib* lib_of(int fmt) {
  for (const smif_lib& l : kLibs)
    if (l.fmt == fmt) return &l;
  return nullptr;
}

void smif_unload() {
  for (smif_slot& s : g_smif.slots) os_dlclose(s.dl);
  g_smif.slots.clear();
  g_smif.missing.clear();
  g_smif.failed = false;
  g_smif.started = false;
}

// Loads the libraries of files (g_smif_mu held).
int smif_start_locked(const bd_smif_lib_file* files, size_t n) {
  smif_unload();
  g_smif.started = true;
  for (size_t i = 0; i < n; i++) {
    const smif_lib* lib = lib_of(files[i].fmt);
    if (!lib || g_smif.slots.size() >= 8) continue;
    errp e;
    errp_clear(&e);
    void* dl = files[i].file ? os_dlopen2(files[i].file, &e) : nullptr;
    if (!dl && files[i].runtime) {
      errp e2;
      errp_clear(&e2);
      dl = os_dlopen2(files[i].runtime, &e2);
      if (!dl && !files[i].file) errp_copy(&e, &e2);
    }
    if (!dl) {
      LOG_INFO(BD_LOG_TAG, "os_dlopen2 %s error: %s\n", lib->lib, errp_text(&e));
      g_smif.missing.emplace_back(lib, errp_text(&e));
      continue;
    }
    smif_slot s;
    s.lib = lib;
    s.dl = dl;
    std::string lacking;
    for (size_t k = 0; k < lib->nsyms; k++) {
      const smif_sym& y = lib->syms[k];
      void* f = os_dlsym(dl, y.name);
      if (!f && y.fallback) f = os_dlsym(dl, y.fallback);
      s.fn[y.idx] = f;
      if (!f && y.idx == F_VERSION) break;
      if (!f && y.required) lacking += lacking.empty() ? y.name : std::string(", ") + y.name;
    }
    if (!s.fn[F_VERSION]) {
      LOG_ERR(BD_LOG_TAG, "%s error: Is not a valid module\n ", lib->lib);
      g_smif.failed = true;
      os_dlclose(dl);
      continue;
    }
    const char* ver = reinterpret_cast<fn_version>(s.fn[F_VERSION])();
    LOG_DBG(BD_LOG_TAG, "%s ver=%s\n", lib->lib, ver ? ver : "");
    if (!lacking.empty()) {
      LOG_WARN(BD_LOG_TAG, "%s lacks %s: format %s disabled\n", lib->lib, lacking.c_str(), lib->name);
      g_smif.missing.emplace_back(lib, "lacks " + lacking);
      os_dlclose(dl);
      continue;
    }
    g_smif.slots.push_back(s);
  }
  return g_smif.failed ? -1 : 0;
}

int smif_start(const bd_smif_lib_file* files, size_t n) {
  std::lock_guard<std::mutex> lk(g_smif_mu);
  return smif_start_locked(files, n);
}

// The image libraries are loaded at the first open of an image of theirs, not at start-up: a job
// that opens none never pays for them.
int bdrv_smif_init() { return 0; }

void bdrv_smif_exit() {
  std::lock_guard<std::mutex> lk(g_smif_mu);
  smif_unload();
}

// ---------------------------------------------------------------- open devices

// "*.e01" patterns joined by ";", ASCII case ignored.
bool matches(const char* patterns, const std::string& path) {
  return str_glob_match_list(patterns, ";", path.c_str(), true);
}

struct smif_dev {
  smif_slot slot;        // a copy: the registry may be restarted while devices stay open
  void* h = nullptr;     // the library's handle
  bd_dev* dev = nullptr;
  uint32_t flags = 0;
  bool writing = false;
  bool finalized = false;
  int read_timeout = 15;
  std::string username, password;
  int debug = 0;
  uint32_t bps = 512;    // bytes per sector of the image
  int64_t next = 0;      // EWF writing: the next offset (bytes written so far)
  void* md5 = nullptr;
  void* sha1 = nullptr;
  // Large writes are hashed by two workers while libewf compresses the same bytes.
  thread_pool* pool = nullptr;
  struct hash_job {
    const hash_alg* alg;
    void* ctx;
    const void* buf;
    uint32_t len;
  } jobs[2] = {};
  std::string path;
};

int hash_job_run(void* arg) {
  auto* j = static_cast<smif_dev::hash_job*>(arg);
  j->alg->update(j->ctx, j->buf, j->len);
  return 0;
}

template <class F>
F fn(const smif_dev* d, smif_fn i) {
  return reinterpret_cast<F>(d->slot.fn[i]);
}

void free_err(const smif_dev* d, yerr* err) {
  if (*err && d->slot.fn[F_ERR_FREE]) fn<fn_err_free>(d, F_ERR_FREE)(err);
  *err = nullptr;
}

// The library's message of err after its first ":" (libyal texts read "function: message").
std::string err_text(const smif_dev* d, yerr err) {
  if (!err) return "library call failed";
  std::vector<char> buf(4096);
  if (fn<fn_err_sprint>(d, F_ERR_SPRINT)(err, buf.data(), buf.size()) < 0) return "library call failed";
  buf.back() = 0;
  std::string t = buf.data();
  size_t c = t.find(':');
  if (c != std::string::npos) t = t.substr(c + 1);
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.erase(0, 1);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t.empty() ? "library call failed" : t;
}

// A failed library call: what, the backtrace between two dashed lines, and -1 with the
// library's text in the device's err. The error is freed.
int lib_fail(smif_dev* d, yerr* err, const char* what) {
  LOG_ERR(BD_LOG_TAG, "%s", what);
  if (*err) {
    std::vector<char> bt(16384);
    if (fn<fn_err_sprint>(d, F_ERR_BT)(*err, bt.data(), bt.size()) >= 0) {
      bt.back() = 0;
      LOG_ERR(BD_LOG_TAG, "--------------------------------------------\n");
      LOG_ERR(BD_LOG_TAG, "%s\n", bt.data());
      LOG_ERR(BD_LOG_TAG, "--------------------------------------------\n");
    }
  }
  ERRP_SET(&d->dev->err, VERR_GENERAL, "%s", err_text(d, *err).c_str());
  free_err(d, err);
  return VERR_GENERAL;
}

void hex(const uint8_t* p, int n, char* out) {
  static const char* k = "0123456789abcdef";
  for (int i = 0; i < n; i++) {
    out[2 * i] = k[p[i] >> 4];
    out[2 * i + 1] = k[p[i] & 15];
  }
  out[2 * n] = 0;
}

// Ends a device: the EWF image written is given its digests and finished. 0 or -1 (logged).
int smif_finish(smif_dev* d) {
  int r = 0;
  yerr err = nullptr;
  if (d->h && d->writing && !d->finalized) {
    d->finalized = true;
    if (d->next % d->bps != 0) {
      LOG_ERR(BD_LOG_TAG, "EWF images hold whole sectors: fsize=%lld sector_size=%d\n",
              (long long)d->next, (int)d->bps);
      r = -1;
    }
    uint8_t dg[20];
    char txt[41];
    if (d->md5) {
      g_hash_algs[0].final(d->md5, dg);
      hex(dg, 16, txt);
      if (fn<fn_set_value>(d, F_SET_HASH)(d->h, (const uint8_t*)"MD5", 3, (const uint8_t*)txt, 32, &err) != 1) {
        LOG_ERR(BD_LOG_TAG, "set hash MD5 failed: %s\n", err_text(d, err).c_str());
        free_err(d, &err);
      }
    }
    if (d->sha1) {
      g_hash_algs[1].final(d->sha1, dg);
      hex(dg, 20, txt);
      if (fn<fn_set_value>(d, F_SET_HASH)(d->h, (const uint8_t*)"SHA1", 4, (const uint8_t*)txt, 40, &err) != 1) {
        LOG_ERR(BD_LOG_TAG, "set hash SHA1 failed: %s\n", err_text(d, err).c_str());
        free_err(d, &err);
      }
    }
    if (fn<fn_finalize>(d, F_FINALIZE)(d->h, &err) < 0) {
      LOG_ERR(BD_LOG_TAG, "write_finalize [%s] failed: %s\n", d->path.c_str(), err_text(d, err).c_str());
      free_err(d, &err);
      r = -1;
    }
  }
  if (d->h) {
    if (fn<fn_close>(d, F_CLOSE)(d->h, &err) != 0) {
      LOG_ERR(BD_LOG_TAG, "handle_close [%s] failed: %s\n", d->path.c_str(), err_text(d, err).c_str());
      free_err(d, &err);
      if (d->writing) r = -1;
    }
    fn<fn_free>(d, F_FREE)(&d->h, &err);
    free_err(d, &err);
    d->h = nullptr;
  }
  thread_ctx_exit(d->pool);
  d->pool = nullptr;
  hash_alg_ctx_free(d->md5);
  hash_alg_ctx_free(d->sha1);
  d->md5 = d->sha1 = nullptr;
  return r;
}

void* open_fail(smif_dev* d) {
  smif_finish(d);
  delete d;
  return nullptr;
}

bool exists(const std::string& p) {
  errp e;
  errp_clear(&e);
  os_file* f = os_file_open(p.c_str(), OS_FILE_READ, &e);
  if (!f) return false;
  os_file_close(f);
  return true;
}

// EWF image for writing: every parameter, header value and the digests of the data.
void* open_ewf_write(smif_dev* d, const char* url) {
  bd_dev* dev = d->dev;
  yerr err = nullptr;
  // libewf appends ".E01" itself: it gets the path without it, and only that name is written.
  if (d->path.size() <= 4 || d->path.compare(d->path.size() - 4, 4, ".E01") != 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "EWF images are written under a name ending in \".E01\": %s",
             d->path.c_str());
    return open_fail(d);
  }
  if (!(d->flags & BD_OPEN_TRUNC) && exists(d->path)) {
    // A reopen inside a job: the image cannot be continued, and starting it again would lose
    // what was written.
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "EWF image %s exists and cannot be continued", d->path.c_str());
    return open_fail(d);
  }
  const uint32_t ss = dev->sector_size ? dev->sector_size : 512;
  const int64_t fsize = url_get_param_int64(url, "fsize", 0);
  if (fsize > 0 && fsize % ss != 0) {
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "EWF images hold whole sectors: fsize=%lld sector_size=%d",
             (long long)fsize, (int)ss);
    return open_fail(d);
  }
  char lvl[64];
  url_get_param(url, "pack_level", "0", lvl, sizeof lvl);
  char* end = nullptr;
  long level = strtol(lvl, &end, 10);
  if (!lvl[0] || *end || level < 0 || level > 2) {
    ERRP_SET(&dev->err, VERR_GENERAL, "url param %s=%s invalid", "pack_level", lvl);
    return open_fail(d);
  }
  std::string base = d->path.substr(0, d->path.size() - 4);
  char* names[1] = {base.data()};
  if (fn<fn_init>(d, F_INIT)(&d->h, &err) != 1) {
    d->h = nullptr;
    lib_fail(d, &err, "handle_init failed\n");
    return open_fail(d);
  }
  if (fn<fn_openn>(d, F_OPEN)(d->h, names, 1, kOpenWrite, &err) != 1) {
    lib_fail(d, &err, "handle_open failed\n");
    fn<fn_free>(d, F_FREE)(&d->h, &err);
    free_err(d, &err);
    d->h = nullptr;
    return open_fail(d);
  }
  d->writing = true;
  d->bps = ss;
  if (d->slot.fn[F_SET_FORMAT] && fn<fn_set_format>(d, F_SET_FORMAT)(d->h, kFormatEncase6, &err) != 1) {
    lib_fail(d, &err, "set_format failed\n");
    return open_fail(d);
  }
  if (fn<fn_set_u32>(d, F_SET_BPS)(d->h, ss, &err) != 1) {
    lib_fail(d, &err, "set_bytes_per_sector failed\n");
    return open_fail(d);
  }
  if (fn<fn_set_u64>(d, F_SET_SEG)(d->h, 0, &err) != 1 ||
      (d->slot.fn[F_SET_CMETHOD] && fn<fn_set_cmethod>(d, F_SET_CMETHOD)(d->h, 1, &err) != 1)) {
    lib_fail(d, &err, "ewf_set_maximum_segment_size failed\n");
    return open_fail(d);
  }
  if (fn<fn_set_cvalues>(d, F_SET_CVALUES)(d->h, (int8_t)level, 0, &err) != 1) {
    lib_fail(d, &err, "set_compression_values failed\n");
    return open_fail(d);
  }
  static const char* const kHeaders[][2] = {
      {"case_number", "case_number"},       {"evidence_number", "evidence_number"},
      {"description", "description"},       {"examiner", "examiner_name"},
      {"ewf_notes", "notes"},               {"acquiry_os_ver", "acquiry_operating_system"},
      {"acquiry_soft_ver", "acquiry_software_version"},
  };
  std::vector<char> val(BD_URL_MAX);
  for (const auto& hv : kHeaders) {
    if (!url_has_param(url, hv[0])) continue;
    url_get_param(url, hv[0], "", val.data(), val.size());
    if (fn<fn_set_value>(d, F_SET_HDR)(d->h, (const uint8_t*)hv[1], strlen(hv[1]),
                                       (const uint8_t*)val.data(), strlen(val.data()), &err) != 1) {
      std::string what = std::string("set header ") + hv[1] + " failed\n";
      lib_fail(d, &err, what.c_str());
      return open_fail(d);
    }
  }
  d->md5 = hash_alg_ctx_new(&g_hash_algs[0]);
  d->sha1 = hash_alg_ctx_new(&g_hash_algs[1]);
  if (!d->md5 || !d->sha1) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return open_fail(d);
  }
  g_hash_algs[0].init(d->md5);
  g_hash_algs[1].init(d->sha1);
  LOG_INFO(BD_LOG_TAG, "fsize=%lld ###\n", (long long)fsize);
  dev->fsize = 0;
  return d;
}

void* open_read(smif_dev* d) {
  bd_dev* dev = d->dev;
  yerr err = nullptr;
  const int fmt = d->slot.lib->fmt;
  if (fn<fn_init>(d, F_INIT)(&d->h, &err) != 1) {
    d->h = nullptr;
    lib_fail(d, &err, "handle_init failed\n");
    return open_fail(d);
  }
  bool opened = false;
  if (fmt == SMIF_EWF || fmt == SMIF_SMRAW) {
    char** names = nullptr;
    int n = 0;
    int g = fmt == SMIF_EWF
                ? fn<fn_glob_ewf>(d, F_GLOB)(d->path.c_str(), d->path.size(), 0, &names, &n, &err)
                : fn<fn_glob_smraw>(d, F_GLOB)(d->path.c_str(), d->path.size(), &names, &n, &err);
    if (g != 1) {
      lib_fail(d, &err, fmt == SMIF_EWF ? "ewf_glob failed\n" : "smraw_glob failed\n");
    } else {
      if (fn<fn_openn>(d, F_OPEN)(d->h, names, n, kOpenRead, &err) != 1)
        lib_fail(d, &err, "handle_glob_open failed\n");
      else
        opened = true;
      fn<fn_glob_free>(d, F_GLOB_FREE)(names, n, &err);
      free_err(d, &err);
    }
  } else {
    if (fn<fn_open1>(d, F_OPEN)(d->h, d->path.c_str(), kOpenRead, &err) != 1)
      lib_fail(d, &err, "handle_open failed\n");
    else
      opened = true;
  }
  if (!opened) {
    fn<fn_free>(d, F_FREE)(&d->h, &err);
    free_err(d, &err);
    d->h = nullptr;
    return open_fail(d);
  }
  if (fmt == SMIF_VMDK) {
    // Extent files named by the descriptor lie beside it.
    size_t slash = d->path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : d->path.substr(0, slash);
    if (fn<fn_set_ext_path>(d, F_SET_EXT_PATH)(d->h, dir.c_str(), dir.size(), &err) != 1 ||
        fn<fn_open_ext>(d, F_OPEN_EXT)(d->h, &err) != 1) {
      lib_fail(d, &err, "handle_openex failed\n");
      return open_fail(d);
    }
  }
  uint64_t msize = 0;
  if (fn<fn_get_u64>(d, F_MSIZE)(d->h, &msize, &err) != 1 || msize > (uint64_t)INT64_MAX) {
    lib_fail(d, &err, "get_msize failed\n");
    return open_fail(d);
  }
  dev->fsize = (int64_t)msize;
  if (d->slot.fn[F_BPS]) {
    uint32_t bps = 0;
    if (fn<fn_get_u32>(d, F_BPS)(d->h, &bps, &err) != 1) {
      lib_fail(d, &err, "get_sector_size failed\n");
      return open_fail(d);
    }
    if (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) {
      d->bps = bps;
      if (dev->sector_size == 0) dev->sector_size = bps;
    }
  }
  return d;
}

int bdrv_smif_probe(const char* url, uint32_t, void*) {
  static const char* const kExts[] = {".000", ".001", ".vmdk", ".vhd", ".vhdx", ".s01", ".e01",
                                     ".ex01", ".l01", ".lx01", ".qcow", ".qcow2", ".qcow3"};
  for (const char* e : kExts)
    if (bd_url_is_file_ext(url, e)) return 0;
  return 1;
}

void* bdrv_smif_open(const char* url, bd_open_ctx* ctx) {
  bd_dev* dev = ctx->dev;
  std::vector<char> pbuf(BD_URL_MAX);
  if (url_get_path(url, pbuf.data(), pbuf.size()) != 0 || !pbuf[0]) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return nullptr;
  }
  std::string path = pbuf.data();
  if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
  for (char& c : path)
    if (c == '\\') c = '/';
  smif_slot slot;
  {
    std::lock_guard<std::mutex> lk(g_smif_mu);
    if (!g_smif.started) smif_start_locked(kFiles, std::size(kFiles));
    if (g_smif.failed) {
      ERRP_SET(&dev->err, VERR_GENERAL, "libyal init failed");
      return nullptr;
    }
    const smif_slot* found = nullptr;
    for (const smif_slot& s : g_smif.slots)
      if (matches(s.lib->patterns, path)) found = &s;
    if (!found) {
      std::string why;
      for (const auto& m : g_smif.missing)
        if (matches(m.first->patterns, path)) why = std::string(m.first->lib) + ": " + m.second;
      if (why.empty())
        ERRP_SET(&dev->err, VERR_GENERAL, "libyal drv init failed");
      else
        ERRP_SET(&dev->err, VERR_GENERAL, "libyal drv init failed (%s)", why.c_str());
      return nullptr;
    }
    slot = *found;
  }
  const uint32_t f = ctx->flags;
  const bool ewf = slot.lib->fmt == SMIF_EWF;
  const bool write = (f & (BD_OPEN_WRITE | BD_OPEN_RDWR)) != 0;
  if (ewf && (f & BD_OPEN_APPEND)) {
    ERRP_SET(&dev->err, VERR_GENERAL, "This format does not support resume");
    return nullptr;
  }
  if (ewf && write && !(f & BD_OPEN_CREATE)) {
    ERRP_SET(&dev->err, VERR_GENERAL, "Only supports creating and writing files");
    return nullptr;
  }
  if (!ewf && write) {
    ERRP_SET(&dev->err, VERR_GENERAL, "Only read-only operations are supported");
    return nullptr;
  }
  auto* d = new (std::nothrow) smif_dev();
  if (!d) {
    ERRP_SET0(&dev->err, VERR_NO_MEMORY);
    return nullptr;
  }
  d->slot = slot;
  d->dev = dev;
  d->flags = f;
  d->path = path;
  d->read_timeout = url_get_param_int(url, "read_timeout", 15);
  d->debug = url_get_param_int(url, "debug", 0);
  std::vector<char> val(BD_URL_MAX);
  url_get_param(url, "username", "", val.data(), val.size());
  d->username = val.data();
  url_get_param(url, "password", "", val.data(), val.size());
  d->password = val.data();
  return write ? open_ewf_write(d, url) : open_read(d);
}

int bdrv_smif_close(void* priv) {
  auto* d = static_cast<smif_dev*>(priv);
  if (!d) return 0;
  int r = smif_finish(d);
  delete d;
  return r;
}

// A read of offset..offset+len that overlaps a chunk whose checksum failed: libewf gave zeros
// with success for it.
bool ewf_damaged(smif_dev* d, int64_t offset, int64_t len) {
  yerr err = nullptr;
  uint32_t n = 0;
  if (fn<fn_get_u32>(d, F_NCKERR)(d->h, &n, &err) != 1) {
    free_err(d, &err);
    return false;
  }
  for (uint32_t i = 0; i < n; i++) {
    uint64_t first = 0, count = 0;
    if (fn<fn_ckerr>(d, F_CKERR)(d->h, i, &first, &count, &err) != 1) {
      free_err(d, &err);
      continue;
    }
    const uint64_t a = first * d->bps, b = (first + count) * d->bps;
    if (a < (uint64_t)(offset + len) && b > (uint64_t)offset) return true;
  }
  return false;
}

int bdrv_smif_read(bd_dev* dev, void* priv, int64_t offset, void* buf, uint32_t len) {
  auto* d = static_cast<smif_dev*>(priv);
  if (d->writing) {
    ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
    return VERR_NOT_SUPPORTED;
  }
  if (offset < 0) {
    ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
    return VERR_INVALID_PARAM;
  }
  if (offset >= dev->fsize) return 0;
  if ((int64_t)len > dev->fsize - offset) len = (uint32_t)(dev->fsize - offset);
  yerr err = nullptr;
  ssize_t n = fn<fn_read_at>(d, F_READ)(d->h, buf, len, offset, &err);
  if (n < 0) {
    std::string t = err_text(d, err);
    LOG_ERR(BD_LOG_TAG, "read [%s] offset=%lld len=%u error: %s\n", d->path.c_str(), (long long)offset,
            len, t.c_str());
    ERRP_SET(&dev->err, VERR_GENERAL, "%s", t.c_str());
    free_err(d, &err);
    return VERR_GENERAL;
  }
  if (d->slot.lib->fmt == SMIF_EWF && n > 0 && ewf_damaged(d, offset, n)) {
    ERRP_SET0(&dev->err, -254);
    return -254;
  }
  return (int)n;
}

int bdrv_smif_write(bd_dev* dev, void* priv, int64_t offset, const void* buf, uint32_t len) {
  auto* d = static_cast<smif_dev*>(priv);
  if (!d->writing) {
    ERRP_SET(&dev->err, VERR_GENERAL, "Only read-only operations are supported");
    return VERR_GENERAL;
  }
  if (offset != d->next) {
    LOG_ERR(BD_LOG_TAG, "pos=%lld != w_offset=%lld\n", (long long)offset, (long long)d->next);
    ERRP_SET(&dev->err, VERR_INVALID_PARAM, "Only supports tail write data");
    return VERR_INVALID_PARAM;
  }
  // The digests: beside the library's work for large writes, else here.
  bool beside = false;
  if (len >= 65536) {
    if (!d->pool) {
      thread_pool_param pp{2, "ewf_hash"};
      d->pool = thread_pool_init(&pp);
    }
    d->jobs[0] = {&g_hash_algs[0], d->md5, buf, len};
    d->jobs[1] = {&g_hash_algs[1], d->sha1, buf, len};
    beside = d->pool && thead_ctx_create(d->pool, hash_job_run, &d->jobs[0]) == 0;
    if (beside && thead_ctx_create(d->pool, hash_job_run, &d->jobs[1]) != 0) {
      while (thread_pool_wait_idle(d->pool, 60000) != 0) {
      }
      g_hash_algs[1].update(d->sha1, buf, len);
    }
  }
  yerr err = nullptr;
  ssize_t n = d->slot.fn[F_WRITE_SEQ] ? fn<fn_write_seq>(d, F_WRITE_SEQ)(d->h, buf, len, &err)
                                      : fn<fn_write_at>(d, F_WRITE)(d->h, buf, len, offset, &err);
  if (beside) {
    // The workers read buf: the caller gets it back only when they are done.
    while (thread_pool_wait_idle(d->pool, 60000) != 0) {
    }
  }
  if (n < 0 || (size_t)n != len) {
    std::string t = n < 0 ? err_text(d, err) : "short write";
    LOG_ERR(BD_LOG_TAG, "write [%s] offset=%lld len=%u error: %s\n", d->path.c_str(), (long long)offset,
            len, t.c_str());
    ERRP_SET(&dev->err, VERR_GENERAL, "%s", t.c_str());
    free_err(d, &err);
    return VERR_GENERAL;
  }
  if (!beside) {
    g_hash_algs[0].update(d->md5, buf, len);
    g_hash_algs[1].update(d->sha1, buf, len);
  }
  d->next += len;
  return (int)len;
}

int64_t bdrv_smif_size(bd_dev* dev, void* priv) {
  auto* d = static_cast<smif_dev*>(priv);
  return d->writing ? d->next : dev->fsize;
}

int bdrv_smif_ioctl(bd_dev* dev, void* priv, int code, void* payload, uint32_t payload_len) {
  auto* d = static_cast<smif_dev*>(priv);
  switch (code) {
    case BLOCK_GET_PACK_TYPE:
      if (!payload || payload_len < sizeof(uint32_t)) break;
      *static_cast<uint32_t*>(payload) = 0;
      return 0;
    case BLOCK_TRUNCATE_WRITTEN:
      return 0;
    case BLOCK_GET_INFO: {
      if (!payload || payload_len < sizeof(bd_raw_info)) break;
      auto* ri = static_cast<bd_raw_info*>(payload);
      ri->kind = d->writing ? 2 : 6;
      ri->size = d->writing ? d->next : dev->fsize;
      ri->sector_size = d->bps;
      snprintf(ri->desc, sizeof ri->desc, "bd_type=%s", d->slot.lib->name);
      return 0;
    }
    default:
      ERRP_SET0(&dev->err, VERR_NOT_SUPPORTED);
      return VERR_NOT_SUPPORTED;
  }
  ERRP_SET0(&dev->err, VERR_INVALID_PARAM);
  return VERR_INVALID_PARAM;
}

}  // namespace

int bdrv_smif_restart(const bd_smif_lib_file* files, size_t n) {
  if (!files) return smif_start(kFiles, std::size(kFiles));
  return smif_start(files, n);
}

const bd_drv bd_drv_smif = {
    .type = BD_DRV_SMIF,
    .probe_ctx = nullptr,
    .name = "smif",
    .exts = "",
    .support_open = 0,
    .caps = BD_CAP_IMAGE,
    .priv_size = 0,
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_smif_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_smif_size,
    .bdrv_ioctl = bdrv_smif_ioctl,
    .bdrv_init = bdrv_smif_init,
    .bdrv_exit = bdrv_smif_exit,
};
