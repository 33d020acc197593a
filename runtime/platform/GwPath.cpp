/*
 * Prefixes absolute paths with a root taken from GW_ROOT at first use and kept until gwSetRoot
 * replaces it; relative paths pass unchanged.
 */
#include "platform/GwPath.h"

#include <cstdlib>

namespace {
std::string& rootStore() {
  static std::string root = [] {
    const char* env = std::getenv("GW_ROOT");
    std::string r = env ? env : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // A root of "/" becomes empty, so "/x" stays "/x" rather than "//x".
    if (r == "/") r.clear();
    return r;
  }();
  return root;
}
}  // namespace

const std::string& gwRoot() { return rootStore(); }

std::string gwPath(const std::string& absPath) {
  const std::string& root = rootStore();
  if (root.empty() || absPath.empty() || absPath[0] != '/') return absPath;
  return root + absPath;
}

void gwSetRoot(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") r.clear();
  rootStore() = r;
}
