/*
 * Answers from the override first, a forced value or GW_HOSTNAME, and otherwise asks the system.
 */
#include "platform/GwTerm.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> gForced{-1};
}

bool gwStdoutIsTerminal() {
  int f = gForced.load();
  if (f >= 0) return f != 0;
  return isatty(STDOUT_FILENO) == 1;
}

void gwForceStdoutTerminal(int forced) { gForced.store(forced); }

const char* gwHostName() {
  // One buffer per thread: the returned pointer stays valid, but the thread's next call overwrites
  // the text.
  thread_local char name[256];
  const char* env = std::getenv("GW_HOSTNAME");
  if (env && *env) {
    std::strncpy(name, env, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    return name;
  }
  if (gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
  name[sizeof(name) - 1] = '\0';
  return name;
}
