// Kesto as its main sets it up, for the fuzz targets of its link side: the
// board of FuzzBoardMap.h as block AKESTO of the NPU, the link table, its
// timers and the one TCP entity with Kesto's callbacks (no listener: a
// target opens what it feeds), and a loop connection of a block entity that
// stands in for every local block's connection.
#pragma once
#include "FuzzBoardMap.h"
#include "Kesto.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "transport/SkPTm.h"
#include "transport/SkTCP.h"
#include "transport/SkTm.h"

namespace fuzzkesto {
inline CeEntity* gBlocks = nullptr;
inline CeConn* gLoop = nullptr;  // stands in for every local block's connection
}  // namespace fuzzkesto

inline void fuzzKestoSetUp(const char* name) {
  using namespace fuzzkesto;
  fuzzBoardMapSetUp(name, "AKESTO");
  if (initSysBlkInfo() != 1) __builtin_trap();
  g_MySystemType = 1;
  g_KestTm = skTmOpen(10, 10, 100, 1000);
  g_pPLOVEXTmEntity = skPTmOpen(skPTmUnit100MSEC, 1000, 0, 0, -1, -1, 0);
  g_KestSendBuf = new CeMsgBuf();
  if (g_KestTm == nullptr || g_pPLOVEXTmEntity == nullptr || !kestoDataInit()) __builtin_trap();
  g_KestTcpEntity = new SkTCPEntity(skTCPEntityTypeAppHead, kestoTcpMsgHandler, kestoTcpHandleStateChanged, 0, 20,
                                    20, 81920, 81920, 10, kestoTcpHeadHandler, kKestoMsgHeadLen, 0, 0,
                                    kKestoMaxBodyLen, nullptr, nullptr);
  g_KestTcpEntity->mDumpLayout = kGenFrameLink;
  gBlocks = new CeEntity(SWC_myEntId, static_cast<uint32_t>(SWC_mySysId), 4096, 3, 40080, 2048);
  gLoop = gBlocks->requestLoopConn(16, SWC_IPvMode);
}

// Every link record back to its start (its timers cancelled) and each local
// block's connection the loop one (blocks true) or none.
inline void fuzzKestoLinksReset(bool blocks) {
  for (auto& l : g_KestLinkInfo) kestoTimerCancelAll(&l, 0);
  kestoLinkInfoInit(nullptr);
  for (int i = 1; i < KEST_BLK_COUNT; i++) BlkTable[i].conn = blocks ? fuzzkesto::gLoop : nullptr;
}
