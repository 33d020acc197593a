/*
 * Cuts configuration texts into tokens, fields and trimmed values without changing the caller's
 * input; only the case changes and the blank trim work in place. The tokenizer, trim, split and
 * n-th field functions first copy the text, then write terminators into the copy and return
 * pointers into it. A text or field too long for its buffer is refused whole, not cut. Only the
 * tokenizer carries a position from one call to the next, so its first call on a thread must pass
 * a text.
 */
#include "log/UCfgStr.h"

#include <cstring>

namespace {

struct StrtokState {
  char copy[kCfgStrtokMax + 1];
  char* pos = nullptr;   // next character to scan, null when no scan runs
  char* last = nullptr;  // last token returned
};
// One scan and one set of result buffers per thread: the console thread
// may read configuration texts while the loop does.
thread_local StrtokState gStrtok;

thread_local char gTrimBuf[kCfgTrimBufSize];
thread_local char gSplitBuf[kCfgSplitBufSize];
thread_local char gNthBuf[kCfgNthBufSize];
thread_local char gEmptyText[1] = {'\0'};

bool inEither(char c, const char* a, const char* b) { return uCfgIsDelim(c, a) || (b && uCfgIsDelim(c, b)); }

}  // namespace

int uCfgStrlcpy(char* dst, const char* src, int size) {
  if (!dst || !src) return -1;
  size_t len = std::strlen(src);
  if (size > 0) {
    // With size 4 and src "abcdef", n is 3: dst gets "abc" and the return value is 6, so a result
    // of size or more tells the caller the text was cut.
    size_t n = len < static_cast<size_t>(size) - 1 ? len : static_cast<size_t>(size) - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return static_cast<int>(len);
}

int uCfgIsDelim(char c, const char* set) {
  if (!set || c == '\0') return 0;
  for (const char* p = set; *p; ++p)
    if (*p == c) return 1;
  return 0;
}

char* uCfgStrtok(const char* text, const char* delims) {
  if (!delims) return nullptr;
  if (text) {
    size_t len = std::strlen(text);
    if (len > static_cast<size_t>(kCfgStrtokMax)) {
      gStrtok.pos = nullptr;
      gStrtok.last = nullptr;
      return nullptr;
    }
    std::memcpy(gStrtok.copy, text, len + 1);
    gStrtok.pos = gStrtok.copy;
  }
  char* p = gStrtok.pos;
  if (!p) return nullptr;
  while (*p && uCfgIsDelim(*p, delims)) ++p;
  if (!*p) {
    // Parked on the terminator, so further continuing calls also find nothing.
    gStrtok.pos = p;
    return nullptr;
  }
  char* tok = p;
  while (*p && !uCfgIsDelim(*p, delims)) ++p;
  // Steps over the delimiter only if there is one; at the terminator p must stay, or the next call
  // would read past the text.
  if (*p) *p++ = '\0';
  gStrtok.pos = p;
  gStrtok.last = tok;
  return tok;
}

void uCfgRTrimBlank(char* text) {
  if (!text) return;
  size_t len = std::strlen(text);
  while (len > 1 && text[len - 1] == ' ') text[--len] = '\0';
}

char* uCfgTrim(const char* text, const char* trimSet, const char* quoteSet, char* out, size_t outSize) {
  if (!text || !trimSet) return nullptr;
  char* buf = out;
  size_t cap = outSize;
  size_t len = std::strlen(text);
  if (!buf) {
    buf = gTrimBuf;
    cap = kCfgTrimBufSize - 1;  // texts of at most 254 characters
  }
  if (len + 1 > cap) return nullptr;
  std::memcpy(buf, text, len + 1);

  // With blank as trimSet and the double quote as quoteSet, [ " a " ] becomes [ a ] with its inner
  // blanks kept, because the first quote met ends the loop.
  while (len > 0 && inEither(buf[len - 1], trimSet, quoteSet)) {
    bool quote = quoteSet && uCfgIsDelim(buf[len - 1], quoteSet);
    buf[--len] = '\0';
    if (quote) break;
  }
  char* p = buf;
  while (*p && inEither(*p, trimSet, quoteSet)) {
    bool quote = quoteSet && uCfgIsDelim(*p, quoteSet);
    ++p;
    if (quote) break;
  }
  // May point past the start of buf, since leading characters are skipped, not moved.
  return p;
}

int uCfgSplit(const char* text, char** fields, int max, char* work, size_t workSize, const char* delims) {
  if (!fields || max < 0) return 0;
  // Done before the other checks, so every field is readable even when 0 is returned.
  for (int i = 0; i < max; ++i) fields[i] = gEmptyText;
  if (!text || !delims) return 0;
  char* buf = work;
  size_t cap = workSize;
  if (!buf) {
    buf = gSplitBuf;
    cap = sizeof(gSplitBuf);
  }
  size_t len = std::strlen(text);
  if (len + 1 > cap) return 0;
  std::memcpy(buf, text, len + 1);

  int count = 0;
  char* p = buf;
  // Fields beyond max are dropped: "a,b,c" with max 2 stores "a" and "b".
  while (count < max) {
    while (*p && uCfgIsDelim(*p, delims)) ++p;
    if (!*p) break;
    fields[count++] = p;
    while (*p && !uCfgIsDelim(*p, delims)) ++p;
    if (*p) *p++ = '\0';
  }
  return count;
}

void uCfgToUpper(char* text) {
  if (!text) return;
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

void uCfgToLower(char* text) {
  if (!text) return;
  for (char* p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

// Unlike uCfgSplit, adjacent delimiters enclose an empty field: in "a,,c" field 1 is "" and field
// 2 is "c".
char* uCfgGetNthToken(const char* text, const char* delim, int n) {
  if (!text || !delim || n < 0) return nullptr;
  char d = delim[0];
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    // An empty delim must not reach strchr, which would match the terminator and put p past the
    // end; the whole text is then field 0.
    const char* q = d ? std::strchr(p, d) : nullptr;
    if (!q) return nullptr;
    p = q + 1;
  }
  const char* end = d ? std::strchr(p, d) : nullptr;
  size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
  if (len + 1 > sizeof(gNthBuf)) return nullptr;
  std::memcpy(gNthBuf, p, len);
  gNthBuf[len] = '\0';
  return gNthBuf;
}

char* uCfgGetNthCommaToken(const char* text, int n) { return uCfgGetNthToken(text, ",", n); }
