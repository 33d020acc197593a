// Escaping of texts from outside the process for the log (ULogPeerText.h).
#include "log/ULogPeerText.h"

#include <cstring>

namespace {

// Rewrites bytes as printable text for one log line. The overloads below differ only in how they
// find the length; this loop then trusts that count, so a NUL inside it is escaped too.
std::string escaped(const char* text, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15: 0x9b becomes "\x9b".
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string uLogPeerText(const char* text) { return text ? escaped(text, std::strlen(text)) : std::string(); }

std::string uLogPeerText(const char* text, size_t max) {
  if (text == nullptr) return std::string();
  // Looks no further than max bytes, as the field may lack a NUL.
  const void* nul = std::memchr(text, '\0', max);
  return escaped(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : max);
}

std::string uLogPeerText(const std::string& text) { return escaped(text.data(), text.size()); }
