// A connection of a transport entity on one end of a socket pair, for the
// fuzz targets that feed a stream to a working connection.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>

#include "transport/SkTCP.h"

// Takes a slot of ent for one end of a new non-blocking socket pair (a
// client connection); the peer's end in *peer. The caller registers it
// (SkTCPEntity::mRegisterConn) once it is ready to be reported connected.
inline SkTCPConn* fuzzTakePairSlot(SkTCPEntity* ent, int* peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  SkTCPConn base;
  base.mReset();
  base.mFd = fds[0];
  base.mChoice = skTCPChoiceGClient;
  base.mEntity = ent;
  int noMsg = 0;
  SkTCPConn* conn = skTCPTakeSlot(ent, &base, &noMsg);
  if (conn == nullptr || noMsg) __builtin_trap();
  *peer = fds[1];
  return conn;
}
