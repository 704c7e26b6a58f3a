// Failure paths of pl_assert and chk_assert, and the stack dump of the release build.
#include "libpal/utils/pl_assert.h"

#include <signal.h>

#include <cstdio>

#include "liblog/log2.h"
#include "libpal/utils/pl_init.h"

void pl_dump_stack() { LOG_ERR("pal", "[%s]\n", "release no stack info"); }

void pl_assert_fail(const char* expr, const char* file, int line, const char* func) {
  log2_printf(nullptr, LOG2_ERR, "pal", file, line, func, "expr[%s]: assert failed\n", expr);
  fflush(stdout);
  pl_panic(SIGABRT);
}

void pl_chk_assert_fail(const char* expr, const char* file, int line, const char* func) {
  log2_printf(nullptr, LOG2_ERR, "pal", file, line, func, "expr[%s]: chk_assert failed\n", expr);
  pl_dump_stack();
}
