// Stand-ins for the commands that change the machine (install, sync,
// reboot, pkill, restart scripts): a shell script that appends "<name>
// <arguments>" to <root>/standin.log and exits with the number in
// <root>/<name>.status (0 without one).
#pragma once
#include <sys/stat.h>

#include <string>

#include "common/GwTestUtil.h"

namespace gwtest {

inline void writeStandIn(const std::string& path, const std::string& root) {
  writeFile(path,
            "#!/bin/sh\n"
            "n=$(basename \"$0\")\n"
            "echo \"$n $*\" >> '" + root + "/standin.log'\n"
            "s=0; [ -f '" + root + "/'\"$n\".status ] && s=$(cat '" + root + "/'\"$n\".status)\n"
            "exit $s\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace gwtest
