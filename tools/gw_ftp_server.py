#!/usr/bin/env python3
"""The loopback ftp server of the demo and the tests (pyftpdlib).

    gw_ftp_server.py ADDRESS PORT FOLDER USER PASSWORD_FILE

One user, USER, whose password is the first line of PASSWORD_FILE (never on
the command line, which every local user sees), who lists, fetches and
stores in FOLDER.

Passive mode only: PORT and EPRT are refused. In active mode the server
connects to the address and port its client names, so a client of any user
would make this process, often root's, open a connection to a port of this
host (a block's listener, say) and write the client's bytes there, a socket
that an owner check takes as root's own.

A passive data connection is taken only from a socket of the control
connection's owner. The listener the server opens for it is seen by every
local user in the kernel's socket tables, and pyftpdlib's own check (the
control connection's address) lets every local user in, since all of them
connect from 127.0.0.1: whoever connected first would have its bytes stored
as the upload, or receive the download. So the owner of the socket at the
other end of each connection is read from the tables (/proc/net/tcp and
tcp6, the row of both ends' addresses and ports, as the programs' owner
check reads them), and a data connection whose owner differs from the
control connection's is closed unread while the listener waits on for the
client's own. A client on another host has no row here: its data
connection must come from its address and have no row either.

A stored file is never replaced: STOR to a name that exists is refused
(550), and nothing is written into a stored file (no APPE, no REST before
a STOR), so a backup that reached the server stays as it came, whoever
learns the account's password.
"""
import errno
import ipaddress
import os
import socket
import struct
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, PassiveDTP
from pyftpdlib.log import logger
from pyftpdlib.servers import FTPServer

# The kernel's TCP states as the tables give them.
TCP_ESTABLISHED, TCP_SYN_RECV, TCP_LISTEN = 0x01, 0x03, 0x0A


class TablesUnreadable(Exception):
    pass


def _table_addr(ip, port, v6):
    """An address and port as a table prints them: the address's 32-bit
    words in memory order, in hex, then the port (an IPv4 address in the
    IPv6 table in its v4-mapped form)."""
    a = ipaddress.ip_address(ip.split("%", 1)[0])
    if v6:
        if a.version == 4:
            a = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + a.packed)
        words = struct.unpack("=4I", a.packed)
    else:
        words = struct.unpack("=I", a.packed)
    return "".join("%08X" % w for w in words) + ":%04X" % port


def _rows(v6):
    """The rows of one table: (local, remote, state, uid, inode)."""
    path = "/proc/net/tcp6" if v6 else "/proc/net/tcp"
    try:
        with open(path) as f:
            lines = f.readlines()[1:]
    except OSError as err:
        raise TablesUnreadable("%s: %s" % (path, err.strerror))
    rows = []
    for line in lines:
        w = line.split()
        try:
            rows.append((w[1].upper(), w[2].upper(), int(w[3], 16), int(w[7]), int(w[9])))
        except (IndexError, ValueError):
            pass
    return rows


def _zero_addr(text):
    return set(text.split(":", 1)[0]) == {"0"}


def _owner_in(v6, peer, local):
    """What one table says of the socket whose own side is peer and whose
    other side is local (each (ip, port)): ("owner", uid), ("closed", None)
    or ("missing", None)."""
    def plain(ip):
        return ip[7:] if ip.startswith("::ffff:") and not v6 else ip
    want = _table_addr(plain(peer[0]), peer[1], v6)
    other = _table_addr(plain(local[0]), local[1], v6)
    rows = _rows(v6)
    for loc, rem, st, uid, inode in rows:
        if loc != want or rem != other:
            continue
        if st == TCP_ESTABLISHED and inode != 0:
            return ("owner", uid)
        if st == TCP_SYN_RECV or (st == TCP_ESTABLISHED and inode == 0):
            # Still in its listener's accept queue: the socket it becomes
            # is the listener's, whose owner is taken.
            port = want.rsplit(":", 1)[1]
            for lloc, _, lst, luid, _ in rows:
                laddr, lport = lloc.rsplit(":", 1)
                if lst == TCP_LISTEN and lport == port and (laddr == want.rsplit(":", 1)[0] or _zero_addr(lloc)):
                    return ("owner", luid)
        return ("closed", None)  # a time-wait or orphaned socket is told as root's
    return ("missing", None)


def peer_owner(sock):
    """The owner of the socket at the other end of sock as the tables tell
    it: ("owner", uid), ("closed", None) or ("missing", None: no socket of
    this host, a client on another host); TablesUnreadable when the table
    that would hold it cannot be read. The IPv6 table first (an IPv4 peer
    there is a v6 socket's, v4-mapped), then the IPv4 one."""
    peer, local = sock.getpeername()[:2], sock.getsockname()[:2]
    v4_peer = ":" not in peer[0] or peer[0].startswith("::ffff:")
    try:
        found = _owner_in(True, peer, local)
    except TablesUnreadable:
        if not v4_peer:
            raise
        found = ("missing", None)  # a kernel without IPv6 has no v6 socket
    if found[0] != "missing" or not v4_peer:
        return found
    return _owner_in(False, peer, local)


def data_refusal(control, data):
    """Why the data connection `data` is not the control connection's
    client's, or None when it is."""
    try:
        theirs, mine = peer_owner(data), peer_owner(control)
    except TablesUnreadable as err:
        return "the socket tables cannot be read (%s)" % err
    if mine[0] == "owner":
        if theirs == mine:
            return None
        if theirs[0] == "owner":
            return "its socket belongs to uid %d, the control connection's to uid %d" % (theirs[1], mine[1])
        return "its socket is %s, the control connection's belongs to uid %d" % (theirs[0], mine[1])
    if mine[0] == "missing" and theirs[0] == "missing":
        return None  # both on another host: the address check decides
    return "the control connection's socket is %s, this one's %s" % (mine[0], theirs[0])


class OwnerCheckedPassiveDTP(PassiveDTP):
    """A passive data listener that takes a connection only from a socket of
    the control connection's owner; any other is closed unread, and the
    listener waits on for the client's own."""

    def handle_accepted(self, sock, addr):
        if self.cmd_channel.connected:
            why = data_refusal(self.cmd_channel.socket, sock)
            if why is not None:
                try:
                    sock.close()
                except OSError:
                    pass
                self.cmd_channel.log("data connection from %s:%s closed unread: %s" % (addr[0], addr[1], why))
                return
        PassiveDTP.handle_accepted(self, sock, addr)


class NoReplaceFS(AbstractedFS):
    """The folder's files as pyftpdlib sees them, but a file opened for
    anything but reading is a new one: made exclusively (O_EXCL, never
    through a link), so that no name that exists is replaced, truncated or
    written into."""

    def open(self, filename, mode):
        if mode in ("r", "rb"):
            return AbstractedFS.open(self, filename, mode)
        flags = os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        flags |= os.O_RDWR if "+" in mode else os.O_WRONLY
        try:
            fd = os.open(filename, flags, 0o666)
        except FileExistsError:
            raise PermissionError(errno.EEXIST, "a stored file is never replaced")
        return os.fdopen(fd, mode)


class PassiveOnlyHandler(FTPHandler):
    """An FTP handler that never connects where a client asks, takes its
    data connections from its client's own sockets only and replaces no
    stored file."""

    passive_dtp = OwnerCheckedPassiveDTP
    abstracted_fs = NoReplaceFS
    _held_reply = None

    # The 150 that starts a transfer waits until the data connection is
    # taken: a client sends a store's bytes only after it, so its data
    # socket is still open, and found as its own in the tables, when the
    # listener checks it (one that had sent everything and closed would
    # have no owner left there). The client connects before it sends the
    # command, as busybox ftpput and wget and Python's ftplib do.
    def respond(self, resp, logfun=logger.debug):
        if resp.startswith("150 ") and self.data_channel is None and self._dtp_acceptor is not None:
            self._held_reply = (resp, logfun)
            return
        self._held_reply = None  # a transfer that ended otherwise (timed out, aborted)
        FTPHandler.respond(self, resp, logfun)

    def _on_dtp_connection(self):
        held, self._held_reply = self._held_reply, None
        if held is not None:
            FTPHandler.respond(self, *held)
        FTPHandler._on_dtp_connection(self)

    def ftp_PORT(self, line):
        self.respond("502 Active mode (PORT) refused: use passive mode.")

    def ftp_EPRT(self, line):
        self.respond("502 Active mode (EPRT) refused: use passive mode.")

    def ftp_STOR(self, file, mode="w"):
        # A restart position would have the store write into the file
        # that stands at the name.
        if self._restart_position:
            self._restart_position = 0
            self.respond("550 A stored file is never written into: REST before a store refused.")
            return
        if os.path.lexists(file):
            self.respond("550 %s exists: a stored file is never replaced." % self.fs.fs2ftp(file))
            return
        return FTPHandler.ftp_STOR(self, file, mode)


def main(argv):
    if len(argv) != 6:
        sys.stderr.write("usage: gw_ftp_server.py ADDRESS PORT FOLDER USER PASSWORD_FILE\n")
        return 2
    addr, port, folder, user, pass_file = argv[1:6]
    with open(pass_file) as f:
        password = f.readline().rstrip("\n")
    authorizer = DummyAuthorizer()
    # The account lists, fetches and stores new files, nothing else: whoever
    # learns its password can neither change a folder's mode nor remove,
    # rename, replace or append to an upload (no SITE CHMOD, DELE, RNFR, MKD,
    # RMD, APPE; a STOR to a name that exists is refused, NoReplaceFS).
    authorizer.add_user(user, password, folder, perm="elrw")
    PassiveOnlyHandler.authorizer = authorizer
    FTPServer((addr, int(port)), PassiveOnlyHandler).serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
