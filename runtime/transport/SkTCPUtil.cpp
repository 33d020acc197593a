/*
 * Resets and closes sockets, and copies fixed texts for state and role numbers into buffers the
 * caller owns.
 */
#include "transport/SkTCPUtil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "log/ULog.h"

int skTCPTraceState = 0;

void skTCPMakeClose(int fd) {
  ULOG(LOG_DEB3, LIBSK, "skTCPMakeClose(%d), state(%d)", fd, skTCPTraceState);
  if (fd < 0) return;
  struct linger lg;
  // Has to be set before close, which acts on it.
  lg.l_onoff = 1;
  lg.l_linger = 0;
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  (void)close(fd);
}

void skTCPStateStr(int state, char* buf) {
  // Indexed by state value, so the order must match SkTCPState; the filler at 8 keeps 9 on
  // BADDATA.
  static const char* const kNames[] = {
      "skTCPStateINIT",  "skTCPStateCONNECTED", "skTCPStateLISTEN",   "skTCPStateCLOSE",
      "skTCPStateABORT", "skTCPStateCANCEL",    "skTCPStateOVERFLOW", "skTCPStateFDMAX",
      "Unknown",         "skTCPStateBADDATA",
  };
  const char* s = (state >= 0 && state < 10) ? kNames[state] : "Unknown";
  // The longest text, skTCPStateCONNECTED, takes 19 characters plus the terminator.
  std::strcpy(buf, s);
}

void skTCPChoiceStr(int choice, char* buf) {
  const char* s = "Unknown";
  switch (choice) {
    case skTCPChoiceServer: s = "Server"; break;
    case skTCPChoiceGClient: s = "GClient"; break;
    case skTCPChoiceClient: s = "Client"; break;
    default: break;
  }
  // No length check here: GClient and Unknown fill all 8 bytes.
  std::strcpy(buf, s);
}
