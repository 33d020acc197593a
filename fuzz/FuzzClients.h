// The loopback clients of the fuzz targets that feed a listener of this
// process, the steps those targets share (a client connects, sends bytes of
// the input, resets, closes its sending side) and the loop's work that a
// target runs by hand after each step: rounds of one poll without a timeout
// over the program's sockets and the clients, the program's handlers of
// those ready run as its loop would run them, the clients reading what was
// sent them, until a round runs none of the program's handlers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "FuzzLoopback.h"

struct FuzzClient {
  int fd;
  uint32_t addr;  // network order
  uint16_t port;  // network order
  bool clean;     // the target's mark of what it sent so far: true when it connected
};

// The input as the steps read it: from byte at on, 0 past its end.
struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// One round of the loop's work: the sockets to poll, each with what runs
// when the poll finds it ready.
class FuzzPollRound {
 public:
  // on(revents) runs what is due for the socket; true when it ran one of
  // the program's handlers.
  void add(int fd, short events, std::function<bool(short)> on) {
    mFds.push_back({fd, events, 0});
    mOn.push_back(std::move(on));
  }

  // A connection of the program (a CeConn, an SkTCPConn), polled for what
  // its sensors wait for (none: not polled); when ready, its read and then
  // its write handler run while alive() says it is still the one polled and
  // the sensor still waits.
  template <class Conn, class Alive, class Rd, class Wr>
  void addConn(Conn* c, int fd, Alive alive, Rd rd, Wr wr) {
    short ev = 0;
    if (c->mSensorRdFd != nullptr && c->mSensorRdFd->mEnabled) ev |= POLLIN;
    if (c->mSensorWrFd != nullptr && c->mSensorWrFd->mEnabled) ev |= POLLOUT;
    if (ev == 0) return;
    add(fd, ev, [c, alive, rd, wr](short re) {
      bool ran = false;
      if ((re & (POLLIN | POLLHUP | POLLERR)) && alive() && c->mSensorRdFd != nullptr && c->mSensorRdFd->mEnabled) {
        rd(c->mSensorRdFd);
        ran = true;
      }
      if ((re & POLLOUT) && alive() && c->mSensorWrFd != nullptr && c->mSensorWrFd->mEnabled) {
        wr(c->mSensorWrFd);
        ran = true;
      }
      return ran;
    });
  }

  // The poll, then what is due for each ready socket in the order added;
  // false when nothing was ready or none of the program's handlers ran.
  bool run() {
    if (::poll(mFds.data(), mFds.size(), 0) <= 0) return false;
    bool any = false;
    for (size_t i = 0; i < mFds.size(); i++)
      if (mFds[i].revents != 0 && mOn[i](mFds[i].revents)) any = true;
    return any;
  }

 private:
  std::vector<struct pollfd> mFds;
  std::vector<std::function<bool(short)>> mOn;
};

// A round's guard of nothing, for a program that frees what it ends at once.
struct FuzzNoGuard {};

// False when not all of it went (a full buffer or a connection gone).
inline bool fuzzSendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Address a (modulo 12, network order) of a target's twelve: its three
// of this board and the map (mapped, in its order), then the nine hosts in
// no map, 127.0.0.9 to 127.0.0.17.
inline uint32_t fuzzFromAddr(int a, const char* const (&mapped)[3]) {
  const uint32_t i = static_cast<uint32_t>(a) % 12;
  return i < 3 ? inet_addr(mapped[i]) : htonl(0x7f000000u | (9 + i - 3));
}

struct FuzzClients {
  std::vector<FuzzClient> list;

  // The steps of the input from in.at on (at most 400), each a byte: its
  // bits 5 to 7 the kind, bits 0 to 4 its argument a; step(kind, a, client
  // a of the open ones or null) does what is due.
  template <class Step>
  void steps(FuzzInput& in, Step step) {
    for (int n = 0; in.at < in.size && n < 400; n++) {
      const uint8_t b = in.next();
      const int a = b & 31;
      step(b >> 5, a, pick(a));
    }
  }

  // Client a of the open ones (modulo their count), or null when none is.
  FuzzClient* pick(int a) { return list.empty() ? nullptr : &list[static_cast<size_t>(a) % list.size()]; }

  // A client from `from` (network order) to 127.0.0.1:port, the oldest reset
  // first (and pump() run) when `most` are open; the one added, its fd -1
  // when it did not connect.
  template <class Pump>
  FuzzClient connect(uint32_t from, uint16_t port, size_t most, Pump pump) {
    if (list.size() >= most) {
      ::close(list.front().fd);
      list.erase(list.begin());
      pump();
    }
    FuzzClient c{-1, from, 0, true};
    c.fd = fuzzConnectFrom(c.addr, port, &c.port);
    if (c.fd < 0) return FuzzClient{-1, 0, 0, false};
    list.push_back(c);
    return c;
  }

  // Client k (if any) sends the next byte's count of the bytes after it
  // (as many as the input has), which the input passes over; their count.
  size_t sendBytes(FuzzClient* k, FuzzInput& in) {
    const size_t n = in.next();
    const size_t sent = n < in.size - in.at ? n : in.size - in.at;
    if (k) {
      fuzzSendAll(k->fd, in.data + in.at, sent);
      k->clean = false;
    }
    in.at += sent;
    return sent;
  }

  // Client k (if any) resets its connection (dropped at the next pump).
  static void reset(FuzzClient* k) {
    if (k) {
      ::close(k->fd);
      k->fd = -1;
    }
  }

  // Client k (if any) closes its sending side.
  static void shutdownSend(FuzzClient* k) {
    if (k) {
      ::shutdown(k->fd, SHUT_WR);
      k->clean = false;
    }
  }

  // Every client resets its connection.
  void resetAll() {
    for (auto& k : list) ::close(k.fd);
    list.clear();
  }

  // The loop's work, run by hand until nothing is left: rounds (at most
  // 200), each under a Guard, of program(round) adding the program's
  // sockets, the clients' sockets after them, and round.run(). Then the
  // clients whose connection the program closed are dropped.
  template <class Guard = FuzzNoGuard, class Program>
  void pump(Program program) {
    for (int r = 0; r < 200; r++) {
      Guard guard;
      (void)guard;
      FuzzPollRound round;
      program(round);
      for (size_t i = 0; i < list.size(); i++)
        round.add(list[i].fd, POLLIN, [this, i](short) {
          FuzzClient& k = list[i];
          if (k.fd >= 0 && !fuzzDrain(k.fd)) {
            ::close(k.fd);
            k.fd = -1;
          }
          return false;
        });
      if (!round.run()) break;
    }
    size_t keep = 0;
    for (const auto& k : list)
      if (k.fd >= 0) list[keep++] = k;
    list.resize(keep);
  }
};
