// Arbitrary bytes as an ini file: the section reader, the field reader and
// the rewrite must stay within their buffers and keep their promises.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log/UCfg.h"

namespace {

std::string gDir;

// The files go first because rmdir only removes an empty directory; an unlink of a missing file
// fails harmlessly.
void removeDir() {
  if (gDir.empty()) return;
  for (const char* name : {"/f.ini", "/f.ini.bak"}) ::unlink((gDir + name).c_str());
  ::rmdir(gDir.c_str());
}

// Makes the directory on the first call and reuses it for later inputs. The exit handler is
// registered after gDir is constructed, so it runs before gDir is destroyed.
const std::string& dir() {
  if (gDir.empty()) {
    char tmpl[] = "/tmp/gwfuzz_ini_XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    gDir = tmpl;
    std::atexit(removeDir);
  }
  return gDir;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dir() + "/f.ini";
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    // The inner scope closes the stream, so the bytes are flushed before the readers open the
    // path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << input;
  }
  for (const char* section : {static_cast<const char*>(nullptr), "A", "S"}) {
    CfgLineList lines;
    uCfgGetSection(path.c_str(), section, &lines);
    for (auto* n = lines.mHead; n; n = n->mNext) {
      const CfgLine* l = n->mItem;
      // The token array ends in a null pointer just past the counted entries.
      check(l->tokens[l->count] == nullptr);
      check(std::strlen(l->name) < sizeof l->name);
      for (uint32_t i = 0; i < l->count; ++i) {
        const char* t = l->tokens[i];
        check(t[0] != '\0' && t[0] != '#');
        // Only the first token may not hold '=': "a=b" passes at index 1 but aborts at index 0.
        check(std::strpbrk(t, i == 0 ? " ,=\t\n" : " ,\t\n") == nullptr);
      }
    }
  }
  char buf[16];
  int v = 0;
  uCfgGetStr(path.c_str(), "A", "K", buf, sizeof buf, 0, " \t");
  uCfgGetInt(path.c_str(), nullptr, "K", &v, " \t");
  // buf is checked only on success; its 16 bytes leave room for 15 characters and the terminator.
  if (uCfgGetStr(path.c_str(), nullptr, "K", buf, sizeof buf, 0, " \t")) check(std::strlen(buf) < sizeof buf);

  // A successful rewrite keeps the old bytes as the backup and replaces
  // exactly one line.
  if (uCfgSetStr(path.c_str(), nullptr, "K", "42", " \t")) {
    // The backup is unlinked after each input, so a match cannot come from an earlier one.
    check(slurp(path + ".bak") == input);
    int got = 0;
    check(uCfgGetInt(path.c_str(), nullptr, "K", &got, " \t") == 1 && got == 42);
  } else {
    // A refused rewrite must leave the file byte for byte as written.
    check(slurp(path) == input);
  }
  ::unlink((path + ".bak").c_str());
  return 0;
}
