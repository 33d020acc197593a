// The ready-made OAM handlers every block lists in its handler table, and the
// start-up fail file.
//
//   {"OAMS_rqHeartbeat", OAMS_rqHeartbeat, 1, cmUtilProcHeartbeat},
//   {"OAMS_rqLogLevel",  OAMS_rqLogLevel,  1, cmUtilProcRqLogLevel},
//   {"OAMS_ctChgLogLev", OAMS_ctChgLogLev, 1, cmUtilProcChgLogLev},
//
// Replies carry bodyLen, msgId and the body; every other header word is 0.
// They go on the entity's first connection to the requester's entity id
// (CeEntity::findConn), only while it is connected.
//
// The fail file /GW/fail/<block name>_FAIL.log holds the reason of the last
// failed start-up as the single line "[<block>.exe] <reason>\n". Call
// cmUtilSetFailBlkName at the top of main, so that a failure before the
// system map is loaded is filed under the program's own block name.
#pragma once
#include <cstdint>

class CeMsg;
class CeEntity;
class CeConn;

constexpr uint32_t OAMS_rqHeartbeat = 0x01000001;
constexpr uint32_t OAMS_nfStartup = 0x03000002;
constexpr uint32_t OAMS_rqSwVer = 0x01000006;
constexpr uint32_t OAMS_rsSwVer = 0x02000006;
constexpr uint32_t OAMS_rqLogLevel = 0x01000007;
constexpr uint32_t OAMS_rsLogLevel = 0x02000007;
constexpr uint32_t OAMS_ctChgLogLev = 0x04000005;

constexpr uint32_t kCmLogLevelReplyLen = 12;  // w0, w1, logLev
constexpr uint32_t kCmSwVerTextLen = 256;     // each text of the version reply
constexpr uint32_t kCmSwVerReplyLen = 8 + 2 * kCmSwVerTextLen;

// Echoes OAMS_rqHeartbeat: same msgId and bodyLen, zero body.
void cmUtilProcHeartbeat(CeMsg* msg, CeEntity* entity, CeConn* conn);
// Answers OAMS_rqLogLevel with OAMS_rsLogLevel {w0, w1, logLev}.
void cmUtilProcRqLogLevel(CeMsg* msg, CeEntity* entity, CeConn* conn);
// Applies the body of OAMS_ctChgLogLev as a log-mask command; no reply.
void cmUtilProcChgLogLev(CeMsg* msg, CeEntity* entity, CeConn* conn);
// Answers OAMS_rqSwVer with OAMS_rsSwVer {w0, w1, version text, build stamp}
// of the runtime (cmUtilReplySwVer with the runtime's pair and texts).
void cmUtilProcSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn);

// How a program answers OAMS_rqSwVer: its version pair and its log texts.
struct CmSwVerReply {
  const char* version;     // version text; at most 255 characters are sent
  const char* buildStamp;  // build date and time; at most 255 characters
  uint32_t noConnLevel;    // level of failText when no connected connection leads to the requester
  uint32_t sendFailLevel;  // level of failText when CeConn::send refuses the reply
  const char* failText;    // one %x: the requester's entity id
  uint32_t okLevel;
  const char* okText;      // %s %s %x: version, build stamp, requester's entity id
};
// The version reply: OAMS_rsSwVer (bodyLen 520: request body words 0 and 1,
// the version text and the build stamp, each in a NUL-ended 256-byte field)
// on the entity's first connection to the requester, only while connected.
// Logs failText or okText, never both.
void cmUtilReplySwVer(CeMsg* msg, CeEntity* entity, CeConn* conn, const CmSwVerReply& how);

// The runtime's version text ("@(#) ") and build stamp (date and time of the
// build, no blank between).
const char* cmUtilSwVersionText();
const char* cmUtilSwBuildStamp();

// Records the program's block name for the fail file (letters, digits, '_'
// and '-', at most 31 characters; anything else is refused: 0).
int cmUtilSetFailBlkName(const char* blkName);
// Rewrites the fail file with the reason (null: "Unknown Fail Reason").
void cmUtilInitFailLog(const char* reason);
// Removes the fail file when it holds exactly the line cmUtilInitFailLog
// wrote for this reason (a failure that has ended); 1 when it did. A file
// with any other text, or a link, is left.
int cmUtilClearFailLog(const char* reason);
