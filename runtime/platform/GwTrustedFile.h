// Trusted-file test: opens a file that the process acts on (a key, a
// multiplier, a marker) only when nobody else can have put it there.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Opens path read-only without following a symbolic link in its place
// (O_RDONLY|O_NOFOLLOW|O_CLOEXEC) and accepts it only when it is a regular
// file with one name (no hard link), owned by the process's effective user,
// with none of refusedModeBits set (e.g. 077: no group or other access; 022:
// no group or other write).
// Returns the open descriptor (the caller closes it), or -1 with *reason (if
// reason is not null) set to a short text to log: never the file's content.
// On -1, errno holds the open's error (ENOENT: no file there), or EPERM when
// the file was opened and refused.
int gwOpenTrusted(const char* path, unsigned refusedModeBits, std::string* reason);

// Tests only: under a test root (GW_ROOT set) the owner a trusted file must
// have instead of the effective user, so that a user who cannot give a file
// away still meets a file of another owner; (uid_t)-1 restores the effective
// user. Without a test root it has no effect.
void gwSetTrustedOwner(uid_t uid);

// The test itself, on a file already open (for reading or for appending):
// a regular file with one name, owned by owner (gwOpenTrusted passes the
// owner demanded above; a file this process appends to passes geteuid()),
// with none of refusedModeBits set. Returns what is wrong with it, or Ok;
// *st receives the file's status when fstat worked. Only fstat: safe in a
// signal handler.
enum class GwTrustFault { Ok, NoStatus, NotRegular, HardLinks, OtherOwner, RefusedMode };
GwTrustFault gwCheckTrustedFd(int fd, uid_t owner, unsigned refusedModeBits, struct stat* st);
