// Transaction layer over block messages: providers take every request of a
// msgId, invokers take the responses of a msgId from one peer entity while
// the session named by the response's param1 exists.
//
//   class MyPrv : public CeTrsPrv {
//    public:
//     explicit MyPrv(CeEntity* e) : CeTrsPrv(e, MY_rqThing) {}
//     void handleMsg(CeConn* conn, CeMsg* msg) override { ... }
//   };
//   new MyPrv(entity);            // registered; the entity's catalog owns it
//
// The message decoder asks CeEntity::trsDispatch for every message that no
// handler row takes: the provider catalog by msgId first, then the invoker
// catalog by the connection's remoteEntId and msgId with a session lookup of
// param1 (ceTrsSessLookup). A handler gets the connection's read message for
// the call only.
//
// Sessions live in one process-wide table keyed by their id (never 0). The
// table does not own them: a session removes itself when it is destroyed,
// and the default timeOut deletes it. Everything runs on the event-loop
// thread; a notify or timeOut must not start another walk of the table.
#pragma once
#include <cstdint>

#include "containers/GenForm.h"
#include "containers/GenHash.h"

class CeConn;
class CeEntity;
class CeMsg;

class CeTrsSess {
 public:
  // timeout: lifetime in seconds of the event-loop clock, 0 for none.
  CeTrsSess(CeConn* conn, uint32_t userA = 0, uint32_t userB = 0, uint32_t timeout = 0);
  virtual ~CeTrsSess();
  CeTrsSess(const CeTrsSess&) = delete;
  CeTrsSess& operator=(const CeTrsSess&) = delete;

  // Told about the session's connection; the default makes it inactive.
  virtual void notify(CeConn* conn, int value);
  // The lifetime ran out; the default deletes the session.
  virtual void timeOut();

  uint32_t id;          // unique in the session table, never 0
  uint32_t createTime;  // seconds of the event time at construction
  uint32_t timeout;     // seconds; 0: never expires
  uint32_t active;      // 1 while live; 0 when not in the table or after notify
  CeConn* conn;
  CeEntity* entity;     // the connection's entity, null without a connection
  uint32_t userA;       // the derived class's words
  uint32_t userB;
};

class CeTrsPrv {
 public:
  // Registers the provider of msgId with the entity; valid is 0 when another
  // provider already serves it (this one is then not registered).
  CeTrsPrv(CeEntity* entity, uint32_t msgId, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0,
           uint32_t w4 = 0, uint32_t w5 = 0);
  virtual ~CeTrsPrv();
  CeTrsPrv(const CeTrsPrv&) = delete;
  CeTrsPrv& operator=(const CeTrsPrv&) = delete;

  virtual void handleMsg(CeConn* conn, CeMsg* msg) = 0;

  uint32_t valid;  // 1 registered
  uint32_t msgId;
  uint32_t words[6];
};

class CeTrsInv {
 public:
  // Registers the invoker of resMsgId responses from peer peId; valid is 0
  // when the pair is already taken.
  CeTrsInv(CeEntity* entity, uint32_t wordA, uint32_t resMsgId, uint32_t wordB, uint32_t wordC, uint32_t peId);
  virtual ~CeTrsInv();
  CeTrsInv(const CeTrsInv&) = delete;
  CeTrsInv& operator=(const CeTrsInv&) = delete;

  virtual void handleMsg(CeConn* conn, CeMsg* msg) = 0;

  uint32_t valid;
  uint32_t wordA;
  uint32_t resMsgId;
  uint32_t wordB;
  uint32_t wordC;
  uint32_t peId;
};

class CeParamsReq {
 public:
  CeParamsReq(uint32_t a, uint32_t b) : wordA(a), wordB(b), wordC(0) {}
  virtual ~CeParamsReq() {}

  uint32_t wordA;
  uint32_t wordB;
  uint32_t wordC;
};

using CeTrsSessMap = GenHash<int, CeTrsSess*, GenForm::Value>;

// The session table (null until the first lookup or insert) and the id
// counter (the last id handed out).
extern CeTrsSessMap* CeTrsSessTable;
extern uint32_t ceTrsSessIdCounter;

// 1 and *out set when the id names a session in the table, else 0.
int ceTrsSessLookup(uint32_t id, CeTrsSess** out);
// The next id after the counter that is not 0 and not in use.
uint32_t ceTrsSessNewId();
// Table upkeep of the session's constructor and destructor: 1 done, 0 id
// taken (insert) or not there (remove).
int ceTrsSessInsert(CeTrsSess* sess);
int ceTrsSessRemove(CeTrsSess* sess);

// notify(conn, value) of every session of the connection.
void NotifySessionsOfConn(CeConn* conn, int value);
// timeOut() of every session whose lifetime has run out by now (seconds).
void NotifySessionsOfTimeOut(int now);
