// Peer owner: who owns the socket at the other end of a TCP connection
// whose other end is on this host, from the kernel's socket tables.
//
// A process that connects to a port of its own host reaches whoever listens
// there, which need not be the program meant to: any local user may bind a
// free port first. Before a connection to this host is trusted with a
// credential, its caller asks who owns the socket that accepted it.
//
// The lookup asks the kernel's socket diagnostics (a NETLINK_SOCK_DIAG
// inet_diag request for the one socket with the connection's two addresses
// and ports, the other end's view); where that answers nothing it reads
// /proc/net/tcp and /proc/net/tcp6 and matches the same two addresses. Only
// a socket that is connected (ESTABLISHED), or still waiting in its
// listener's queue, has an owner: a socket that was closed already is
// reported by the kernel without one and counts as none. A queued
// connection (SYN_RECV, or ESTABLISHED with no socket file yet, inode 0,
// which kernels before about 6.17 report as root's) counts as its
// listener's: the listener's owner is looked up and taken.
// IPv4, IPv6 and v4-mapped IPv6 addresses are handled.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

// 1 when addr (AF_INET or AF_INET6) is an address of this host: loopback
// (127.0.0.0/8, ::1, or their v4-mapped forms), the unspecified address, or
// an address of one of this host's interfaces.
int gwAddrIsThisHost(const struct sockaddr_storage* addr);

// Whom a datagram to addr (AF_INET or AF_INET6) reaches: one host, a
// multicast group (224.0.0.0/4, ff00::/8, or the v4-mapped form of the
// former), whose members any host's user may join, this one's too, or every
// host of a network (the limited broadcast 255.255.255.255, or the
// broadcast address of one of this host's interfaces).
enum class GwAddrReach { kOne, kGroup, kBroadcast };
GwAddrReach gwAddrReach(const struct sockaddr_storage* addr);

// Where the owner is looked up.
enum class GwOwnerTable {
  kAny,   // the socket diagnostics, then the /proc tables where those find none
  kDiag,  // the socket diagnostics only
  kProc,  // /proc/net/tcp and /proc/net/tcp6 only
};

// The owner of the socket at `peer` connected to `local` (the connection as
// this end sees it). 1 with *uid set; 0 when no owned socket is there (none
// at all, one that was closed already, or the tables cannot be read), with
// *reason (if not null) set to a short text to log.
int gwPeerOwnerOf(const struct sockaddr_storage* local, const struct sockaddr_storage* peer, uid_t* uid,
                  std::string* reason, GwOwnerTable table = GwOwnerTable::kAny);

// The same for the connected TCP socket fd (its own and its peer's address).
int gwPeerOwner(int fd, uid_t* uid, std::string* reason, GwOwnerTable table = GwOwnerTable::kAny);

// The owner of the TCP listener at `at` (address and port): the one a
// connection to `at` reaches, or for the unspecified address any listener
// of the port. 1 with *uid set; 0 when none is found ("no listener there")
// or the tables cannot be read, with *reason (if not null) set.
int gwListenerOwnerOf(const struct sockaddr_storage* at, uid_t* uid, std::string* reason,
                      GwOwnerTable table = GwOwnerTable::kAny);

// The owner of the UDP sockets that a datagram to `at` (address and port)
// may reach: those bound to its port on its address or on the unspecified
// one, from /proc/net/udp and /proc/net/udp6. Where they have different
// owners, one that gwPeerOwnerTrusted refuses is given. 1 with *uid set; 0
// when none is bound there ("no socket there") or the tables cannot be read,
// with *reason (if not null) set.
int gwUdpOwnerOf(const struct sockaddr_storage* at, uid_t* uid, std::string* reason);

// The holder of a port a listener could not bind, for its log line: after
// the address-in-use error ", held by uid N" (the owner gwListenerOwnerOf
// finds at `at`) or ", its holder not found (...)"; "" after any other error.
// In buf (96 bytes are enough).
const char* gwListenerHolderText(const struct sockaddr_storage* at, int err, char* buf, size_t len);

// 1 when a socket of uid may stand for a program of this system: root or
// this process's effective user; under a test root, exactly the uid a test
// demands (gwSetPeerOwnerDemanded) when it demands one.
int gwPeerOwnerTrusted(uid_t uid);

// Tests only: under a test root (GW_ROOT set) the one owner a peer's socket
// must have instead of root or the effective user, so that a test meets a
// listener of "another" user without a second account; (uid_t)-1 restores
// the rule. Without a test root it has no effect.
void gwSetPeerOwnerDemanded(uid_t uid);

// Tests only: under a test root, stand-ins for the kernel's tables, so that
// a test gives the rows it means (a queued connection as an old kernel
// reports it, say). diag answers a socket diagnostics request (the
// nlmsghdr and inet_diag_req_v2 sent) with the bytes the kernel would send,
// returning their count (<= 0: no answer); tcp and tcp6 are files read in
// place of /proc/net/tcp and /proc/net/tcp6. Null restores each.
using GwDiagExchange = ssize_t (*)(const void* request, size_t len, void* answer, size_t cap);
void gwSetPeerOwnerTables(GwDiagExchange diag, const char* tcp, const char* tcp6);
