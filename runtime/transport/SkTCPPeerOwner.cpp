#include "transport/SkTCPPeerOwner.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "platform/GwPeerOwner.h"

void skTCPPeerOwnerEnd(const char* who, int port, uint32_t* refusals) {
  if (*refusals > 1)
    ULOG(LOG_MAJ, APP, "ERROR:%s port(%d): %u connects refused for the owner of the socket there", who, port,
         static_cast<unsigned>(*refusals));
  *refusals = 0;
}

int skTCPPeerOwnerTaken(int fd, const char* who, int port, uint32_t* refusals) {
  struct sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  uid_t uid = 0;
  std::string why;
  int found = 0;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) {
    // Reset between the connect and this check: nobody there to ask about.
    why = std::string("no connected socket: ") + std::strerror(errno);
  } else if (!gwAddrIsThisHost(&peer)) {
    // Nothing can be learnt about who accepted a connection on another host.
    skTCPPeerOwnerEnd(who, port, refusals);
    return 1;
  } else {
    found = gwPeerOwner(fd, &uid, &why);
    if (found && gwPeerOwnerTrusted(uid)) {
      skTCPPeerOwnerEnd(who, port, refusals);
      return 1;
    }
  }
  if (++*refusals == 1) {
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
  }
  return 0;
}
