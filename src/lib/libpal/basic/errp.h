// Error numbers (verrno) and the error record that every failing call fills in.
// A function fails by returning a negative number or a null handle and leaving the reason in
// the caller's errp: the number, a message and the place that set it.
#pragma once
#include <cstdint>
#include <cstdarg>
#include <cstddef>

typedef int32_t verrno;

// Numbers used throughout the program (the whole table lives in errp.cpp).
// Plain constants (not an enum) so that they mix with verrno and int64_t results without
// warnings in conditional expressions.
constexpr verrno VERR_OK = 0;
constexpr verrno VERR_GENERAL = -1;
constexpr verrno VERR_INVALID_PARAM = -2;
constexpr verrno VERR_INVALID_MAGIC = -3;
constexpr verrno VERR_INVALID_HANDLE = -4;
constexpr verrno VERR_INVALID_POINTER = -6;
constexpr verrno VERR_NO_MEMORY = -8;
constexpr verrno VERR_VERSION_MISMATCH = -11;
constexpr verrno VERR_NOT_IMPLEMENTED = -12;
constexpr verrno VERR_ABORTED = -14;
constexpr verrno VERR_NOT_SUPPORTED = -37;
constexpr verrno VERR_ACCESS_DENIED = -38;
constexpr verrno VERR_INTERRUPTED = -39;
constexpr verrno VERR_TIMEOUT = -40;
constexpr verrno VERR_OVERFLOW = -42;
constexpr verrno VERR_TRY_AGAIN = -52;
constexpr verrno VERR_CANCELLED = -70;
constexpr verrno VERR_FILE_IO = -100;
constexpr verrno VERR_FILE_NOT_FOUND = -102;
constexpr verrno VERR_PATH_NOT_FOUND = -103;
constexpr verrno VERR_ALREADY_EXISTS = -105;
constexpr verrno VERR_TOO_MANY_OPEN_FILES = -106;
constexpr verrno VERR_EOF = -110;
constexpr verrno VERR_WRITE_PROTECT = -113;
constexpr verrno VERR_FILE_TOO_BIG = -128;
constexpr verrno VERR_BUSY = -138;
constexpr verrno VERR_BAD_FILE_HEAD = -147;
constexpr verrno VERR_BAD_FILE_DATA = -148;
constexpr verrno VERR_DISK_FULL = -152;
constexpr verrno VERR_DEV_IO = -250;
constexpr verrno VERR_DEV_NXIO = -258;
constexpr verrno VERR_BROKEN_PIPE = -301;
constexpr verrno VERR_NET = -400;
constexpr verrno VERR_NET_RESET = -452;
constexpr verrno VERR_CONN_RESET = -454;
constexpr verrno VERR_CONN_REFUSED = -461;
constexpr verrno VERR_HOST_UNREACH = -465;
constexpr verrno VERR_PROTOCOL = -466;


#define ERRP_TEXT_MAX 4096

struct errp {
  const char* file;   // source file of the place that set it (a string literal)
  const char* func;   // function name of that place
  int line;
  verrno no;          // 0 success, negative error
  char text[ERRP_TEXT_MAX];  // message, at most 4095 characters; empty when none was given
};

// Fills every field; fmt may be null (empty text). A null record is ignored.
void errp_set(errp* e, const char* file, int line, const char* func, verrno no, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Like errp_set, then appends a blank (unless the text ends with one) and the suffix.
void errp_set_suffix(errp* e, const char* file, int line, const char* func, verrno no,
                     const char* suffix, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// errp_set with an argument list.
void errp_vset(errp* e, const char* file, int line, const char* func, verrno no, const char* fmt,
               va_list ap);
void errp_clear(errp* e);
// Copies all fields; nothing when both are the same record.
void errp_copy(errp* dst, const errp* src);
// The record's text, or the table message of its number when the text is empty.
const char* errp_text(const errp* e);
// The table message of a number; "Invalid error code" for a number not in the table.
const char* verr2str(verrno no);
// The table message, or null for a number not in the table (logs nothing).
const char* verr_find(verrno no);
// The message table: its size (259) and the number of entry i, in table order.
int verr_table_count();
verrno verr_table_number(int i);
// System error number -> verrno ("unkown eno=%d" warning and -1 for an unknown one), and back
// (EPERM after the warning "unkown verrno = %d" for a number without a system error).
verrno os_verr_get(int sys_errno);
int verr_2_posix(verrno no);
// Sets the thread's errno from a verrno, so that a later system error text matches it.
void verr_set_os_errno(verrno no);
// The system's text of the thread's current errno, "ok" when it is 0.
const char* os_err_text();

// Sets the record with the caller's place. ERRP_SET0 leaves the text empty.
#define ERRP_SET(e, no, ...) errp_set((e), __FILE__, __LINE__, __func__, (no), __VA_ARGS__)
#define ERRP_SET0(e, no) errp_set((e), __FILE__, __LINE__, __func__, (no), "%s", "")
// A failing system call: the converted errno and the system's text.
#define ERRP_SET_OS(e) errp_set((e), __FILE__, __LINE__, __func__, os_verr_get(errno), "%s", os_err_text())
