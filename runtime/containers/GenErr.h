// Error text of the container library.
//
// Container operations never log: a failing operation writes a short text
// into genErrBuff and reports the failure by its result; the caller logs the
// text (as "err(%s)"). The buffer is per thread, so a second thread (the
// maintenance console) cannot overwrite the text that the event loop is
// about to log.
#pragma once

#include <cstddef>

constexpr std::size_t kGenErrBuffLen = 1024;

extern thread_local char genErrBuff[kGenErrBuffLen];

// Overwrites genErrBuff from its first byte with one formatted text
// (truncated to the buffer, always NUL-terminated).
void genErrSet(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends a formatted text to what genErrBuff holds (truncated to the buffer).
void genErrAppend(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Empties genErrBuff.
void genErrClear();
