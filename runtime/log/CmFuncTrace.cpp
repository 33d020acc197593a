/*
 * Logs a Start line when a scope is entered and an End line when it is left, driven by the
 * constructors and destructors of three trace classes. The formatted variant adds caller text to
 * the Start line, and the timed one adds the elapsed time to the End line. They share one nesting
 * depth per thread, so scopes of different classes nest in the same count.
 */
#include "log/CmFuncTrace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/GwClock.h"

thread_local int32_t cmFuncTraceDepth = 0;

namespace {

bool traceOn(uint32_t mask) { return uLogOn(mask, APP); }

// Prints before lowering the depth, while startLine raises it before printing. With the mask on at
// both ends, an outermost scope thus shows (1) on both lines and a scope inside it (2).
void endLine(uint32_t mask, const char* func, const char* file, int line) {
  if (!traceOn(mask)) return;
  uLogGen(mask, file, line, "(%d) End %s()", cmFuncTraceDepth, func);
  --cmFuncTraceDepth;
}

void startLine(uint32_t mask, const char* func, const char* file, int line) {
  if (!traceOn(mask)) return;
  ++cmFuncTraceDepth;
  uLogGen(mask, file, line, "(%d) Start %s()", cmFuncTraceDepth, func);
}

}  // namespace

CmFuncTrace::CmFuncTrace(uint32_t mask, const char* func, const char* file, int line)
    : mMask(mask), mFunc(func), mFile(file), mLine(line) {
  startLine(mMask, mFunc, mFile, mLine);
}

CmFuncTrace::CmFuncTrace(const char* func, const char* file, int line) : CmFuncTrace(LOG_DEB3, func, file, line) {}

CmFuncTrace::~CmFuncTrace() { endLine(mMask, mFunc, mFile, mLine); }

CmFuncTraceFmt::CmFuncTraceFmt(uint32_t mask, const char* func, const char* file, int line, const char* fmt, ...)
    : mMask(mask), mFunc(func), mFile(file), mLine(line) {
  va_list ap;
  va_start(ap, fmt);
  start(fmt, ap);
  va_end(ap);
}

// Variable arguments cannot be passed on to the other constructor, so both hand a va_list to
// start().
CmFuncTraceFmt::CmFuncTraceFmt(const char* func, const char* file, int line, const char* fmt, ...)
    : mMask(LOG_DEB3), mFunc(func), mFile(file), mLine(line) {
  va_list ap;
  va_start(ap, fmt);
  start(fmt, ap);
  va_end(ap);
}

void CmFuncTraceFmt::start(const char* fmt, va_list ap) {
  char text[1024];
  text[0] = '\0';
  // A null fmt leaves the text empty; longer text is cut to 1023 characters.
  if (fmt) std::vsnprintf(text, sizeof text, fmt, ap);
  if (!traceOn(mMask)) return;
  ++cmFuncTraceDepth;
  uLogGen(mMask, mFile, mLine, "(%d) Start %s() : %s", cmFuncTraceDepth, mFunc, text);
}

CmFuncTraceFmt::~CmFuncTraceFmt() { endLine(mMask, mFunc, mFile, mLine); }

CmFuncTimeTrace::CmFuncTimeTrace(uint32_t mask, const char* func, const char* file, int line)
    : mMask(mask), mFunc(func), mFile(file), mLine(line), mStart(), mEnd() {
  start();
}

CmFuncTimeTrace::CmFuncTimeTrace(const char* func, const char* file, int line)
    : CmFuncTimeTrace(LOG_DEB3, func, file, line) {}

void CmFuncTimeTrace::start() {
  // Read before the Start line is logged, so the measured time includes writing that line.
  gwGetTimeOfDay(&mStart);
  mEnd.tv_sec = 0;
  mEnd.tv_usec = 0;
  startLine(mMask, mFunc, mFile, mLine);
}

CmFuncTimeTrace::~CmFuncTimeTrace() {
  // Read before the End line is logged, which keeps that write out of the result. A start of
  // 10.900000 and an end of 12.100000 give 2000000 - 800000 = 1200000, printed as 1.200000.
  gwGetTimeOfDay(&mEnd);
  // 64-bit microseconds: a scope of 2,148 seconds or more still prints right.
  long long us = (static_cast<long long>(mEnd.tv_sec) - mStart.tv_sec) * 1000000LL +
                 (static_cast<long long>(mEnd.tv_usec) - mStart.tv_usec);
  if (!traceOn(mMask)) return;
  // The sign is printed separately because the whole seconds can be 0: -250000 gives -0.250000,
  // where plain division would lose the minus.
  const char* sign = us < 0 ? "-" : "";
  long long mag = us < 0 ? -us : us;
  uLogGen(mMask, mFile, mLine, "(%d) End %s(), ProcessTime[%s%lld.%06lld]", cmFuncTraceDepth, mFunc, sign,
          mag / 1000000, mag % 1000000);
  --cmFuncTraceDepth;
}
