// The utility process (block AQUORB) on the shared start-up frame: its block
// table of the four local blocks it talks to, its handler table, the
// start-up notification, the state callback, the version reply, the
// link-status notice, the dispatch of messages relayed from other boards,
// the three senders, and the request and response records of the upgrade
// and the log backup.
//
//   sendMsgtoBlk(QUORB_BLK_ACFGB, &rsp, sizeof(rsp), OAMS_rsGwUpgrade);
//   SendLongTimeProcToPlsmb(1);
//   sendMsgtoExt(BlkTable[QUORB_BLK_AKESTO].conn, &info, sizeof(info), msgId, dst);
//
// Everything runs on the event-loop thread. Requests that install code or
// send the logs away are taken only from the configuration block: directly
// from ACFGB's entity id, or relayed by the own AKESTO with a relay source of
// CFGB's or ACFGB's block number.
#pragma once
#include <cstddef>
#include <cstdint>

#include "containers/GenSecretMask.h"
#include "program/BlkTable.h"

class CeMsg;
class CeEntity;
class CeConn;
class SkSensorSig;

// ---- block table ----
constexpr int QUORB_BLK_AQUORB = 0;
constexpr int QUORB_BLK_APMB = 1;
constexpr int QUORB_BLK_AKESTO = 2;
constexpr int QUORB_BLK_ACFGB = 3;
constexpr int kQuorbBlkCount = 4;
extern const char* const QuorbBlockNames[kQuorbBlkCount];
extern BlkTableEntry BlkTable[kQuorbBlkCount];

// ---- message ids ----
constexpr uint32_t OAMS_rqGwUpgrade = 0x01000015;
constexpr uint32_t OAMS_rsGwUpgrade = 0x02000015;
constexpr uint32_t OAMS_nfGwUpgrade = 0x03000015;
constexpr uint32_t OAMS_rqSubBoardUpgrade = 0x01000016;
constexpr uint32_t OAMS_rqLogBackup = 0x01000019;
constexpr uint32_t OAMS_rsLogBackup = 0x02000019;
constexpr uint32_t OAMS_rsTempSensorInfo = 0x02000018;

// ---- version texts ----
extern const char* const QuorbSwVersion;     // "@(#) 2.4.0.5"
extern const char* const QuorbSwBuildStamp;  // compile date and time, no blank between

// ---- wire records (packed, sizes checked) ----
#pragma pack(push, 1)
struct GwUpgradeRequest {
  int32_t BoardType;
  char PrivateAddr[20];
  int32_t PrivatePort;
  int32_t PrivateProtocol;
  char PublicAddr[20];
  int32_t PublicPort;
  int32_t PublicProtocol;
  char HttpUser[64];
  char HttpPassword[64];
  char FtpUser[64];
  char FtpPassword[64];
  char File[128];
};
struct GwUpgradeResponse {
  int32_t BoardType;  // own system type
  int32_t position;   // own board position
  int32_t errType;
  uint8_t Result;     // 2 started, 1 success, 0 failure
  char File[128];     // at most 127 characters; byte 127 of the field always 0
  uint8_t reserved[3];
};
struct GwBackupRequest {
  char PrivateAddr[20];
  int32_t PrivatePort;
  int32_t PrivateProtocol;
  char PublicAddr[20];
  int32_t PublicPort;
  int32_t PublicProtocol;
  char User[64];
  char Password[64];
  char File[128];
};
#pragma pack(pop)
using GwBackupResponse = GwUpgradeResponse;
static_assert(sizeof(GwUpgradeRequest) == 444, "GwUpgradeRequest is 444 bytes");
static_assert(offsetof(GwUpgradeRequest, File) == 316, "GwUpgradeRequest layout");
static_assert(sizeof(GwUpgradeResponse) == 144, "GwUpgradeResponse is 144 bytes");
static_assert(offsetof(GwUpgradeResponse, File) == 13, "GwUpgradeResponse layout");
static_assert(sizeof(GwBackupRequest) == 312, "GwBackupRequest is 312 bytes");
static_assert(offsetof(GwBackupRequest, File) == 184, "GwBackupRequest layout");
// The passwords are where the dumps' table of secret fields masks them.
static_assert(OAMS_rqGwUpgrade == kGenSecretMsgGwUpgrade && OAMS_rqSubBoardUpgrade == kGenSecretMsgSubBoardUpgrade &&
                  OAMS_rqLogBackup == kGenSecretMsgLogBackup,
              "the request ids of the table of secret fields");
static_assert(sizeof(GwUpgradeRequest) == kGenUpgradeRequestLen &&
                  offsetof(GwUpgradeRequest, HttpPassword) == kGenUpgradeHttpPasswordAt &&
                  offsetof(GwUpgradeRequest, FtpPassword) == kGenUpgradeFtpPasswordAt &&
                  sizeof(GwUpgradeRequest::HttpPassword) == kGenUpgradePasswordLen &&
                  sizeof(GwUpgradeRequest::FtpPassword) == kGenUpgradePasswordLen,
              "GwUpgradeRequest's passwords in the table of secret fields");
static_assert(sizeof(GwBackupRequest) == kGenBackupRequestLen &&
                  offsetof(GwBackupRequest, Password) == kGenBackupPasswordAt &&
                  sizeof(GwBackupRequest::Password) == kGenBackupPasswordLen,
              "GwBackupRequest's password in the table of secret fields");

// Outcome codes of the responses.
constexpr int kGwErrTypeNone = 0;
constexpr int kGwErrTypeTransfer = 1;
constexpr int kGwErrTypeInstall = 2;    // upgrade: install failed; backup: archive not made
constexpr int kGwErrTypeUnpack = 4;
constexpr int kGwErrTypeCheck = 5;
constexpr int kGwErrTypeProtocol = 6;   // both servers unusable
constexpr int kGwErrTypeFile = 7;       // the upgrade's File unusable

// ---- start-up (QuorbMain) ----
int quorbMain(int argc, char** argv);
// Board position of a system type, the board-number reader giving the
// number for the types that have one.
int quorbPositionOf(int sysType);
int initSysBlkInfo();
int initEntity();
int initTimer();
int setTimer();
void cb_nfStartup(CeMsg* msg, CeEntity* entity, CeConn* conn);
void procSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn);
void ceEntityStateChanged(CeEntity* entity, CeConn* conn, int state);
void ceEntityHandleUnknownMsg(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cbSigUsr1(SkSensorSig* sensor);
void cbSigUsr2(SkSensorSig* sensor);

// ---- block IPC (QuorbIpc) ----
void cb_nfIpcStatus(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cb_rqIPCMsgRelay(CeMsg* msg, CeEntity* entity, CeConn* conn);
// 1 sent, 0 not sent (logged). A len the send buffer cannot carry is refused.
int sendMsgtoExt(CeConn* conn, const void* msg, int len, uint32_t msgId, uint32_t dst);
int sendMsgtoBlk(int index, const void* msg, int len, uint32_t msgId);
int SendLongTimeProcToPlsmb(int flag);
// 1 when conn leads to the own ACFGB (the only direct sender of upgrade and
// backup requests); gives 0 otherwise, logged as a refusal (below).
int quorbFromCfgb(CeConn* conn, const char* fn);
// Whether a message refused on conn gets its line (of level LOG_MAJ) now:
// the connection's rate limit of its kind (CeConn::refuseMsg), so one block cannot fill
// the log, then the line site's (ULOG_SITE, may be null), so that blocks
// connecting again and again cannot either.
class ULogLimit;
bool quorbRefusalLogged(CeConn* conn, ULogLimit* site);

// ---- upgrade (QuorbUpgrade) ----
void cb_rqGwUpgrade(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cb_rqSubBoardUpgrade(CeMsg* msg, CeEntity* entity, CeConn* conn);
void procUpgradeMessage(const GwUpgradeRequest* request);

// ---- log backup (QuorbBackup) ----
void cb_rqLogBackup(CeMsg* msg, CeEntity* entity, CeConn* conn);
void procLogBackupMessage(const GwBackupRequest* request);
// The archive name of a prefix for a system type and position into out (at
// least 128 bytes); 0 for a system type without one.
int quorbArchiveName(const char* prefix, int sysType, int position, char* out, size_t outLen);
