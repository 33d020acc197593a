// Section reader of SYS_INFO.ini: whole sections as items (key + values).
// Each call opens the file, scans it from the start and closes it.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/UFailReason.h"
#include "log/ULog.h"
#include "log/USwc.h"

// Turns one named section of the ini file into a heap array of items, each a key with its own
// copies of the values. IN_GetSection does the work: it opens the file through IN_Open, splits
// lines in place with tokenize, gathers items in an ItemList and closes the file again. The open
// handle is the global SWC_iniFile, so one scan can run at a time. Callers hand the array back to
// IN_FreeSection with the count they got.
FILE* SWC_iniFile = nullptr;

namespace {

constexpr int kLineLen = 4096;  // 4095 characters and the terminator
constexpr int kNameLen = 64;    // section names and keys: 63 characters
constexpr const char* kSep = " \t\n";

void copyBounded(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Splits a line into tokens in place; returns the number found, at most
// `max` stored (the count goes on beyond it).
int tokenize(char* line, char** tok, int max) {
  int n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(line, kSep, &save); t; t = strtok_r(nullptr, kSep, &save)) {
    // Tokens point into the line buffer and hold until the next line is read there, which is why
    // the values are duplicated later.
    if (n < max) tok[n] = t;
    ++n;
  }
  return n;
}

void freeItem(SwcIniItem* it) {
  if (!it->values) return;
  for (int i = 0; i < it->valCount; ++i) free(it->values[i]);
  free(it->values);
  it->values = nullptr;
}

// A growing array of items in file order.
struct ItemList {
  SwcIniItem* items = nullptr;
  int count = 0;
  int cap = 0;

  // Returns the zeroed slot behind the last item without counting it; the caller raises count once
  // the item is filled. The pointer lasts until the next add, since realloc may move the array.
  // Capacity runs 16, 32, 64 and so on.
  SwcIniItem* add() {
    if (count == cap) {
      int ncap = cap ? cap * 2 : 16;
      auto* n = static_cast<SwcIniItem*>(realloc(items, sizeof(SwcIniItem) * ncap));
      // After a failed realloc the old array is still in `items`, so release can free it.
      if (!n) return nullptr;
      items = n;
      cap = ncap;
    }
    SwcIniItem* it = &items[count];
    memset(it, 0, sizeof(*it));
    return it;
  }
  void release() {
    for (int i = 0; i < count; ++i) freeItem(&items[i]);
    free(items);
    items = nullptr;
    count = cap = 0;
  }
};

}  // namespace

int IN_Open() {
  if (SWC_iniFile) {
    fclose(SWC_iniFile);
    SWC_iniFile = nullptr;
  }
  SWC_iniFile = fopen("./SYS_INFO.ini", "r");
  if (SWC_iniFile) return 1;
  const char* home = getenv("QD_HOME");
  if (!home) home = ".";
  char path[256];
  int n = snprintf(path, sizeof(path), "%s/GW/config/SYS_INFO.ini", home);
  if (n > 0 && n < static_cast<int>(sizeof(path))) SWC_iniFile = fopen(path, "r");
  if (!SWC_iniFile) {
    ULOG_REASON(LOG_CRIT, APP, "%s Not Found or Read Err", path);
    return 0;
  }
  return 1;
}

void IN_Close() {
  if (SWC_iniFile) fclose(SWC_iniFile);
  SWC_iniFile = nullptr;
}

SwcIniItem* IN_GetSection(const char* name, int* count) {
  if (!name || !*name || !count) return nullptr;
  *count = 0;
  if (!IN_Open()) return nullptr;

  ItemList list;
  bool inSection = false;
  bool failed = false;
  char line[kLineLen];
  char* tok[SWC_MAX_ITEM_VALUES + 1];

  while (fgets(line, sizeof(line), SWC_iniFile)) {
    // A map written with CRLF line ends reads like one with LF ends: the
    // carriage return would otherwise stay in the last token ("[SYSTEM]\r").
    size_t end = strlen(line);
    if (end > 0 && line[end - 1] == '\n') --end;
    if (end > 0 && line[end - 1] == '\r') line[end - 1] = '\n', line[end] = '\0';
    int n = tokenize(line, tok, SWC_MAX_ITEM_VALUES + 1);
    if (n == 0 || tok[0][0] == '#') continue;
    size_t len = strlen(tok[0]);
    // A header has to be one token, so a section name cannot contain blanks.
    if (tok[0][0] == '[' && len >= 2 && tok[0][len - 1] == ']') {
      char sec[kNameLen];
      tok[0][len - 1] = '\0';
      copyBounded(sec, sizeof(sec), tok[0] + 1);
      inSection = strcasecmp(sec, name) == 0;
      continue;
    }
    if (!inSection) {
      // Items were gathered and another section has begun, so the rest of the file is not read.
      // With no items yet the search goes on, which lets a later section of the same name count.
      if (list.count > 0) break;
      continue;
    }
    // The store has room for 255 tokens, the key and 254 values; a longer line fails the whole
    // section instead of dropping values silently.
    if (n - 1 > SWC_MAX_ITEM_VALUES) {
      failed = true;
      break;
    }
    if (n < 2) continue;  // a key alone is no item
    // Values end at the first token starting with '#': "KEY # note" becomes an item with valCount
    // 0 and null values.
    int nval = 0;
    while (nval < n - 1 && tok[1 + nval][0] != '#') ++nval;

    SwcIniItem* it = list.add();
    if (!it) {
      ULOG(LOG_MIN, APP, "calloc err");
      failed = true;
      break;
    }
    copyBounded(it->secName, sizeof(it->secName), name);
    copyBounded(it->key, sizeof(it->key), tok[0]);
    if (nval > 0) {
      it->values = static_cast<char**>(calloc(nval, sizeof(char*)));
      if (!it->values) {
        ULOG(LOG_MIN, APP, "calloc err");
        failed = true;
        break;
      }
      for (int i = 0; i < nval; ++i) {
        it->values[i] = strdup(tok[1 + i]);
        if (!it->values[i]) {
          it->valCount = i;
          ++list.count;  // released with the rest
          ULOG(LOG_MIN, APP, "calloc err");
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    it->valCount = nval;
    ++list.count;
  }
  IN_Close();

  if (failed || list.count == 0) {
    list.release();
    *count = 0;
    return nullptr;
  }
  *count = list.count;
  return list.items;
}

int IN_FreeSection(SwcIniItem* items, int count) {
  if (!items) return 1;
  for (int i = 0; i < count; ++i) freeItem(&items[i]);
  free(items);
  return 1;
}

int IN_HexToInt(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t acc = 0;
  for (; *p; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else break;
    acc = acc * 16 + d;
    // Checking after each digit keeps acc below 2^35, so the 64-bit sum cannot wrap on long texts:
    // "7FFFFFFF" passes, "80000000" gives -1.
    if (acc > 0x7FFFFFFF) return -1;
  }
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return -1;
  return static_cast<int>(acc);
}

// A missing section, a missing key and a key without a value all give 0, the same as a stored 0;
// malformed text gives -1.
int IN_GetHexValue(const char* section, const char* key) {
  int count = 0;
  SwcIniItem* items = IN_GetSection(section, &count);
  if (!items) {
    ULOG_REASON(LOG_CRIT, APP, "Init read error: sec(%s)", section ? section : "");
    return 0;
  }
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (key && strcasecmp(items[i].key, key) == 0) {
      value = items[i].valCount > 0 ? IN_HexToInt(items[i].values[0]) : 0;
      break;
    }
  }
  IN_FreeSection(items, count);
  return value;
}
