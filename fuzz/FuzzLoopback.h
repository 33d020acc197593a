// The peers of the fuzz targets that feed a listener of this process: TCP
// clients over loopback, each from an address of 127/8 of the target's
// choosing (every one of them reaches this host), so that the program sees
// what a host of that address would send. A client's socket closes with a
// reset (no TIME_WAIT, however many inputs run), and the helpers never wait:
// a target runs its program's handlers itself when a poll without a timeout
// finds their sockets ready, so an input costs no time on the clock.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// A client connected from `from` (an IPv4 address in network order) to
// 127.0.0.1:port, non-blocking once connected; -1 when it did not connect.
// *localPort: its port (network order), by which the target finds the
// program's side of it.
inline int fuzzConnectFrom(uint32_t from, uint16_t port, uint16_t* localPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const struct linger reset = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = from;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *localPort = a.sin_port;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads what the program sent the client; false once the program closed
// the connection (its end or a reset).
inline bool fuzzDrain(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}
