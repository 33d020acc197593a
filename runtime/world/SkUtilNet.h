// Socket and address utilities: socket options for new descriptors, address
// texts for log lines, host-name resolution for IPv4 and IPv6, interface
// index, hex dumps. Failures are logged (module APP) and reported by result.
// Texts returned without a caller buffer live in process-wide buffers that
// the next call of the same function overwrites; no locks.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

// Option bits of skUtilSetTCPFd / skUtilSetFd (-1: all).
constexpr int SK_FD_NONBLOCK = 0x1;
constexpr int SK_FD_REUSEADDR = 0x2;
constexpr int SK_FD_LINGER0 = 0x4;   // SO_LINGER on, time 0
constexpr int SK_FD_NODELAY = 0x8;   // TCP_NODELAY (skUtilSetTCPFd only)
constexpr int SK_FD_CLOEXEC = 0x10;
constexpr int SK_FD_SNDBUF = 0x20;   // 2 MiB
constexpr int SK_FD_RCVBUF = 0x40;   // 2 MiB
constexpr int SK_FD_ALL = -1;
constexpr int SK_SOCK_BUF_SIZE = 2097152;

// Size a caller buffer of skUtilAddrStr / skUtilStAddrStr must have (the
// text is cut to SK_ADDR_STR_LEN - 1 characters).
constexpr int SK_ADDR_STR_LEN = 110;
// Size a caller buffer of skUtilUnAddrStr must have; the process-wide text
// holds 40 bytes.
constexpr int SK_UN_ADDR_STR_LEN = 120;

// Read by skUtilInitParams from [OPTIONS] SocketDelay; 0 until then.
extern int bSocketDelay;

// Applies the selected options in bit order, stopping at the first failure.
// With family AF_INET6 also sets IPV6_V6ONLY (its failure is only logged).
int skUtilSetTCPFd(int fd, int options, int family);
// The same options without TCP_NODELAY and without the family step.
int skUtilSetFd(int fd, int options);
// Index of the named interface, 0 on failure.
int skUtilGetIfIdx(int fd, const char* ifName);
// 1 when the socket's local address is AF_INET6.
int skUtilIsIPv6(int fd);

// "%d.%d.%d.%d/%d" (no port part for port 0); verbose
// "%d:(%0x)%d.%d.%d.%d/%d". buf null: a text of the calling thread.
char* skUtilAddrStr(const struct sockaddr_in* addr, int verbose, char* buf);
// Any family: IPv4 as above, IPv6 "%s/%d" (verbose form with flow, words
// and scope), "" for other families.
char* skUtilStAddrStr(const struct sockaddr_storage* addr, int verbose, char* buf);
// Dotted text of an IPv4 address in network order (a text of the calling thread).
const char* skUtilIpStr(uint32_t addrNetOrder);
// Copies path into the address (at most 107 characters); family untouched.
int skUtilSetAddrUn(const char* path, struct sockaddr_un* addr);
char* skUtilUnAddrStr(const struct sockaddr_un* addr, int verbose, char* buf);

// Null or empty host: 0.0.0.0. Dotted text, else the first IPv4 address the
// name resolves to. Writes only sin_addr.
int skUtilSetAddrFromHostName(const char* host, struct sockaddr_in* addr);
// family AF_INET, AF_INET6, or 0 (IPv6 first, then IPv4); port in host order.
int skUtilSetStAddrFromHostName(int family, const char* host, struct sockaddr_storage* st, uint16_t port);

// Hex text of a buffer for trace lines (genHexDump).
const char* skUtilHexDump(const void* data, unsigned length, int withHeader);
// Reads SocketDelay of [OPTIONS] in $QD_HOME/BASE/config/COM/SYS_INFO.ini.
int skUtilInitParams();
