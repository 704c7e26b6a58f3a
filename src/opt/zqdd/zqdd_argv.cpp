// Masks the secrets of zqdd's own argument vector once its words are read, so that process
// listings (ps, /proc/PID/cmdline) show "key=_" and "user:_@host" instead of keys and passwords.
#include <cstring>
#include <string>

#include "libpal/string/url.h"
#include "zqdd_opts.h"

namespace {

// Values of secret parameters in "k=v&k=v" text (up to `end`) become "_".
void mask_params(std::string& s, size_t from, size_t end) {
  size_t p = from;
  while (p < end) {
    size_t amp = s.find('&', p);
    if (amp == std::string::npos || amp > end) amp = end;
    size_t eq = s.find('=', p);
    if (eq != std::string::npos && eq < amp && amp > eq + 1) {
      std::string key = s.substr(p, eq - p);
      if (url_param_is_secret(key.c_str())) {
        size_t old = amp - eq - 1;
        s.replace(eq + 1, old, "_");
        end -= old - 1;
        amp = eq + 2;
      }
    }
    p = amp + 1;
  }
}

// The masked form of one word's value; never longer than the value.
std::string masked_value(const char* v) {
  std::string s(v);
  size_t q = s.find_first_of("?#");
  size_t scheme = s.find("://");
  if (scheme != std::string::npos && (q == std::string::npos || scheme < q)) {
    size_t a = scheme + 3;
    size_t aend = s.find_first_of("/?#", a);
    if (aend == std::string::npos) aend = s.size();
    size_t at = s.rfind('@', aend);
    if (at != std::string::npos && at >= a) {
      size_t colon = s.find(':', a);
      if (colon != std::string::npos && colon < at && at > colon + 1) s.replace(colon + 1, at - colon - 1, "_");
    }
  }
  q = s.find('?');
  if (q != std::string::npos) {
    size_t h = s.find('#', q);
    mask_params(s, q + 1, h == std::string::npos ? s.size() : h);
  }
  size_t h = s.find('#');
  if (h != std::string::npos) mask_params(s, h + 1, s.size());
  return s;
}

}  // namespace

void zqdd_mask_argv(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    char* eq = argv[i] ? strchr(argv[i], '=') : nullptr;
    if (!eq) continue;
    char* v = eq + 1;
    size_t len = strlen(v);
    std::string m = masked_value(v);
    if (m.size() > len || m == v) continue;
    memcpy(v, m.data(), m.size());
    memset(v + m.size(), 0, len - m.size());
  }
}
