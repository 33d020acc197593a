// The console's two file loads: the DXT coefficient image (UPDATEBBD) and
// the trunk coefficient text (TRK COEFSET).
//
// Both files come from the board's flash, where anybody who can write there
// can put anything: they are opened read-only, never through a symbolic
// link, must be regular files and fit their buffers whole (a larger file is
// refused, not cut), and what they hold is checked before it is used.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "control/CliCmd.h"
#include "control/CliSrv.h"
#include "control/Tolv.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "platform/GwPath.h"

const char* const kDxtBbdFile = "/mnt/nand0/GW/dxt_bbd";
const char* const kTrkCoefFile = "/mnt/nand1/GW/trk_coef";

uint8_t DxtBbdUpdateBuf[kDxtBbdUpdateMax];

namespace {
constexpr const char kTooLarge[] = "File too large. Size:%d MAX:%d";
}  // namespace

int CliFileLoad(const char* absPath, uint8_t* buf, uint32_t max, uint32_t* size) {
  *size = 0;
  const std::string path = gwPath(absPath);
  // O_NONBLOCK: a FIFO put in the file's place cannot hold the loop.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    ULOG_LIMIT(ULOG_SITE("CLI files not opened"), LOG_MIN, APP, "[CliFileLoad] %s not opened: %s", path.c_str(),
               strerror(err));
    return CLI_FILE_MISSING;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ULOG_LIMIT(ULOG_SITE("CLI files not regular"), LOG_MIN, APP, "[CliFileLoad] %s is not a regular file",
               path.c_str());
    close(fd);
    return CLI_FILE_MISSING;
  }
  if (st.st_size > static_cast<off_t>(max)) {
    *size = st.st_size > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(st.st_size);
    close(fd);
    return CLI_FILE_TOO_LARGE;
  }
  // Read to the end; one byte past the buffer tells a file that grew since.
  uint32_t got = 0;
  for (;;) {
    uint8_t extra;
    uint8_t* at = got < max ? buf + got : &extra;
    size_t want = got < max ? max - got : 1;
    ssize_t n = read(fd, at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ULOG_LIMIT(ULOG_SITE("CLI files not read"), LOG_MIN, APP, "[CliFileLoad] %s read error: %s", path.c_str(),
                 strerror(err));
      close(fd);
      return CLI_FILE_MISSING;
    }
    if (n == 0) break;
    if (got >= max) {
      *size = max + 1;
      close(fd);
      return CLI_FILE_TOO_LARGE;
    }
    got += static_cast<uint32_t>(n);
  }
  close(fd);
  *size = got;
  return CLI_FILE_OK;
}

void CliUpdateBbd() {
  // The file goes to a scratch buffer first: the selected image changes
  // only for one that the driver's check passes.
  static uint8_t scratch[kDxtBbdUpdateMax];
  uint32_t size = 0;
  int r = CliFileLoad(kDxtBbdFile, scratch, sizeof scratch, &size);
  if (r == CLI_FILE_MISSING) {
    CliSendLinef("File not found. update %s file!", kDxtBbdFile);
    return;
  }
  if (r == CLI_FILE_TOO_LARGE) {
    CliSendLinef(kTooLarge, static_cast<int>(size), static_cast<int>(kDxtBbdUpdateMax));
    return;
  }
  int check = DxtBbdCheck(scratch, size);
  if (check != kDxtBbdCheckGood) {
    ULOG_LIMIT(ULOG_SITE("CLI BBD files refused"), LOG_MIN, APP, "[CliUpdateBbd] %s refused: BBD check %d",
               kDxtBbdFile, check);
    CliSendLinef("BBD check failed: %d", check);
    return;
  }
  std::memcpy(DxtBbdUpdateBuf, scratch, size);
  DxtBbdImage = DxtBbdUpdateBuf;
  DxtBbdImageSize = size;
  CliSendLinef("BBD Read End. Size:%d. Input SLOT START CMD!", static_cast<int>(size));
}

// ---------------------------------------------------------------- trunk coefficients
const uint8_t TrkCoefDefaultSet[kTrkCoefSetLen] = {
    0x80, 2,  0xFF, 0xC4, 0xB0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x82, 2,  0xFF, 0xB2, 0xA0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x84, 15, 0xFF, 0x3A, 0xEE, 0xA4, 0x46, 0xCB, 0xA6, 0x2A, 0x9F, 0x56, 0x2F, 0x32, 0x2A, 0xD7, 0x9F, 0x01,
    0x88, 12, 0xFF, 0xBD, 0x50, 0x3A, 0xBD, 0xC2, 0xAD, 0xAB, 0x56, 0xBA, 0x47, 0x3A, 0xAE, 0,    0,    0,
    0x8A, 14, 0xFF, 0xDD, 0x01, 0x01, 0x11, 0x01, 0x90, 0x01, 0x90, 0x01, 0x90, 0x01, 0x90, 0x01, 0x90, 0,
    0x86, 14, 0xFF, 0xA8, 0x7A, 0x57, 0xAA, 0x7B, 0x8F, 0xA8, 0xFA, 0x8F, 0xA8, 0xFA, 0x8F, 0xA8, 0xF0, 0,
    0x96, 2,  0xFF, 0xB2, 0xC0, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xC8, 1,  0xFD, 0x28, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x50, 1,  0x7F, 0x11, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x54, 1,  0x1F, 0x04, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x60, 1,  0xFF, 0x3F, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
};

namespace {

// A section of the coefficient text: its tag, the data bytes it gives and
// the record they replace.
struct TrkCoefSection {
  const char* tag;
  int count;
  int record;
};
constexpr TrkCoefSection kTrkCoefSections[] = {
    {"(80", 2, 0}, {"(82", 2, 1}, {"(84", 15, 2}, {"(88", 12, 3},
    {"(8A", 14, 4}, {"(86", 14, 5}, {"(96", 2, 6}, {"(50", 1, 8},
};
constexpr uint32_t kTrkCoefDataOffset = 13;  // first data byte after the tag's "("
constexpr uint32_t kTrkCoefDataStep = 3;     // two hex digits and a separator

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The first place of the tag in the n bytes of text, or -1.
long findTag(const char* text, uint32_t n, const char* tag) {
  const uint32_t t = static_cast<uint32_t>(std::strlen(tag));
  for (uint32_t i = 0; i + t <= n; i++)
    if (std::memcmp(text + i, tag, t) == 0) return static_cast<long>(i);
  return -1;
}

// The section's data bytes from the text into out; false (out unused) when
// the tag is missing, the data runs past the text or a digit is not hex.
bool sectionBytes(const char* text, uint32_t n, const TrkCoefSection& sec, uint8_t* out) {
  long at = findTag(text, n, sec.tag);
  if (at < 0) return false;
  for (int k = 0; k < sec.count; k++) {
    uint64_t pos = static_cast<uint64_t>(at) + kTrkCoefDataOffset + kTrkCoefDataStep * static_cast<uint64_t>(k);
    if (pos + 2 > n) return false;
    int hi = hexValue(text[pos]), lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void TrkCoefSetFromText(const char* text, uint32_t n, uint8_t* set) {
  std::memcpy(set, TrkCoefDefaultSet, kTrkCoefSetLen);
  for (const TrkCoefSection& sec : kTrkCoefSections) {
    uint8_t data[kTrkCoefRecordLen];
    if (sectionBytes(text, n, sec, data)) {
      std::memcpy(set + sec.record * kTrkCoefRecordLen + 3, data, static_cast<size_t>(sec.count));
    } else {
      ULOG_LIMIT(ULOG_SITE("CLI trunk coefficient sections refused"), LOG_MIN, APP,
                 "[TrkCoefSetFromText] section %s not taken: missing, short or not hex. Defaults kept.", sec.tag);
    }
  }
}

void CliTrkCoefSet(uint8_t slot, uint8_t port) {
  static uint8_t text[kTrkCoefTextMax];
  uint32_t size = 0;
  int r = CliFileLoad(kTrkCoefFile, text, sizeof text, &size);
  if (r == CLI_FILE_MISSING) {
    CliSendLinef("File not found. update %s file!", kTrkCoefFile);
    return;
  }
  if (r == CLI_FILE_TOO_LARGE) {
    CliSendLinef(kTooLarge, static_cast<int>(size), static_cast<int>(kTrkCoefTextMax));
    return;
  }
  CliSendLinef("TRK Coef Read End. Size:%d", static_cast<int>(size));
  uint8_t set[kTrkCoefSetLen];
  TrkCoefSetFromText(reinterpret_cast<const char*>(text), size, set);
  CliSendLinef("Updated Coeff Table");
  for (int rec = 0; rec < kTrkCoefRecords; rec++) {
    char line[kTrkCoefRecordLen * 3 + 1];
    for (int i = 0; i < kTrkCoefRecordLen; i++)
      std::snprintf(line + 3 * i, 4, "%02X ", set[rec * kTrkCoefRecordLen + i]);
    CliSendLinef("%s", line);
  }
  CliSendLinef("Trk Coeff Set start");
  TrkCoefSet4trk(slot, port, set);
}
