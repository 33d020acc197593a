// Transfer and check commands of the utility process: every operation that
// acts on the board through an external tool (downloads and uploads by tftp,
// wget, ftpput or the sftp scripts run by expect; sha512sum; tar; the install
// command; reboot), each reduced to a small result code, and the small
// helpers the upgrade, USB and backup units share.
//
//   if (GwDownload(kGwProtoHttp, "10.0.0.5", 8080, user, pass, "/pkg/jvx-sys-2.4.0.6.tgz",
//                  "jvx-sys-2.4.0.6.tgz") == 0 && GwCheck("jvx-sys-2.4.0.6.tgz") == 0)
//     GwUpgrade("jvx-sys-2.4.0.6.tgz");
//
// Every file lives as /tmp/<name> (under the system root), the name holding
// no '/'; the files of a USB package live in an unpack folder of its own
// there. Tools run through the command runner as argument vectors, never a
// shell, each with a time limit taken from its setting; a value from a
// request is checked before any tool runs (a refused field gives the
// operation's failure code, logged with the field's name). Passwords never
// appear in a log line, nor in an argument vector but those of ftpput and the
// sftp scripts (their only way in): wget takes them from a private WGETRC file.
// Everything here runs on the calling (event-loop) thread and blocks it until
// the tool ends or its time limit kills it.
#pragma once
#include <string>
#include <vector>

#include "platform/GwCommand.h"

// ---- protocol codes and result codes ----
constexpr int kGwProtoTftp = 0;
constexpr int kGwProtoHttp = 1;
constexpr int kGwProtoHttps = 2;
constexpr int kGwProtoFtp = 3;
constexpr int kGwProtoSftp = 4;

constexpr int kGwErrDownload = 1;    // GwDownload, GwUpload
constexpr int kGwErrUpgrade = 2;     // GwUpgrade, GwCompress
constexpr int kGwErrReboot = 3;      // GWReboot
constexpr int kGwErrDecompress = 4;  // GwDecompress
constexpr int kGwErrCheck = 5;       // GwCheck

constexpr int kGwNameBufLen = 257;  // out buffers of GwDecompress and GetFileNameByPattern

// ---- operations (0 success, else the failure code above) ----
// Downloads `path` (one leading '/' dropped) from the server into /tmp/<name>.
// Success: the tool exits with 0 and leaves a non-empty file; otherwise the
// file is removed. An older /tmp/<name> is removed first.
int GwDownload(int protocol, const char* addr, int port, const char* user, const char* password, const char* path,
               const char* name);
// Uploads /tmp/<name> to <directory>/<name> (tftp, ftp or sftp); removes the
// local file after a success, keeps it after a failure.
int GwUpload(int protocol, const char* addr, int port, const char* user, const char* password, const char* directory,
             const char* name);
// Compares the SHA-512 digest of /tmp/<name> with the first field of the
// first line of its checksum file (the name with its last three characters
// replaced by "sha"). Both must be exactly 128 hex digits and equal.
int GwCheck(const char* name);
// A private folder /tmp/.quorb-usb.XXXXXX (mkdtemp under the system root,
// mode 0700) that a USB package is unpacked into: no file another user left
// in /tmp can be taken for the package's image. The folder goes with
// everything in it when the object goes.
class GwUnpackDir {
 public:
  GwUnpackDir();
  ~GwUnpackDir();
  GwUnpackDir(const GwUnpackDir&) = delete;
  GwUnpackDir& operator=(const GwUnpackDir&) = delete;
  // The folder's name under /tmp (".quorb-usb.AbC123"); "" when it could not
  // be made.
  const std::string& name() const { return mName; }

 private:
  std::string mName;
};

// Runs the install command on /tmp/<name>, or with from on the file of that
// name in that unpack folder.
int GwUpgrade(const char* name, const GwUnpackDir* from = nullptr);
// Packs every /tmp/*.log into the gzip-compressed tar archive /tmp/<name>.
int GwCompress(const char* name);
// Unpacks /media/usb/<package> into the unpack folder `into` and puts the
// name of the image found there (the greatest jvx-sysn*.img) into image
// (kGwNameBufLen); GwUpgrade(image, &into) installs it.
int GwDecompress(const char* package, char* image, const GwUnpackDir& into);
// sync, sync, reboot; the result is reboot's.
int GWReboot();

// ---- helpers ----
// The greatest name (byte order) of the files matching an absolute pattern
// (glob(3), under the system root) into out (kGwNameBufLen bytes, at most
// 256 characters, the part after the last '/'). 1 found, 0 none. Names
// holding a blank or a control character are passed over.
int GetFileNameByPattern(const char* pattern, char* out);
// The last position where pattern begins in text (overlaps count); null when
// it does not occur; text itself for an empty pattern.
const char* FindLastString(const char* text, const char* pattern);
char* FindLastString(char* text, const char* pattern);
// Number from the board number file of the own system type (g_MySystemType):
// 3 ecu_info, 4 and 5 pru_info, 6 and 110 vpu_info; -1 for other types; 0
// when the file is missing or empty.
int GetBoardPosition();

// ---- pieces the operations share, open to the other units of the process ----
// Time limits of the tools (milliseconds), each from its setting.
enum class GwLimit { Download, Upload, Check, Upgrade, Archive, Reboot };
int gwLimitMs(GwLimit which);
// The environment variable of a limit and its default.
const char* gwLimitVar(GwLimit which);
int gwLimitDefaultMs(GwLimit which);

// Status run: the outcome is the exit status (0 success); the output is
// dropped. The result is filled for the caller's log line. env: entries
// for the tool only; stdinPath: the file on its standard input ("" for
// /dev/null).
bool gwStatusRun(const GwArgv& argv, GwLimit limit, GwCmdResult* res, const std::vector<std::string>& env = {},
                 const std::string& stdinPath = "");
// Output run: standard error joined to standard output; the output comes back
// as lines (line end dropped), each cut in pieces of at most 8191 bytes.
bool gwOutputRun(const GwArgv& argv, GwLimit limit, GwCmdResult* res, std::vector<std::string>* lines,
                 const std::vector<std::string>& env = {}, const std::string& stdinPath = "");
// Short text of a run's outcome for a result line: the exit status ("0",
// "8"), "timeout", "signal N" or "not started".
std::string gwRunText(const GwCmdResult& res);

// RFC 3986 percent-encoding of a text (unreserved characters kept); with
// keepSlash, '/' stays as the separator of path segments.
std::string gwPercentEncode(const std::string& text, bool keepSlash);
// A text with every occurrence of the password, raw or percent-encoded,
// replaced by "****" (an empty password changes nothing).
std::string gwMaskPassword(const std::string& text, const std::string& password);

// Checks of request values before a tool runs. Each returns "" when the value
// is accepted, else the reason (never the value). forSftp adds the rules of
// the sftp scripts' command line (no blank, quote or backslash).
std::string gwCheckAddress(const char* addr);
std::string gwCheckPort(int port);
std::string gwCheckUser(const char* user);
std::string gwCheckPassword(const char* password);
std::string gwCheckPath(const char* path, bool forSftp);
std::string gwCheckName(const char* name, bool forSftp);
// "" unless a transfer of the protocol is never sent to addr, else the
// reason: any address it resolves to is a multicast group or a broadcast
// address (every protocol), or, for tftp, an address of this host
// (loopback, unspecified or one of this host's interfaces), since any local
// user can send from such an address and the tftp client takes the answers
// that come from the server's address; for the TCP tools, an address of
// this host whose listener on port is not root's or this user's, or has no
// owner found; and a name that does not resolve, since the tool is given
// the address the check resolved, never the name to resolve again. The
// transfers check it before their tool runs, an upgrade before anything is
// stopped.
std::string gwCheckServerHost(const char* addr, int port, int protocol);
// A name under /tmp that a transfer or an archive must not write: the
// system's own files there (need_reboot, PLOVEX.ini, XCRITLOG, log files).
bool gwIsReservedTmpName(const char* name);
// Those names as fnmatch(3) patterns.
std::vector<std::string> gwReservedTmpPatterns();
// gwCheckName, and not one of the reserved names: for files a tool writes.
std::string gwCheckTmpName(const char* name, bool forSftp);
// Logs a refused request value at WAR, with the field's name and the reason
// (never the value), and gives code.
int gwRefuse(const char* fn, const char* field, const std::string& why, int code);
// Logs at WAR that a run was killed at its time limit (nothing otherwise).
void gwLogTimeout(const char* fn, const char* what, const GwCmdResult& res, GwLimit limit);

// The trusted-file test of /tmp/<name> that a tool is about to be given by
// name: a regular file (not a link), owned by the process's user, not
// writable by group or others. /tmp is sticky, so a file passing it cannot
// be swapped or written by another user before the tool opens it. false, with
// one line "[fn] can not open file(/tmp/<name>): <reason>" (WAR), otherwise.
bool gwTrustedTmpFile(const char* fn, const std::string& name);
// Makes /tmp/<name> the process's own before a tool writes it by name
// (gwCreateShared): what stands there is removed (no link followed) and the
// file created anew, empty, mode 0600, refusing a name put back in between.
// As root, another user's entry there (a folder, a link, a file) is moved
// aside instead, with one MAJ line, so that no local user can keep a name a
// request makes predictable. true when created.
bool gwCreateTmpFile(const std::string& name);
