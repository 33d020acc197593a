// Downloads and uploads: quorb's own tftp client (/GW/quorb_tftp), wget
// (http, https, ftp), ftpput and the platform's sftp scripts run by expect. A password never stands on a
// tool's command line, which every local user can read in /proc, where the
// tool can take it another way: wget reads it from a private WGETRC file,
// the sftp scripts get it through expect's standard input (a private
// file). ftpput (busybox) takes it only as its -p argument.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogPeerText.h"
#include "platform/GwPath.h"
#include "platform/GwPeerOwner.h"
#include "quorb/GwCmd.h"

namespace {

const char* const kDownloadScript = "/GW/download_pkg_sftp.sh";
const char* const kUploadScript = "/GW/upload_log_sftp.sh";
// The sftp scripts take the password as their fourth argument. Their
// command line holds a stand-in there; expect runs this before the script:
// it reads the password from standard input and puts it in the stand-in's
// place in argv as soon as expect has set argv (before or after these
// commands, as its version does), so that the script finds every argument
// where it always did.
const char* const kPasswordFromStdin =
    "proc gwPasswordIn {args} {"
    " trace remove variable ::argv write gwPasswordIn;"
    " set ::argv [lreplace $::argv 3 3 [gets stdin]] };"
    "if {[info exists ::argv]} { gwPasswordIn } else { trace add variable ::argv write gwPasswordIn }";
const char* const kPasswordStandIn = "-";
// Blanks that line up the further output lines under the first one's text.
const char* const kMoreLines = "                         %s";
// The tftp client quorb runs (quorb/tftp/QuorbTftp.cpp): the platform's
// busybox tftp takes its first answer from any address and port.
const char* const kTftpClient = "/GW/quorb_tftp";

const char* orEmpty(const char* s) { return s ? s : ""; }

// The checks every transfer makes before a tool runs; "" when all pass,
// else the refused field's name (why holds the reason).
const char* checkServer(const char* addr, int port, const char* user, const char* password, std::string* why) {
  if (!(*why = gwCheckAddress(addr)).empty()) return "address";
  if (!(*why = gwCheckPort(port)).empty()) return "port";
  if (!(*why = gwCheckUser(user)).empty()) return "user";
  if (!(*why = gwCheckPassword(password)).empty()) return "password";
  return "";
}

const char* checkLocalName(const char* name, bool forSftp, std::string* why) {
  *why = gwCheckTmpName(name, forSftp);
  return why->empty() ? "" : "name";
}

// The addresses a name resolves to as the tool would resolve it (socktype:
// the tool's socket); "" when it resolves, else the resolver's reason.
std::string resolve(const char* addr, int port, int socktype, std::vector<struct sockaddr_storage>* out) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(addr, std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
  for (struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
    struct sockaddr_storage at {};
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof at) continue;
    std::memcpy(&at, a->ai_addr, a->ai_addrlen);
    out->push_back(at);
  }
  ::freeaddrinfo(list);
  return out->empty() ? "no IPv4 or IPv6 address" : "";
}

// An address in numeric form ("192.0.2.5", "2001:db8::5"), IPv6 in
// brackets when bracketed; "" when it has no such form. (A name never
// resolves to a scoped address: only a numeric one with its "%if" does,
// which the address check refuses.)
std::string numericText(const struct sockaddr_storage& at, bool bracketed) {
  char host[NI_MAXHOST];
  const socklen_t len = at.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  if (::getnameinfo(reinterpret_cast<const struct sockaddr*>(&at), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return "";
  return bracketed && at.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
}

// Why no transfer is sent to the address a name resolves to ("" when it
// may be): a multicast group or a broadcast address reaches any host that
// listens there, this one's users among them (a datagram to a group this
// host joined, a broadcast, loops back to every local socket of its port);
// for tftp, an address of this host (see gwCheckServerHost) or any IPv6 one.
std::string refusalOf(const struct sockaddr_storage& at, bool tftp) {
  switch (gwAddrReach(&at)) {
    case GwAddrReach::kGroup:
      return "a multicast group address, whose answers any member of the group can send, a local user too";
    case GwAddrReach::kBroadcast:
      return "a broadcast address, whose answers any host of the network can send, a local user too";
    case GwAddrReach::kOne:
      break;
  }
  if (tftp && gwAddrIsThisHost(&at)) return "a tftp server on this host, whose answers any local user can send";
  // A local user sends IPv6 datagrams from any address (IPV6_FREEBIND), the
  // remote server's too, and the client sees nothing that tells them apart.
  const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&at);
  if (tftp && at.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
    return "a tftp server over IPv6, whose answers any local user can send with its address";
  return "";
}

// A server on this host is whoever holds its port: any local user may bind
// a free port before the server starts, and the tool opens its own socket,
// out of reach of the runtime's connect checks. So before a tool is run to
// an address of this host (every address the name resolves to), the TCP
// listener at that port must be root's or this program's user's: else the
// tool gets no user, password or file, and the transfer fails as a connect
// refused there would, with one line. No transfer goes to a multicast group
// or a broadcast address, and tftp to no address of this host (refusalOf):
// any local user can send from such an address, and the tftp client takes
// what comes from the server's address. The tool is then given the first
// address the check resolved (the one it would try first), in numeric form,
// never the name: a name may answer otherwise when the tool resolved it
// again (a short-lived answer), an address never checked, this host's. So
// a name that does not resolve is refused too: the tool would resolve it
// once more.
// Why a transfer must not go to the server at addr:port ("" when it may):
// a name that does not resolve, an address of it that refusalOf refuses,
// or, for the TCP tools, a listener on this host whose socket is not
// root's or this user's (or whose owner is not found). *checked (if not
// null) receives the first address.
std::string serverRefusal(const char* addr, int port, bool tftp, struct sockaddr_storage* checked = nullptr) {
  std::vector<struct sockaddr_storage> list;
  if (addr == nullptr) return "no address";
  const std::string unresolved = resolve(addr, port, tftp ? SOCK_DGRAM : SOCK_STREAM, &list);
  if (!unresolved.empty()) return "the name does not resolve (" + unresolved + ")";
  for (const struct sockaddr_storage& at : list) {
    std::string why = refusalOf(at, tftp);
    if (!why.empty()) return why;
  }
  if (checked) *checked = list.front();
  if (tftp) return "";
  for (const struct sockaddr_storage& at : list) {
    if (!gwAddrIsThisHost(&at)) continue;
    uid_t uid = 0;
    std::string why;
    const int found = gwListenerOwnerOf(&at, &uid, &why);
    if (found && gwPeerOwnerTrusted(uid)) continue;
    if (found) return "the socket there belongs to uid " + std::to_string(uid) + ", not to root or this user";
    return "no owner of the socket there found (" + why + ")";
  }
  return "";
}

// The host a tool is given for the server at addr:port once the checks
// pass: the checked address in numeric form, IPv6 in brackets where the
// tool's syntax needs them (bracketed: a URL, tftp's HOST:PORT, sftp's
// user@host); "" when refused, with one line.
std::string checkedHost(const char* fn, const char* addr, int port, bool tftp, bool bracketed) {
  struct sockaddr_storage at {};
  std::string why = serverRefusal(addr, port, tftp, &at);
  std::string host;
  if (why.empty() && (host = numericText(at, bracketed)).empty()) why = "its address has no numeric form";
  if (why.empty()) return host;
  ULOG(LOG_WARN, APP, "[%s] refused server %s port %d: %s", fn, addr, port, why.c_str());
  return "";
}

// The Host header of an http request to addr:port sent to its numeric
// address, so that the server sees the name it was asked by; none when addr
// is that numeric address itself (wget's own header says the same). The
// port is left out where it is http's own, as wget does.
std::string hostHeader(const char* addr, int port, const std::string& numeric) {
  if (numeric == addr) return "";
  return std::string("Host: ") + addr + (port == 80 ? "" : ":" + std::to_string(port));
}

// A file for one tool run that holds a secret: 0600 in a private 0700
// folder of its own under /tmp, written once and removed after the run.
class PrivateFile {
 public:
  PrivateFile(const char* folderPrefix, const char* name) : mPrefix(folderPrefix), mName(name) {}
  ~PrivateFile() { remove(); }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  // Writes text, then clears it; false when the folder or file cannot be made.
  bool write(std::string* text) {
    bool ok = create(*text);
    std::fill(text->begin(), text->end(), '\0');
    return ok;
  }
  const std::string& path() const { return mFile; }
  void remove() {
    if (!mFile.empty()) ::unlink(mFile.c_str());
    if (!mDir.empty()) ::rmdir(mDir.c_str());
    mFile.clear();
    mDir.clear();
  }

 private:
  bool create(const std::string& text) {
    std::string tmpl = gwPath("/tmp/") + mPrefix + "XXXXXX";
    if (::mkdtemp(&tmpl[0]) == nullptr) return false;
    mDir = tmpl;
    mFile = mDir + "/" + mName;
    int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
  }
  const char* mPrefix;
  const char* mName;
  std::string mDir;
  std::string mFile;
};

// wget takes the credentials (and the certificates an https download
// trusts) from a WGETRC file of its own, a private file.
class WgetRc {
 public:
  bool write(int protocol, const std::string& user, const std::string& password) {
    std::string text;
    const char* kind = protocol == kGwProtoFtp ? "ftp" : "http";
    if (!user.empty()) {
      text += std::string(kind) + "_user = " + user + "\n";
      text += std::string(kind) + "_password = " + password + "\n";
    }
    const char* ca = std::getenv("GW_CA_FILE");
    if (protocol == kGwProtoHttps && ca && *ca) {
      if (!gwCheckPassword(ca).empty()) return false;
      text += std::string("ca_certificate = ") + ca + "\n";
    }
    return mFile.write(&text);
  }
  std::string env() const { return "WGETRC=" + mFile.path(); }
  void remove() { mFile.remove(); }

 private:
  PrivateFile mFile{".quorb-wget.", "wgetrc"};
};

// The password of an sftp script's run, given on expect's standard input.
class SftpPassword {
 public:
  bool write(const std::string& password) {
    std::string text = password + "\n";
    return mFile.write(&text);
  }
  const std::string& path() const { return mFile.path(); }
  void remove() { mFile.remove(); }

 private:
  PrivateFile mFile{".quorb-sftp.", "password"};
};

// The expect command line of an sftp script: the password's place holds
// the stand-in, the password itself comes on standard input.
GwArgv sftpArgv(const char* script, const std::string& addr, int port, const char* user,
                std::vector<std::string> rest) {
  GwArgv argv = {"expect", "-c", kPasswordFromStdin, "-f", gwPath(script), addr, std::to_string(port), user,
                 kPasswordStandIn};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

bool nonEmptyRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string tmpText(const char* name) { return std::string("rm -f /tmp/") + name; }

}  // namespace

std::string gwCheckServerHost(const char* addr, int port, int protocol) {
  return serverRefusal(addr, port, protocol == kGwProtoTftp);
}

int GwDownload(int protocol, const char* addr, int port, const char* user, const char* password, const char* path,
               const char* name) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwDownload";
  user = orEmpty(user);
  password = orEmpty(password);
  std::string why;
  const char* field = checkLocalName(name, protocol == kGwProtoSftp, &why);
  if (*field) return gwRefuse(kFn, field, why, kGwErrDownload);
  const std::string local = gwPath(std::string("/tmp/") + name);
  ::unlink(local.c_str());
  ULOG(LOG_DEB0, APP, "[%s] delete previous >> system(%s) ", kFn, uLogPeerText(tmpText(name)).c_str());
  if (protocol < kGwProtoTftp || protocol > kGwProtoSftp) {
    ULOG(LOG_DEB0, APP, "[%s] download >> fail", kFn);
    return kGwErrDownload;
  }
  field = checkServer(addr, port, user, password, &why);
  if (!*field && !(why = gwCheckPath(path, protocol == kGwProtoSftp)).empty()) field = "path";
  if (*field) return gwRefuse(kFn, field, why, kGwErrDownload);
  std::string server = path[0] == '/' ? path + 1 : path;
  if (server.empty()) return gwRefuse(kFn, "path", "empty", kGwErrDownload);
  // The tool gets the address that was checked, never the name to resolve
  // again; https alone keeps the name, which its certificate must bear.
  const std::string host = checkedHost(kFn, addr, port, protocol == kGwProtoTftp, true);
  if (host.empty()) return kGwErrDownload;
  const std::string hostPort = host + ":" + std::to_string(port);
  GwArgv argv;
  WgetRc rc;
  SftpPassword secret;
  std::vector<std::string> env;
  switch (protocol) {
    case kGwProtoTftp:
      argv = {gwPath(kTftpClient), "-l", local, "-r", server, "-g", hostPort};
      break;
    case kGwProtoHttp:
    case kGwProtoHttps:
    case kGwProtoFtp: {
      std::string url = protocol == kGwProtoHttp    ? "http://" + hostPort + "/gateway/"
                        : protocol == kGwProtoHttps ? "https://" + std::string(addr) + ":" + std::to_string(port) +
                                                          "/gateway/"
                                                    : "ftp://" + hostPort + "/";
      argv = {"wget", "-O", local};
      const std::string header = protocol == kGwProtoHttp ? hostHeader(addr, port, host) : "";
      if (!header.empty()) argv.insert(argv.end(), {"--header", header});
      argv.push_back(url + gwPercentEncode(server, true));
      if (!rc.write(protocol, user, password)) {
        ULOG(LOG_WARN, APP, "[%s] can not create file(%s)", kFn, "WGETRC");
        return kGwErrDownload;
      }
      env.push_back(rc.env());
      break;
    }
    default:
      argv = sftpArgv(kDownloadScript, host, port, user, {server});
      if (!secret.write(password)) {
        ULOG(LOG_WARN, APP, "[%s] can not create file(%s)", kFn, "password");
        return kGwErrDownload;
      }
      break;
  }
  if (!gwCreateTmpFile(name)) {
    ULOG(LOG_WARN, APP, "[%s] can not create file(/tmp/%s)", kFn, uLogPeerText(name).c_str());
    return kGwErrDownload;
  }
  GwCmdResult res;
  std::vector<std::string> lines;
  gwOutputRun(argv, GwLimit::Download, &res, &lines, env, secret.path());
  rc.remove();
  secret.remove();
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] download >> popen(%s): fail", kFn, "");
    ::unlink(local.c_str());
    return kGwErrDownload;
  }
  ULOG(LOG_DEB0, APP, "[%s] download >> popen(%s): succ", kFn, "");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string shown = uLogPeerText(gwMaskPassword(lines[i], password));
    if (i == 0)
      ULOG(LOG_INFO, APP, "[%s] download >> result: %s", kFn, shown.c_str());
    else
      ULOG(LOG_INFO, APP, kMoreLines, shown.c_str());
  }
  gwLogTimeout(kFn, "download", res, GwLimit::Download);
  if (res.ok() && nonEmptyRegular(local)) {
    ULOG(LOG_DEB0, APP, "[%s] download >> success", kFn);
    return 0;
  }
  ULOG(LOG_DEB0, APP, "[%s] download >> fail", kFn);
  ::unlink(local.c_str());
  return kGwErrDownload;
}

int GwUpload(int protocol, const char* addr, int port, const char* user, const char* password, const char* directory,
             const char* name) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwUpload";
  user = orEmpty(user);
  password = orEmpty(password);
  directory = orEmpty(directory);
  if (protocol != kGwProtoTftp && protocol != kGwProtoFtp && protocol != kGwProtoSftp) {
    ULOG(LOG_DEB0, APP, "[%s] upload >> fail", kFn);
    return kGwErrDownload;
  }
  bool sftp = protocol == kGwProtoSftp;
  std::string why;
  const char* field = checkLocalName(name, sftp, &why);
  if (!*field) field = checkServer(addr, port, user, password, &why);
  if (!*field && *directory && !(why = gwCheckPath(directory, sftp)).empty()) field = "directory";
  if (*field) return gwRefuse(kFn, field, why, kGwErrDownload);
  // ftpput takes its host alone, an IPv6 address without brackets.
  const std::string host = checkedHost(kFn, addr, port, protocol == kGwProtoTftp, protocol != kGwProtoFtp);
  if (host.empty()) return kGwErrDownload;
  const std::string local = gwPath(std::string("/tmp/") + name);

  std::string remote = directory;
  if (!remote.empty() && remote.back() != '/') remote += '/';
  remote += name;
  const std::string hostPort = host + ":" + std::to_string(port);
  GwArgv argv;
  SftpPassword secret;
  if (protocol == kGwProtoTftp)
    argv = {gwPath(kTftpClient), "-r", remote, "-l", local, "-p", hostPort};
  else if (protocol == kGwProtoFtp)
    // busybox ftpput has no other way to take the password: a board keeps
    // it from other users by mounting /proc with hidepid=2.
    argv = {"ftpput", "-v", "-u", user, "-p", password, host, "-P", std::to_string(port), remote, local};
  else
    argv = sftpArgv(kUploadScript, host, port, user, {directory, name});
  // Only a file of the process's own is sent, tested as the tool is given
  // its name: a link or a file someone else put there would hand another
  // file to the server.
  if (!gwTrustedTmpFile(kFn, name)) return kGwErrDownload;
  if (sftp && !secret.write(password)) {
    ULOG(LOG_WARN, APP, "[%s] can not create file(%s)", kFn, "password");
    return kGwErrDownload;
  }
  GwCmdResult res;
  gwStatusRun(argv, GwLimit::Upload, &res, {}, secret.path());
  secret.remove();
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] upload >> popen(%s): fail", kFn, "");
    return kGwErrDownload;
  }
  ULOG(LOG_DEB0, APP, "[%s] upload >> popen(%s): succ", kFn, "");
  ULOG(LOG_DEB0, APP, "[%s] upload >> result: %s", kFn, gwRunText(res).c_str());
  gwLogTimeout(kFn, "upload", res, GwLimit::Upload);
  if (!res.ok()) {
    ULOG(LOG_DEB0, APP, "[%s] upload >> fail", kFn);
    return kGwErrDownload;
  }
  ULOG(LOG_DEB0, APP, "[%s] upload >> success", kFn);
  ::unlink(local.c_str());
  ULOG(LOG_DEB0, APP, "[%s] delete log >> system(%s) ", kFn, uLogPeerText(tmpText(name)).c_str());
  return 0;
}
