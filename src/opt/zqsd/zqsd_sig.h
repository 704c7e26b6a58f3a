// Stop signals of the daemon (SIGINT, SIGTERM, SIGQUIT, SIGHUP).
#pragma once

// Installs the stop callback of the platform's signal thread (SIGINT, SIGQUIT, SIGTERM), blocks
// SIGHUP in the calling thread and every thread it starts later, and ignores SIGPIPE. Call
// before app_opt_init and before any thread is made. 0 or -1.
int zqsd_sig_block();
// The number of a pending stop signal (taken), or 0 when none is pending. Never waits.
int zqsd_sig_stop_poll();
