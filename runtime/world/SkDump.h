// Debugger stack dumps: a program writes its own stack (with the arguments
// and locals of the innermost frames) into its log by attaching gdb or dbx
// to itself, or has gdb write a core file of the running process. Each
// function takes the absolute path of the program's executable (the path
// that skStackTrace keeps), returns 1 on success and 0 on failure, and logs
// each step at LOG_CRIT under module APP.
//
// The debuggers run through the command runner with an argument vector; the
// command and output files are made with mkstemp (mode 0600) under the
// system root's /tmp and removed after use. A run is limited in time.
#pragma once

// Both dumps between banner lines; 1 when either succeeded.
int dumpStackTraceLog(const char* exe);
// Stack dump through gdb.
int dumpLogWtGDB(const char* exe);
// Stack dump through dbx.
int dumpLogWtDBX(const char* exe);
// Core file of the running process through gdb; an old file of that name is
// removed first, and the new one is readable by its owner only.
int dumpCoreFile(const char* exe, const char* coreName);
// Runs gdb with a command list against the own process and copies its
// output into the log.
int executeGDB(const char* exe, const char* commands);
// Copies a text file into the log, line by line. exe is not used.
int dumpLogFromLogFile(const char* exe, const char* path);
// exe is not used.
int chmodFile(const char* exe, const char* path, int mode);
// Removes a file (without a shell). exe is not used.
int deleteFile(const char* exe, const char* path);

// Time limit of one debugger run, in milliseconds (tests shorten it).
void skDumpSetTimeLimit(int ms);
