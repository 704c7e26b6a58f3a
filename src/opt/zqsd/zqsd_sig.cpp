// Stop signals of the daemon. SIGINT, SIGQUIT and SIGTERM reach the platform's signal thread,
// whose callback (this file) only records the request; SIGHUP, which that thread does not take,
// is blocked here and taken from the pending set. The server loop asks between two accept waits.
#include <signal.h>

#include <atomic>
#include <ctime>

#include "libpal/utils/pl_init.h"
#include "zqsd_sig.h"

namespace {

std::atomic<int> g_stop{0};

int zqsd_sig_cb(int signo) {
  switch (signo) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      g_stop.store(signo);
      return 0;
    case SIGUSR1:
      return 0;  // no status report in the daemon
    default:
      return -1;
  }
}

}  // namespace

int zqsd_sig_block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  signal(SIGPIPE, SIG_IGN);  // a vanished peer is a failed write, never the end of the process
  pl_set_sig_hook(zqsd_sig_cb);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int zqsd_sig_stop_poll() {
  if (int s = g_stop.load()) return s;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  timespec zero{0, 0};
  int s = sigtimedwait(&set, nullptr, &zero);
  return s > 0 ? s : 0;
}
