// The logger's process-wide state besides the two masks of ULog.h, and the
// functions of its network copy and its files (rotation, history, size-limited
// report files, raw lines).
//
// uLogOpen and uLogSet write this state; the writer (uLogGen) reads it. Every
// writer holds uLogMutex() for the whole line, so a second thread (the analog
// line process's console) may log too; code that changes several of these
// values at once outside the event-loop start-up takes the same lock. The
// lock is recursive because the writer's own failure paths (a failed
// datagram send) log through the writer again.
//
// Paths hold the system's names as configured ("/GW/log/AKESTO_0.log",
// "./temp.log"); every file access maps them through uLogSysPath (gwPath for
// absolute names, relative names unchanged).
#pragma once
#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "log/ULog.h"

// Buffer sizes (characters plus the terminating NUL).
constexpr int kULogBlkNameLen = 256;  // blkName: at most 255 characters
constexpr int kULogPathLen = 128;     // destFile, destDir, destBase, archivePath, destAddr: at most 127
constexpr int kULogNameField = 80;    // name field in front of every record / datagram
constexpr int kULogBufLen = 100000;   // one record: name field, header, text, newline
constexpr int kULogMaxDatagram = 65507;  // largest UDP payload over IPv4
constexpr int kULogHistoryTail = 40000;  // bytes of the previous log kept in the history file
constexpr int kULogMaxGz = 100;          // numbered compressed files counted at most

extern char blkName[kULogBlkNameLen];  // ""            block name given to uLogOpen
extern int32_t instId;                 // 0             instance given to uLogOpen
extern char destFile[kULogPathLen];    // "./temp.log"  log file
extern char destDir[kULogPathLen];     // "./"          destFile up to and including its last '/'
extern char destBase[kULogPathLen];    // "temp.log"    destFile after its last '/'
extern char archivePath[kULogPathLen]; // "/GW/log/"    stem of the tar archives
extern int32_t logSize;                // 4,000,000     rotation threshold in bytes
extern int32_t gzBudget;               // 1,000,000     byte budget of the numbered .gz files
extern int32_t oldCount;               // 1             archive generations
extern int32_t logSeqNo;               // 0             line sequence counter (SEQNO)
extern int logOnceFd;                  // -1            log file kept open under ONCEOPEN
extern char destAddr[kULogPathLen];    // ""            network log host
extern int32_t destPort;               // 0             network log port
extern int logNetSock;                 // 0             UDP socket; lines are sent while > 0

// The writer's lock (recursive).
std::recursive_mutex& uLogMutex();

// The real path of a configured name: gwPath for an absolute name (a name
// already under the test root is left as it is), a relative name unchanged.
std::string uLogSysPath(const char* path);

// ---- network log ----
// UDP client towards host:port (dotted IPv4 taken as is, names resolved);
// sets the destination. Returns the socket, or -1.
int uLogNetEstablishClient(const char* host, int port);
// UDP socket bound to the port (collector side). Returns it, or -1.
int uLogNetEstablishServer(int port);
int uLogNetMakeNonBlocking(int fd);  // 1, or 0 on failure
int uLogNetMakeReusable(int fd);     // 1, or 0 on failure
// Sends one record (at most kULogMaxDatagram bytes of it) to the destination;
// a failure is recorded in the log file. Always 1.
int uLogNetSend(int sock, const char* record, int len);
// Receives one datagram; its sender becomes the destination. Always 1.
int uLogNetRecv(int sock, char* buf, int size);
// A network-only line under the given name. Returns 1.
int uLogNetGen(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- records ----
// Appends formatted text at pos of a record, cut so that it ends at most at
// kULogBufLen - 4 (room for the newline); returns the new end.
int uLogAppendText(char* rec, int pos, const char* format, va_list ap);
// The local time of a stamp, and its microseconds within the second (0 to
// 999999).
void uLogLocalTime(const struct timeval& tv, struct tm* out, long* usec);

// ---- files ----
// Rotation of the log file inside the writer (the file is already closed).
// Returns 1, or 0 when a move or the start of the background run failed.
// *told (if not null) receives what another user had put at the rotation's
// names and where it went, for the writer to say after its line.
int uLogRotate(std::string* told);
// One step of a rotation by renames in a folder another user may write:
// another user's entry at either name is taken back first (moved aside when
// this process runs as root, gwTakeBackName), what stays at target (an older
// generation of ours) is removed, and source is moved onto target only when
// it is a regular file of this user with one name: nothing at source, or
// anything else left there, is no error. Returns false when the move failed,
// printing the failure on a terminal in form (moveFile's form when null);
// the take-back lines are added to *told.
bool uLogShiftOwn(const std::string& source, const std::string& target, std::string* told,
                  const char* form = nullptr);
// Tests only: under a test root every move of the rotation and of the
// size-limited openers goes through fn instead of rename(2) (a test plays a
// move that fails, as one onto a folder made at the name between the
// rotation's look at it and the move does); nullptr: rename(2) again.
using ULogMoveFn = int (*)(const char* from, const char* to);
void uLogSetMoveSeam(ULogMoveFn fn);
// Size-limited append opener: a file larger than limit is moved to
// "<path>.old" and a new one started. Returns the stream or nullptr.
std::FILE* uLogFileOpen(const char* path, int32_t limit);
void uLogFileClose(std::FILE* fp);
// The same with numbered generations "<path>.old.01" .. "<path>.old.NN";
// *newFile is set to 1 when the opened file is empty.
std::FILE* uLogFileOpenGen(const char* path, int32_t limit, int generations, int* newFile);
// Appends the last 40,000 bytes of the log file and a banner to
// "<path>.history". Returns 1, or 0 when the log file cannot be read.
int uLogFnHistory(const char* path);
// Unformatted text (no header, no newline) to the log file and the network.
// Returns 1, or 0 when the log file cannot be opened or rotated.
int uLogRaw(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
