// Who is at the other end of a connection to this host: the check every
// client connect of the TCP layer passes once its connect has completed,
// before anything is written or read, and the check an entity that asks for
// it (mCheckAcceptedOwners) makes of every connection it accepts, before
// anything the connection sent is read.
//
// A process that connects to a port of its own host reaches whoever
// listens there, which need not be the program meant to: any local user may
// bind a free port first. And a listener that takes a connection from an
// address of its own host has only that address to tell who connected,
// which any local user may bind. So a connection whose other end is on this
// host (gwAddrIsThisHost) is used only when the socket there belongs to
// root or to this program's user, as the kernel's socket tables tell
// (platform/GwPeerOwner.h). A refused client connection is closed by its
// caller with nothing written and retried as after a refused connect, at
// the caller's pace; a refused accepted connection is closed unread.
//
//   uint32_t refusals = 0;  // one count per connection, kept across its retries
//   if (!skTCPPeerOwnerTaken(fd, "[SkTCPConn::peerOwner] host(127.0.0.6)", port, &refusals))
//     skTCPMakeClose(fd);   // and connect again later
//   ...
//   skTCPPeerOwnerEnd(who, port, &refusals);  // when the connection ends
//
// A listener keeps one count for all it accepts and a limiter of its own
// for their lines (skTCPPeerOwnerAccepted, skTCPPeerOwnerListenerEnd when
// the listener ends).
//
// The first refusal of a connection is logged (MAJ) with the port and the
// owner's uid, or why no owner was found; the later ones are counted, and
// the count is logged once when the connection is taken or ends (none
// after a single refusal). A listener's refusals, which any local user
// causes at will: the first of every interval of its limiter (a minute)
// is logged, naming the peer's address, the later ones are counted by the
// limiter, whose count line comes when the interval has run out or the
// listener ends; a connection it takes starts nothing afresh.
#pragma once
#include <sys/socket.h>

#include <cstdint>

class ULogLimit;

// 1 when the connected socket fd may be used: its other end is on another
// host, or is a socket of root or of this user (gwPeerOwnerTrusted); taken
// after refusals, their count is logged and *refusals cleared. 0 refused:
// counted in *refusals, the connection's first logged as "ERROR:<who>
// port(<port>): ..."; the caller closes fd.
int skTCPPeerOwnerTaken(int fd, const char* who, int port, uint32_t* refusals);

// The same check for fd, a connection a listener on port has just accepted
// from the address from (as accept gave it: another host's is used without
// a look-up), with the listener's count and limiter: 0 refused, the caller
// closes fd before reading from it.
int skTCPPeerOwnerAccepted(int fd, const struct sockaddr_storage* from, const char* who, int port,
                           uint32_t* refusals, ULogLimit* lines);

// The connection ends, given up or released: the count of its refusals,
// logged once when there was more than the first; *refusals cleared.
void skTCPPeerOwnerEnd(const char* who, int port, uint32_t* refusals);

// The listener ends: its limiter's count not yet told, and *refusals cleared.
void skTCPPeerOwnerListenerEnd(uint32_t* refusals, ULogLimit* lines);
