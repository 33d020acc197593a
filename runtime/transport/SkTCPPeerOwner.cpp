#include "transport/SkTCPPeerOwner.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "platform/GwPeerOwner.h"
#include "world/SkUtilNet.h"

namespace {

// What the tables say of the other end of fd: 1 the connection may be
// used; 0 refused, with *found (an owner was found: *uid) or *why set, and
// the peer's address in *peer when it has one.
int ownerAllows(int fd, struct sockaddr_storage* peer, int* found, uid_t* uid, std::string* why) {
  std::memset(peer, 0, sizeof *peer);
  socklen_t len = sizeof *peer;
  *found = 0;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(peer), &len) != 0) {
    // Reset between the connect and this check: nobody there to ask about.
    *why = std::string("no connected socket: ") + std::strerror(errno);
    return 0;
  }
  // Nothing can be learnt about whose socket is at the other end on another host.
  if (!gwAddrIsThisHost(peer)) return 1;
  *found = gwPeerOwner(fd, uid, why);
  return *found && gwPeerOwnerTrusted(*uid);
}

}  // namespace

void skTCPPeerOwnerEnd(const char* who, int port, uint32_t* refusals, bool accepted) {
  if (*refusals > 1) {
    if (accepted)
      ULOG(LOG_MAJ, APP, "ERROR:%s port(%d): %u accepted connections refused for the owner of the socket at their "
           "other end", who, port, static_cast<unsigned>(*refusals));
    else
      ULOG(LOG_MAJ, APP, "ERROR:%s port(%d): %u connects refused for the owner of the socket there", who, port,
           static_cast<unsigned>(*refusals));
  }
  *refusals = 0;
}

namespace {

// The check of fd with the count *refusals; accepted: fd is a connection a
// listener took, whose lines name the peer and say it was not read.
int check(int fd, const char* who, int port, uint32_t* refusals, bool accepted) {
  struct sockaddr_storage peer;
  int found = 0;
  uid_t uid = 0;
  std::string why;
  if (ownerAllows(fd, &peer, &found, &uid, &why)) {
    skTCPPeerOwnerEnd(who, port, refusals, accepted);
    return 1;
  }
  if (++*refusals != 1) return 0;
  if (!accepted) {
    if (found)
      ULOG(LOG_MAJ, APP,
           "ERROR:%s port(%d): the socket there belongs to uid %u, not to root or this user: closed with nothing "
           "written and retried; later refusals are only counted",
           who, port, static_cast<unsigned>(uid));
    else
      ULOG(LOG_MAJ, APP,
           "ERROR:%s port(%d): no owner of the socket there found (%s): closed with nothing written and retried; "
           "later refusals are only counted",
           who, port, why.c_str());
    return 0;
  }
  char from[SK_ADDR_STR_LEN];
  skUtilStAddrStr(&peer, 0, from);
  if (found)
    ULOG(LOG_MAJ, APP,
         "ERROR:%s port(%d): a connection from %s whose socket belongs to uid %u, not to root or this user: closed "
         "before anything it sent was read; later refusals are only counted",
         who, port, from, static_cast<unsigned>(uid));
  else
    ULOG(LOG_MAJ, APP,
         "ERROR:%s port(%d): a connection from %s whose socket has no owner found (%s): closed before anything it "
         "sent was read; later refusals are only counted",
         who, port, from, why.c_str());
  return 0;
}

}  // namespace

int skTCPPeerOwnerTaken(int fd, const char* who, int port, uint32_t* refusals) {
  return check(fd, who, port, refusals, false);
}

int skTCPPeerOwnerAccepted(int fd, const char* who, int port, uint32_t* refusals) {
  return check(fd, who, port, refusals, true);
}
