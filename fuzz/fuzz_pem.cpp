// Arbitrary texts to the PEM decoder, without and with a password callback:
// it reads only inside the text it is given (an exact-size copy, without a
// zero byte after it) and writes only inside the output it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sec/SecPem.h"

namespace {

constexpr unsigned int kOut = 3072;
constexpr unsigned char kGuard = 0xA5;

void password(char pw[kSecPemPasswordLen], int* len, int) {
  static const char kPassword[] = "gateway-test";
  std::memcpy(pw, kPassword, sizeof kPassword - 1);
  *len = static_cast<int>(sizeof kPassword - 1);
}

bool inside(const char* p, const char* begin, const char* end) { return p >= begin && p <= end; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  std::vector<char> text(data, data + size);
  const char* end = text.data() + size;
  const int len = static_cast<int>(size);

  SecPemInfo info;
  if (searchPemInfo(text.data(), len, &info)) {
    if (!inside(info.begin, text.data(), end) || !inside(info.label, text.data(), end) ||
        !inside(info.body, text.data(), end) || info.bodyLen < 0 || info.body + info.bodyLen > end)
      std::abort();
    if (info.encrypted && (!inside(info.iv, info.headers, info.headers + info.headersLen) ||
                           info.headers + info.headersLen > end))
      std::abort();
  }

  std::vector<unsigned char> out(kOut + 16, kGuard);
  for (SecPemPasswordCb cb : {static_cast<SecPemPasswordCb>(nullptr), &password}) {
    int n = -1;
    if (secUtilPemDecode(text.data(), len, out.data(), kOut, &n, cb, 0)) {
      if (n < 0 || static_cast<unsigned int>(n) > kOut) std::abort();
    } else if (n != -1) {
      std::abort();
    }
    for (size_t i = kOut; i < out.size(); ++i)
      if (out[i] != kGuard) std::abort();
  }
  return 0;
}
