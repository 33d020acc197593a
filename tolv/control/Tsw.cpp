/*
 * Turns connect and disconnect requests into one-byte writes to the time-switch registers through
 * VaMemWrite. TswMsgSrv checks a line message, translates its port bytes to time slots with
 * MsgPortTsMap and passes them to the two functions that write. No connection state is kept here
 * besides the registers.
 */
#include "control/Tsw.h"

#include <cstdio>

#include "control/CliSrv.h"
#include "control/Tolv.h"
#include "control/TolvMsg.h"
#include "control/VaMem.h"
#include "log/ULog.h"

uint8_t TswTrace = 0;

void TSWConnect(uint8_t out, uint8_t src) {
  // VaMemWrite would let slot 0x60 through, as 0x11800060 still lies inside the mapped window.
  if (out >= kTswSlots) {
    TOLV_RX_LOG(LOG_MIN, "[%s] TS 0x%02X out of range", "TSWConnect", out);
    return;
  }
  VaMemWrite(kTswRegBase + out, src);
  ULOG(LOG_DEB2, APP, "[%s] TS 0x%02X <- 0x%02X Connect", "TSWConnect", out, src);
  if (TswTrace) {
    snprintf(CliLineBuf, sizeof CliLineBuf, "[%s] TS 0x%02X <- 0x%02X Connect", "TSWConnect", out, src);
    CliSendLine(CliLineBuf);
  }
}

void TSWDisconnect(uint8_t out) {
  if (out >= kTswSlots) {
    TOLV_RX_LOG(LOG_MIN, "[%s] TS 0x%02X out of range", "TSWDisconnect", out);
    return;
  }
  ULOG(LOG_DEB2, APP, "[%s] TS 0x%02X Disconnect", "TSWDisconnect", out);
  if (TswTrace) {
    snprintf(CliLineBuf, sizeof CliLineBuf, "[%s] TS 0x%02X Disconnect", "TSWDisconnect", out);
    CliSendLine(CliLineBuf);
  }
  // Writing 0 here would not disconnect the slot but feed it from source slot 0.
  VaMemWrite(kTswRegBase + out, kTswIdleSrc);
}

void TSWInit() {
  for (int t = 0; t < kTswSlots; t++) TSWDisconnect(static_cast<uint8_t>(t));
}

void TSWDisconnectAll() { TSWInit(); }

void TswMsgSrv(const uint8_t* msg, uint32_t len) {
  ULOG(LOG_DEB2, APP, "[%s] TSW Msg Rcv", "TswMsgSrv");
  if (!msg || len < kTfiMsgHeadLen) {
    TOLV_RX_LOG(LOG_MIN, "[%s] TSW Msg too short (%u)", "TswMsgSrv", msg ? len : 0u);
    return;
  }
  const auto* head = reinterpret_cast<const TfiMsgHead*>(msg);
  const uint8_t* body = msg + kTfiMsgHeadLen;
  // Types other than 0 and 1 change nothing and get no error line.
  if (head->msgType == 0) {
    if (len < kTfiMsgHeadLen + 1) {
      TOLV_RX_LOG(LOG_MIN, "[%s] TSW Msg too short (%u)", "TswMsgSrv", len);
      return;
    }
    uint8_t rx = body[0];
    if (rx < kMsgPortTsMapLen)
      TSWDisconnect(MsgPortTsMap[rx]);
    else
      TOLV_RX_LOG(LOG_MIN, "TSW rxPort Error. %02X", rx);
  } else if (head->msgType == 1) {
    if (len < kTfiMsgHeadLen + 2) {
      TOLV_RX_LOG(LOG_MIN, "[%s] TSW Msg too short (%u)", "TswMsgSrv", len);
      return;
    }
    // rx selects the output slot and tx its source, so one message sets up a single direction; the
    // opposite one takes a second message with the bytes swapped.
    uint8_t rx = body[0], tx = body[1];
    if (rx < kMsgPortTsMapLen && tx < kMsgPortTsMapLen)
      TSWConnect(MsgPortTsMap[rx], MsgPortTsMap[tx]);
    else
      TOLV_RX_LOG(LOG_MIN, "TSW Port Error. Rx:%02X Tx:%02X", rx, tx);
  }
}
