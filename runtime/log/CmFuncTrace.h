// Function trace scopes: a scope object at the top of a function writes a
// start line when it is made and the matching end line when the function
// returns by any path, both with the thread's nesting depth.
//
//   void linkUp() {
//     CM_FUNC_TRACE();           // "(%d) Start linkUp()" / "(%d) End linkUp()" at LOG_DEB3
//     CM_FUNC_TRACE(LOG_INFO);   // the same at an explicit level
//     ...
//   }
//
// A line is written when the scope's level is in logLev and APP in procMask;
// its level name is the scope's level. The depth changes only when a line is
// written, so a level enabled while a scope runs gives an end line without a
// start line.
#pragma once
#include <sys/time.h>

#include <cstdarg>
#include <cstdint>

#include "log/ULog.h"

// Nesting depth of the written scopes (never reset, never clamped), one per
// thread: the console thread's scopes do not change the loop's depth.
extern thread_local int32_t cmFuncTraceDepth;

class CmFuncTrace {
 public:
  CmFuncTrace(uint32_t mask, const char* func, const char* file, int line);
  CmFuncTrace(const char* func, const char* file, int line);  // LOG_DEB3
  ~CmFuncTrace();
  CmFuncTrace(const CmFuncTrace&) = delete;
  CmFuncTrace& operator=(const CmFuncTrace&) = delete;

 private:
  uint32_t mMask;
  const char* mFunc;  // not copied: the caller's literal
  const char* mFile;
  int mLine;
};

// The start line carries a formatted text (at most 1023 characters, always
// formatted): "(%d) Start %s() : %s".
class CmFuncTraceFmt {
 public:
  CmFuncTraceFmt(uint32_t mask, const char* func, const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  CmFuncTraceFmt(const char* func, const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  ~CmFuncTraceFmt();
  CmFuncTraceFmt(const CmFuncTraceFmt&) = delete;
  CmFuncTraceFmt& operator=(const CmFuncTraceFmt&) = delete;

 private:
  void start(const char* fmt, va_list ap);
  uint32_t mMask;
  const char* mFunc;
  const char* mFile;
  int mLine;
};

// The end line carries the time spent in the scope:
// "(%d) End %s(), ProcessTime[%d.%06d]" (seconds and microseconds).
class CmFuncTimeTrace {
 public:
  CmFuncTimeTrace(uint32_t mask, const char* func, const char* file, int line);
  CmFuncTimeTrace(const char* func, const char* file, int line);  // LOG_DEB3
  ~CmFuncTimeTrace();
  CmFuncTimeTrace(const CmFuncTimeTrace&) = delete;
  CmFuncTimeTrace& operator=(const CmFuncTimeTrace&) = delete;

 private:
  void start();
  uint32_t mMask;
  const char* mFunc;
  const char* mFile;
  int mLine;
  struct timeval mStart;
  struct timeval mEnd;  // zero until the scope ends
};

// The level of the macros: LOG_DEB3 unless one is given.
constexpr uint32_t cmFuncTraceMask() { return LOG_DEB3; }
constexpr uint32_t cmFuncTraceMask(uint32_t mask) { return mask; }

#define CM_TRACE_CAT2(a, b) a##b
#define CM_TRACE_CAT(a, b) CM_TRACE_CAT2(a, b)

// CM_FUNC_TRACE() or CM_FUNC_TRACE(level): a CmFuncTrace for the enclosing function.
#define CM_FUNC_TRACE(...) \
  CmFuncTrace CM_TRACE_CAT(cmFuncTrace_, __LINE__)(cmFuncTraceMask(__VA_ARGS__), __func__, __FILE__, __LINE__)
// CM_FUNC_TIME_TRACE() or CM_FUNC_TIME_TRACE(level).
#define CM_FUNC_TIME_TRACE(...) \
  CmFuncTimeTrace CM_TRACE_CAT(cmFuncTrace_, __LINE__)(cmFuncTraceMask(__VA_ARGS__), __func__, __FILE__, __LINE__)
// CM_FUNC_TRACE_FMT(format, arguments...) at LOG_DEB3.
#define CM_FUNC_TRACE_FMT(...) \
  CmFuncTraceFmt CM_TRACE_CAT(cmFuncTrace_, __LINE__)(__func__, __FILE__, __LINE__, __VA_ARGS__)
