// A test PKI made by the openssl command in a scratch folder (nothing committed): a CA, a server
// certificate for 127.0.0.1 and localhost, one for localhost alone (no address entry), one for
// another name, an expired one, a self-signed one and a second CA that signed nothing used here.
#pragma once
#include <string>

#include "e2e_util.h"

namespace e2e {

struct pki {
  std::string dir;
  std::string ca, ca_key, other_ca;              // PEM files
  std::string cert, key;                         // 127.0.0.1 and localhost
  std::string name_cert, name_key;               // DNS:localhost only
  std::string other_cert, other_key;             // other.invalid only
  std::string expired_cert, expired_key;         // 127.0.0.1, validity in the past
  std::string self_cert, self_key;               // self-signed, 127.0.0.1
  bool ok = false;

  explicit pki(const std::string& d) : dir(d) {
    ca = d + "/ca.pem";
    ca_key = d + "/ca.key";
    other_ca = d + "/other_ca.pem";
    cert = d + "/srv.pem";
    key = d + "/srv.key";
    name_cert = d + "/name.pem";
    name_key = d + "/name.key";
    other_cert = d + "/other.pem";
    other_key = d + "/other.key";
    expired_cert = d + "/expired.pem";
    expired_key = d + "/expired.key";
    self_cert = d + "/self.pem";
    self_key = d + "/self.key";
    std::string cnf = d + "/ca.cnf";
    spit(cnf,
         "[ca]\ndefault_ca=cad\n[cad]\ndir=" + d + "\ndatabase=" + d + "/index.txt\n"
         "new_certs_dir=" + d + "\nserial=" + d + "/serial\ndefault_md=sha256\npolicy=pol\n"
         "copy_extensions=copy\nunique_subject=no\n[pol]\ncommonName=supplied\n");
    spit(d + "/index.txt", "");
    spit(d + "/serial", "1000\n");
    std::string q = " >/dev/null 2>&1";
    auto req = [&](const std::string& k, const std::string& csr, const std::string& cn,
                   const std::string& san) {
      return "openssl req -new -newkey rsa:2048 -nodes -keyout '" + k + "' -out '" + csr +
             "' -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "'" + q;
    };
    auto sign = [&](const std::string& csr, const std::string& out, const std::string& dates) {
      return "openssl ca -batch -config '" + cnf + "' -cert '" + ca + "' -keyfile '" + ca_key +
             "' -in '" + csr + "' -out '" + out + "' " + dates + q;
    };
    std::string cmd =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + ca_key + "' -out '" + ca +
        "' -days 30 -subj '/CN=zq test CA'" + q + "; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other_ca.key -out '" + other_ca +
        "' -days 30 -subj '/CN=zq other CA'" + q + "; " +
        req(key, d + "/srv.csr", "127.0.0.1", "IP:127.0.0.1,DNS:localhost") + "; " +
        sign(d + "/srv.csr", cert, "-days 30") + "; " +
        req(name_key, d + "/name.csr", "localhost", "DNS:localhost") + "; " +
        sign(d + "/name.csr", name_cert, "-days 30") + "; " +
        req(other_key, d + "/other.csr", "other.invalid", "DNS:other.invalid") + "; " +
        sign(d + "/other.csr", other_cert, "-days 30") + "; " +
        req(expired_key, d + "/expired.csr", "127.0.0.1", "IP:127.0.0.1,DNS:localhost") + "; " +
        sign(d + "/expired.csr", expired_cert, "-startdate 20200101000000Z -enddate 20200201000000Z") +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + self_key + "' -out '" + self_cert +
        "' -days 30 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost'" + q;
    ok = run_sh(d, cmd).status == 0;
  }
};

}  // namespace e2e
