// zqsd: the remote file-server daemon. Start-up words, the users file, the server until a stop
// signal; the exit status is 0 after a clean stop, 1 when it could not start.
#include <cstdio>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libapp/app.h"
#include "libpal/utils/pl_init.h"
#include "zqsd_sig.h"
#include "zqsd_srv.h"

int main(int argc, char** argv) {
  if (zqsd_sig_block() != 0) {
    fprintf(stderr, "zqsd: cannot block the stop signals\n");
    return 1;
  }
  pl_app_set_info("zqsd", ZQSD_APP_VERSION, "2026-12-31", "remote file-server daemon");
  app_opt_init(argc, argv);
  app_log_init("zqsd.ini");
  zqsd_opts o;
  std::string why;
  int rc = 0;
  std::vector<zqsd_user> users;
  if (argc < 2) {
    fputs(zqsd_usage(), stderr);
    rc = 1;
  } else if (zqsd_opts_parse(argc, argv, &o, &why) != 0) {
    fprintf(stderr, "zqsd: %s\n%s", why.c_str(), zqsd_usage());
    rc = 1;
  } else if (app_log_set_level(o.level.c_str()) != 0 ||
             log2_ioctl(nullptr, LOG2_IOC_SET_SCREEN_LEVEL, (void*)o.level.c_str(), 0) != 0) {
    fprintf(stderr, "zqsd: bad value [level=%s]: one of %s expected\n", o.level.c_str(), LOG2_LEVEL_NAMES);
    rc = 1;
  } else if (zqsd_users_load(o.users.c_str(), &users, &why) != 0) {
    fprintf(stderr, "zqsd: %s\n", why.c_str());
    rc = 1;
  } else if (zqsd_serve(o, users, zqsd_sig_stop_poll, &why) != 0) {
    fprintf(stderr, "zqsd: %s\n", why.c_str());
    rc = 1;
  }
  zqsd_users_wipe(&users);
  log2_fini(nullptr);
  app_opt_fini();
  return rc;
}
