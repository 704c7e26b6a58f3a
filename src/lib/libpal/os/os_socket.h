// Platform sockets: every TCP call of the network layer and the daemon goes through here, so
// that sends never raise SIGPIPE and tests can put a faulty layer underneath (os_socket_sys_set).
//
// A socket handle is the descriptor number plus one, so that 0 means no socket. Sockets are made
// non-blocking and close-on-exec. recv and send return the byte count, 0 when the call was
// interrupted or would block (errno says which; a receive of 0 bytes with errno 0 is the
// peer's end), and -1 on any other error (errno tells which).
#pragma once
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/errp.h"

typedef int64_t os_sock;

// Wait masks of os_socket_wait.
enum : int { OS_SOCK_READ = 1, OS_SOCK_WRITE = 2 };

// os_socket_ctrl codes.
enum : int {
  OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 1,  // value: bytes
  OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 2,  // value: bytes
  OS_SOCKET_CTRL_SET_TCP_NODELAY = 3,     // value: 1 on, 0 off
  OS_SOCKET_CTRL_SET_REUSEADDR = 4,       // value: 1 on, 0 off
};

// An address and its length, large enough for IPv4 and IPv6.
struct os_sockaddr {
  sockaddr_storage ss;
  socklen_t len;
};

// Text of an address, "1.2.3.4:80" or "[::1]:80".
#define OS_SOCKADDR_TEXT_MAX 64

// Resolves host (numeric or by name; the first address) with port. 0, or -2 with
// "addrinfo_addr %s failed" in e.
int os_socket_resolve(const char* host, uint16_t port, os_sockaddr* out, errp* e);
// Makes a TCP socket of the address family. Returns the handle, or 0 with errno set.
os_sock os_socket_init(int family);
// Closes (0 is ignored). Returns 0 or -1.
int os_socket_close(os_sock s);
// Starts a non-blocking connect: 1 connected at once, 0 in progress, -1 error (errno).
int os_socket_connect(os_sock s, const os_sockaddr* a);
// Blocking connect (the socket is non-blocking again afterwards): 0 or -1 (errno).
int os_socket_connect_blocking(os_sock s, const os_sockaddr* a);
// After a connect in progress reported writability: 0 connected, else the system error number.
int os_socket_connect_error(os_sock s);
// See the file comment. len is capped at INT32_MAX by the caller's types.
int os_socket_recv(os_sock s, void* buf, uint32_t len);
int os_socket_send(os_sock s, const void* buf, uint32_t len);
// Waits up to ms milliseconds (-1 forever) for the conditions of mask. Returns the mask of ready
// conditions (a hang-up or error counts as both), 0 on time-out or interruption, -1 on error.
int os_socket_wait(os_sock s, int mask, int ms);
// Socket options (codes above). 0 or -1 (errno).
int os_socket_ctrl(os_sock s, int code, int value);
// Binds with address reuse and listens. 0 or -1 (errno).
int os_socket_listen(os_sock s, const os_sockaddr* a, int backlog);
// Takes one pending connection: the new handle, 0 when none is pending, -1 on error (errno).
// peer (optional) gets its address.
os_sock os_socket_accept(os_sock s, os_sockaddr* peer);
// Local address of a socket (the port a listener was given). 0 or -1.
int os_socket_local(os_sock s, os_sockaddr* out);
// "1.2.3.4:80" / "[::1]:80"; returns out.
const char* os_sockaddr_text(const os_sockaddr* a, char* out, size_t size);
uint16_t os_sockaddr_port(const os_sockaddr* a);
// The descriptor of a handle (-1 for 0).
int os_socket_fd(os_sock s);

// The system calls underneath, replaceable by a test (null slots keep the real call). The slots
// keep the system's conventions (ssize_t, errno).
struct os_socket_sys {
  long (*recv)(int fd, void* buf, size_t len, int flags);
  long (*send)(int fd, const void* buf, size_t len, int flags);
  int (*connect)(int fd, const sockaddr* a, socklen_t len);
  int (*poll)(pollfd* fds, nfds_t n, int ms);
};
// Installs a table (null: the real calls again). Not thread-safe against calls in flight: tests
// install it before they start the code under test.
void os_socket_sys_set(const os_socket_sys* sys);
