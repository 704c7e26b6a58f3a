// Error records, the message table and the errno conversions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libpal/basic/errp.h"
#include "liblog/log2_capture.h"

namespace {

// Every number of the message table, in table order, built from its ranges.
std::vector<verrno> expected_numbers() {
  std::vector<verrno> v{0};
  // Both ends are included and the count goes downwards: down(-1, -14) adds 14 numbers. With from
  // below to it adds nothing.
  auto down = [&](int from, int to) {
    for (int i = from; i >= to; i--) v.push_back(i);
  };
  down(-1, -14);
  down(-18, -24);
  down(-26, -93);
  down(-95, -159);
  down(-200, -202);
  // The one positive number of the table, placed between -202 and -225.
  v.push_back(203);
  down(-225, -234);
  down(-250, -258);
  down(-300, -308);
  down(-350, -377);
  down(-400, -406);
  down(-436, -461);
  down(-464, -467);
  v.push_back(-600);
  down(-608, -610);
  v.push_back(-619);
  v.push_back(-901);
  v.push_back(-902);
  return v;
}

TEST(ErrpTable, HoldsEveryNumberInOrderWithAMessage) {
  std::vector<verrno> want = expected_numbers();
  ASSERT_EQ(want.size(), 259u);
  // The loop below indexes want by the table's own count, so the two sizes must agree before it
  // starts; a longer table would read past the vector.
  ASSERT_EQ(verr_table_count(), 259);
  std::set<std::string> texts;
  for (int i = 0; i < verr_table_count(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(verr_table_number(i), want[(size_t)i]);
    const char* t = verr_find(want[(size_t)i]);
    // This stops the test on null, because strlen and std::string below cannot take a null
    // pointer.
    ASSERT_NE(t, nullptr);
    EXPECT_GT(strlen(t), 3u);
    EXPECT_EQ(std::string(verr2str(want[(size_t)i])), t);
    texts.insert(t);
  }
  // The set drops duplicates, so two numbers sharing one text would leave fewer than 259 entries.
  EXPECT_EQ(texts.size(), 259u) << "each number has its own message";
  // Valid indexes run from 0 to 258, so 259 is the first one past the end.
  EXPECT_EQ(verr_table_number(259), VERR_INVALID_PARAM);
  EXPECT_EQ(verr_table_number(-1), VERR_INVALID_PARAM);
}

TEST(ErrpTable, FixedMessagesAreExact) {
  struct row {
    verrno no;
    const char* text;
  } rows[] = {
      {0, "Success."},
      {-1, "General failure - DON'T USE THIS!!!."},
      {-2, "Invalid parameter."},
      {-3, "Invalid magic or cookie."},
      {-4, "Invalid handle."},
      {-5, "Failed to lock the address range."},
      {-6, "Invalid memory pointer."},
      {-8, "Memory allocation failed."},
      {-11, "Version mismatch."},
      {-12, "The request function is not implemented."},
      {-14, "The request was aborted."},
      {-37, "Not supported."},
      {-38, "Access denied."},
      {-39, "Call interrupted."},
      {-40, "Timeout."},
      {-42, "Data size overflow."},
      {-52, "Retry the operation."},
      {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
      {-100, "Unresolved (unknown) file i/o error."},
      {-102, "File not found."},
      {-103, "Path not found."},
      {-105, "The object in question already exists."},
      {-106, "Too many open files."},
      {-110, "Reached the end of the file."},
      {-113, "Write protect error."},
      {-138, "Device or resource is busy."},
      {-147, "Invalid file head data."},
      {-148, "Invalid file baby data."},
      {-152, "Disk is full."},
      {-250, "Device i/o error."},
      {-258, "Device i/o: No such device or address."},
      {-301, "Broken pipe."},
      {-400, "Unresolved (unknown) network error."},
      {-452, "Network dropped connection on reset."},
      {-454, "Connection reset by peer."},
      {-461, "Connection refused."},
      {-465, "No route to host."},
      {-466, "Protocol error."},
  };
  for (const row& r : rows) EXPECT_STREQ(verr2str(r.no), r.text) << r.no;
}

TEST(ErrpTable, UnknownNumberLogsAndAnswersInvalid) {
  // -15 and -94 lie in gaps between the ranges, 1 and -9999 are far from any entry of their sign,
  // and -903 comes right after the last entry.
  for (verrno no : {-9999, -15, -94, 1, -903}) {
    // A new capture for each number keeps an earlier message from satisfying the check.
    log2_capture cap;
    EXPECT_STREQ(verr2str(no), "Invalid error code");
    char line[64];
    // The hex part prints the number as unsigned: -15 appears as 0xfffffff1.
    snprintf(line, sizeof line, "Invalid errno=%d (0x%x)\n", no, (unsigned)no);
    EXPECT_TRUE(cap.has(line, LOG2_DBG)) << cap.text();
    EXPECT_EQ(verr_find(no), nullptr);
  }
}

TEST(ErrpRecord, SetFillsEveryFieldAndCutsTheText) {
  errp e{};
  ERRP_SET(&e, VERR_TIMEOUT, "wait %d ms on [%s]", 15, "dev");
  EXPECT_EQ(e.no, VERR_TIMEOUT);
  EXPECT_STREQ(e.text, "wait 15 ms on [dev]");
  // The macro records the function it is used in, and googletest compiles a test's body as a
  // method called TestBody.
  EXPECT_STREQ(e.func, "TestBody");
  EXPECT_NE(strstr(e.file, "errp_test.cpp"), nullptr);
  EXPECT_GT(e.line, 0);
  EXPECT_STREQ(errp_text(&e), "wait 15 ms on [dev]");

  // Without a format the text is empty and the table message shows.
  errp_set(&e, "f.cpp", 7, "fn", VERR_CONN_REFUSED, nullptr);
  EXPECT_EQ(e.text[0], 0);
  EXPECT_STREQ(errp_text(&e), "Connection refused.");
  EXPECT_STREQ(e.file, "f.cpp");
  EXPECT_EQ(e.line, 7);
  ERRP_SET0(&e, VERR_NOT_SUPPORTED);
  EXPECT_STREQ(errp_text(&e), "Not supported.");

  std::string big(5000, 'x');
  ERRP_SET(&e, -2, "%s", big.c_str());
  // The text keeps 4095 characters and a terminator; the rest of the 5000 is dropped.
  EXPECT_EQ(strlen(e.text), 4095u);

  errp_set(nullptr, "f", 1, "g", -2, "ignored %d", 1);  // a null record is allowed
  // With no record to read, the answer is the table message of -6.
  EXPECT_STREQ(errp_text(nullptr), "Invalid memory pointer.");
}

TEST(ErrpRecord, SuffixAddsOneBlank) {
  struct row {
    const char* text;
    const char* suffix;
    const char* want;
  } rows[] = {
      {"open failed:", "No such file", "open failed: No such file"},
      {"open failed: ", "No such file", "open failed: No such file"},
      {"", "alone", "alone"},
      {"x", "", "x "},
  };
  for (const row& r : rows) {
    errp e{};
    // The blank goes in only where the text is not empty and does not already end in one. An empty
    // suffix still gets it, so "x" becomes "x ".
    errp_set_suffix(&e, "f", 1, "g", -102, r.suffix, "%s", r.text);
    EXPECT_STREQ(e.text, r.want) << "[" << r.text << "] + [" << r.suffix << "]";
    EXPECT_EQ(e.no, -102);
  }
  errp e{};
  // 4094 characters leave room for one more, while the blank and the word tail need five, so the
  // result stops at 4095.
  std::string big(4094, 'y');
  errp_set_suffix(&e, "f", 1, "g", -2, "tail", "%s", big.c_str());
  EXPECT_EQ(strlen(e.text), 4095u);
}

TEST(ErrpRecord, CopyTakesAllFieldsAndIgnoresSelf) {
  errp a{}, b{};
  ERRP_SET(&a, VERR_DISK_FULL, "no room on %s", "/cases");
  errp_copy(&b, &a);
  EXPECT_EQ(b.no, a.no);
  EXPECT_EQ(b.line, a.line);
  // This compares pointers, not characters: both records refer to the same file and function
  // strings, which therefore have to outlive them, as string literals do.
  EXPECT_EQ(b.file, a.file);
  EXPECT_EQ(b.func, a.func);
  EXPECT_STREQ(b.text, "no room on /cases");
  // Source and target are the same memory here, and the text must come through unchanged.
  errp_copy(&a, &a);
  EXPECT_STREQ(a.text, "no room on /cases");
  errp_clear(&b);
  EXPECT_EQ(b.no, 0);
  EXPECT_STREQ(errp_text(&b), "Success.");
}

// Pairs a system errno with the number os_verr_get must give for it.
struct conv_row {
  int sys;
  verrno no;
};

// Several errno values may share one number, as EPERM and EACCES share -38, so the way back is not
// always the row's own errno; representative() names the one to expect.
const conv_row k_conv[] = {
    {0, 0},
    {EPERM, -38}, {EACCES, -38}, {ENOENT, -102}, {ENODEV, -102}, {ESRCH, -50}, {ECHILD, -50},
    {EINTR, -39}, {EIO, -250}, {ENXIO, -258}, {E2BIG, -42}, {EOVERFLOW, -42}, {ENOEXEC, -608},
    {EBADF, -4}, {EDEADLK, -365}, {ENOMEM, -8}, {EFAULT, -6}, {EBUSY, -138}, {EEXIST, -105},
    {EXDEV, -119}, {ENOTDIR, -103}, {EISDIR, -127}, {EINVAL, -2}, {EDOM, -2}, {ERANGE, -2},
    {ENFILE, -106}, {EMFILE, -106}, {ENOTTY, -36}, {ETXTBSY, -114}, {EFBIG, -128},
    {ENOSPC, -152}, {EDQUOT, -152}, {ESPIPE, -109}, {EROFS, -113}, {EPIPE, -301}, {EAGAIN, -52},
    {EINPROGRESS, -436}, {EALREADY, -437}, {ENOTSOCK, -438}, {EDESTADDRREQ, -439},
    {EMSGSIZE, -440}, {EPROTOTYPE, -441}, {ENOPROTOOPT, -442}, {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -37}, {EPFNOSUPPORT, -446}, {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448}, {EADDRNOTAVAIL, -449}, {ENETDOWN, -450}, {ENETUNREACH, -451},
    {ENETRESET, -452}, {ECONNABORTED, -453}, {ECONNRESET, -454}, {ENOBUFS, -455},
    {EISCONN, -456}, {ENOTCONN, -457}, {ESHUTDOWN, -458}, {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40}, {ECONNREFUSED, -461}, {ELOOP, -156}, {ENAMETOOLONG, -120},
    {EHOSTDOWN, -464}, {EHOSTUNREACH, -465}, {ENOTEMPTY, -125}, {ENOLCK, -115}, {ENOSYS, -12},
    {ECANCELED, -14}, {EILSEQ, -58}, {ENODATA, -304}, {EPROTO, -466},
};

// The system error the reverse conversion chooses where several map to one number.
int representative(verrno no) {
  // The cases are the numbers that more than one row of k_conv yields. A new row that repeats a
  // number needs a case here, or the return check fails.
  switch (no) {
    case -38: return EPERM;
    case -102: return ENOENT;
    case -50: return ESRCH;
    case -42: return E2BIG;
    case -2: return EINVAL;
    case -106: return EMFILE;
    case -152: return ENOSPC;
    // Marks a number with a single errno. Errno values are not negative, so the caller can tell
    // this apart by rep >= 0.
    default: return -1;
  }
}

TEST(ErrpConvert, SystemErrorsMapByTheTable) {
  for (const conv_row& r : k_conv) {
    SCOPED_TRACE(r.sys);
    EXPECT_EQ(os_verr_get(r.sys), r.no) << strerror(r.sys);
    EXPECT_NE(verr_find(r.no), nullptr) << "converted number " << r.no << " has a message";
    int back = verr_2_posix(r.no);
    int rep = representative(r.no);
    // EACCES goes to -38 and comes back as EPERM, while EPIPE goes to -301 and comes back as
    // itself.
    EXPECT_EQ(back, rep >= 0 ? rep : r.sys);
  }
  EXPECT_STREQ(verr2str(os_verr_get(ECONNREFUSED)), "Connection refused.");
}

TEST(ErrpConvert, UnknownValuesWarnAndFallBack) {
  {
    log2_capture cap;
    EXPECT_EQ(os_verr_get(9999), -1);
    EXPECT_TRUE(cap.has("unkown eno=9999\n", LOG2_WARN)) << cap.text();
  }
  {
    log2_capture cap;
    // An unknown number falls back to EPERM, the same errno that -1 gives in the rows below.
    EXPECT_EQ(verr_2_posix(-9999), EPERM);
    EXPECT_TRUE(cap.has("unkown verrno = -9999\n", LOG2_WARN)) << cap.text();
  }
  struct row {
    verrno no;
    int sys;
  } extra[] = {{-1, EPERM}, {-445, EOPNOTSUPP}, {-252, ENXIO}, {-70, ECANCELED}, {0, 0}};
  // One capture spans all the rows, so a warning from any of them fails the check after the loop.
  log2_capture cap;
  // The reverse conversion accepts numbers that the forward one does not produce: EOPNOTSUPP
  // converts to -37, yet -445 leads back to it too, and -70 leads to ECANCELED just as -14 does.
  for (const row& r : extra) EXPECT_EQ(verr_2_posix(r.no), r.sys) << r.no;
  EXPECT_EQ(cap.text(), "") << "listed numbers convert without a warning";
}

TEST(ErrpConvert, CancelSetsTheThreadErrno) {
  // Cleared first, so that a value left by an earlier call cannot pass the check.
  errno = 0;
  verr_set_os_errno(VERR_CANCELLED);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(std::string(os_err_text()), strerror(ECANCELED));
}

TEST(ErrpConvert, OsErrTextFollowsErrno) {
  errno = 0;
  EXPECT_STREQ(os_err_text(), "ok");
  errno = ENOENT;
  EXPECT_EQ(std::string(os_err_text()), strerror(ENOENT));
  // Fetching the text must leave errno alone, so that a caller can print it and still convert the
  // error afterwards.
  EXPECT_EQ(errno, ENOENT);
  errp e{};
  // Set right before the macro, which reads errno; a library call in between could change it.
  errno = EACCES;
  ERRP_SET_OS(&e);
  EXPECT_EQ(e.no, -38);
  EXPECT_EQ(std::string(e.text), strerror(EACCES));
}

}  // namespace
