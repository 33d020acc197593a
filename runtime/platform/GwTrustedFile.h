// Trusted-file test: opens a file that the process acts on (a key, a
// multiplier, a marker) only when nobody else can have put it there; and
// the one opener of files in folders another user may write (/tmp, a log
// folder): gwOpenShared.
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

// What a file opened in a shared folder must be.
enum class GwSharedNeed {
  Regular,  // a regular file, of any owner: a file that is only read
  Own,      // a regular file with one name, of the effective user: a file
            // that is written or whose content may leave the process
  OwnUnshared,  // Own, and writable by nobody else (no group or other
                // write bit): a file whose content the process acts on
};

// Opens a file in a folder another user may write, as open(path, flags,
// mode) would (O_RDONLY, O_WRONLY|O_CREAT|O_APPEND, O_TRUNC, ...), except
// that a symbolic link in the file's place is not followed (O_NOFOLLOW:
// ELOOP), the descriptor is close-on-exec, and the open never waits: it is
// made with O_NONBLOCK, so that a FIFO or a device put in the file's place
// cannot block the process; the file is then checked on the descriptor
// (need), and only once it has passed is the descriptor made blocking again
// (unless flags hold O_NONBLOCK: then it stays non-blocking, which changes
// nothing for a regular file and saves the fcntl) and, when flags hold
// O_TRUNC, the file truncated (never a refused one).
// With O_CREAT (and no O_EXCL) an existing name is opened without O_CREAT
// and a missing one created only with O_EXCL, so that the kernel's
// fs.protected_regular, which refuses root an O_CREAT open of another
// user's file in a sticky folder before any check, leaves the check to
// say whose the file is.
// Returns the descriptor, or -1: errno holds the open's error, or EPERM when
// the file was opened and refused, with *fault (if not null) saying why
// (Ok when the open itself failed). *st (if not null) receives the file's
// status when it was taken: the one fstat of the call.
// Only open, fstat, fcntl, ftruncate and close: safe in a signal handler.
int gwOpenShared(const char* path, int flags, mode_t mode, GwSharedNeed need, struct stat* st = nullptr,
                 GwTrustFault* fault = nullptr);

// What is wrong with a file that gwCheckTrustedFd or gwOpenShared refused,
// as a short text to log ("a symbolic link", "owned by uid 65534, not by this
// user", ...): fault and st as they returned them, err the errno of a failed
// open (fault Ok), refusedModeBits the bits the check refused.
std::string gwTrustFaultText(GwTrustFault fault, const struct stat& st, int err, unsigned refusedModeBits);

// Opens a file this process writes in a folder another user may write, as
// gwOpenShared(path, flags, mode, Own, st) does, flags holding O_CREAT; but
// where that fails because the name holds anything but a regular file of
// this user with one name (another user's file, a symbolic link, a folder, a
// FIFO, a socket, a device, a name of a file with other names) and this
// process runs as root, the name is taken back, so that a user who made the
// name first cannot keep the file down for good: the entry itself is moved
// aside (a rename, which follows no link and opens nothing) to
// "<path>.uid<N>.<random>" (N the entry's owner) with the exclusive move,
// which replaces no name (another random part on a clash, up to 10), and
// the name made afresh (O_EXCL); what came to the name again between the
// move and the open is moved aside in turn, up to three moves in all.
// The one exception is the process's own file that it last opened at that
// name, found with a second name (another user linked it): nothing is kept
// aside for it, since a user who links each new file would otherwise leave
// one aside entry for every link; a new file takes its place by a rename, holding
// what the old one held (no line written to it is lost), and the old file
// is left to its other names.
// *told (if not null) receives one line saying whose entry of which kind
// went where, or stays empty. Renames and a string: call it where the
// process starts or logs, never in a signal handler.
int gwOpenSharedTakingBack(const char* path, int flags, mode_t mode, struct stat* st, std::string* told);

// What a name in a folder another user may write holds.
enum class GwNameHeld {
  Nothing,  // no entry
  OwnFile,  // a regular file of the effective user with one name
  Other,    // anything else: another user's file, a link, a folder, ...
};

// Takes back a name without making anything there: where the entry at path
// is anything but a regular file of this user with one name and this
// process runs as root, the entry is moved aside as gwOpenSharedTakingBack
// moves it ("<path>.uid<N>.<random>", the exclusive move; what came to the
// name again moved aside in turn, up to three moves in all). Returns what
// the name holds afterwards (Other: not root, or the entry could not be
// moved); *st (if not null) receives its status when it holds something.
// *told (if not null) receives one line saying whose entry of which kind went
// where (or could not be moved), or stays empty. For a process that moves
// or removes files by name: a name it moves onto or removes then holds
// nothing of anyone else's, and a file it moves away is its own.
GwNameHeld gwTakeBackName(const char* path, struct stat* st, std::string* told);

// Tests only. between: called in gwOpenSharedTakingBack and gwTakeBackName
// after each move aside and before the name is opened or looked at again (a
// test puts something at the name there, as another user racing the
// take-back would). asidePart: the random part of each aside name in turn.
// nullptr for either: none.
using GwTakeBackHook = void (*)(const char* path, const char* aside);
using GwAsidePartFn = std::string (*)();
void gwSetTakeBackSeams(GwTakeBackHook between, GwAsidePartFn asidePart);

// Tests only: under a test root (GW_ROOT set) every open of gwOpenShared and
// its callers goes through fn (a test plays a kernel rule there, such as
// fs.protected_regular's); nullptr: open(2) again.
using GwOpenFn = int (*)(const char* path, int flags, mode_t mode);
void gwSetSharedOpenSeam(GwOpenFn fn);

// Makes path the program's own new file before a tool writes it by name:
// whatever stands there is removed (a symbolic link is removed, never
// followed; in a sticky folder only a file this user may remove goes), then
// the name is created afresh through gwOpenShared (O_WRONLY|O_CREAT|O_EXCL,
// Own), so that someone who puts a name there again between the two fails
// the create. A process of root takes the name back from another user's
// entry of any kind instead (a folder, a link, a file, ...), as
// gwOpenSharedTakingBack does: the entry moved aside whole to
// "<path>.uid<N>.<random>", what comes back before the create moved aside
// in turn (three moves in all), so that no local user can keep the name
// from it; its own entries are removed as before. Returns the descriptor,
// or -1 with errno (EPERM: the old name could not be removed or moved
// aside; EEXIST: a name came back in between). *told (if not null)
// receives one line saying what was moved aside where, or stays empty.
int gwCreateSharedTakingBack(const char* path, mode_t mode, std::string* told);
// gwCreateSharedTakingBack with no line.
int gwCreateShared(const char* path, mode_t mode);

// The effective user id, read once per process (safe in a signal handler).
uid_t gwEffectiveUid();
