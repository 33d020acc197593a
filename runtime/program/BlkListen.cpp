#include "program/BlkListen.h"

#include <cstdio>
#include <cstring>

#include "log/ULog.h"
#include "messaging/CmUtilOam.h"
#include "platform/GwPeerOwner.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

// The listeners of this process that wait, oldest first: the fail file
// holds the text of one of them while any waits.
constexpr int kMaxWaiting = 8;
BlkListen* gWaiting[kMaxWaiting] = {};

void addWaiting(BlkListen* l) {
  for (auto& w : gWaiting)
    if (w == l) return;
  for (auto& w : gWaiting)
    if (w == nullptr) {
      w = l;
      return;
    }
}

BlkListen* dropWaiting(BlkListen* l) {
  BlkListen* other = nullptr;
  for (auto& w : gWaiting) {
    if (w == l) w = nullptr;
    else if (w != nullptr && other == nullptr) other = w;
  }
  return other;
}

const char* orEmpty(const char* s) { return s ? s : ""; }

void retryFn(SkSensorTimer* timer) {
  BlkListen* l = static_cast<BlkListen*>(timer->mUserPtr);
  if (l == nullptr) {
    SkWorld::sUnregisterTimer(timer);
    return;
  }
  l->tries++;
  l->err = 0;
  l->why[0] = '\0';
  if (!l->tryOpen(l)) return;  // quiet: the first failure was told
  SkWorld::sUnregisterTimer(timer);
  l->timer = nullptr;
  blkListenOpened(l);
}

}  // namespace

void blkListenFailed(BlkListen* l, int retrying) {
  // A reason of the try's own (a name that does not resolve) stands for the
  // error and goes to standard error too; else the holder of a port in use.
  const bool why = l->why[0] != '\0';
  char holder[96] = "";
  if (!why) gwListenerHolderText(&l->addr, l->err, holder, sizeof holder);
  const char* err = why ? l->why : l->err != 0 ? std::strerror(l->err) : "see the log";
  const char* whySep = why ? ", " : "";
  const char* whyText = why ? l->why : "";
  if (retrying)
    std::snprintf(l->failText, sizeof l->failText, "%s (%s) not opened: %s (%s%s); tried again every %u s",
                  orEmpty(l->kind), l->at, orEmpty(l->loss), err, holder, kBlkListenRetryMs / 1000);
  else
    std::snprintf(l->failText, sizeof l->failText, "%s (%s) not opened: %s (%s%s)", orEmpty(l->kind), l->at,
                  orEmpty(l->loss), err, holder);
  // Standard error first: whoever reads the log line finds it told there.
  if (retrying)
    std::fprintf(stderr, "%s: the %s did not open: %s not bound (%s)%s%s%s; %s tries it again every %u s\n",
                 orEmpty(l->prog), orEmpty(l->kind), l->at, orEmpty(l->hint), holder, whySep, whyText,
                 orEmpty(l->prog), kBlkListenRetryMs / 1000);
  else
    std::fprintf(stderr, "%s: the %s did not open: %s not bound (%s)%s%s%s; %s runs without it\n", orEmpty(l->prog),
                 orEmpty(l->kind), l->at, orEmpty(l->hint), holder, whySep, whyText, orEmpty(l->prog));
  std::fflush(stderr);
  cmUtilInitFailLog(l->failText);
  ULOG(LOG_CRIT, APP, "%s%s", orEmpty(l->prefix), l->failText);
  if (retrying) {
    l->waiting = 1;
    addWaiting(l);
  }
}

void blkListenOpened(BlkListen* l) {
  if (!l->waiting) {
    if (l->opened) l->opened(l);
    return;
  }
  l->waiting = 0;
  // No text may say it is still closed: another that waits takes the file.
  // The file first, so that whoever reads the line finds it so.
  if (BlkListen* other = dropWaiting(l))
    cmUtilInitFailLog(other->failText);
  else
    cmUtilClearFailLog(l->failText);
  ULOG(LOG_MAJ, APP, "%s%s (%s) open after %u tries: Bind OK", orEmpty(l->openedPrefix ? l->openedPrefix : l->prefix),
       orEmpty(l->kind), l->at, l->tries);
  if (l->opened) l->opened(l);
}

int blkListenStart(BlkListen* l) {
  if (l == nullptr || l->tryOpen == nullptr) return 0;
  l->tries = 1;
  l->err = 0;
  l->why[0] = '\0';
  l->waiting = 0;
  if (l->tryOpen(l)) {
    if (l->opened) l->opened(l);
    return 1;
  }
  SkSensorTimer t(retryFn, kBlkListenRetryMs, kBlkListenRetryMs, l, 0, 3000, 3);
  l->timer = SkWorld::sRegisterTimer(&t);
  blkListenFailed(l, l->timer != nullptr);
  if (l->timer == nullptr) {
    ULOG(LOG_CRIT, APP, "%s%s (%s): no retry timer", orEmpty(l->prefix), orEmpty(l->kind), l->at);
    return 0;
  }
  return 2;
}
