// Replays a fuzz corpus: every regular file under the folders (or files)
// named on the command line is fed once to LLVMFuzzerTestOneInput. A target
// that names the function its corpus must reach (FuzzReach.h) fails the
// replay when no input reached it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "FuzzReach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
const char* gReachName = nullptr;
long gReached = 0;
}  // namespace

void fuzzReached(const char* name) {
  gReachName = name;
  ++gReached;
}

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
#ifdef GW_FUZZ_MUST_REACH
  if (gReached == 0) {
    std::printf("no input reached %s\n", GW_FUZZ_MUST_REACH);
    return 1;
  }
  std::printf("%ld calls of %s\n", gReached, gReachName);
#endif
  return count > 0 ? 0 : 1;
}
