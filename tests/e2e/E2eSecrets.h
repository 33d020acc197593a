// Searches of what the programs wrote for a secret: the forms a password
// can take in a log line (raw, percent-encoded, base64, the hex words of a
// dump split anywhere), and the files the programs wrote under a root.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/GwTestUtil.h"

namespace e2esecret {

// The text with blanks and line ends left out: a dump's hex words run on.
inline std::string runOn(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') t += c;
  return t;
}

inline std::string hexText(const std::string& bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[3];
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
    out += b;
  }
  return out;
}

inline std::string base64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16 |
                 uint32_t{static_cast<unsigned char>(in[i + 1])} << 8 | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  return out;  // the whole groups only: a part that every encoding of the text holds
}

inline std::string percentEncoded(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Where the password shows in text in any form: raw, percent-encoded,
// base64 (at each of the three alignments), or as the hex of any four of
// its bytes in a row (lower or upper case, the dump's blanks and line ends
// left out, so a password split over two dumps or lines is found too).
inline std::string passwordFound(const std::string& text, const std::string& password) {
  const std::string flat = runOn(text);
  if (text.find(password) != std::string::npos) return "raw";
  if (text.find(percentEncoded(password)) != std::string::npos) return "percent-encoded";
  for (size_t skip = 0; skip < 3; skip++) {
    std::string b = base64(password.substr(skip));
    if (b.size() >= 4 && text.find(b) != std::string::npos) return "base64";
  }
  for (size_t at = 0; at + 4 <= password.size(); at++)
    for (bool upper : {false, true}) {
      const std::string h = hexText(password.substr(at, 4), upper);
      if (flat.find(h) != std::string::npos) return "hex " + h;
    }
  return "";
}

// Every regular file under dir with its text, but for the fake blocks'
// records ("*.rec") and the files named in notTheirs (the test tools'
// own output): what the programs wrote.
inline std::vector<std::pair<std::string, std::string>> programFiles(const std::string& dir,
                                                                     const std::vector<std::string>& notTheirs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string(), name = e.path().filename().string();
    bool skip = name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0;
    for (const std::string& n : notTheirs) skip = skip || name == n;
    if (!skip) out.emplace_back(p, gwtest::readFile(p));
  }
  return out;
}

}  // namespace e2esecret
