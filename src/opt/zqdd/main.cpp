// zqdd: dd-style copy and imaging tool. Start-up, the option words, one transfer job, shutdown;
// the exit status is the job's result.
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <string>

#include "libblock/block.h"
#include "libdd/dd.h"
#include "libdd/dd_report.h"
#include "liblog/log2.h"
#include "libapp/app.h"
#include "libpal/utils/pl_init.h"
#include "zqdd_opts.h"

namespace {

dd_opts g_opts;
// The job, reachable from the signal callback while it exists: for stop requests from its
// making on (dd_stop touches only the job's atomic words), for status reports once its worker
// runs (the set-up writes what a report reads; the worker's counters are atomic).
std::atomic<dd_ctx*> g_job{nullptr};
std::atomic<dd_ctx*> g_running{nullptr};
// Set once the job was made: later stop signals are ours to swallow, not the platform's.
std::atomic<bool> g_job_made{false};
// Signal callbacks running now; the job is freed only when none is.
std::atomic<int> g_in_cb{0};

// On the platform's signal thread (ordinary thread context, pl_init): SIGUSR1: status report,
// the job goes on. SIGINT, SIGQUIT, SIGTERM: stop the job at the next block boundary. Before the
// job exists a stop signal is left to the platform's handling, which ends the process.
int zqdd_sig_cb(int signo) {
  g_in_cb.fetch_add(1);
  int r = -1;
  dd_ctx* c = g_job.load();
  switch (signo) {
    case SIGUSR1:
      if (dd_ctx* s = g_running.load(std::memory_order_acquire)) dd_show_status(s);
      r = 0;
      break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      if (c) dd_stop(c);
      r = (c || g_job_made.load()) ? 0 : -1;
      break;
    default:
      break;
  }
  g_in_cb.fetch_sub(1);
  return r;
}

void shutdown_frame() {
  log2_fini(nullptr);
  app_opt_fini();
}

}  // namespace

int main(int argc, char** argv) {
  pl_app_set_info(ZQDD_APP_NAME, ZQDD_APP_VERSION, ZQDD_APP_DATE, ZQDD_APP_DESC);
  pl_set_sig_hook(zqdd_sig_cb);
  app_opt_init(argc, argv);
  app_log_init("zqdd.ini");
  LOG_DBG("tag", "cmd=[%s]", app_opt_cmdline());
  LOG_DBG("tag", "ver=[%s] date=[%s]", ZQDD_APP_VERSION, ZQDD_APP_DATE);

  zqdd_opts_defaults(&g_opts);
  std::string why;
  int parsed = zqdd_parse_args(&g_opts, argc, argv, &why);
  // The words are read: from here on `ps` shows keys and passwords as "_".
  zqdd_mask_argv(argc, argv);
  g_opts.argc = argc;
  g_opts.argv = argv;
  switch (parsed) {
    case ZQDD_ARGS_OK:
      break;
    case ZQDD_ARGS_VERSION:
      printf("%s\n", ZQDD_APP_VERSION);
      fflush(stdout);
      shutdown_frame();
      return 0;
    case ZQDD_ARGS_BAD_WORD:
      LOG_CRIT("tag", "%s", why.c_str());  // ends the process with status 1
      zqdd_opts_free(&g_opts);
      shutdown_frame();
      return 1;
    default: {
      LOG_DBG("tag", "%s", why.c_str());
      std::string usage = zqdd_usage_text();
      fwrite(usage.data(), 1, usage.size(), stderr);
      fflush(stderr);
      zqdd_opts_free(&g_opts);
      shutdown_frame();
      return 1;
    }
  }

  bd_init();
  dd_ctx* job = dd_ctx_alloc();
  if (!job) LOG_CRIT("tag", "dd_open error\n");  // ends the process with status 1
  int ret = 1;
  if (job) {
    g_job.store(job);
    g_job_made.store(true);
    if (dd_work(job, &g_opts) == 0) {
      g_running.store(job, std::memory_order_release);
      ret = dd_wait_stop(job);
    }
    // No signal callback may use the job once it is freed.
    g_running.store(nullptr);
    g_job.store(nullptr);
    while (g_in_cb.load() != 0) sched_yield();
    dd_close(job);
  }
  bd_exit();
  zqdd_opts_free(&g_opts);

  LOG_DBG("tag", "<== ret=%d\n", ret);
  shutdown_frame();
  return ret;
}
