/*
 * Fsyncs the folder part of a path: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
 */
#include "platform/GwFileSync.h"

#include <fcntl.h>
#include <unistd.h>

bool gwSyncParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
