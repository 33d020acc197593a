// Arbitrary bytes as base64 text and as AES-128-ECB cipher text: the decoders
// stay within the output they are given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sec/SecAES.h"
#include "sec/SecUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);

  // The bounded form never writes past its capacity; the bytes after it keep
  // their guard value.
  unsigned char out[64 + 16];
  std::memset(out, 0xA5, sizeof out);
  int n = -1;
  if (secUtilBase64Decode(text, len, out, 64, &n)) {
    if (n < 0 || n > 64 || n > 3 * (len / 4)) std::abort();
  } else if (n != -1) {
    std::abort();
  }
  for (size_t i = 64; i < sizeof out; ++i)
    if (out[i] != 0xA5) std::abort();

  // The unbounded form with room for every group (and for the plain text
  // below, at most size - 1 bytes).
  unsigned char* big = static_cast<unsigned char*>(std::malloc(size / 4 * 3 + 3 + size));
  int m = -1;
  if (secUtilBase64Decode(text, len, big, &m) && (m < 0 || m > len)) std::abort();

  // Cipher text: the plain text is shorter than the input or refused.
  int p = -1;
  int r = secAESDecryptEcb(data, len, "0123456789abcdef", big ? big : out, &p);
  if (big && (r < -1 || r >= (len > 0 ? len : 1))) std::abort();
  if (r >= 0 && p != r) std::abort();
  std::free(big);
  return 0;
}
