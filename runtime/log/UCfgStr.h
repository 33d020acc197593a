// Text helpers for configuration values: a bounded copy, a tokenizer over a
// private copy, trims, a split into an array, case changes and the n-th field
// of a delimited text.
//
// Several functions return texts in buffers of the calling thread: a result
// stays valid until the thread's next call of the same function; the
// tokenizer's scan is the calling thread's too.
#pragma once
#include <cstddef>

// Copies at most size - 1 characters of src into dst and terminates dst when
// size > 0 (size 0 writes nothing). Returns strlen(src), or -1 for a null
// dst or src.
int uCfgStrlcpy(char* dst, const char* src, int size);

// 1 when c is one of the characters of set, else 0 (the terminator of set
// never matches).
int uCfgIsDelim(char c, const char* set);

// strtok over a private copy (at most kCfgStrtokMax characters): a non-null
// text starts a new scan, null continues it. Returns the next token or null.
// A text longer than the copy can hold is refused (null) and ends the scan.
constexpr int kCfgStrtokMax = 8191;
char* uCfgStrtok(const char* text, const char* delims);

// Overwrites trailing blanks (space only) with terminators; the first
// character is never examined, so a text of blanks keeps one blank.
void uCfgRTrimBlank(char* text);

// Copies text into out (outSize bytes) or, when out is null, into a
// per-thread buffer of kCfgTrimBufSize bytes, then strips characters of
// trimSet and quoteSet from both ends; a quote character is stripped and
// ends the stripping on its side. Returns the trimmed text inside the
// buffer, or null when text does not fit the buffer or an argument is null.
constexpr int kCfgTrimBufSize = 256;
char* uCfgTrim(const char* text, const char* trimSet, const char* quoteSet, char* out, size_t outSize);

// Copies text into work (workSize bytes) or, when work is null, into a
// per-thread buffer of kCfgSplitBufSize bytes; sets all max fields to the
// empty text, then stores up to max fields split at runs of delimiters.
// Returns the number stored; 0 when the text does not fit the buffer.
constexpr int kCfgSplitBufSize = 1024;
int uCfgSplit(const char* text, char** fields, int max, char* work, size_t workSize, const char* delims);

// a-z to A-Z (or A-Z to a-z) in place.
void uCfgToUpper(char* text);
void uCfgToLower(char* text);

// Field n (0 for the first) of text split at the first character of delim,
// in a per-thread buffer of kCfgNthBufSize bytes; null when the text has
// fewer than n + 1 fields or the field does not fit the buffer.
constexpr int kCfgNthBufSize = 1024;
char* uCfgGetNthToken(const char* text, const char* delim, int n);
// uCfgGetNthToken with the comma as delimiter.
char* uCfgGetNthCommaToken(const char* text, int n);
