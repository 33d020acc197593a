// A buffered front end of the log writer: a line is composed by appending
// texts, numbers and truth values, and handed to uLogGen as one line when it
// is ended (LogAction::EndLine), when the header changes, or when the buffer
// is full (a text longer than the buffer goes out in pieces of max size).
//
//   logStream.setHeader(LOG_INFO, __FILE__, __LINE__) << "count " << n << LogAction::EndLine;
//
// The lines are written without a mask test, to whatever logLev enables; a
// stream never given a header writes at level 0 ("???").
#pragma once
#include <cstdint>

// A counted text: at most length characters, and not past a NUL.
struct LogText {
  const char* text;
  int length;
};

// Truth values: one held in a character prints "false", "true" or
// "true(<n>)"; one held in an int prints "False", "True" or "True(<n>)".
struct LogCharBool {
  char value;
};
struct LogIntBool {
  int value;
};
inline LogCharBool logBool(char v) { return LogCharBool{v}; }
inline LogIntBool logBool(int v) { return LogIntBool{v}; }

// Action codes: 0 ends the line; any other code is refused with a line.
enum class LogAction : int { EndLine = 0 };

class LogStream {
 public:
  LogStream();                     // max size 10240
  explicit LogStream(int maxSize);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Allocates the buffer (max size + 10 bytes) and resets the stream.
  void init(int maxSize);
  // Frees the buffer and calls init.
  void resize(int maxSize);

  // Writes out buffered text under the old header when one is set, then
  // takes the new one.
  LogStream& setHeader(uint32_t level, const char* file, int line);

  LogStream& operator<<(const char* text);
  LogStream& operator<<(const LogText& text);
  LogStream& operator<<(char c);
  LogStream& operator<<(int v);            // "%d"
  LogStream& operator<<(long v);           // "%ld"
  LogStream& operator<<(unsigned int v);   // "%u"
  LogStream& operator<<(unsigned long v);  // "%lu"
  LogStream& operator<<(double v);         // "%f"
  LogStream& operator<<(float v);          // "%f"
  LogStream& operator<<(LogCharBool v);
  LogStream& operator<<(LogIntBool v);
  LogStream& operator<<(LogAction a) { return action(static_cast<int>(a)); }
  LogStream& action(int code);

  // Writes the buffered text out as one line; the length is left as it is.
  void flush();
  // The buffered text, terminated.
  const char* str();
  void clear() { mLength = 0; }

  int length() const { return mLength; }
  int maxSize() const { return mMaxSize; }

 private:
  void put(char c);
  void putText(const char* text, int maxLen);
  void reset();

  uint32_t mLevel = 0;
  const char* mFile = nullptr;  // not copied
  int mLine = 0;
  char* mBuf = nullptr;
  int mLength = 0;
  int mMaxSize = 0;
};

// The process-wide stream (max size 10240).
extern LogStream logStream;

// Formatting into one LogText of at most 31 characters per thread, which
// the thread's next call overwrites.
const LogText& logHex(unsigned long value);              // "0x%x"
const LogText& logHex(unsigned long value, int digits);  // "0x%.*x"
const LogText& logFixed(double value, int precision);    // "%.*f"

// Argument records for manipulators: each function stores its two
// arguments in one record per thread and returns it.
struct LogArg {
  const void* ptr;
  int value;
};
const LogArg& logArgLevel(const void* ptr, int value);
const LogArg& logArgFile(const void* ptr, int value);
const LogArg& logArgLine(const void* ptr, int value);
const LogArg& logArgWidth(const void* ptr, int value);
