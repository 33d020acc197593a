/*
 * Reads and rewrites ini files line by line. LineReader cuts the file into pieces, classify sorts
 * each piece into skipped, header or field, and Scope decides from the headers whether a field
 * line counts; the section reader, the field lookup and the rewriter all run this same loop. The
 * string and integer getters build on the field lookup, and an encrypted value takes a further
 * step through the key and AES. The rewriter copies the whole file into two temporary files, one
 * changed and one unchanged, and renames them into place only after both are complete and synced.
 */
#include "log/UCfg.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "log/ULog.h"
#include "platform/GwFileSync.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "sec/SecAES.h"
#include "sec/SecUtil.h"

// A null text becomes an empty string, so str can be read without a null test.
CfgStr::CfgStr(const char* text) {
  size_t len = text ? std::strlen(text) : 0;
  str = new char[len + 1];
  if (len) std::memcpy(str, text, len);
  str[len] = '\0';
}

CfgStr::~CfgStr() { delete[] str; }

CfgLine::CfgLine(const char* sectionName) : count(0), tokens(nullptr), list(new CfgStrList) {
  name[0] = '\0';
  // The length test keeps strcpy inside name; a name of 1024 characters or more leaves the empty
  // name set above.
  if (sectionName && std::strlen(sectionName) < sizeof(name)) std::strcpy(name, sectionName);
}

CfgLine::~CfgLine() {
  if (list) {
    list->mClear();
    delete list;
  }
  // Frees only the array of pointers; the texts they point to belong to the elements of list.
  delete[] tokens;
}

namespace {

// Reads a file piece by piece (see the line rules in the header).
class LineReader {
 public:
  // Borrows the stream: the caller opens it, checks it for errors and closes it.
  explicit LineReader(std::FILE* fp) : fp_(fp) {}

  // Next piece, or false at the end of the file.
  bool next() {
    rawLen_ = 0;
    size_t n = 0;
    bool lf = false, eof = false;
    int c = 0;
    // Leaves room for the terminator. A line of exactly 2047 characters fills the piece, and its
    // line feed then comes back as an empty piece, which is skipped as a line but still present in
    // raw().
    while (n < kCfgLineLen - 1) {
      c = std::getc(fp_);
      if (c == EOF) {
        eof = true;
        break;
      }
      raw_[rawLen_++] = static_cast<char>(c);
      if (c == '\n') {
        lf = true;
        break;
      }
      line_[n++] = static_cast<char>(c);
    }
    // Only the end of the file with nothing read gets here; an empty line still has its line feed
    // in raw_, so it counts as a piece.
    if (rawLen_ == 0) return false;
    // Looks one byte ahead so that a CRLF pair is not split over two pieces: 2046 characters and
    // "\r\n" fill the piece at the carriage return, and the line feed is taken along here. Another
    // byte is pushed back for the next piece.
    if (!lf && !eof && n > 0 && line_[n - 1] == '\r') {
      // A full piece that ends in the carriage return of a CRLF pair.
      c = std::getc(fp_);
      if (c == '\n') {
        raw_[rawLen_++] = '\n';
        lf = true;
      } else if (c == EOF) {
        eof = true;
      } else {
        std::ungetc(c, fp_);
      }
    }
    crlf_ = lf && n > 0 && line_[n - 1] == '\r';
    // A carriage return in front of the cut of an overlong line is text and stays; only one at a
    // real line end or at the end of the file is removed.
    if ((lf || eof) && n > 0 && line_[n - 1] == '\r') --n;
    line_[n] = '\0';
    return true;
  }

  char* line() { return line_; }          // the examined text
  const char* raw() const { return raw_; }  // the bytes as read
  size_t rawLen() const { return rawLen_; }
  bool crlf() const { return crlf_; }       // the piece ended in "\r\n"

 private:
  std::FILE* fp_;
  char line_[kCfgLineLen];
  char raw_[kCfgLineLen + 2];
  size_t rawLen_ = 0;
  bool crlf_ = false;
};

enum class Kind { Skip, Header, Field };

// Classifies a line; for a header, name receives its name ("" for none). A
// name longer than a section name may be is kept as a single '[', which no
// section name can equal (a section name holds no bracket).
Kind classify(const char* line, char* name, size_t nameSize) {
  // Only the first character is tested, so a line that starts with a blank is a field line even
  // when nothing but blanks or a comment follows.
  if (line[0] == '\0' || line[0] == '#') return Kind::Skip;
  if (line[0] != '[') return Kind::Field;
  const char* p = line + 1;
  while (*p == '[' || *p == ']') ++p;
  // The name ends at the next bracket and the rest of the line is ignored: "[[Net]] x" gives
  // "Net", while "[]" gives an empty name.
  size_t len = std::strcspn(p, "[]");
  if (len >= nameSize) {
    std::strcpy(name, "[");
    return Kind::Header;
  }
  std::memcpy(name, p, len);
  name[len] = '\0';
  return Kind::Header;
}

bool sameName(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// Tracks the scope of a section while lines are scanned.
struct Scope {
  // With a section given, the states go from not started to inside to ended. A repeated header of
  // the same name keeps the scope open, and any other header after the start, even "[]", ends it.
  // Callers stop examining lines once ended is set, so a later second block of the same section is
  // not looked at.
  const char* section;  // null: every field line is in scope
  bool started = false;
  bool inside = false;
  bool ended = false;  // a header of another name followed the section
  explicit Scope(const char* s) : section(s), inside(s == nullptr) {}

  void header(const char* name) {
    if (!section) {
      // Without a section, started only records that a named header was seen; inside stays true
      // and ended stays false.
      if (name[0]) started = true;
      return;
    }
    if (name[0] && sameName(name, section)) {
      started = inside = true;
    } else if (started) {
      inside = false;
      ended = true;
    }
  }
};

// The key of a field line split with delims: its offsets in the line.
bool keyOf(const char* line, const char* delims, size_t* begin, size_t* end) {
  // Leading delimiters are passed over, so an indented key is found; a line of delimiters alone
  // has no key.
  size_t b = std::strspn(line, delims);
  if (line[b] == '\0') return false;
  *begin = b;
  *end = b + std::strcspn(line + b, delims);
  return true;
}

bool keyMatches(const char* line, const char* delims, const char* field, size_t* keyEnd) {
  size_t b, e;
  if (!keyOf(line, delims, &b, &e)) return false;
  size_t flen = std::strlen(field);
  // The lengths are compared first, so looking for "port" does not stop at "portmax".
  if (e - b != flen || strncasecmp(line + b, field, flen) != 0) return false;
  if (keyEnd) *keyEnd = e;
  return true;
}

// Leading decimal digits with an optional sign, clamped to 32 bits.
int32_t decimalOf(const char* text) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // No digits at all reads as 0, and text after the digits is ignored: "12abc" gives 12, "abc"
  // gives 0, "99999999999" gives 2147483647.
  if (end == text) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Scans for the first matching field line; calls take(value token) for each
// value. Logs its own failures.
template <typename Take>
int findField(const char* path, const char* section, const char* field, const char* delims, Take take) {
  if (!path || !field || !delims) {
    ULOG(LOG_MIN, LIBCFG, "field find fail: file(%s) field(%s)", path ? path : "(null)", field ? field : "(null)");
    return 0;
  }
  std::FILE* fp = std::fopen(path, "re");
  if (!fp) {
    // errno is saved before the log call, which may change it.
    int err = errno;
    ULOG(LOG_MIN, LIBCFG, "file open error: name(%s) e(%s)", path, std::strerror(err));
    return 0;
  }
  LineReader rd(fp);
  Scope scope(section);
  char name[kCfgNameLen];
  int result = 0;
  bool done = false;
  while (!done && rd.next()) {
    char* line = rd.line();
    switch (classify(line, name, sizeof name)) {
      case Kind::Skip:
        break;
      case Kind::Header:
        scope.header(name);
        // The section is over without a match. Setting done stops the scan and also keeps the
        // message after the loop from being logged as well.
        if (scope.ended) {
          ULOG(LOG_MIN, LIBCFG, "field find fail: file(%s) field(%s)", path, field);
          done = true;
        }
        break;
      case Kind::Field: {
        size_t keyEnd;
        if (!scope.inside || !keyMatches(line, delims, field, &keyEnd)) break;
        char* save = nullptr;
        // Splitting starts behind the key and writes terminators into the reader's line, which is
        // no longer needed afterwards. With the delimiters " =\t", "port = 80 443 # web" passes on
        // "80" and "443".
        for (char* tok = strtok_r(line + keyEnd, delims, &save); tok && tok[0] != '#';
             tok = strtok_r(nullptr, delims, &save))
          take(tok);
        // The line was found, so this is success even when it held no value; uCfgGetStr tests for
        // that case itself.
        result = 1;
        done = true;
        break;
      }
    }
  }
  if (!done) {
    if (!section)
      ULOG(LOG_MIN, LIBCFG, "field find fail: file(%s) field", path);
    else
      ULOG(LOG_MIN, LIBCFG, "section find fail: file(%s) section(%s)", path, section);
  }
  std::fclose(fp);
  return result;
}

// Reads the configuration key into key (kCfgKeyLen characters and a
// terminator). Logs why it fails, never the key.
int cfgKey(char* key) {
  // Looks for the key file first. Only a file that does not exist leads on to the environment
  // variable; a file that is refused, unreadable or of the wrong length ends the search with 0.
  std::string keyPath = gwPath(kCfgKeyFile);
  std::string why;
  int fd = gwOpenTrusted(keyPath.c_str(), 077, &why);
  if (fd < 0 && errno == EPERM) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] key file refused: %s (must be a regular file of this user, mode 0600: %s)",
         keyPath.c_str(), why.c_str());
    return 0;
  }
  if (fd >= 0) {
    // Larger than a key with its line end, so a key that is too long shows up as a wrong length
    // instead of being cut to a fitting one.
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    // At most one line end is dropped: 16 characters and "\r\n" are 18 bytes read and 16 kept.
    // Other trailing characters count towards the length.
    if (len > 0 && buf[len - 1] == '\n') --len;
    if (len > 0 && buf[len - 1] == '\r') --len;
    // A zero byte is refused because the key is handed on as a terminated string.
    bool ok = len == static_cast<size_t>(kCfgKeyLen) && std::memchr(buf, '\0', len) == nullptr;
    if (ok) {
      std::memcpy(key, buf, len);
      key[len] = '\0';
    }
    OPENSSL_cleanse(buf, sizeof buf);
    if (!ok) {
      ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] key file refused: %s (the key must be %d characters)", keyPath.c_str(),
           kCfgKeyLen);
      return 0;
    }
    return 1;
  }
  if (errno != ENOENT) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] key file refused: %s e(%s)", keyPath.c_str(), why.c_str());
    return 0;
  }
  const char* env = std::getenv(kCfgKeyEnv);
  if (!env) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] no configuration key: neither %s nor %s is set", keyPath.c_str(),
         kCfgKeyEnv);
    return 0;
  }
  if (std::strlen(env) != static_cast<size_t>(kCfgKeyLen)) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] %s refused (the key must be %d characters)", kCfgKeyEnv, kCfgKeyLen);
    return 0;
  }
  // The length was checked just above, so this copies the 16 characters together with their
  // terminator.
  std::memcpy(key, env, kCfgKeyLen + 1);
  return 1;
}

// Encrypted mode of uCfgGetStr: value is the base64 text.
int decryptValue(const char* path, const char* field, const char* value, char* outBuf, unsigned bufSize) {
  // The buffer is cleared before anything can fail, so every failure in here leaves it zeroed. It
  // also supplies the terminator, as only plainLen bytes are copied in later.
  std::memset(outBuf, 0, bufSize);
  char key[kCfgKeyLen + 1];
  if (!cfgKey(key)) return 0;
  unsigned char work[kCfgCipherWork];
  unsigned char plain[kCfgCipherWork];
  std::memset(work, 0, sizeof work);
  int result = 0;
  int cipherLen = 0, plainLen = 0;
  if (!secUtilBase64Decode(value, static_cast<int>(std::strlen(value)), work, static_cast<int>(sizeof work),
                           &cipherLen)) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] base64 decode fail: file(%s) field(%s)", path, field);
  } else {
    ULOG(LOG_INFO, APP, "[uCfgGetStr] AES decrypt [%d bytes]", cipherLen);
    if (secAESDecryptEcb(work, cipherLen, key, plain, &plainLen) < 0) {
      // The key and the text are left out of the message; only the file and the field are named.
      ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] AES decrypt fail: file(%s) field(%s)", path, field);
    } else if (static_cast<unsigned>(plainLen) + 1 > bufSize) {
      ULOG(LOG_MIN, LIBCFG, "buf size too short: bufSize(%d) strSize(%d)", static_cast<int>(bufSize), plainLen + 1);
    } else {
      std::memcpy(outBuf, plain, static_cast<size_t>(plainLen));
      result = 1;
    }
  }
  // Wipes the key and the work buffers on success and failure alike; unlike a memset of a buffer
  // that is about to go out of scope, this call is not optimized away.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(work, sizeof work);
  return result;
}

// What a file rewritten by uCfgSetStr must not allow: writes by the group
// or by others.
constexpr unsigned kCfgSetRefusedBits = 022;

// Temporary file beside target: "<target>.XXXXXX", created exclusively (no
// link is followed), of this process's user (the file it replaces is one of
// its own), with that file's group and mode.
int makeTemp(const std::string& target, const struct stat& like, std::string* name) {
  // The temporary file lies in the target's directory, so the later rename stays within one file
  // system and can replace the target in one step.
  std::string tmpl = target + ".XXXXXX";
  int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
  if (fd < 0) return -1;
  // Only the group is set, and only when running as root. It comes before the mode because
  // changing the ownership can clear set-id bits.
  if (::geteuid() == 0 && ::fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0) {
    // the new file keeps the process's group
  }
  if (::fchmod(fd, like.st_mode & 07777) != 0) {
    // mkstemp's owner-only mode stays
  }
  *name = tmpl;
  return fd;
}

// Carries on after a short write until all bytes are out. On failure errno is left for the caller
// to report.
bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int uCfgGetSection(const char* path, const char* section, CfgLineList* lines) {
  if (!path || !lines) return 0;
  std::FILE* fp = std::fopen(path, "re");
  if (!fp) {
    std::printf("file open error: name(%s) e(%s)\n", path, std::strerror(errno));
    return 0;
  }
  // Delivers whole lines instead of one field. The scan stops at the header that ends the section;
  // lines already appended stay with the caller.
  LineReader rd(fp);
  Scope scope(section);
  char name[kCfgNameLen];
  char current[kCfgNameLen] = "";
  bool done = false;
  while (!done && rd.next()) {
    char* line = rd.line();
    switch (classify(line, name, sizeof name)) {
      case Kind::Skip:
        break;
      case Kind::Header:
        scope.header(name);
        if (scope.ended) {
          // The name is kept as the file spells it: asking for "net" delivers "NET" from "[NET]".
          // A nameless header leaves the current name as it was.
          done = true;
        } else if (name[0] && (!section || sameName(name, section))) {
          // An overlong name is delivered as the empty name.
          if (std::strcmp(name, "[") == 0)
            current[0] = '\0';
          else
            std::memcpy(current, name, sizeof current);
        }
        break;
      case Kind::Field: {
        if (!scope.inside) break;
        CfgLine* cl = new CfgLine(current);
        char* save = nullptr;
        // Only the key is split at '='; the values may contain it, so "url=a=b" gives "url" and
        // "a=b". The first token starting with '#' ends the line.
        for (char* tok = strtok_r(line, " ,=\t", &save); tok && tok[0] != '#'; tok = strtok_r(nullptr, " ,\t", &save))
          cl->list->mAppend(new CfgStr(tok));
        cl->count = static_cast<uint32_t>(cl->list->mCount);
        // One slot more for the closing null. The other slots point into the strings held by list,
        // so they are valid only as long as its elements are. A line of separators alone is
        // delivered with count 0.
        cl->tokens = new char*[cl->count + 1];
        uint32_t i = 0;
        for (auto* node = cl->list->mHead; node; node = node->mNext) cl->tokens[i++] = node->mItem->str;
        cl->tokens[i] = nullptr;
        lines->mAppend(cl);
        break;
      }
    }
  }
  std::fclose(fp);
  // Success depends on the header, not on the lines: a section that is present but empty gives 1
  // and appends nothing.
  if (scope.started) return 1;
  ULOG(LOG_MIN, LIBCFG, "section find fail: file(%s) section(%s)", path, section ? section : "(null)");
  return 0;
}

int uCfgGetField(const char* path, const char* section, const char* field, CfgStrList* values, const char* delims) {
  if (!values) return 0;
  // The tokens lie in the reader's line buffer, which the next piece overwrites, so each one is
  // copied into a CfgStr.
  return findField(path, section, field, delims, [values](const char* tok) { values->mAppend(new CfgStr(tok)); });
}

int uCfgGetFieldInt(const char* path, const char* section, const char* field, CfgIntList* numbers,
                    const char* delims) {
  if (!numbers) return 0;
  return findField(path, section, field, delims,
                   [numbers](const char* tok) { numbers->mAppend(new CfgInt(decimalOf(tok))); });
}

int uCfgGetStr(const char* path, const char* section, const char* field, char* outBuf, unsigned bufSize,
               char encrypted, const char* delims) {
  if (!outBuf) return 0;
  CfgStrList values;
  // The lookup has already logged why it failed, so nothing is added here.
  if (!uCfgGetField(path, section, field, &values, delims)) return 0;
  CfgStr* first = nullptr;
  if (!values.mGetAt(&first, 0)) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgGetStr] no value: file(%s) field(%s) count(%d)", path, field, values.mCount);
    return 0;
  }
  size_t len = std::strlen(first->str);
  // In encrypted mode this measures the base64 text, so the buffer must hold that text although
  // the plain text is shorter: 24 base64 characters need 25 bytes, while the one 16-byte block
  // they encode holds at most 15 characters.
  if (bufSize < len + 1) {
    ULOG(LOG_MIN, LIBCFG, "buf size too short: bufSize(%d) strSize(%d)", static_cast<int>(bufSize),
         static_cast<int>(len + 1));
    return 0;
  }
  if (!encrypted) {
    std::memcpy(outBuf, first->str, len + 1);
    return 1;
  }
  return decryptValue(path, field, first->str, outBuf, bufSize);
}

int uCfgGetInt(const char* path, const char* section, const char* field, int* value, const char* delims) {
  if (!value) return 0;
  // A value of more than 1023 characters does not fit and counts as a failure. A value without
  // digits is no failure and reads as 0.
  char buf[1024];
  if (!uCfgGetStr(path, section, field, buf, sizeof buf, 0, delims)) return 0;
  *value = decimalOf(buf);
  return 1;
}

int uCfgSetStr(const char* path, const char* section, const char* field, const char* value, const char* delims) {
  if (!path || !field || !value || !delims) {
    ULOG(LOG_MIN, LIBCFG, "field find fail: file(%s) field(%s)", path ? path : "(null)", field ? field : "(null)");
    return 0;
  }
  // A line break would turn one field line into several, and the rest could be read as a field or
  // a header of its own.
  if (std::strpbrk(value, "\r\n") || std::strpbrk(field, "\r\n")) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgSetStr] line break in the value refused: file(%s) field(%s)", path, field);
    return 0;
  }
  const std::string file(path);
  const std::string bak = file + ".bak";

  // The file may be in a shared folder (/tmp), and its rewrite puts a new
  // file of this process at its name: only a trusted file is taken (a
  // regular file of this user with one name that nobody else may write, no
  // link followed, a FIFO never waited on), the one a reader of it takes.
  // Anything else is another user's to keep: it is left as it is.
  std::string reason;
  int inFd = gwOpenTrusted(path, kCfgSetRefusedBits, &reason);
  if (inFd < 0) {
    ULOG(LOG_MIN, LIBCFG, "[uCfgSetStr] file(%s) not rewritten: %s", path,
         errno == ENOENT ? "no such file" : reason.c_str());
    return 0;
  }
  struct stat st;
  // Taken from the open descriptor, so group and mode belong to the very file being read, even if
  // the name changes meanwhile.
  if (::fstat(inFd, &st) != 0) {
    int err = errno;
    ::close(inFd);
    ULOG(LOG_MIN, LIBCFG, "file open error: name(%s) e(%s)", path, std::strerror(err));
    return 0;
  }
  // From here on the stream owns the descriptor, so later exits call fclose and not close.
  std::FILE* in = ::fdopen(inFd, "r");
  if (!in) {
    int err = errno;
    ::close(inFd);
    ULOG(LOG_MIN, LIBCFG, "file open error: name(%s) e(%s)", path, std::strerror(err));
    return 0;
  }
  std::string newTmp, bakTmp;
  // Both temporary files are created before the first line is read; if the second cannot be made,
  // the first is removed and the old file has not been touched.
  int newFd = makeTemp(file, st, &newTmp);
  if (newFd < 0) {
    int err = errno;
    std::fclose(in);
    ULOG(LOG_MIN, LIBCFG, "file open error: name(%s) e(%s)", (file + ".XXXXXX").c_str(), std::strerror(err));
    return 0;
  }
  int bakFd = makeTemp(bak, st, &bakTmp);
  if (bakFd < 0) {
    int err = errno;
    std::fclose(in);
    ::close(newFd);
    ::unlink(newTmp.c_str());
    ULOG(LOG_MIN, LIBCFG, "file open error: name(%s) e(%s)", (bak + ".XXXXXX").c_str(), std::strerror(err));
    return 0;
  }

  LineReader rd(in);
  Scope scope(section);
  char name[kCfgNameLen];
  bool replaced = false, missing = false, ioError = false;
  int ioErr = 0;
  while (!ioError && rd.next()) {
    // The backup receives the bytes as read, before the line is examined.
    if (!writeAll(bakFd, rd.raw(), rd.rawLen())) {
      ioErr = errno;
      ioError = true;
      break;
    }
    const char* out = rd.raw();
    size_t outLen = rd.rawLen();
    std::string repl;
    // Once the line is replaced or the section has ended, the rest is copied without being
    // examined. The loop still runs to the end of the file, since both copies must be whole.
    if (!replaced && !missing) {
      char* line = rd.line();
      Kind kind = classify(line, name, sizeof name);
      size_t keyEnd;
      if (kind == Kind::Header) {
        scope.header(name);
        if (scope.ended) missing = true;
      } else if (kind == Kind::Field && scope.inside && keyMatches(line, delims, field, &keyEnd)) {
        // For field "port" and value "8080", "Port = 80 # web" becomes "port \t8080 \t# web": the
        // key takes the caller's spelling and the comment is kept. The line is found again only
        // with delimiters that include both blank and tab.
        const char* hash = std::strchr(line + keyEnd, '#');
        repl = std::string(field) + " \t" + value;
        if (hash) repl += std::string(" \t") + hash;
        // Keeps the line-end style of the replaced line; a last line that had no line end gets a
        // line feed.
        repl += rd.crlf() ? "\r\n" : "\n";
        // out points into repl, so repl is declared outside this branch and lives until the write
        // below.
        out = repl.data();
        outLen = repl.size();
        replaced = true;
      }
    }
    if (!writeAll(newFd, out, outLen)) {
      ioErr = errno;
      ioError = true;
    }
  }
  // A read error looks like the end of the file to LineReader. Without this test a shortened copy
  // would replace the whole file.
  if (std::ferror(in)) {
    ioErr = EIO;
    ioError = true;
  }
  std::fclose(in);

  int result = 0;
  if (ioError) {
    ULOG(LOG_MIN, LIBCFG, "file write error: name(%s) e(%s)", path, std::strerror(ioErr));
  } else if (!replaced) {
    if (missing || !section)
      ULOG(LOG_MIN, LIBCFG, "field find fail: file(%s) field(%s)", path, field);
    else
      ULOG(LOG_MIN, LIBCFG, "section find fail: file(%s) section(%s)", path, section);
  } else if (::fsync(newFd) != 0 || ::fsync(bakFd) != 0) {
    int err = errno;
    ULOG(LOG_MIN, LIBCFG, "file write error: name(%s) e(%s)", path, std::strerror(err));
  } else {
    result = 1;
  }
  ::close(newFd);
  ::close(bakFd);
  // The backup goes first. If this rename fails, neither the file nor an earlier backup has
  // changed; if the next one fails, the path still holds the old content and the backup is a copy
  // of it.
  if (result && ::rename(bakTmp.c_str(), bak.c_str()) != 0) {
    int err = errno;
    ULOG(LOG_MIN, LIBCFG, "rename() error: fname(%s->%s) e(%s)", bakTmp.c_str(), bak.c_str(), std::strerror(err));
    result = 0;
  }
  if (result && ::rename(newTmp.c_str(), path) != 0) {
    int err = errno;
    ULOG(LOG_MIN, LIBCFG, "rename() error: fname(%s->%s) e(%s)", newTmp.c_str(), path, std::strerror(err));
    result = 0;
  }
  // Removes whatever was not renamed. After a failure of the second rename the backup's temporary
  // name is already gone, and that unlink does nothing.
  if (!result) {
    ::unlink(newTmp.c_str());
    ::unlink(bakTmp.c_str());
  } else {
    gwSyncParentDir(path);  // the renames reach the disk too
  }
  return result;
}

int uCfgSetInt(const char* path, const char* section, const char* field, int value, const char* delims) {
  // The longest text, "-2147483648", takes 12 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return uCfgSetStr(path, section, field, buf, delims);
}

const char* uCfgGetEnv(const char* name) {
  const char* v = name ? std::getenv(name) : nullptr;
  // A variable that is set but empty is returned as the empty string, not as ".". The text belongs
  // to the environment: callers must not free it, and a later change of the variable can
  // invalidate it.
  return v ? v : ".";
}
