// Stop signals of the daemon. SIGINT, SIGTERM and SIGQUIT are taken by the platform's signal
// thread (pl_init), whose callback records the first one; SIGHUP is blocked in every thread and
// taken from the pending set. The server loop looks for either between two accept waits.
#include <signal.h>

#include <atomic>
#include <ctime>

#include "libpal/utils/pl_init.h"
#include "zqsd_sig.h"

namespace {

std::atomic<int> g_stop{0};

// On the signal thread: a stop signal is recorded for the server loop; anything else goes on to
// the platform's handling.
int on_signal(int signo) {
  if (signo == SIGINT || signo == SIGTERM || signo == SIGQUIT) {
    int none = 0;
    g_stop.compare_exchange_strong(none, signo);
    return 0;
  }
  return -1;
}

}  // namespace

int zqsd_sig_block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  signal(SIGPIPE, SIG_IGN);  // a vanished peer is a failed write, never the end of the process
  pl_set_sig_hook(on_signal);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int zqsd_sig_stop_poll() {
  int s = g_stop.exchange(0);
  if (s) return s;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  timespec zero{0, 0};
  s = sigtimedwait(&set, nullptr, &zero);
  return s > 0 ? s : 0;
}
