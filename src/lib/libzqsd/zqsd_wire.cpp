// Frame and attribute encoding of the remote file-server protocol (zqsd_wire.h).
#include "libzqsd/zqsd_wire.h"

#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libnet/net.h"

#define ZQSD_TAG "sdcli"

namespace {

void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// Bytes of the name part for a name of n characters: 2 + n + 1, raised to a multiple of 4.
uint32_t name_part(uint32_t n) { return zqsd_round4(2 + n + 1); }

void set_root_len(zqsd_msg* m) { put_be(m->buf + 5, m->len, 3); }

// Appends a named attribute header with room for a payload of plen bytes; returns the payload
// pointer, or null (m->err set) when it does not fit.
uint8_t* add_attr(zqsd_msg* m, const char* name, int32_t type, uint32_t plen) {
  if (m->err) return nullptr;
  size_t nl = strlen(name);
  if (nl > 0xFFFF) {
    m->err = VERR_OVERFLOW;
    return nullptr;
  }
  uint64_t alen = 4 + (uint64_t)name_part((uint32_t)nl) + plen;
  uint64_t body = (uint64_t)m->len + zqsd_round4((uint32_t)0) + ((alen + 3) & ~3ull);
  if (alen > ZQSD_LEN_MAX || body > ZQSD_LEN_MAX) {
    m->err = VERR_OVERFLOW;
    return nullptr;
  }
  if (zqsd_msg_grow(m, 4 + body) != 0) return nullptr;
  uint8_t* a = m->buf + 4 + m->len;
  // The header and the fill bytes after the payload are zeroed here; the payload is the caller's
  // to fill (a reserved data area of a read reply is megabytes: zeroing it cost a tenth of the
  // daemon's time), and a reserve never committed is zeroed before it is sent.
  uint32_t hdr = 4 + name_part((uint32_t)nl);
  uint32_t padded = (uint32_t)((alen + 3) & ~3ull);
  memset(a, 0, hdr);
  memset(a + alen, 0, padded - (uint32_t)alen);
  a[0] = (uint8_t)(0x80 | type);
  put_be(a + 1, alen, 3);
  put_be(a + 4, nl, 2);
  memcpy(a + 6, name, nl);
  m->reserved = 0;
  m->len = (uint32_t)body;
  set_root_len(m);
  return a + 4 + name_part((uint32_t)nl);
}

}  // namespace

const char* zqsd_status_str(int32_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "net error";
    case 2: return "net data error";
    case 3: return "timeout error";
    case 4: return "zqsd srv error";
    case 5: return "memory error";
    case 6: return "user stop error";
    case 7: return "unpack data error";
    case 8: return "data len error";
    default: return "unkown error";
  }
}

int zqsd_msg_grow(zqsd_msg* m, uint64_t bytes) {
  if (bytes <= m->cap) return 0;
  if (bytes > 4 + (uint64_t)ZQSD_LEN_MAX + 4) {
    m->err = VERR_OVERFLOW;
    return -1;
  }
  uint64_t cap = (bytes + 255) & ~255ull;
  auto* nb = static_cast<uint8_t*>(realloc(m->buf, (size_t)cap));
  if (!nb) {
    m->err = VERR_NO_MEMORY;
    return -1;
  }
  m->buf = nb;
  m->cap = (uint32_t)cap;
  return 0;
}

int zqsd_msg_start(zqsd_msg* m) {
  m->err = 0;
  m->reserved = 0;
  if (zqsd_msg_grow(m, 256) != 0) return -1;
  memset(m->buf, 0, 8);
  m->buf[4] = ZQSD_T_TABLE;
  m->len = 4;
  set_root_len(m);
  return 0;
}

int zqsd_msg_add_str(zqsd_msg* m, const char* name, const char* v) {
  size_t n = strlen(v ? v : "");
  if (n >= ZQSD_LEN_MAX) {
    m->err = VERR_OVERFLOW;
    return -1;
  }
  uint8_t* p = add_attr(m, name, ZQSD_T_STRING, (uint32_t)n + 1);
  if (!p) return -1;
  if (n) memcpy(p, v, n);
  p[n] = 0;
  return 0;
}

int zqsd_msg_add_i32(zqsd_msg* m, const char* name, int32_t v) {
  uint8_t* p = add_attr(m, name, ZQSD_T_INT32, 4);
  if (!p) return -1;
  put_be(p, (uint32_t)v, 4);
  return 0;
}

int zqsd_msg_add_i64(zqsd_msg* m, const char* name, int64_t v) {
  uint8_t* p = add_attr(m, name, ZQSD_T_INT64, 8);
  if (!p) return -1;
  put_be(p, (uint64_t)v, 8);
  return 0;
}

int zqsd_msg_add_bytes(zqsd_msg* m, const char* name, const void* src, uint32_t n) {
  uint8_t* p = add_attr(m, name, ZQSD_T_BYTES, n);
  if (!p) return -1;
  if (n) memcpy(p, src, n);
  return 0;
}

uint8_t* zqsd_msg_reserve(zqsd_msg* m, const char* name, uint32_t cap) {
  uint32_t at = m->len;
  uint8_t* p = add_attr(m, name, ZQSD_T_BYTES, cap);
  if (p) m->reserved = at;
  return p;
}

void zqsd_msg_commit(zqsd_msg* m, uint32_t used) {
  if (!m->reserved || m->err) return;
  uint8_t* a = m->buf + 4 + m->reserved;
  uint32_t alen = zqsd_be24(a + 1);
  uint32_t hdr = 4 + name_part(zqsd_be16(a + 4));
  uint32_t cap = alen - hdr;
  if (used > cap) used = cap;
  alen = hdr + used;
  put_be(a + 1, alen, 3);
  m->len = m->reserved + zqsd_round4(alen);
  memset(a + alen, 0, zqsd_round4(alen) - alen);  // fill bytes after the payload
  set_root_len(m);
  m->reserved = 0;
}

uint8_t* zqsd_msg_body(const zqsd_msg* m) { return m->buf + 4; }

void zqsd_msg_free(zqsd_msg* m) {
  free(m->buf);
  *m = zqsd_msg{};
}

int zqsd_send_request(net* n, zqsd_msg* m, uint8_t proto, uint8_t cmd) {
  if (m->err) {
    LOG_INFO(ZQSD_TAG, "reqest too long or out of memory [err=%d]\n", (int)m->err);
    return -2;
  }
  if (!m->buf || m->len < 4) {
    LOG_INFO(ZQSD_TAG, "reqest need len >= 4 [len=%d]\n", m->buf ? (int)m->len : 0);
    return 0;
  }
  if (m->reserved) {  // a reserved payload its caller never committed: no stale heap bytes go out
    uint8_t* a = m->buf + 4 + m->reserved;
    uint32_t hdr = 4 + name_part(zqsd_be16(a + 4));
    memset(a + hdr, 0, zqsd_be24(a + 1) - hdr);
  }
  m->buf[0] = 'Z';
  m->buf[1] = 'Q';
  m->buf[2] = proto;
  m->buf[3] = cmd;
  uint32_t total = 4 + m->len;  // head and body in one write
  int w = net_write(n, m->buf, total);
  if (w != (int)total) {
    LOG_DBG(ZQSD_TAG, "net_write head len=%d error\n", (int)total);
    return -1;
  }
  return 0;
}

int32_t zqsd_head_check(const uint8_t* h, uint32_t* padded) {
  if (h[0] != 'Z' || h[1] != 'Q') {
    LOG_DBG(ZQSD_TAG, "magic error %02x %02x\n", h[0], h[1]);
    return ZQSD_ST_DATA;
  }
  if (h[4] != ZQSD_T_TABLE) {
    LOG_DBG(ZQSD_TAG, "root type error %02x\n", h[4]);
    return ZQSD_ST_DATA;
  }
  uint32_t l = zqsd_be24(h + 5);
  if (l < 4) {
    LOG_DBG(ZQSD_TAG, "root len=%u < 4\n", l);
    return ZQSD_ST_DATA;
  }
  *padded = zqsd_round4(l);
  return ZQSD_ST_OK;
}

int32_t zqsd_recv_frame(net* n, zqsd_msg* m, uint32_t max_len) {
  int32_t st = ZQSD_ST_OK;
  uint32_t padded = 0;
  if (zqsd_msg_grow(m, 256) != 0) {
    LOG_ERR(ZQSD_TAG, "malloc [%d] erorr\n", 256);
    return ZQSD_ST_MEM;
  }
  int r = net_read(n, m->buf, ZQSD_HEAD_LEN);
  if (r < 0) {
    st = ZQSD_ST_NET;
  } else if (r == 0) {
    st = n->err.no == VERR_TIMEOUT ? ZQSD_ST_TIMEOUT : ZQSD_ST_NET;
  } else if (r != ZQSD_HEAD_LEN) {
    LOG_DBG(ZQSD_TAG, "net_read head len=%d need=%d\n", r, ZQSD_HEAD_LEN);
    st = ZQSD_ST_DATA_LEN;
  } else if ((st = zqsd_head_check(m->buf, &padded)) == ZQSD_ST_OK) {
    if (max_len && padded > max_len) {
      LOG_DBG(ZQSD_TAG, "root len=%u > max=%u\n", padded, max_len);
      st = ZQSD_ST_DATA;
    } else if (zqsd_msg_grow(m, (uint64_t)padded + 4) != 0) {
      LOG_ERR(ZQSD_TAG, "malloc [%d] erorr\n", (int)(padded + 4));
      return ZQSD_ST_MEM;
    } else if (padded > 4) {
      r = net_read(n, m->buf + ZQSD_HEAD_LEN, padded - 4);
      if (r < 0) {
        st = ZQSD_ST_NET;
      } else if ((uint32_t)r != padded - 4) {
        LOG_INFO(ZQSD_TAG, "net_read len=%d need=%d\n", r, (int)(padded - 4));
        st = ZQSD_ST_DATA_LEN;
      }
    }
  }
  if (st != ZQSD_ST_OK) {
    LOG_DBG(ZQSD_TAG, "ret=%d error:[%s]\n", (int)st, zqsd_status_str(st));
    m->len = 0;
    return st;
  }
  m->len = padded;
  return ZQSD_ST_OK;
}

// Decoding rules:
// 1. Walk the root's members in order; stop at one whose length is 0 or whose padded length is
//    more than what is left.
// 2. A member is a candidate for a policy entry when the entry's type (unless 0) is the
//    member's and its name length is the entry's. A candidate must be valid (extended, room for
//    the name header, the name inside the member and ending in 0, type at most 8, a payload
//    that fits its type); an invalid candidate ends the walk. A valid candidate with the entry's
//    name fills the slot when it is still empty.
int zqsd_parse(const zqsd_pol* pol, int npol, const uint8_t* body, uint32_t len, zqsd_val* out) {
  for (int i = 0; i < npol; i++) out[i] = zqsd_val{};
  if (!body || len < 4) return 0;
  uint32_t end = zqsd_round4(zqsd_be24(body + 1));
  if (end > len) end = len;
  uint32_t off = 4;
  int filled = 0;
  while (off + 4 <= end) {
    const uint8_t* a = body + off;
    uint32_t mlen = zqsd_be24(a + 1);
    if (mlen == 0 || zqsd_round4(mlen) > end - off) break;
    int32_t type = a[0] & 0x7f;
    bool ext = a[0] & 0x80;
    int64_t nlen = mlen >= 6 ? (int64_t)zqsd_be16(a + 4) : -1;
    for (int i = 0; i < npol; i++) {
      if (pol[i].type && pol[i].type != type) continue;
      if (nlen != (int64_t)strlen(pol[i].name)) continue;
      // Candidate: validate.
      uint32_t np = name_part((uint32_t)nlen);
      bool ok = ext && type <= ZQSD_T_MAX && 4 + np <= mlen && a[6 + nlen] == 0;
      uint32_t plen = ok ? mlen - 4 - np : 0;
      const uint8_t* pay = a + 4 + np;
      if (ok) {
        switch (type) {
          case ZQSD_T_STRING: ok = plen >= 1 && pay[plen - 1] == 0; break;
          case ZQSD_T_INT64: ok = plen == 8; break;
          case ZQSD_T_INT32: ok = plen == 4; break;
          case ZQSD_T_INT16: ok = plen == 2; break;
          case ZQSD_T_INT8: ok = plen == 1; break;
          default: break;
        }
      }
      if (!ok) return filled;
      if (!out[i].set && memcmp(a + 6, pol[i].name, (size_t)nlen) == 0) {
        out[i] = zqsd_val{pay, plen, type, 1};
        filled++;
      }
    }
    off += zqsd_round4(mlen);
  }
  return filled;
}

int32_t zqsd_val_i32(const zqsd_val* v) { return v->set && v->n >= 4 ? (int32_t)(uint32_t)get_be(v->p, 4) : 0; }
int64_t zqsd_val_i64(const zqsd_val* v) { return v->set && v->n >= 8 ? (int64_t)get_be(v->p, 8) : 0; }
const char* zqsd_val_str(const zqsd_val* v) {
  return v->set && v->type == ZQSD_T_STRING && v->n ? reinterpret_cast<const char*>(v->p) : "";
}

int cli_blobmsg_parse(const zqsd_pol* pol, int npol, const uint8_t* body, uint32_t len, zqsd_val* out) {
  zqsd_parse(pol, npol, body, len, out);
  for (int i = 0; i < 2 && i < npol; i++) {
    if (!out[i].set) {
      LOG_DBG(ZQSD_TAG, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  if (zqsd_val_i32(&out[0]) != 0) return 0;
  for (int i = 2; i < npol; i++) {
    if (!out[i].set) {
      LOG_ERR(ZQSD_TAG, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  return 0;
}

uint64_t zqsd_ver_num(const char* s) {
  if (!s || !*s) return 0;
  uint64_t parts[4] = {0, 0, 0, 0};
  int n = 0;
  const char* p = s;
  for (;;) {
    if (*p < '0' || *p > '9') return 0;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (uint64_t)(*p - '0');
      if (v > 0xFFFF) return 0;
      p++;
    }
    if (n == 4) return 0;
    parts[n++] = v;
    if (*p == 0) break;
    if (*p != '.') return 0;
    p++;
  }
  if (parts[0] == 0) return 0;
  return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}
