/*
 * Collects texts, numbers and truth values in a heap buffer and hands the buffered text to uLogGen
 * as one line. The text and number operators all end in put, which writes the buffer out when it
 * is full and starts again at its front. A flush leaves the length alone, so the callers that go
 * on using the stream set it back to zero themselves. The helpers at the end format into
 * per-thread storage, so a result has to be used before the same thread calls the next helper.
 */
#include "log/LogStream.h"

#include <cstdio>
#include <cstring>

#include "log/ULog.h"

LogStream logStream;

namespace {

constexpr int kNumLen = 32;  // a number's text: at most 31 characters
// The texts the helpers return, one set per thread: two threads that stream
// at once never see each other's numbers.
thread_local char gTextBuf[kNumLen];
thread_local LogText gText{nullptr, 0};
thread_local LogArg gArg{nullptr, 0};

// n is what snprintf returned, the length the text wanted, not what fitted: 34 becomes 31, and an
// error (negative) becomes an empty text.
const LogText& setText(int n) {
  gText.text = gTextBuf;
  gText.length = n < 0 ? 0 : (n >= kNumLen ? kNumLen - 1 : n);
  return gText;
}

}  // namespace

LogStream::LogStream() : LogStream(10240) {}

LogStream::LogStream(int maxSize) { init(maxSize); }

LogStream::~LogStream() { delete[] mBuf; }

void LogStream::init(int maxSize) {
  if (maxSize < 1) maxSize = 1;
  // The terminator goes to mBuf[mLength], and mLength can equal mMaxSize, so the buffer needs more
  // than maxSize bytes.
  mBuf = new char[static_cast<size_t>(maxSize) + 10];
  mBuf[0] = '\0';
  mMaxSize = maxSize;
  ULOG(LOG_CRIT, APP, "LogStream::init: maxSize(%d)", maxSize);
  reset();
}

void LogStream::resize(int maxSize) {
  delete[] mBuf;
  // If the allocation in init throws, the destructor must not free the old buffer a second time.
  // Text still buffered is dropped by a resize.
  mBuf = nullptr;
  init(maxSize);
}

void LogStream::reset() {
  mLevel = 0;
  mFile = nullptr;
  mLine = 0;
  mLength = 0;
}

LogStream& LogStream::setHeader(uint32_t level, const char* file, int line) {
  // Text buffered before any header was set is not written here; it stays and goes out under the
  // new header.
  if (mFile || mLine) {
    if (mLength > 0) flush();
    reset();
  }
  mLevel = level;
  mFile = file;
  mLine = line;
  return *this;
}

void LogStream::put(char c) {
  // The test comes before the store, so a full buffer waits for the next character: with max size
  // 4, "abcdef" writes "abcd" and leaves "ef" buffered.
  if (mLength >= mMaxSize) {
    flush();
    mLength = 0;
  }
  mBuf[mLength++] = c;
}

void LogStream::putText(const char* text, int maxLen) {
  if (!text) return;
  for (int i = 0; (maxLen < 0 || i < maxLen) && text[i]; ++i) put(text[i]);
  mBuf[mLength] = '\0';
}

LogStream& LogStream::operator<<(const char* text) {
  putText(text, -1);
  return *this;
}

LogStream& LogStream::operator<<(const LogText& text) {
  putText(text.text, text.length < 0 ? 0 : text.length);
  return *this;
}

LogStream& LogStream::operator<<(char c) {
  put(c);
  mBuf[mLength] = '\0';
  return *this;
}

#define LOG_STREAM_NUMBER(type, fmt)                  \
  LogStream& LogStream::operator<<(type v) {          \
    char num[kNumLen];                                \
    std::snprintf(num, sizeof num, fmt, v);           \
    putText(num, -1);                                 \
    return *this;                                     \
  }
LOG_STREAM_NUMBER(int, "%d")
LOG_STREAM_NUMBER(long, "%ld")
LOG_STREAM_NUMBER(unsigned int, "%u")
LOG_STREAM_NUMBER(unsigned long, "%lu")
LOG_STREAM_NUMBER(double, "%f")
#undef LOG_STREAM_NUMBER

LogStream& LogStream::operator<<(float v) { return *this << static_cast<double>(v); }

LogStream& LogStream::operator<<(LogCharBool v) {
  if (v.value == 0) return *this << "false";
  if (v.value == 1) return *this << "true";
  char num[kNumLen];
  std::snprintf(num, sizeof num, "true(%d)", v.value);
  return *this << num;
}

LogStream& LogStream::operator<<(LogIntBool v) {
  if (v.value == 0) return *this << "False";
  if (v.value == 1) return *this << "True";
  char num[kNumLen];
  std::snprintf(num, sizeof num, "True(%d)", v.value);
  return *this << num;
}

LogStream& LogStream::action(int code) {
  if (code != 0) {
    ULOG(LOG_CRIT, APP, "LogStream::Invalid Action");
    return *this;
  }
  flush();
  // Without this the next line would begin with the text just written. The header stays set for
  // further lines.
  mLength = 0;
  return *this;
}

void LogStream::flush() {
  // The placeholder is stored, so from here on the stream counts as having a header and setHeader
  // flushes pending text first.
  if (!mFile) mFile = "NOT INIT";
  mBuf[mLength] = '\0';
  // The text is passed as an argument, so a '%' in it is not taken as a conversion.
  uLogGen(mLevel, mFile, mLine, "%s", mBuf);
}

const char* LogStream::str() {
  mBuf[mLength] = '\0';
  return mBuf;
}

const LogText& logHex(unsigned long value) { return setText(std::snprintf(gTextBuf, kNumLen, "0x%lx", value)); }

const LogText& logHex(unsigned long value, int digits) {
  if (digits < 0) digits = 0;
  // logHex(255, 4) gives "0x00ff"; 32 digits would need 34 characters, and setText reports the 31
  // that fit.
  if (digits > kNumLen) digits = kNumLen;
  return setText(std::snprintf(gTextBuf, kNumLen, "0x%.*lx", digits, value));
}

const LogText& logFixed(double value, int precision) {
  if (precision < 0) precision = 0;
  if (precision > kNumLen) precision = kNumLen;
  return setText(std::snprintf(gTextBuf, kNumLen, "%.*f", precision, value));
}

// All four functions fill the same record, so a second call replaces what an earlier returned
// reference shows.
const LogArg& logArgLevel(const void* ptr, int value) {
  gArg = LogArg{ptr, value};
  return gArg;
}
const LogArg& logArgFile(const void* ptr, int value) { return logArgLevel(ptr, value); }
const LogArg& logArgLine(const void* ptr, int value) { return logArgLevel(ptr, value); }
const LogArg& logArgWidth(const void* ptr, int value) { return logArgLevel(ptr, value); }
