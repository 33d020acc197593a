// quorb's tftp client (quorb/tftp/QuorbTftp.cpp) for the tests: the built
// program, and the place under a test root where quorb runs it.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/GwTestUtil.h"

namespace quorbtest {

inline std::string tftpClientBuilt() { return std::string(GW_BINARY_DIR) + "/quorb/quorb_tftp"; }

// Puts the client at <root>/GW/quorb_tftp, where quorb runs it: a link to
// the built program, or in a cross build a script that starts it through
// the emulator (quorb, itself emulated, cannot start it directly). True
// when it is there.
inline bool placeTftpClient(const std::string& root) {
  const std::string at = root + "/GW/quorb_tftp";
  const std::vector<std::string> emulator = gwtest::emulatorWords();
  if (emulator.empty()) return ::symlink(tftpClientBuilt().c_str(), at.c_str()) == 0;
  std::string script = "#!/bin/sh\nexec";
  for (const std::string& w : emulator) script += " '" + w + "'";
  script += " '" + tftpClientBuilt() + "' \"$@\"\n";
  gwtest::writeFile(at, script);
  return ::chmod(at.c_str(), 0755) == 0;
}

}  // namespace quorbtest
