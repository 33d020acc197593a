/*
 * Renders bytes as hex text in one buffer per thread. The plain form calls the marked form without
 * a predicate, so both share that buffer.
 */
#include "containers/GenHexDump.h"

#include <cstdio>

namespace {

thread_local char tHexText[kGenHexDumpLen];

// One pass adds at most four characters (blank, newline, two digits): from 2042 the text reaches
// 2046, and the closing NUL still fits.
constexpr int kStopAfter = 2042;  // no byte is started beyond this length

}  // namespace

const char* genHexDump(const void* bytes, unsigned int count, int header) {
  return genHexDumpMarked(bytes, count, header, nullptr, nullptr);
}

const char* genHexDumpMarked(const void* bytes, unsigned int count, int header, GenHexMarkFn marked,
                             const void* ctx) {
  static const char kDigits[] = "0123456789abcdef";
  char* t = tHexText;
  // A non-null pointer with count 0 skips this and gives the header alone.
  if (!bytes) {
    std::snprintf(t, kGenHexDumpLen, "NULL Input");
    return t;
  }
  int len = 0;
  if (header) len = std::snprintf(t, kGenHexDumpLen, "Hex Len (%d)\n", static_cast<int>(count));
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (unsigned int i = 0; i < count && len <= kStopAfter; ++i) {
    if (i % 4 == 0 && i != 0) t[len++] = ' ';
    if (i % 20 == 0 && i != 0) t[len++] = '\n';
    if (marked && marked(ctx, i)) {
      t[len++] = '*';
      t[len++] = '*';
      continue;
    }
    t[len++] = kDigits[p[i] >> 4];
    t[len++] = kDigits[p[i] & 15];
  }
  t[len] = '\0';
  return t;
}
