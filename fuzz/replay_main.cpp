// Replays a fuzz corpus: every regular file under the folders (or files)
// named on the command line is fed once to LLVMFuzzerTestOneInput. A target
// that names what its corpus must reach (FuzzReach.h) fails the replay when
// no input reached one of them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzReach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
std::map<std::string, long>& reached() {
  static std::map<std::string, long> counts;
  return counts;
}
}  // namespace

void fuzzReached(const char* name) { ++reached()[name]; }

static void runOne(const std::filesystem::path& p, int* count) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ++*count;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) runOne(e.path(), &count);
    } else if (std::filesystem::is_regular_file(p)) {
      runOne(p, &count);
    }
  }
  std::printf("replayed %d inputs\n", count);
  int rc = count > 0 ? 0 : 1;
#ifdef GW_FUZZ_MUST_REACH
  std::istringstream must(GW_FUZZ_MUST_REACH);
  for (std::string name; must >> name;) {
    const long n = reached().count(name) ? reached()[name] : 0;
    if (n == 0) {
      std::printf("no input reached %s\n", name.c_str());
      rc = 1;
    } else {
      std::printf("%ld calls of %s\n", n, name.c_str());
    }
  }
#endif
  return rc;
}
