// System root: every absolute path of the system is built here, under an
// optional root prefix read once from GW_ROOT (empty: the real paths).
#pragma once
#include <string>

// The root prefix ("" on the board). Read once from GW_ROOT.
const std::string& gwRoot();
// Makes `absPath` (e.g. "/GW/config/SYS_INFO.ini") a path under the root.
std::string gwPath(const std::string& absPath);
// Tests only: replace the root read from the environment.
void gwSetRoot(const std::string& root);
