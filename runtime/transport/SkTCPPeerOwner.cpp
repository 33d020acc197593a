#include "transport/SkTCPPeerOwner.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "platform/GwPeerOwner.h"
#include "world/SkUtilNet.h"

namespace {

// What the tables say of the other end of fd, a client's connected
// socket: 1 the connection may be used; 0 refused, with *found (an owner
// was found: *uid) or *why set.
int ownerAllows(int fd, int* found, uid_t* uid, std::string* why) {
  struct sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  *found = 0;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) {
    // Reset between the connect and this check: nobody there to ask about.
    *why = std::string("no connected socket: ") + std::strerror(errno);
    return 0;
  }
  // Nothing can be learnt about whose socket is at the other end on another host.
  if (!gwAddrIsThisHost(&peer)) return 1;
  *found = gwPeerOwner(fd, uid, why);
  return *found && gwPeerOwnerTrusted(*uid);
}

}  // namespace

void skTCPPeerOwnerEnd(const char* who, int port, uint32_t* refusals) {
  if (*refusals > 1)
    ULOG(LOG_MAJ, APP, "ERROR:%s port(%d): %u connects refused for the owner of the socket there", who, port,
         static_cast<unsigned>(*refusals));
  *refusals = 0;
}

int skTCPPeerOwnerTaken(int fd, const char* who, int port, uint32_t* refusals) {
  int found = 0;
  uid_t uid = 0;
  std::string why;
  if (ownerAllows(fd, &found, &uid, &why)) {
    skTCPPeerOwnerEnd(who, port, refusals);
    return 1;
  }
  if (++*refusals != 1) return 0;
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

int skTCPPeerOwnerAccepted(int fd, const struct sockaddr_storage* from, const char* who, int port,
                           uint32_t* refusals, ULogLimit* lines) {
  // Another host: decided by the address accept gave, so that a connection
  // that reset before its owner was looked up is no refusal either. An
  // address of no family it knows is looked up as one of this host.
  const bool inet = from->ss_family == AF_INET || from->ss_family == AF_INET6;
  if (inet && !gwAddrIsThisHost(from)) return 1;
  uid_t uid = 0;
  std::string why;
  const int found = gwPeerOwner(fd, &uid, &why);
  if (found && gwPeerOwnerTrusted(uid)) return 1;
  ++*refusals;
  // One line an interval for the listener, the later refusals counted by
  // the limiter, whose count line names them.
  lines->setName("%s port(%d): accepted connections refused for their owner",
                 who, port);
  lines->setRate(1, 0);
  if (!lines->admit(LOG_MAJ, APP)) return 0;
  char text[SK_ADDR_STR_LEN];
  skUtilStAddrStr(from, 0, text);
  if (found)
    ULOG(LOG_MAJ, APP,
         "ERROR:%s port(%d): a connection from %s whose socket belongs to uid %u, not to root or this user: closed "
         "before anything it sent was read; later refusals this minute are only counted",
         who, port, text, static_cast<unsigned>(uid));
  else
    ULOG(LOG_MAJ, APP,
         "ERROR:%s port(%d): a connection from %s whose socket has no owner found (%s): closed before anything it "
         "sent was read; later refusals this minute are only counted",
         who, port, text, why.c_str());
  return 0;
}

void skTCPPeerOwnerListenerEnd(uint32_t* refusals, ULogLimit* lines) {
  lines->end();
  *refusals = 0;
}
