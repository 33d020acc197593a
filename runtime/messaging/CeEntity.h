// The block entity: the messaging endpoint of one block process. It owns the
// connections, the sockets waiting for their authentication, the handler
// map, the transaction catalogs and the application's two callbacks.
//
//   CeEntity* e = new CeEntity(SWC_myEntId, SWC_mySysId, 128000, 3, 40080, 2048);
//   e->stateChangedCb = myStateChanged;
//   e->unknownMsgCb = myUnknownMsg;
//   e->serverInitialize((char*)"localhost", SWC_myPort, 0, SWC_IPvMode);
//   e->registerMsgHandler(myTable);   // a duplicate msgId ends the process
//
// Transaction catalogs: their provider and invoker classes (CeTrsPrv,
// CeTrsInv) and the session table live in the transaction unit
// (messaging/CeTrs.h). When that header is present the catalogs own their
// objects (a delete deletes them through their virtual destructor) and the
// decoder calls handleMsg (CeConn*, CeMsg*) on them and finds sessions with
// ceTrsSessLookup (u32 id, CeTrsSess**); without it the catalogs stay empty.
#pragma once
#include <cstdint>

#include "containers/GenArray.h"
#include "containers/GenForm.h"
#include "containers/GenHash.h"
#include "containers/GenList.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"

class CeTrsPrv;
class CeTrsInv;
class GenPool;

using CeStateChangedFn = void (*)(CeEntity* entity, CeConn* conn, int state);

using CeConnList = GenList<CeConn, GenForm::Pointer>;
using CeHandlerMap = GenHash<int, CeMsgHandlerEntry*, GenForm::Value>;
using CeTrsPrvMap = GenHash<int, CeTrsPrv*, GenForm::Value>;
using CeTrsInvMap = GenHash<int, CeTrsInv*, GenForm::Value>;
using CeTrsInvCatalog = GenHash<int, CeTrsInvMap*, GenForm::Value>;

// Process-wide counters: the next listening server's remoteEntId, and the
// CeOVER_FLOW reports seen by CeEntity::printConn.
extern uint32_t ceServerCount;
extern long ceOverflowCount;

// Message id that registerMsgHandlerExcept / registerMsgHandlerOnly always
// treat as an exception.
constexpr uint32_t kCeAlwaysRegisteredId = 0x0105001a;

class CeEntity {
 public:
  uint32_t entId;
  uint32_t accessId;  // last accessId written by this entity's clients
  uint32_t sysId;
  CeConnList* connList;
  GenArray<AuthConn>* authConnArray;
  // The lines about sockets that wait for their record: any host can open
  // such sockets at will. One limit for each kind, so that a flood of
  // refused records does not hide the evictions, nor these the records.
  ULogLimit refusedRecordLog{};
  ULogLimit evictionLog{};
  CeTrsPrvMap* trsPrvCatalog;
  CeTrsInvCatalog* trsInvCatalog;
  CeHandlerMap* msgHandlerMap;
  CeStateChangedFn stateChangedCb;
  CeUnknownMsgFn unknownMsgCb;
  uint32_t unknownMsgDirect;
  uint32_t queueLen;
  uint16_t poolTtl;
  uint32_t buffLen;
  uint32_t growSize;

  CeEntity(uint32_t entId, uint32_t sysId, uint32_t queueLen, uint16_t poolTtl, uint32_t buffLen, uint32_t growSize);
  ~CeEntity();
  CeEntity(const CeEntity&) = delete;
  CeEntity& operator=(const CeEntity&) = delete;

  CeConn* serverInitialize(const char* hName, uint16_t portNum, int isRetry, int IPvMode);
  // A server opened at once like serverInitialize with isRetry 0, but one
  // that does not open is kept (state CeINITIALIZED, no socket, the errno
  // in openErr) for its caller to try again with CeConn::serverEstablish
  // on its own timer. Null only when the entity is being destroyed or the
  // state callback ended the server.
  CeConn* serverInitializeKept(const char* hName, uint16_t portNum, int IPvMode);
  CeConn* requestConnection(uint32_t remoteEntId, const char* hostName, uint16_t portNum, const char* localHostName,
                            uint32_t chgEntId, uint32_t loopQueueLen, int IPvMode);
  CeConn* requestLoopConn(uint32_t queueLen, int IPvMode);
  void requestDisConn(CeConn* conn);

  int registerMsgHandler(CeMsgHandlerEntry* table);
  int registerMsgHandlerExcept(uint32_t excludedId, CeMsgHandlerEntry* table);
  int registerMsgHandlerOnly(uint32_t onlyId, CeMsgHandlerEntry* table);

  CeConn* findConn(uint32_t remoteEntId);
  CeConn* findConn(uint32_t remoteEntId, uint32_t remoteSysId);

  // Names into a buffer of at least 14 bytes.
  static void stateStr(uint32_t state, char* buffer);
  static void choiceStr(uint32_t choice, char* buffer);

  void printConn(CeConn* conn, int state);
  void printAllConn();

  int CeTrsPrvCatalogInsert(uint32_t msgId, CeTrsPrv* prv);
  int CeTrsPrvCatalogDelete(uint32_t msgId);
  int CeTrsInvCatalogInsert(uint32_t resMsgId, uint32_t peId, CeTrsInv* inv);
  int CeTrsInvCatalogDelete(uint32_t resMsgId, uint32_t peId);

  // Transaction dispatch for CeMsg::decode: 1 when a provider or an invoker
  // with a live session took the message.
  int trsDispatch(CeMsg* msg, CeConn* conn);

 private:
  int registerRows(CeMsgHandlerEntry* table, int mode, uint32_t id);

  // Set while the destructor tears the connections down: a state callback
  // that asks for a connection again then gets NULL, so the teardown ends
  // and no connection outlives its entity.
  bool mClosing = false;
};

// One LOG_DEB1-style statistics line of a pool under the module.
void ceLogPoolStats(const GenPool* pool, const char* prefix, uint32_t module);
