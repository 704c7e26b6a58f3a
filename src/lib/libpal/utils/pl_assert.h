// Assertions of the platform layer. They are spelled pl_assert and chk_assert so that the
// standard assert of <cassert> keeps its meaning wherever it is included.
//   pl_assert(expr):       on failure logs "expr[%s]: assert failed\n" at err and ends the process
//                          the way a fatal signal does (recent lines, signal line, status 254).
//   chk_assert(expr, ret): on failure logs "expr[%s]: chk_assert failed\n" at err, dumps the
//                          stack (pl_dump_stack) and makes the function return ret; in a void
//                          function write chk_assert(expr, ).
#pragma once
#include "liblog/log2.h"  // LOG2_SRC_FILE

[[noreturn]] void pl_assert_fail(const char* expr, const char* file, int line, const char* func);
void pl_chk_assert_fail(const char* expr, const char* file, int line, const char* func);
// Logs "[%s]\n" at err with "release no stack info".
void pl_dump_stack();

#define pl_assert(expr) \
  ((expr) ? (void)0 : pl_assert_fail(#expr, LOG2_SRC_FILE, __LINE__, __func__))

#define chk_assert(expr, ret)                                   \
  do {                                                          \
    if (!(expr)) {                                              \
      pl_chk_assert_fail(#expr, LOG2_SRC_FILE, __LINE__, __func__);  \
      return ret;                                               \
    }                                                           \
  } while (0)
