// POSIX implementation of the platform sockets (os_socket.h). Sends carry MSG_NOSIGNAL, so a
// vanished peer is an error (EPIPE) and never a signal that ends the process.
#include "libpal/os/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

long real_recv(int fd, void* buf, size_t len, int flags) { return ::recv(fd, buf, len, flags); }
long real_send(int fd, const void* buf, size_t len, int flags) { return ::send(fd, buf, len, flags); }
int real_connect(int fd, const sockaddr* a, socklen_t len) { return ::connect(fd, a, len); }
int real_poll(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }

const os_socket_sys kReal = {real_recv, real_send, real_connect, real_poll};
// The table in use. It starts at the real calls, so the functions below work without any call to
// os_socket_sys_set.
std::atomic<const os_socket_sys*> g_sys{&kReal};

const os_socket_sys& sys() { return *g_sys.load(std::memory_order_acquire); }

// A handle is the descriptor plus one, which leaves 0 free to mean "no socket" while descriptor 0
// is still valid as handle 1. For 0 or a negative handle the result is -1, which system calls
// refuse with EBADF.
int fd_of(os_sock s) { return s > 0 ? (int)(s - 1) : -1; }

// Reads the flags first so that the other ones survive the change.
int set_nonblock(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  return fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

}  // namespace

// Replaces the calls used for recv, send, connect and poll; null brings the real ones back. The
// entries are copied and the null ones filled with the real call, so t need not outlive this
// function.
void os_socket_sys_set(const os_socket_sys* t) {
  static os_socket_sys merged;
  if (!t) {
    g_sys.store(&kReal, std::memory_order_release);
    return;
  }
  merged.recv = t->recv ? t->recv : real_recv;
  merged.send = t->send ? t->send : real_send;
  merged.connect = t->connect ? t->connect : real_connect;
  merged.poll = t->poll ? t->poll : real_poll;
  // The release store pairs with the acquire load in sys(), so a thread that picks up the pointer
  // also sees the fields written above.
  g_sys.store(&merged, std::memory_order_release);
}

// Takes the first address the resolver returns, of either family. The lookup may block. No service
// name is passed, so the port is written into the address afterwards in network byte order.
int os_socket_resolve(const char* host, uint16_t port, os_sockaddr* out, errp* e) {
  memset(out, 0, sizeof *out);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (!host || !*host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
    ERRP_SET(e, VERR_INVALID_PARAM, "addrinfo_addr %s failed", host ? host : "");
    return VERR_INVALID_PARAM;
  }
  if (res->ai_addrlen > sizeof out->ss) {
    freeaddrinfo(res);
    ERRP_SET(e, VERR_INVALID_PARAM, "addrinfo_addr %s failed", host);
    return VERR_INVALID_PARAM;
  }
  memcpy(&out->ss, res->ai_addr, res->ai_addrlen);
  out->len = res->ai_addrlen;
  freeaddrinfo(res);
  if (out->ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&out->ss)->sin_port = htons(port);
  else if (out->ss.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&out->ss)->sin6_port = htons(port);
  return 0;
}

os_sock os_socket_init(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? 0 : (os_sock)fd + 1;
}

int os_socket_close(os_sock s) {
  int fd = fd_of(s);
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : -1;
}

// Returns 1 when connected at once, 0 while the attempt is under way and -1 on error. An
// interrupted connect carries on in the background, so EINTR counts as under way. After 0, wait
// for OS_SOCK_WRITE and then ask os_socket_connect_error for the outcome.
int os_socket_connect(os_sock s, const os_sockaddr* a) {
  int r = sys().connect(fd_of(s), reinterpret_cast<const sockaddr*>(&a->ss), a->len);
  if (r == 0) return 1;
  if (errno == EINPROGRESS || errno == EINTR) return 0;
  return -1;
}

// Switches the socket to blocking for this one call and back again, whether or not the connect
// succeeded.
int os_socket_connect_blocking(os_sock s, const os_sockaddr* a) {
  int fd = fd_of(s);
  if (set_nonblock(fd, false) != 0) return -1;
  int r = sys().connect(fd, reinterpret_cast<const sockaddr*>(&a->ss), a->len);
  // Restoring the flags may overwrite errno, and the caller needs the one from connect.
  int saved = errno;
  set_nonblock(fd, true);
  errno = saved;
  return r == 0 ? 0 : -1;
}

// Reading SO_ERROR also clears it, so the outcome of a connect should be taken once and kept.
int os_socket_connect_error(os_sock s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int os_socket_recv(os_sock s, void* buf, uint32_t len) {
  long n = sys().recv(fd_of(s), buf, len, 0);
  if (n > 0) return (int)n;
  if (n == 0) return 0;  // the peer's end; errno left as the caller set it
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

// May accept fewer bytes than len; the caller sends the rest. 0 means that nothing could be taken
// now, not that the peer is gone.
int os_socket_send(os_sock s, const void* buf, uint32_t len) {
  long n = sys().send(fd_of(s), buf, len, MSG_NOSIGNAL);
  if (n >= 0) return (int)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

// Returns the ready part of mask, 0 on timeout or interruption, -1 on error. An interrupted wait
// can therefore end before ms has passed.
int os_socket_wait(os_sock s, int mask, int ms) {
  pollfd p{fd_of(s), 0, 0};
  if (mask & OS_SOCK_READ) p.events |= POLLIN;
  if (mask & OS_SOCK_WRITE) p.events |= POLLOUT;
  int r = sys().poll(&p, 1, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int out = 0;
  // A hang-up or socket error counts as ready for both directions, so that the next recv or send
  // is made and fetches the actual error.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) out |= OS_SOCK_READ;
  if (p.revents & (POLLOUT | POLLHUP | POLLERR)) out |= OS_SOCK_WRITE;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // An event that fits no requested direction is reported as the whole mask, since 0 would read as
  // a timeout.
  return out & mask ? out & mask : mask;
}

int os_socket_ctrl(os_sock s, int code, int value) {
  int fd = fd_of(s);
  switch (code) {
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
      return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0 ? 0 : -1;
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
      return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 ? 0 : -1;
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
      return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : -1;
    case OS_SOCKET_CTRL_SET_REUSEADDR:
      return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0 ? 0 : -1;
    default:
      errno = EINVAL;
      return -1;
  }
}

int os_socket_listen(os_sock s, const os_sockaddr* a, int backlog) {
  int fd = fd_of(s);
  int one = 1;
  // Has to come before bind to have an effect there; it lets a restarted server take a port whose
  // old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a->ss), a->len) != 0) return -1;
  return ::listen(fd, backlog) == 0 ? 0 : -1;
}

// Returns a new handle, 0 when no connection is ready, -1 on error. The flags go to accept4
// because Linux does not pass the listener's non-blocking mode on to the new socket.
os_sock os_socket_accept(os_sock s, os_sockaddr* peer) {
  os_sockaddr tmp{};
  os_sockaddr* p = peer ? peer : &tmp;
  // On entry len is the room for the address and on return its real size, so it must be set before
  // each call.
  p->len = sizeof p->ss;
  int fd = ::accept4(fd_of(s), reinterpret_cast<sockaddr*>(&p->ss), &p->len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return (os_sock)fd + 1;
  // ECONNABORTED concerns one peer that left before it was accepted; the listener itself still
  // works.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return 0;
  return -1;
}

int os_socket_local(os_sock s, os_sockaddr* out) {
  out->len = sizeof out->ss;
  return getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&out->ss), &out->len) == 0 ? 0 : -1;
}

uint16_t os_sockaddr_port(const os_sockaddr* a) {
  if (a->ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a->ss)->sin_port);
  if (a->ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a->ss)->sin6_port);
  return 0;
}

// Writes "ip:port", with brackets around an IPv6 address so that its colons stay apart from the
// port's, as in "[::1]:80". Another family gives "?".
const char* os_sockaddr_text(const os_sockaddr* a, char* out, size_t size) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (a->ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->ss)->sin_addr, ip, sizeof ip);
    snprintf(out, size, "%s:%u", ip, os_sockaddr_port(a));
  } else if (a->ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->ss)->sin6_addr, ip, sizeof ip);
    snprintf(out, size, "[%s]:%u", ip, os_sockaddr_port(a));
  } else {
    snprintf(out, size, "?");
  }
  return out;
}

int os_socket_fd(os_sock s) { return fd_of(s); }
