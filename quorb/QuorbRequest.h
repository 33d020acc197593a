// Pieces the upgrade and the backup share: texts read within their request
// fields, the response record, the sender checks of the two handlers.
#pragma once
#include <cstddef>
#include <string>

#include "quorb/Quorb.h"

class CeMsg;
class CeConn;

// The text of a request field of n bytes: up to its first NUL, at most n - 1
// characters.
std::string quorbField(const char* field, size_t n);
#define QUORB_FIELD(rec, name) quorbField((rec).name, sizeof((rec).name))

// A response of the own board: BoardType and position of the own board,
// Result, errType and at most 127 characters of file, the rest zero.
GwUpgradeResponse quorbResponse(int result, int errType, const std::string& file);

// The body of a direct request (from the own ACFGB, at least len bytes)
// copied into out: 1, else logged and 0.
// A refusal is logged through the connection's rate limit (quorbRefusalLogged).
int quorbDirectRequest(const CeMsg* msg, CeConn* conn, void* out, size_t len, const char* fn);

// 1 for a protocol code a transfer knows (0 to 4).
int quorbKnownProtocol(int protocol);
// "" when the server's address and port and the credentials it is used
// with pass the transfer checks, else the reason (never the value).
std::string quorbServerRefusal(const std::string& addr, int port, const std::string& user, const std::string& pass);
