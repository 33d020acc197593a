// The ini reader and writer.
//
// Line rules: a file is read in pieces of at most 2047 characters (a longer
// line gives several pieces, each handled as a line); the line feed that ends
// a line is removed, together with a carriage return before it. Empty lines
// and lines starting with '#' are skipped. A line starting with '[' is a
// section header named by the first run of characters after it without '['
// or ']' ("[]" names nothing). Any other line is a field line: its first
// token is the key, the following tokens the values; a token starting with
// '#' ends the line. Section names and keys compare without regard to case.
// With a section given, the field lines between its header and the next
// header of another name are in scope; with no section (null), every field
// line of the file is. The first matching field line in scope is the one
// read or rewritten.
//
// Paths are used as given: callers build system paths with gwPath.
// Every function returns 1 on success and 0 on failure unless stated.
#pragma once
#include <cstdint>

#include "containers/GenList.h"

// One token, a heap copy owned by the element.
struct CfgStr {
  char* str;
  explicit CfgStr(const char* text);
  ~CfgStr();
  CfgStr(const CfgStr&) = delete;
  CfgStr& operator=(const CfgStr&) = delete;
};

// One number.
struct CfgInt {
  int32_t value;
  explicit CfgInt(int32_t v) : value(v) {}
};

using CfgStrList = GenList<CfgStr, GenForm::Pointer>;
using CfgIntList = GenList<CfgInt, GenForm::Pointer>;

constexpr int kCfgNameLen = 1024;  // section names up to 1023 characters
constexpr int kCfgLineLen = 2048;  // one piece read: at most 2047 characters

// One field line as uCfgGetSection delivers it.
struct CfgLine {
  char name[kCfgNameLen];  // header the line follows ("" when none)
  uint32_t count;          // tokens of the line, key included
  char** tokens;           // tokens[0] the key .. tokens[count - 1], tokens[count] null
  CfgStrList* list;        // owns the token texts, in line order

  // name is kept when it is shorter than kCfgNameLen characters, else "".
  explicit CfgLine(const char* sectionName);
  ~CfgLine();
  CfgLine(const CfgLine&) = delete;
  CfgLine& operator=(const CfgLine&) = delete;
};

using CfgLineList = GenList<CfgLine, GenForm::Pointer>;

// Appends one CfgLine per field line in scope, in file order. The key is
// split with " ,=\t", the values with " ,\t". 1 when the section was found
// (section null: when the file holds a named header). Lines appended before a
// failure stay in the list.
int uCfgGetSection(const char* path, const char* section, CfgLineList* lines);

// Appends one CfgStr per value of the first matching field line (keys and
// values split with delims). 1 when the line was found, even without values.
int uCfgGetField(const char* path, const char* section, const char* field, CfgStrList* values, const char* delims);

// As uCfgGetField, one CfgInt per value (leading decimal digits with an
// optional sign; 0 when there are none).
int uCfgGetFieldInt(const char* path, const char* section, const char* field, CfgIntList* numbers,
                    const char* delims);

// The first value of the field into outBuf (bufSize bytes, terminator
// included). encrypted non-zero: the value is base64 text of AES-128-ECB
// cipher text with PKCS#7 padding under the configuration key (below); the
// plain text goes into outBuf, which is zero-filled first.
int uCfgGetStr(const char* path, const char* section, const char* field, char* outBuf, unsigned bufSize,
               char encrypted, const char* delims);

// The first value as a decimal number; *value is untouched on failure.
int uCfgGetInt(const char* path, const char* section, const char* field, int* value, const char* delims);

// Rewrites the first matching field line as "<field> \t<value>" (a comment
// from '#' on the line is kept: "<field> \t<value> \t<comment>"); every other
// line is copied byte for byte. The new file is written beside the old one
// and renamed over it, so the path always holds a whole file; the previous
// content stays as "<path>.bak", both files of this process's user with the
// old file's group and mode. Only a trusted file is rewritten (gwOpenTrusted:
// a regular file of this user with one name, not a link, that neither the
// group nor others may write); any other file is refused with one log line
// and left as it is. A value holding a line break is refused.
int uCfgSetStr(const char* path, const char* section, const char* field, const char* value, const char* delims);
// uCfgSetStr with the value formatted by "%d".
int uCfgSetInt(const char* path, const char* section, const char* field, int value, const char* delims);

// The value of the environment variable, or "." when it is not set.
const char* uCfgGetEnv(const char* name);

// The configuration key of the encrypted values: 16 characters, supplied at
// deployment and never logged. It is read, at each use, from the key file
// (under the system root; it must be a regular file owned by the process's
// user and not readable or writable by group or others) or, when there is no
// key file, from the environment variable.
constexpr const char* kCfgKeyFile = "/GW/config/cfg.key";
constexpr const char* kCfgKeyEnv = "GW_CFG_KEY";
constexpr int kCfgKeyLen = 16;
constexpr int kCfgCipherWork = 1000;  // decoded cipher text at the most
