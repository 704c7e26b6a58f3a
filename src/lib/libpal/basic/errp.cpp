// Error records, the message table of every verrno, and the conversions between system
// error numbers and verrno values.
#include "libpal/basic/errp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"

#if defined(__linux__) && !defined(ENOATTR)
// Linux reports a missing extended attribute as ENODATA, so the name is made an alias of it. The
// case in os_verr_get thus covers ENODATA as well; a second case for ENODATA would be a duplicate
// label there.
#define ENOATTR ENODATA
#endif

namespace {

// One row of the message table. The texts are string literals, so a pointer handed out by
// verr_find stays valid for the whole run.
struct verr_msg {
  verrno no;
  const char* text;
};

// Message of every number, in the fixed order of numbers (0, then descending within groups).
const verr_msg k_verr_table[] = {
    {0, "Success."},
    {-1, "General failure - DON'T USE THIS!!!."},
    {-2, "Invalid parameter."},
    {-3, "Invalid magic or cookie."},
    {-4, "Invalid handle."},
    {-5, "Failed to lock the address range."},
    {-6, "Invalid memory pointer."},
    {-7, "Failed to patch memory."},
    {-8, "Memory allocation failed."},
    {-9, "Too many objects of this kind."},
    {-10, "Invalid address."},
    {-11, "Version mismatch."},
    {-12, "The request function is not implemented."},
    {-13, "Invalid flags."},
    {-14, "The request was aborted."},
    {-18, "Invalid state."},
    {-19, "Out of resources."},
    {-20, "The operation would block."},
    {-21, "Invalid value."},
    {-22, "Buffer too small."},
    {-23, "Buffer overflow."},
    {-24, "Too much data."},
    {-26, "Invalid format."},
    {-27, "Invalid configuration."},
    {-28, "Item not found."},
    {-29, "Duplicate item."},
    {-30, "The list is empty."},
    {-31, "The list is full."},
    {-32, "Items are in the wrong order."},
    {-33, "Not initialized."},
    {-34, "Already initialized."},
    {-35, "Incorrect checksum."},
    {-36, "Inappropriate control operation for this device."},
    {-37, "Not supported."},
    {-38, "Access denied."},
    {-39, "Call interrupted."},
    {-40, "Timeout."},
    {-41, "Data size underflow."},
    {-42, "Data size overflow."},
    {-43, "Invalid character."},
    {-44, "Too many processes."},
    {-45, "Signal not found."},
    {-46, "The semaphore was destroyed."},
    {-47, "Too many semaphores."},
    {-48, "Too many handles."},
    {-49, "The object is owned by another."},
    {-50, "Process not found."},
    {-51, "No more items."},
    {-52, "Retry the operation."},
    {-53, "Invalid UTF-8 encoding."},
    {-54, "Invalid UTF-16 encoding."},
    {-55, "No thread-local storage slot available."},
    {-56, "Wrong type."},
    {-57, "Result too large."},
    {-58, "No translation for the character (illegal byte sequence)."},
    {-59, "Invalid base64 encoding."},
    {-60, "Invalid hexadecimal text."},
    {-61, "The number is too big."},
    {-62, "The number is negative."},
    {-63, "Not a number."},
    {-64, "Trailing characters."},
    {-65, "Trailing spaces."},
    {-66, "Invalid request."},
    {-67, "Invalid reply."},
    {-68, "Not the owner."},
    {-69, "The resource is in use."},
    {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
    {-71, "Missing value."},
    {-72, "Value out of range."},
    {-73, "Key not found."},
    {-74, "The key already exists."},
    {-75, "Too many retries."},
    {-76, "Stack overflow."},
    {-77, "Unexpected end of data."},
    {-78, "Invalid state transition."},
    {-79, "Not available."},
    {-80, "Not ready."},
    {-81, "A wait is in progress."},
    {-82, "No data."},
    {-83, "Data corrupted."},
    {-84, "Checksum mismatch."},
    {-85, "Invalid key."},
    {-86, "Invalid password."},
    {-87, "Authentication failed."},
    {-88, "Encryption failed."},
    {-89, "Decryption failed."},
    {-90, "Hash mismatch."},
    {-91, "Compression failed."},
    {-92, "Decompression failed."},
    {-93, "Invalid algorithm."},
    {-95, "Invalid name."},
    {-96, "The name is too long."},
    {-97, "Invalid context."},
    {-98, "The operation is already in progress."},
    {-99, "Internal error."},
    {-100, "Unresolved (unknown) file i/o error."},
    {-101, "Invalid file mode mask."},
    {-102, "File not found."},
    {-103, "Path not found."},
    {-104, "Invalid (malformed) file or path name."},
    {-105, "The object in question already exists."},
    {-106, "Too many open files."},
    {-107, "File read error."},
    {-108, "File write error."},
    {-109, "Illegal seek."},
    {-110, "Reached the end of the file."},
    {-111, "The file is locked."},
    {-112, "The file is not locked."},
    {-113, "Write protect error."},
    {-114, "Sharing violation, the file is being used by another process."},
    {-115, "No locks available."},
    {-116, "Lock violation."},
    {-117, "File locking failed."},
    {-118, "File system error."},
    {-119, "Not the same device (cross-device link)."},
    {-120, "The file or path name is too long."},
    {-121, "Invalid file handle."},
    {-122, "The file was truncated."},
    {-123, "Directory not found."},
    {-124, "The directory already exists."},
    {-125, "The directory is not empty."},
    {-126, "Not a regular file."},
    {-127, "Is a directory."},
    {-128, "The file is too big."},
    {-129, "The file is read-only."},
    {-130, "Invalid seek origin."},
    {-131, "Negative seek offset."},
    {-132, "Seek on a pipe or socket."},
    {-133, "Invalid file size."},
    {-134, "The file size limit was exceeded."},
    {-135, "The media was changed."},
    {-136, "No media in the drive."},
    {-137, "The device is not ready."},
    {-138, "Device or resource is busy."},
    {-139, "Unknown file system."},
    {-140, "Mount point not found."},
    {-141, "Cannot mount the file system."},
    {-142, "The file system has no free inodes."},
    {-143, "Invalid file attribute."},
    {-144, "File attribute not found."},
    {-145, "Invalid file time."},
    {-146, "Invalid file offset."},
    {-147, "Invalid file head data."},
    {-148, "Invalid file baby data."},
    {-149, "Invalid file tail data."},
    {-150, "Unexpected file size."},
    {-151, "The file is damaged."},
    {-152, "Disk is full."},
    {-153, "Too many links."},
    {-154, "Invalid file type."},
    {-155, "Invalid file owner."},
    {-156, "Too many levels of symbolic links."},
    {-157, "A symbolic link was expected."},
    {-158, "Not a symbolic link."},
    {-159, "The file system is read-only."},
    {-200, "Invalid disk."},
    {-201, "The disk is not ready."},
    {-202, "The disk was removed."},
    {203, "The disk answered with a partial result."},
    {-225, "Invalid partition table."},
    {-226, "Partition not found."},
    {-227, "Invalid volume index."},
    {-228, "The volume overlaps another one."},
    {-229, "Invalid sector size."},
    {-230, "Sector out of range."},
    {-231, "Unaligned sector access."},
    {-232, "Invalid disk geometry."},
    {-233, "Unsupported disk format."},
    {-234, "The disk image is damaged."},
    {-250, "Device i/o error."},
    {-251, "Device i/o: bad sector."},
    {-252, "Device i/o: device not configured."},
    {-253, "Device i/o: media error."},
    {-254, "Device i/o: CRC error."},
    {-255, "Device i/o: seek error."},
    {-256, "Device i/o: sector not found."},
    {-257, "Device i/o: write fault."},
    {-258, "Device i/o: No such device or address."},
    {-300, "Pipe error."},
    {-301, "Broken pipe."},
    {-302, "The pipe is busy."},
    {-303, "The pipe is not connected."},
    {-304, "Attribute or data not available."},
    {-305, "The pipe is being closed."},
    {-306, "The pipe is full."},
    {-307, "The pipe is empty."},
    {-308, "Invalid pipe name."},
    {-350, "Process error."},
    {-351, "Invalid process."},
    {-352, "The process is still running."},
    {-353, "The process was terminated."},
    {-354, "The process exited with an error."},
    {-355, "The process was not started."},
    {-356, "Too many threads."},
    {-357, "Thread not found."},
    {-358, "The thread is still running."},
    {-359, "The thread has exited."},
    {-360, "Thread creation failed."},
    {-361, "Thread join failed."},
    {-362, "Invalid thread priority."},
    {-363, "Mutex error."},
    {-364, "The mutex is not owned by the caller."},
    {-365, "Resource deadlock would occur."},
    {-366, "Semaphore error."},
    {-367, "Event error."},
    {-368, "Condition variable error."},
    {-369, "Read-write lock error."},
    {-370, "The wait failed."},
    {-371, "Session not found."},
    {-372, "Invalid session."},
    {-373, "Signal error."},
    {-374, "Invalid signal."},
    {-375, "Processor affinity error."},
    {-376, "Invalid processor index."},
    {-377, "The queue is full."},
    {-400, "Unresolved (unknown) network error."},
    {-401, "Host not found."},
    {-402, "Name resolution failed temporarily."},
    {-403, "Name resolution failed."},
    {-404, "No address for the host."},
    {-405, "Invalid address format."},
    {-406, "Invalid port."},
    {-436, "Operation now in progress."},
    {-437, "Operation already in progress."},
    {-438, "Socket operation on non-socket."},
    {-439, "Destination address required."},
    {-440, "Message too long."},
    {-441, "Protocol wrong type for socket."},
    {-442, "Protocol not available."},
    {-443, "Protocol not supported."},
    {-444, "Socket type not supported."},
    {-445, "Operation not supported on socket."},
    {-446, "Protocol family not supported."},
    {-447, "Address family not supported by protocol family."},
    {-448, "Address already in use."},
    {-449, "Can't assign requested address."},
    {-450, "Network is down."},
    {-451, "Network is unreachable."},
    {-452, "Network dropped connection on reset."},
    {-453, "Software caused connection abort."},
    {-454, "Connection reset by peer."},
    {-455, "No buffer space available."},
    {-456, "Socket is already connected."},
    {-457, "Socket is not connected."},
    {-458, "Can't send after socket shutdown."},
    {-459, "Too many references: can't splice."},
    {-460, "Connection timed out."},
    {-461, "Connection refused."},
    {-464, "Host is down."},
    {-465, "No route to host."},
    {-466, "Protocol error."},
    {-467, "Secure connection handshake failed."},
    {-600, "Module error."},
    {-608, "Invalid executable format."},
    {-609, "Module not found."},
    {-610, "Symbol not found in module."},
    {-619, "Invalid module signature."},
    {-901, "A required privilege is not held."},
    {-902, "Insufficient privileges."},
};

constexpr int k_verr_count = sizeof k_verr_table / sizeof k_verr_table[0];
// Stops the build when a row is added or dropped without changing the number here, which catches
// an entry lost by mistake. It does not notice a duplicate number; verr_find would answer with the
// first of the two.
static_assert(k_verr_count == 259, "the message table has 259 entries");

// file and func are kept as pointers, not copied, so they must outlive the record, as __FILE__ and
// __func__ do. The text is emptied first: with no format it stays empty, and errp_text then falls
// back to the table's message. For the same reason a format argument must not point into this
// record's own text.
void set_fields(errp* e, const char* file, int line, const char* func, verrno no) {
  e->file = file;
  e->func = func;
  e->line = line;
  e->no = no;
  e->text[0] = 0;
}

}  // namespace

// A null record is allowed, so callers that do not want details can pass none. vsnprintf cuts a
// text that is too long and still terminates it. With a null format only the number and the place
// are stored.
void errp_set(errp* e, const char* file, int line, const char* func, verrno no, const char* fmt, ...) {
  if (!e) return;
  set_fields(e, file, line, func, no);
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e->text, sizeof e->text, fmt, ap);
    va_end(ap);
  }
}

// For callers that are variadic themselves. The list is used up here, so the caller must not read
// from it again and still has to call va_end on it.
void errp_vset(errp* e, const char* file, int line, const char* func, verrno no, const char* fmt,
               va_list ap) {
  if (!e) return;
  set_fields(e, file, line, func, no);
  if (fmt) vsnprintf(e->text, sizeof e->text, fmt, ap);
}

// Formats the text, then appends suffix after one space: "open a.img" and "File not found." become
// "open a.img File not found." With a null format the suffix stands alone, without a leading
// space.
void errp_set_suffix(errp* e, const char* file, int line, const char* func, verrno no,
                     const char* suffix, const char* fmt, ...) {
  if (!e) return;
  set_fields(e, file, line, func, no);
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e->text, sizeof e->text, fmt, ap);
    va_end(ap);
  }
  // Measured again instead of taken from vsnprintf, whose result is the length before cutting and
  // could lie past the end of the buffer.
  size_t n = strlen(e->text);
  // The space needs two free places, for itself and the terminator. A text that fills the buffer
  // gets none; one that already ends in a space does not get a second.
  if (n > 0 && e->text[n - 1] != ' ' && n + 1 < sizeof e->text) {
    e->text[n++] = ' ';
    e->text[n] = 0;
  }
  // n is at most the size minus 1, so the remaining size is at least 1 and does not wrap around.
  // In a full buffer snprintf then just writes the terminator again.
  if (suffix) snprintf(e->text + n, sizeof e->text - n, "%s", suffix);
}

void errp_clear(errp* e) {
  if (!e) return;
  e->file = nullptr;
  e->func = nullptr;
  e->line = 0;
  e->no = 0;
  e->text[0] = 0;
}

// The copy shares file and func with the source but has its own text. Copying a record onto itself
// returns early, because memcpy must not be given overlapping memory.
void errp_copy(errp* dst, const errp* src) {
  if (!dst || !src || dst == src) return;
  dst->file = src->file;
  dst->func = src->func;
  dst->line = src->line;
  dst->no = src->no;
  // The text is NUL-terminated inside the record; copy only what is used.
  size_t n = strnlen(src->text, sizeof src->text - 1);
  memcpy(dst->text, src->text, n);
  dst->text[n] = 0;
}

// Never null, so the result can go straight to a %s. A text of its own is returned as a pointer
// into the record and is valid only while the record lives and is not set again; the table's
// messages are permanent.
const char* errp_text(const errp* e) {
  if (!e) return verr2str(VERR_INVALID_POINTER);
  return e->text[0] ? e->text : verr2str(e->no);
}

const char* verr_find(verrno no) {
  // The table is short and looked up only on failure paths.
  for (const verr_msg& m : k_verr_table)
    if (m.no == no) return m.text;
  return nullptr;
}

// For an unknown number such as -15, which the table skips, it logs the value and returns a fixed
// text instead of null. The cast gives %x the unsigned value it expects: -15 prints as 0xfffffff1.
const char* verr2str(verrno no) {
  const char* t = verr_find(no);
  if (t) return t;
  LOG_DBG("pal", "Invalid errno=%d (0x%x)\n", no, (unsigned)no);
  return "Invalid error code";
}

int verr_table_count() { return k_verr_count; }

// Reads the table by position, with i from 0 to verr_table_count() - 1. An index outside gives an
// error number, not a marker of its own, so a loop should stop at the count and not at that value.
verrno verr_table_number(int i) {
  if (i < 0 || i >= k_verr_count) return VERR_INVALID_PARAM;
  return k_verr_table[i].no;
}

// Takes a positive errno value. Several can share one number, so the way back through verr_2_posix
// may give another: EACCES becomes -38 and returns as EPERM, ENFILE becomes -106 and returns as
// EMFILE. Keep the original errno if the difference matters.
verrno os_verr_get(int e) {
  switch (e) {
    case 0: return 0;
    case EPERM: case EACCES: return -38;
    case ENOENT: case ENODEV: return -102;
    case ESRCH: case ECHILD: return -50;
    case EINTR: return -39;
    case EIO: return -250;
    case ENXIO: return -258;
    case E2BIG: case EOVERFLOW: return -42;
    case ENOEXEC: return -608;
    case EBADF: return -4;
    case EDEADLK: return -365;
    case ENOMEM: return -8;
    case EFAULT: return -6;
    case EBUSY: return -138;
    case EEXIST: return -105;
    case EXDEV: return -119;
    case ENOTDIR: return -103;
    case EISDIR: return -127;
    case EINVAL: case EDOM: case ERANGE: return -2;
    case ENFILE: case EMFILE: return -106;
    case ENOTTY: return -36;
    case ETXTBSY: return -114;
    case EFBIG: return -128;
    case ENOSPC: case EDQUOT: return -152;
    case ESPIPE: return -109;
    case EROFS: return -113;
    case EPIPE: return -301;
    // EAGAIN and EWOULDBLOCK are one value on Linux, so this case covers both; a separate label
    // for EWOULDBLOCK would not compile there. Would-block thus arrives as -52, retry, not as -20.
    case EAGAIN: return -52;
    case EINPROGRESS: return -436;
    case EALREADY: return -437;
    case ENOTSOCK: return -438;
    case EDESTADDRREQ: return -439;
    case EMSGSIZE: return -440;
    case EPROTOTYPE: return -441;
    case ENOPROTOOPT: return -442;
    case EPROTONOSUPPORT: return -443;
    case ESOCKTNOSUPPORT: return -444;
    // Linux gives ENOTSUP the same value, so it lands here too. The answer is the general -37; the
    // socket-specific -445 is accepted by verr_2_posix but not made here.
    case EOPNOTSUPP: return -37;
    case EPFNOSUPPORT: return -446;
    case EAFNOSUPPORT: return -447;
    case EADDRINUSE: return -448;
    case EADDRNOTAVAIL: return -449;
    case ENETDOWN: return -450;
    case ENETUNREACH: return -451;
    case ENETRESET: return -452;
    case ECONNABORTED: return -453;
    case ECONNRESET: return -454;
    case ENOBUFS: return -455;
    case EISCONN: return -456;
    case ENOTCONN: return -457;
    case ESHUTDOWN: return -458;
    case ETOOMANYREFS: return -459;
    case ETIMEDOUT: return -40;
    case ECONNREFUSED: return -461;
    case ELOOP: return -156;
    case ENAMETOOLONG: return -120;
    case EHOSTDOWN: return -464;
    case EHOSTUNREACH: return -465;
    case ENOTEMPTY: return -125;
#ifdef EPROCLIM
    // Linux does not define this one, so the case exists only on systems that do; verr_2_posix has
    // the matching guard.
    case EPROCLIM: return -44;
#endif
    case ENOLCK: return -115;
    case ENOSYS: return -12;
    case ECANCELED: return -14;
    case EILSEQ: return -58;
    case ENOATTR: return -304;
    case EPROTO: return -466;
    default:
      LOG_WARN("pal", "unkown eno=%d\n", e);
      // An unmapped value, negative ones included, is logged and becomes the general failure -1.
      // It is not 0, so an unknown error is never taken for success.
      return -1;
  }
}

// The reverse of os_verr_get. Each number that function can return has a case here, so a new
// mapping there needs its counterpart here, or the number would end in the default. Some further
// numbers are folded into a related errno, such as -252 into ENXIO.
int verr_2_posix(verrno no) {
  switch (no) {
    case 0: return 0;
    case -1: return EPERM;
    case -38: return EPERM;
    case -102: return ENOENT;
    case -50: return ESRCH;
    case -39: return EINTR;
    case -250: return EIO;
    case -258: return ENXIO;
    case -252: return ENXIO;
    case -42: return E2BIG;
    case -608: return ENOEXEC;
    case -4: return EBADF;
    case -365: return EDEADLK;
    case -8: return ENOMEM;
    case -6: return EFAULT;
    case -138: return EBUSY;
    case -105: return EEXIST;
    case -119: return EXDEV;
    case -103: return ENOTDIR;
    case -127: return EISDIR;
    case -2: return EINVAL;
    case -106: return EMFILE;
    case -36: return ENOTTY;
    case -114: return ETXTBSY;
    case -128: return EFBIG;
    case -152: return ENOSPC;
    case -109: return ESPIPE;
    case -113: return EROFS;
    case -301: return EPIPE;
    case -52: return EAGAIN;
    case -436: return EINPROGRESS;
    case -437: return EALREADY;
    case -438: return ENOTSOCK;
    case -439: return EDESTADDRREQ;
    case -440: return EMSGSIZE;
    case -441: return EPROTOTYPE;
    case -442: return ENOPROTOOPT;
    case -443: return EPROTONOSUPPORT;
    case -444: return ESOCKTNOSUPPORT;
    case -445: return EOPNOTSUPP;
    case -37: return EOPNOTSUPP;
    case -446: return EPFNOSUPPORT;
    case -447: return EAFNOSUPPORT;
    case -448: return EADDRINUSE;
    case -449: return EADDRNOTAVAIL;
    case -450: return ENETDOWN;
    case -451: return ENETUNREACH;
    case -452: return ENETRESET;
    case -453: return ECONNABORTED;
    case -454: return ECONNRESET;
    case -455: return ENOBUFS;
    case -456: return EISCONN;
    case -457: return ENOTCONN;
    case -458: return ESHUTDOWN;
    case -459: return ETOOMANYREFS;
    case -40: return ETIMEDOUT;
    case -461: return ECONNREFUSED;
    case -156: return ELOOP;
    case -120: return ENAMETOOLONG;
    case -464: return EHOSTDOWN;
    case -465: return EHOSTUNREACH;
    case -125: return ENOTEMPTY;
#ifdef EPROCLIM
    case -44: return EPROCLIM;
#endif
    case -115: return ENOLCK;
    case -12: return ENOSYS;
    case -14: return ECANCELED;
    // Shares ECANCELED with -14, so a -70 sent through errno and back with os_verr_get arrives as
    // -14.
    case -70: return ECANCELED;
    case -58: return EILSEQ;
    case -304: return ENOATTR;
    case -466: return EPROTO;
    default:
      LOG_WARN("pal", "unkown verrno = %d\n", no);
      // -35, for example, has a message in the table but no case here: it is logged and becomes
      // EPERM, so that a failure is never turned into 0.
      return EPERM;
  }
}

// The conversion runs to its end before the assignment, so whatever its logging does to errno is
// overwritten. The number 0 clears errno.
void verr_set_os_errno(verrno no) { errno = verr_2_posix(no); }

// The returned pointer may lead to a buffer that belongs to the thread: the next call on the same
// thread can overwrite it, calls on other threads do not. Print or copy the text before calling
// again.
const char* os_err_text() {
  static thread_local char buf[256];
  int e = errno;
  if (e == 0) return "ok";
  // This is the GNU form, which returns the text and may leave buf untouched when it has a fixed
  // string, so t must be used and not buf. The POSIX form returns an int and would not compile
  // here.
  const char* t = strerror_r(e, buf, sizeof buf);
  // strerror_r may itself set errno, for instance for an unknown number; putting the old value
  // back lets the caller still act on it.
  errno = e;
  return t;
}
