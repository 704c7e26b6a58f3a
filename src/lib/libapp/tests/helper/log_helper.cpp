// A tiny program started by the logger tests: it runs the command's start-up (application
// frame, logger from the zqdd.ini beside it), logs one line per level and then does what its
// words ask: "level=NAME" (the command's level word), "crit", "segv", "term", "usr1", "ring".
#include <signal.h>
#include <sys/mman.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libapp/app.h"
#include "libpal/utils/pl_init.h"

static std::atomic<bool> g_reported{false};

static int on_signal(int signo) {
  if (signo == SIGUSR1) {
    fprintf(stderr, "status report\n");
    g_reported = true;
    return 0;
  }
  return -1;
}

int main(int argc, char** argv) {
  pl_app_set_info("zqdd", "1.7.7.0", "2025-11-27", "convert and copy a file [staic]");
  pl_set_sig_hook(on_signal);
  app_opt_init(argc, argv);
  app_log_init("zqdd.ini");
  LOG_DBG("tag", "cmd=[%s]", app_opt_cmdline());
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "level=", 6) == 0) app_log_set_level(argv[i] + 6);
  LOG_ERR("dd_a", "line err");
  LOG_WARN("dd_a", "line warn");
  LOG_INFO("dd_a", "line info");
  LOG_DBG("dd_a", "line dbg");
  LOG_VERB("dd_a", "line verb");
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "crit") == 0) LOG_CRIT("dd_a", "dd_open error\n");
    if (strcmp(argv[i], "segv") == 0) {
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *(volatile int*)page = 1;  // a real fault
    }
    // Signals go to the process: the signal thread takes them (and "term" ends it with 253).
    if (strcmp(argv[i], "term") == 0) {
      kill(getpid(), SIGTERM);
      for (int k = 0; k < 100; k++) usleep(50000);
    }
    if (strcmp(argv[i], "usr1") == 0) {
      kill(getpid(), SIGUSR1);
      for (int k = 0; k < 100 && !g_reported; k++) usleep(20000);
    }
    if (strcmp(argv[i], "ring") == 0) printf("RING[%s]\n", log2_recent(nullptr));
  }
  LOG_DBG("tag", "<== ret=%d\n", rc);
  log2_fini(nullptr);
  app_opt_fini();
  return rc;
}
