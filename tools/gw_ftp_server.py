#!/usr/bin/env python3
"""The loopback ftp server of the demo and the tests (pyftpdlib).

    gw_ftp_server.py ADDRESS PORT FOLDER USER PASSWORD_FILE

One user, USER, whose password is the first line of PASSWORD_FILE (never on
the command line, which every local user sees), with full access to FOLDER.

Passive mode only: PORT and EPRT are refused. In active mode the server
connects to the address and port its client names, so a client of any user
would make this process, often root's, open a connection to a port of this
host (a block's listener, say) and write the client's bytes there, a socket
that an owner check takes as root's own.
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class PassiveOnlyHandler(FTPHandler):
    """An FTP handler that never connects where a client asks."""

    def ftp_PORT(self, line):
        self.respond("502 Active mode (PORT) refused: use passive mode.")

    def ftp_EPRT(self, line):
        self.respond("502 Active mode (EPRT) refused: use passive mode.")


def main(argv):
    if len(argv) != 6:
        sys.stderr.write("usage: gw_ftp_server.py ADDRESS PORT FOLDER USER PASSWORD_FILE\n")
        return 2
    addr, port, folder, user, pass_file = argv[1:6]
    with open(pass_file) as f:
        password = f.readline().rstrip("\n")
    authorizer = DummyAuthorizer()
    # The account lists, fetches and stores, nothing else: whoever learns its
    # password can neither change a folder's mode nor remove, rename or put
    # anything in place of an upload (no SITE CHMOD, DELE, RNFR, MKD, RMD).
    authorizer.add_user(user, password, folder, perm="elrw")
    PassiveOnlyHandler.authorizer = authorizer
    FTPServer((addr, int(port)), PassiveOnlyHandler).serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
