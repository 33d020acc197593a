/*
 * Attaches gdb or dbx to the running process and carries what the debugger prints into the log.
 * The debugger is first tried with a harmless command, then its real commands go into a temporary
 * file and gwRunCommand starts it on this process's pid. The captured output passes through a
 * second temporary file to dumpLogFromLogFile. executeGDB serves both the gdb stack dump and the
 * core file, while dumpLogWtDBX takes the same steps itself, feeding the commands through standard
 * input. Both runs read gTimeLimitMs when they start, so a new limit must be set beforehand.
 */
#include "world/SkDump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"

namespace {

// Limits of the names and lists, terminator included.
constexpr size_t kNameLen = 256;      // command file name, command line, core list
// The length tests use >=, so the longest gdb list accepted is 1022 characters.
constexpr size_t kListLen = 1023;     // gdb stack list, dbx command line
constexpr size_t kLineLen = 1024;     // one line read from an output file

int gTimeLimitMs = 120000;

// Three frames are climbed without printing, then twelve are printed with an "up" between them:
// frames 3 to 14, counting the innermost as 0. The whole list is 338 characters, well under
// kListLen; raising the loop count must keep it there or executeGDB refuses the list.
std::string gdbStackList() {
  std::string l = "where\ninfo threads\nup\nup\nup\n";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) l += "up\n";
    l += "info args\ninfo locals\n";
  }
  // The detach releases the process before gdb quits, so that it can run on after the dump.
  l += "detach\nquit\n\x04";
  return l;
}

// Walks the same frames as gdbStackList, in dbx's own commands.
std::string dbxStackList() {
  std::string l = "whereami\nwhere\nup\nup\nup\n";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) l += "up\n";
    l += "frame\ndump\n";
  }
  l += "detach\nexit\n";
  return l;
}

// For log lines only: arguments are joined without quoting, so one that contains a space looks
// like two. The debugger itself gets the vector.
std::string joinArgv(const GwArgv& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// A short account of how a run ended: (code, text) for the failure lines.
void runFailure(const GwCmdResult& r, int* code, const char** text) {
  // The order matters when several fields are set: a run that timed out and was also ended by a
  // signal is reported as timed out.
  if (!r.started) {
    *code = -1;
    *text = "not started";
  } else if (r.timedOut) {
    *code = -1;
    *text = "timed out";
  } else if (r.termSignal != 0) {
    *code = r.termSignal;
    *text = "killed by signal";
  } else {
    *code = r.exitStatus;
    *text = "exit status";
  }
}

// Makes a file of our own under the root's /tmp (mode 0600, never an
// existing file). Returns its descriptor and name, or -1.
int makeTemp(const char* stem, std::string* name) {
  // The stems used here have 8 characters, so with a ten-digit pid the name takes 31 characters. A
  // much longer stem would cut off the X's that mkstemp needs at the end.
  char base[64];
  std::snprintf(base, sizeof base, "/tmp/%s.%d.XXXXXX", stem, static_cast<int>(getpid()));
  std::string path = gwPath(base);
  // The root prefix added by gwPath can make the path too long for buf. errno is set by hand
  // because the callers log it after a -1.
  if (path.size() >= kNameLen) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char buf[kNameLen];
  std::snprintf(buf, sizeof buf, "%s", path.c_str());
  // mkstemp replaces the X's in place, so it needs a writable array and buf holds the real name
  // afterwards.
  int fd = mkstemp(buf);
  if (fd >= 0) *name = buf;
  return fd;
}

// write may take only part of the data or be interrupted by a signal, so the loop goes on from the
// bytes already taken until none are left.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The debugger test: it runs and succeeds, output discarded.
bool haveTool(const GwArgv& argv) {
  GwCmdResult r;
  GwCmdOptions opt;
  // The trial run has its own ten-second limit, independent of gTimeLimitMs.
  opt.timeoutMs = 10000;
  opt.maxOutput = 0;
  return gwRunCommand(argv, &r, opt);
}

// Writes a run's output into a new temporary file, copies it into the log
// and removes it.
void logRunOutput(const char* stem, const std::string& output) {
  std::string outName;
  int fd = makeTemp(stem, &outName);
  if (fd < 0) {
    ULOG(LOG_CRIT, APP, "dumpLogFromLogFile: fopen: file(%s) fail. err=%d(%s)", stem, errno, std::strerror(errno));
    return;
  }
  // After a failed write nothing is copied to the log, but the file is still removed.
  bool ok = writeAll(fd, output);
  close(fd);
  if (ok) dumpLogFromLogFile(nullptr, outName.c_str());
  deleteFile(nullptr, outName.c_str());
}

}  // namespace

// Zero or a negative value restores the default of two minutes.
void skDumpSetTimeLimit(int ms) { gTimeLimitMs = ms > 0 ? ms : 120000; }

int dumpStackTraceLog(const char* exe) {
  ULOG(LOG_CRIT, APP, "================================================================");
  ULOG(LOG_CRIT, APP, "=============== START STACK TRACE WITH GDB =====================");
  // dbx is tried even when gdb has succeeded, so a host with both tools logs two dumps.
  int gdb = dumpLogWtGDB(exe);
  ULOG(LOG_CRIT, APP, "================ END STACK TRACE WITH GDB ======================");
  ULOG(LOG_CRIT, APP, "%s", "");
  ULOG(LOG_CRIT, APP, "=============== START STACK TRACE WITH DBX =====================");
  int dbx = dumpLogWtDBX(exe);
  ULOG(LOG_CRIT, APP, "================ END STACK TRACE WITH DBX ======================");
  return gdb || dbx ? 1 : 0;
}

int dumpLogWtGDB(const char* exe) {
  if (exe == nullptr || exe[0] == '\0') {
    ULOG(LOG_CRIT, APP, "dumpLogWtGDB: no exefile");
    return 0;
  }
  ULOG(LOG_CRIT, APP, "dumpLogWtGDB: start exefile=%s", exe);
  if (!haveTool({"gdb", "--help"})) {
    ULOG(LOG_CRIT, APP, "dumpLogWtGDB: gdb not found");
    return 0;
  }
  return executeGDB(exe, gdbStackList().c_str());
}

int dumpCoreFile(const char* exe, const char* coreName) {
  if (coreName == nullptr || coreName[0] == '\0' || std::strpbrk(coreName, "\r\n") != nullptr) {
    // A line break would end the gdb command and start another one.
    ULOG(LOG_CRIT, APP, "dumpCoreFile: invalid core file name");
    return 0;
  }
  // The fixed text takes 33 characters and the list must stay below 256, so the core name may have
  // at most 222.
  std::string list = std::string("generate-core-file ") + coreName + "\ndetach\nquit\n\x04";
  if (list.size() >= kNameLen) {
    ULOG(LOG_CRIT, APP, "dumpCoreFile: core file name too long(%d)", static_cast<int>(std::strlen(coreName)));
    return 0;
  }
  if (!haveTool({"gdb", "--help"})) {
    ULOG(LOG_CRIT, APP, "dumpLogWtGDB: gdb not found");
    return 0;
  }
  struct stat st;
  // This comes after the gdb test, so a host without gdb keeps its old core file. lstat looks at a
  // symbolic link itself, and unlink removes the link, not its target.
  if (lstat(coreName, &st) == 0) deleteFile(exe, coreName);  // an old core file goes first
  int result = executeGDB(exe, list.c_str());
  // A core holds the process's memory: its owner only may read it.
  if (lstat(coreName, &st) == 0 && S_ISREG(st.st_mode)) chmodFile(exe, coreName, 0600);
  return result;
}

int executeGDB(const char* exe, const char* commands) {
  if (exe == nullptr || commands == nullptr) return 0;
  ULOG(LOG_CRIT, APP, "executeGDB: start batchcomand[%s]", commands);
  if (std::strlen(commands) >= kListLen || std::strlen(exe) >= kNameLen) {
    ULOG(LOG_CRIT, APP, "executeGDB: command list or exefile too long");
    return 0;
  }
  std::string cmdName;
  int fd = makeTemp("skgdbcmd", &cmdName);
  if (fd < 0) {
    ULOG(LOG_CRIT, APP, "executeGDB: fopen: batch file(%s) fail. err=%d(%s)",
         gwPath("/tmp/skgdbcmd").c_str(), errno, std::strerror(errno));
    return 0;
  }
  bool written = writeAll(fd, commands);
  // close may change errno, so the write's error is kept for the log line.
  int savedErrno = errno;
  close(fd);
  if (!written) {
    ULOG(LOG_CRIT, APP, "executeGDB: fopen: batch file(%s) fail. err=%d(%s)", cmdName.c_str(), savedErrno,
         std::strerror(savedErrno));
    deleteFile(exe, cmdName.c_str());
    return 0;
  }
  // With -batch gdb exits once the commands in the -x file are done; the pid after the executable
  // makes it attach to this process.
  GwArgv argv = {"gdb", "-batch", "-quiet", "-x", cmdName, exe, std::to_string(getpid())};
  ULOG(LOG_CRIT, APP, "executeGDB: %s", joinArgv(argv).c_str());
  GwCmdResult r;
  GwCmdOptions opt;
  opt.timeoutMs = gTimeLimitMs;
  bool ok = gwRunCommand(argv, &r, opt);
  if (!ok) {
    int code = 0;
    const char* text = "";
    runFailure(r, &code, &text);
    ULOG(LOG_CRIT, APP, "executeGDB: gdb: fail. err=%d(%s)", code, text);
  }
  // Output is logged after a failed run too, since what gdb printed may explain the failure. The
  // command file is deleted only now because gdb reads it during the run.
  logRunOutput("skgdblog", r.output);
  deleteFile(exe, cmdName.c_str());
  return ok ? 1 : 0;
}

int dumpLogWtDBX(const char* exe) {
  if (exe == nullptr || exe[0] == '\0') {
    ULOG(LOG_CRIT, APP, "dumpLogWtDBX: no exefile");
    return 0;
  }
  ULOG(LOG_CRIT, APP, "dumpLogWtDBX: start exefile=%s", exe);
  if (!haveTool({"dbx", "-c", "quit"})) {
    ULOG(LOG_CRIT, APP, "dumpLogWtDBX: dbx not found");
    return 0;
  }
  if (std::strlen(exe) >= kNameLen) {
    ULOG(LOG_CRIT, APP, "dumpLogWtDBX: exefile too long");
    return 0;
  }
  // The stack list goes to dbx's standard input from a file of our own.
  std::string inName;
  int fd = makeTemp("skdbxcmd", &inName);
  if (fd < 0) {
    ULOG(LOG_CRIT, APP, "dumpLogWtDBX: fopen: batch file(%s) fail. err=%d(%s)", gwPath("/tmp/skdbxcmd").c_str(),
         errno, std::strerror(errno));
    return 0;
  }
  bool written = writeAll(fd, dbxStackList());
  close(fd);
  if (!written) {
    deleteFile(exe, inName.c_str());
    return 0;
  }
  GwArgv argv = {"dbx", "-q", exe, std::to_string(getpid())};
  // This text is only for the log. No shell sees the "<"; the redirection is done by opt.stdinPath
  // below.
  std::string line = joinArgv(argv) + " < " + inName;
  // Cuts the logged text to 1022 characters; the run is not affected.
  if (line.size() >= kListLen) line.resize(kListLen - 1);
  ULOG(LOG_CRIT, APP, "dumpLogWtDBX: %s", line.c_str());
  GwCmdResult r;
  GwCmdOptions opt;
  opt.timeoutMs = gTimeLimitMs;
  opt.stdinPath = inName;
  bool ok = gwRunCommand(argv, &r, opt);
  if (!ok) {
    int code = 0;
    const char* text = "";
    runFailure(r, &code, &text);
    ULOG(LOG_CRIT, APP, "dumpLogWtDBX: dbx: fail. err=%d(%s)", code, text);
  }
  logRunOutput("skdbxlog", r.output);
  deleteFile(exe, inName.c_str());
  return ok ? 1 : 0;
}

// fgets takes at most 1023 characters at a time, so a line of 2000 becomes two log entries, of
// 1023 and 977 characters.
int dumpLogFromLogFile(const char* /*exe*/, const char* path) {
  if (path == nullptr) return 0;
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    ULOG(LOG_CRIT, APP, "dumpLogFromLogFile: fopen: file(%s) fail. err=%d(%s)", path, errno, std::strerror(errno));
    return 0;
  }
  ULOG(LOG_CRIT, APP, "dumpLogFromLogFile: start dump logfile=%s ====================================", path);
  char line[kLineLen];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    size_t n = std::strlen(line);
    // The test of n guards the index: a piece that begins with a zero byte has length 0.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    // The text goes in as an argument, not as the format, because debugger output may contain
    // percent signs.
    ULOG(LOG_CRIT, APP, "%s", line);
  }
  std::fclose(f);
  ULOG(LOG_CRIT, APP, "dumpLogFromLogFile: end dump logfile=%s ====================================", path);
  return 1;
}

int chmodFile(const char* /*exe*/, const char* path, int mode) {
  if (path == nullptr) return 0;
  if (chmod(path, static_cast<mode_t>(mode)) != 0) {
    ULOG(LOG_CRIT, APP, "chmodFile: chmod file(%s) fail. err=%d(%s)", path, errno, std::strerror(errno));
    return 0;
  }
  return 1;
}

// A file that is already gone counts as a failure and is logged, so dumpCoreFile looks for the old
// core first.
int deleteFile(const char* /*exe*/, const char* path) {
  if (path == nullptr) return 0;
  // Removing needs no change of mode.
  if (unlink(path) != 0) {
    ULOG(LOG_CRIT, APP, "deleteFile: rm: file(%s) fail. err=%d(%s)", path, errno, std::strerror(errno));
    return 0;
  }
  return 1;
}
