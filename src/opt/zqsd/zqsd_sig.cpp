// Stop signals of the daemon: blocked in every thread and taken from the pending set by the
// server loop between two accept waits. A small piece on its own, to give way to a shared
// signal thread.
#include <signal.h>

#include <ctime>

#include "zqsd_sig.h"

int zqsd_sig_block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  signal(SIGPIPE, SIG_IGN);  // a vanished peer is a failed write, never the end of the process
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int zqsd_sig_stop_poll() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  timespec zero{0, 0};
  int s = sigtimedwait(&set, nullptr, &zero);
  return s > 0 ? s : 0;
}
