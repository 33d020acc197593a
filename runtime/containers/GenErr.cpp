/*
 * Keeps one formatted failure text per thread, which later calls replace, extend from its
 * terminating NUL or empty.
 */
#include "containers/GenErr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

thread_local char genErrBuff[kGenErrBuffLen] = {0};

void genErrSet(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(genErrBuff, kGenErrBuffLen, fmt, ap);
  va_end(ap);
}

void genErrAppend(const char* fmt, ...) {
  std::size_t len = std::strlen(genErrBuff);
  // With 1023 characters held, only the NUL's byte is left.
  if (len + 1 >= kGenErrBuffLen) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(genErrBuff + len, kGenErrBuffLen - len, fmt, ap);
  va_end(ap);
}

void genErrClear() { genErrBuff[0] = '\0'; }
