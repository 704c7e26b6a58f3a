// Connection, login and set-up of the remote file-server client (zqsd_cli.h).
#include "libzqsd/zqsd_cli.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpack/zcomp.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/url.h"
#include "libpwd/pwd.h"
#include "libzqsd/zqsd_cli_int.h"

namespace {

constexpr int kIoBuf = 2 * 1024 * 1024;
constexpr size_t kCertMax = 256;

const zqsd_pol kPolErr[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}};
const zqsd_pol kPolOsType[] = {{"os_type", ZQSD_T_INT32}};
const zqsd_pol kPolLogin1[] = {
    {"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"ver", ZQSD_T_INT32}, {"cert", ZQSD_T_STRING}};
const zqsd_pol kPolInfo[] = {{"errno", ZQSD_T_INT32}, {"errno_str", ZQSD_T_STRING}, {"info", ZQSD_T_STRING}};

bool g_inited = false;

void copy_text(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

void wipe(std::string& s) {
  if (!s.empty()) libpwd_wipe(s.data(), s.size());
  s.clear();
}

// "os_type" of a code 1 reply, kept when the reply carries it (a refusal or a probe may not).
void take_os_type(zqsd_cli_ctx* c) {
  zqsd_val v[1];
  zqsd_parse(kPolOsType, 1, zqsd_msg_body(&c->rep), c->rep.len, v);
  if (v[0].set) c->os_type = zqsd_val_i32(&v[0]);
}

// Sends the login requests and reads their replies; the status of the last one.
int32_t login_req(zqsd_cli_ctx* c, int32_t cmd, const zqsd_pol* pol, int npol, zqsd_val* out,
                  const char* where) {
  int32_t st = zqsd_cli_call(c, cmd, nullptr, pol, npol, out);
  if (st != ZQSD_ST_OK && st != ZQSD_ST_SRV)
    log2_printf(nullptr, LOG2_DBG, ZQSD_CLI_TAG, LOG2_SRC_FILE, __LINE__, where,
                "client_recv_response ret=%d error: %s\n", (int)st, zqsd_status_str(st));
  return st;
}

// Probe: does the server want a login at all? 0 no, 1 yes, else the failed status (negated).
int cli_init1(zqsd_cli_ctx* c) {
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_str(m, "user", ":");
  zqsd_msg_add_str(m, "passwd", "");
  zqsd_val v[2];
  int32_t st = login_req(c, ZQSD_CMD_LOGIN, kPolErr, 2, v, __func__);
  if (st == ZQSD_ST_OK || st == ZQSD_ST_SRV) take_os_type(c);
  if (st == ZQSD_ST_OK) return 0;
  if (st == ZQSD_ST_SRV && c->srv_errno == 1) return 1;
  return -st;
}

// Generation 1: the password in its "{SHA}" form.
int32_t cli_init2(zqsd_cli_ctx* c) {
  char form[64];
  libpwd_sha_form(c->passwd.c_str(), form, sizeof form);
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_str(m, "user", c->user.c_str());
  zqsd_msg_add_str(m, "passwd", form);
  libpwd_wipe(form, sizeof form);
  zqsd_val v[2];
  int32_t st = login_req(c, ZQSD_CMD_LOGIN, kPolErr, 2, v, __func__);
  libpwd_wipe(m->buf, m->cap);
  if (st == ZQSD_ST_OK || st == ZQSD_ST_SRV) take_os_type(c);
  return st;
}

// Two-step login: challenge, then the key derived from user, password and challenge.
int32_t cli_init3(zqsd_cli_ctx* c) {
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_str(m, "user", c->user.c_str());
  zqsd_msg_add_i32(m, "ver", 1);
  zqsd_val v[4];
  int32_t st = login_req(c, ZQSD_CMD_LOGIN1, kPolLogin1, 4, v, __func__);
  if (st != ZQSD_ST_OK) return st;
  std::string cert = zqsd_val_str(&v[3]);
  if (cert.size() > kCertMax) {
    LOG_DBG(ZQSD_CLI_TAG, "blobmsg_parse ret=%d\n", -1);
    zqsd_cli_set_last_error(c, ZQSD_ST_DATA);
    return ZQSD_ST_DATA;
  }
  char key[LIBPWD_KEY_LEN + 1];
  libpwd_build_key(c->user.c_str(), c->passwd.c_str(), cert.c_str(), key, sizeof key);
  m = zqsd_cli_req(c);
  zqsd_msg_add_str(m, "lkey", key);
  libpwd_wipe(key, sizeof key);
  zqsd_val e[2];
  st = login_req(c, ZQSD_CMD_LOGIN2, kPolErr, 2, e, __func__);
  libpwd_wipe(m->buf, m->cap);
  return st;
}

int cli_login(zqsd_cli_ctx* c) {
  int r = cli_init1(c);
  if (r <= 0) return -r;
  return c->proto == 1 ? cli_init2(c) : cli_init3(c);
}

// "name=[value]" lines: the text between the first "[" and the last "]" of the named line.
void desc_field(const std::string& info, const char* name, char* out, size_t size) {
  out[0] = 0;
  size_t nl = strlen(name), pos = 0;
  while (pos <= info.size()) {
    size_t eol = info.find('\n', pos);
    if (eol == std::string::npos) eol = info.size();
    std::string line = info.substr(pos, eol - pos);
    if (line.size() > nl && line.compare(0, nl, name) == 0 && line[nl] == '=') {
      size_t a = line.find('['), b = line.rfind(']');
      if (a != std::string::npos && b != std::string::npos && b > a && b - a - 1 < size) {
        memcpy(out, line.data() + a + 1, b - a - 1);
        out[b - a - 1] = 0;
      }
      return;
    }
    pos = eol + 1;
  }
}

int cli_info(zqsd_cli_ctx* c) {
  zqsd_msg* m = zqsd_cli_req(c);
  zqsd_msg_add_str(m, "param", "");
  zqsd_val v[3];
  if (zqsd_cli_call(c, ZQSD_CMD_INFO, nullptr, kPolInfo, 3, v) != ZQSD_ST_OK) return -1;
  std::string info = zqsd_val_str(&v[2]);
  if (info.size() > 4095) info.resize(4095);
  desc_field(info, "ver", c->desc.ver, sizeof c->desc.ver);
  desc_field(info, "plat", c->desc.plat, sizeof c->desc.plat);
  desc_field(info, "arch", c->desc.arch, sizeof c->desc.arch);
  desc_field(info, "bit", c->desc.bit, sizeof c->desc.bit);
  desc_field(info, "order", c->desc.order, sizeof c->desc.order);
  desc_field(info, "is_root", c->desc.is_root, sizeof c->desc.is_root);
  desc_field(info, "log_file", c->desc.log_file, sizeof c->desc.log_file);
  return 0;
}

void set_caps(zqsd_cli_ctx* c) {
  uint64_t v = c->ver = zqsd_ver_num(c->desc.ver);
  zqsd_cli_caps& k = c->caps;
  k.fill_write = v >= zqsd_ver(1, 5, 2);
  k.dev_hash = v >= zqsd_ver(1, 5, 9);
  k.dev_bcount = v >= zqsd_ver(1, 6, 2);
  k.xxh3 = v >= zqsd_ver(1, 6, 3);
  k.pos_io = v >= zqsd_ver(1, 6, 4);
  k.open_vss = v >= zqsd_ver(1, 6, 7);
  k.hash_state2 = v >= zqsd_ver(1, 6, 8);
  k.cap_flag = v >= zqsd_ver(1, 8, 2);
  k.windows = strcmp(c->desc.plat, "windows") == 0;
}

int rtt_probe(void* p) {
  auto* c = static_cast<zqsd_cli_ctx*>(p);
  if (zqsd_cli_probe(c) == 0) return 0;
  return strstr(c->srv_errstr, "unsupported") && c->srv_errno ? 0 : -1;
}

void ctx_free(zqsd_cli_ctx* c) {
  net_destroy(&c->n);
  zcomp_close(&c->codec);
  if (c->req.buf) libpwd_wipe(c->req.buf, c->req.cap);
  zqsd_msg_free(&c->req);
  zqsd_msg_free(&c->rep);
  wipe(c->passwd);
  wipe(c->addr);
  delete c;
}

}  // namespace

int zqsd_cli_init() {
  if (!g_inited) {
    g_inited = true;
    LOG_DBG(ZQSD_CLI_TAG, "==>\n");
  }
  return 0;
}

verrno zqsd_cli_set_last_error(zqsd_cli_ctx* c, int32_t st) {
  errp* e = c->ep;
  switch (st) {
    case ZQSD_ST_OK: errp_clear(e); break;
    case ZQSD_ST_NET: ERRP_SET(e, c->n.err.no ? c->n.err.no : VERR_NET, "read data net error"); break;
    case ZQSD_ST_DATA:
    case ZQSD_ST_DATA_LEN: ERRP_SET(e, VERR_PROTOCOL, "read data content error"); break;
    case ZQSD_ST_TIMEOUT: ERRP_SET(e, VERR_TIMEOUT, "read data timeout"); break;
    case ZQSD_ST_SRV: ERRP_SET(e, c->srv_errno, "%s", c->srv_errstr); break;
    case ZQSD_ST_MEM: ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed"); break;
    case ZQSD_ST_NOT_OFFERED: ERRP_SET(e, VERR_NOT_SUPPORTED, "Not supported."); break;
    default: ERRP_SET(e, VERR_GENERAL, "unkown error=%d", (int)st); break;
  }
  return e->no;
}

zqsd_msg* zqsd_cli_req(zqsd_cli_ctx* c) {
  zqsd_msg_start(&c->req);
  return &c->req;
}

int32_t zqsd_cli_call(zqsd_cli_ctx* c, int32_t cmd, zqsd_msg* req, const zqsd_pol* pol, int npol,
                      zqsd_val* out) {
  if (!req) req = &c->req;
  if (out)
    for (int i = 0; i < npol; i++) out[i] = zqsd_val{};
  // Raw reads sent ahead that nobody took: their replies come first.
  if (c->ahead.n) zqsd_cli_ahead_drop(c);
  if (c->broken) {
    // Nothing in the framing survives a failed send or receive: every later request fails so.
    ERRP_SET(c->ep, c->n.err.no ? c->n.err.no : VERR_NET, "read data net error");
    return ZQSD_ST_NET;
  }
  int s = zqsd_send_request(&c->n, req, ZQSD_PROTO_CLIENT, (uint8_t)cmd);
  if (s == -2) {
    // Too long for one frame (or no memory to build it): nothing was sent.
    ERRP_SET(c->ep, req->err == VERR_NO_MEMORY ? VERR_NO_MEMORY : VERR_INVALID_PARAM,
             "request too long for one frame");
    return ZQSD_ST_DATA;
  }
  if (s != 0) {
    LOG_DBG(ZQSD_CLI_TAG, "client_send_reqest ret=%d\n", s);
    c->broken = true;
    zqsd_cli_set_last_error(c, ZQSD_ST_NET);
    return ZQSD_ST_NET;
  }
  if (cmd == ZQSD_CMD_EXIT) return ZQSD_ST_OK;
  return zqsd_cli_reply(c, pol, npol, out);
}

int32_t zqsd_cli_reply(zqsd_cli_ctx* c, const zqsd_pol* pol, int npol, zqsd_val* out) {
  int32_t st = zqsd_recv_frame(&c->n, &c->rep, 0);
  if (st != ZQSD_ST_OK) {
    if (st != ZQSD_ST_MEM) c->broken = true;
    zqsd_cli_set_last_error(c, st);
    return st;
  }
  if (!c->proto) c->proto = c->rep.buf[2];
  if (cli_blobmsg_parse(pol, npol, zqsd_msg_body(&c->rep), c->rep.len, out) != 0) {
    LOG_DBG(ZQSD_CLI_TAG, "blobmsg_parse ret=%d\n", -1);
    zqsd_cli_set_last_error(c, ZQSD_ST_DATA);
    return ZQSD_ST_DATA;
  }
  int32_t eno = zqsd_val_i32(&out[0]);
  if (eno != 0) {
    c->srv_errno = eno;
    copy_text(c->srv_errstr, sizeof c->srv_errstr, zqsd_val_str(&out[1]));
    zqsd_cli_set_last_error(c, ZQSD_ST_SRV);
    return ZQSD_ST_SRV;
  }
  c->srv_errno = 0;
  c->srv_errstr[0] = 0;
  zqsd_cli_set_last_error(c, ZQSD_ST_OK);
  return ZQSD_ST_OK;
}

int zqsd_cli_ioctl(zqsd_cli_ctx* c, int64_t fd, int32_t cmd, const char* text) {
  zqsd_msg* m = zqsd_cli_req(c);
  uint32_t n = text ? (uint32_t)strlen(text) + 1 : 0;
  zqsd_msg_add_i64(m, "fd", fd);
  zqsd_msg_add_i32(m, "cmd", cmd);
  zqsd_msg_add_i32(m, "len", (int32_t)n);
  zqsd_msg_add_bytes(m, "data", text, n);
  zqsd_val v[2];
  return zqsd_cli_call(c, ZQSD_CMD_IOCTL, m, kPolErr, 2, v) == ZQSD_ST_OK ? 0 : -1;
}

int zqsd_cli_probe(zqsd_cli_ctx* c) { return zqsd_cli_ioctl(c, 0, ZQSD_IOC_PROBE, nullptr); }

zqsd_cli_ctx* zqsd_cli_connect3_imp(const char* url, const net_connect_opts* opts, int login, errp* e) {
  zqsd_cli_init();
  errp_clear(e);
  url_rec* u = new (std::nothrow) url_rec;
  if (!u) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  std::unique_ptr<url_rec> uown(u);
  if (!url || url_parser_imp(url, u) != 0) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return nullptr;
  }
  if (!u->port) u->port = strcasecmp(u->protocol, "zqps") == 0 ? ZQSD_DEFAULT_TLS_PORT : ZQSD_DEFAULT_PORT;
  std::vector<char> text(URL_MAX * 4);
  if (url_to_text(u, text.data(), text.size()) != 0) {
    ERRP_SET0(e, VERR_INVALID_PARAM);
    return nullptr;
  }
  int ct = var_int_check(url_get_param_int(url, "connect_timeout", 6), "conn_timeout", 1, 600, 6);
  int rt = var_int_check(url_get_param_int(url, "read_timeout", 15), "read_timeout", 1, 600, 15);
  int wt = var_int_check(url_get_param_int(url, "write_timeout", 8), "write_timeout", 1, 600, 8);

  auto* c = new (std::nothrow) zqsd_cli_ctx;
  if (!c) {
    ERRP_SET0(e, VERR_NO_MEMORY);
    return nullptr;
  }
  c->ep = &c->own_err;  // the caller's record gets a copy when the connect ends
  c->addr = text.data();
  libpwd_wipe(text.data(), text.size());
  c->host = u->host;
  c->port = u->port;
  c->rd_ms = rt * 1000;
  c->wr_ms = wt * 1000;
  // User and password are percent-escaped in the address ("%40" for "@").
  char plain[sizeof u->passwd];
  c->user = str_unescape_url_args(u->user, plain, sizeof plain) == 0 ? plain : u->user;
  c->passwd = str_unescape_url_args(u->passwd, plain, sizeof plain) == 0 ? plain : u->passwd;
  libpwd_wipe(plain, sizeof plain);
  libpwd_wipe(u->passwd, sizeof u->passwd);

  net_connect_opts o{};
  if (opts) o = *opts;
  o.connect_timeout_ms = ct * 1000;
  o.buf_size = kIoBuf;
  if (!o.cancel) o.cancel = &c->n.own_cancel;
  c->n.timeout_ms = c->rd_ms;
  if (net_open3(&c->n, c->addr.c_str(), &o, c->ep) != 0) {
    LOG_DBG(ZQSD_CLI_TAG, "connect ip=%s port=%d failed\n", c->host.c_str(), (int)c->port);
    errp_copy(e, c->ep);
    ctx_free(c);
    return nullptr;
  }
  url_get_param(url, "pack", "lz4", c->pack, sizeof c->pack);

  if (login) {
    int32_t st = cli_login(c);
    if (st != ZQSD_ST_OK) {
      LOG_DBG(ZQSD_CLI_TAG, "cli_init ret=%d\n", (int)st);
      zqsd_cli_set_last_error(c, st);
      errp_copy(e, c->ep);
      ctx_free(c);
      return nullptr;
    }
  }
  wipe(c->passwd);
  if (zqsd_cli_ioctl(c, 0, ZQSD_IOC_PACK, c->pack) != 0) {
    LOG_DBG(ZQSD_CLI_TAG, "pack [%s] refused: %s\n", c->pack, errp_text(c->ep));
    errp_copy(e, c->ep);
    ctx_free(c);
    return nullptr;
  }
  copy_text(c->codec.name, sizeof c->codec.name, c->pack);
  if (zcomp_open_ex(&c->codec) != 0) {
    ERRP_SET(c->ep, VERR_NOT_SUPPORTED, "pack [%s] not supported", c->pack);
    errp_copy(e, c->ep);
    ctx_free(c);
    return nullptr;
  }
  if (cli_info(c) != 0) {
    errp_copy(e, c->ep);
    ctx_free(c);
    return nullptr;
  }
  set_caps(c);
  int bs = net_measure_rtt_bs(rtt_probe, c, &c->rtt);
  if (bs < 0) {
    errp_copy(e, c->ep);
    ctx_free(c);
    return nullptr;
  }
  c->bs = bs;
  errp_clear(c->ep);
  errp_clear(e);
  LOG_INFO(ZQSD_CLI_TAG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, c->rtt);
  LOG_DBG(ZQSD_CLI_TAG, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n",
          c->host.c_str(), (int)c->port, (int)c->rd_ms, (int)c->wr_ms, bs, c->pack);
  return c;
}

int zqsd_cli_exit_imp(zqsd_cli_ctx* c, int goodbye) {
  if (!c) return 0;
  LOG_DBG(ZQSD_CLI_TAG, "==>\n");
  const bool up = c->n.sock && !c->n.closed && !c->n.abort && !c->broken;
  zqsd_cli_files_close(c, goodbye && up);
  if (goodbye && up) {
    zqsd_cli_req(c);
    zqsd_cli_call(c, ZQSD_CMD_EXIT, nullptr, kPolErr, 2, nullptr);
  }
  ctx_free(c);
  LOG_DBG(ZQSD_CLI_TAG, "<==\n");
  return 0;
}

const char* zqsd_cli_errstr(const zqsd_cli_ctx* c) { return c ? errp_text(c->ep) : "invalid handle"; }
const errp* zqsd_cli_errp(const zqsd_cli_ctx* c) { return c->ep; }
int zqsd_cli_block_size(const zqsd_cli_ctx* c) { return c->bs; }
double zqsd_cli_rtt_ms(const zqsd_cli_ctx* c) { return c->rtt; }
const zqsd_cli_desc* zqsd_cli_desc_get(const zqsd_cli_ctx* c) { return &c->desc; }
const zqsd_cli_caps* zqsd_cli_caps_get(const zqsd_cli_ctx* c) { return &c->caps; }
uint64_t zqsd_cli_ver_num(const zqsd_cli_ctx* c) { return c->ver; }
int zqsd_cli_proto(const zqsd_cli_ctx* c) { return c->proto; }
int32_t zqsd_cli_os_type(const zqsd_cli_ctx* c) { return c->os_type; }
int32_t zqsd_cli_srv_errno(const zqsd_cli_ctx* c) { return c->srv_errno; }
const char* zqsd_cli_srv_errstr(const zqsd_cli_ctx* c) { return c->srv_errstr; }
const char* zqsd_cli_pack_name(const zqsd_cli_ctx* c) { return c->pack; }
int32_t zqsd_cli_read_timeout_ms(const zqsd_cli_ctx* c) { return c->rd_ms; }
int32_t zqsd_cli_write_timeout_ms(const zqsd_cli_ctx* c) { return c->wr_ms; }
net* zqsd_cli_net(zqsd_cli_ctx* c) { return &c->n; }
