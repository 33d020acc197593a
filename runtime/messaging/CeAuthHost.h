// Where an authentication record may come from: the host check of the
// block server. A block of the own system connects from a loopback or an
// own interface address; a block of another system from an address of that
// system's host (the system's name in the map, resolved).
//
// The check never looks a name up per record: the map's system names are
// resolved once (ceAuthHostLoad, which the entity runs when it is made,
// after the map has loaded) and the local interface addresses read once;
// both are kept for kCeAuthHostRefreshSec seconds and refreshed on the first
// check after that. A failed lookup is logged once, remembered as failed
// (the check refuses that system) and retried only at the next refresh. A
// system name that the cache does not know yet is resolved on its first
// check and then kept the same way, so a flood of records costs at most one
// lookup per system and period.
//
// Everything runs on the event-loop thread; there is no lock.
#pragma once
#include <sys/socket.h>

#include <string>
#include <vector>

constexpr long kCeAuthHostRefreshSec = 60;

// 1 when peer is an address of the host of the map's system sysName (for
// the own system: loopback or an own interface address), from the cache.
int ceAuthPeerIsSystemHost(const char* sysName, const struct sockaddr_storage* peer);

// Resolves every system of the loaded map and reads the local addresses
// now, replacing what the cache held.
void ceAuthHostLoad();
// Forgets every cached address (the next check resolves again).
void ceAuthHostReset();

// The name lookup the cache uses: the addresses of host into out; 1
// resolved, 0 failed. The default is getaddrinfo; nullptr restores it.
using CeHostResolveFn = int (*)(const char* host, std::vector<struct sockaddr_storage>* out);
void ceAuthHostSetResolver(CeHostResolveFn fn);
