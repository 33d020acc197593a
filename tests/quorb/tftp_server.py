#!/usr/bin/python3
"""Test TFTP server for the transfer tests (octet mode, no options).

Serves reads of the files under --dir and takes writes into its existing
folders. Binds --addr (127.0.0.1 unless given; an IPv6 one when it has a ':') on a free port and writes the port to --port-file
once it listens; each transfer runs from its own socket, as the protocol
wants.

With --delay-ms, each transfer's first answer goes out that long after its
request, as from a server behind a slow link: time in which another sender
may answer the client first.

A request repeated from the same client address and port is the client's
retransmission (busybox tftp repeats its request after 100 ms without an
answer): it is noted on stderr and ignored, since the transfer it asked for
has already started. A server that starts a second transfer for it, as a
forking server does, opens the uploaded file again and truncates it, possibly
after the first transfer has filled it.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

RRQ, WRQ, DATA, ACK, ERROR = 1, 2, 3, 4, 5
BLOCK = 512
TRIES = 5


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def error(sock, peer, code, text):
    sock.sendto(struct.pack("!HH", ERROR, code) + text.encode() + b"\0", peer)


def exchange(sock, peer, packet, want):
    """Sends packet until the peer answers with want(answer) true; the answer or None."""
    for _ in range(TRIES):
        sock.sendto(packet, peer)
        try:
            while True:
                data, src = sock.recvfrom(BLOCK + 4)
                if src == peer and want(data):
                    return data
        except socket.timeout:
            continue
    return None


def send_file(addr, peer, path, delay):
    sock = socket.socket(family(addr), socket.SOCK_DGRAM)
    sock.bind((addr, 0))
    sock.settimeout(1.0)
    time.sleep(delay)
    with open(path, "rb") as f:
        block = 1
        while True:
            chunk = f.read(BLOCK)
            packet = struct.pack("!HH", DATA, block & 0xFFFF) + chunk
            ok = exchange(sock, peer, packet,
                          lambda d, b=block: len(d) >= 4 and struct.unpack("!HH", d[:4]) == (ACK, b & 0xFFFF))
            if ok is None or len(chunk) < BLOCK:
                break
            block += 1
    sock.close()


def receive_file(addr, peer, f, delay):
    sock = socket.socket(family(addr), socket.SOCK_DGRAM)
    sock.bind((addr, 0))
    sock.settimeout(1.0)
    time.sleep(delay)
    block = 0
    while True:
        data = exchange(sock, peer, struct.pack("!HH", ACK, block & 0xFFFF),
                        lambda d, b=block: len(d) >= 4 and struct.unpack("!HH", d[:4]) == (DATA, (b + 1) & 0xFFFF))
        if data is None:
            break
        block += 1
        f.write(data[4:])
        if len(data) - 4 < BLOCK:
            # The file is complete before the last acknowledgement goes out.
            f.close()
            sock.sendto(struct.pack("!HH", ACK, block & 0xFFFF), peer)
            break
    if not f.closed:
        f.close()
    sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--delay-ms", type=int, default=0)
    a = ap.parse_args()
    root = os.path.realpath(a.dir)

    srv = socket.socket(family(a.addr), socket.SOCK_DGRAM)
    srv.bind((a.addr, 0))
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, a.port_file)

    seen = set()
    while True:
        data, peer = srv.recvfrom(BLOCK + 4)
        if len(data) < 4:
            continue
        op = struct.unpack("!H", data[:2])[0]
        if op not in (RRQ, WRQ):
            continue
        if peer in seen:
            print("repeated request from %s:%d ignored" % peer, file=sys.stderr, flush=True)
            continue
        seen.add(peer)
        fields = data[2:].split(b"\0")
        name = fields[0].decode(errors="replace").lstrip("/")
        path = os.path.realpath(os.path.join(root, name))
        if not path.startswith(root + os.sep):
            error(srv, peer, 2, "Access violation")
            continue
        if op == RRQ:
            if not os.path.isfile(path):
                error(srv, peer, 1, "File not found")
                continue
            threading.Thread(target=send_file, args=(a.addr, peer, path, a.delay_ms / 1000.0), daemon=True).start()
        else:
            try:
                f = open(path, "wb")
            except OSError:
                error(srv, peer, 2, "Access violation")
                continue
            threading.Thread(target=receive_file, args=(a.addr, peer, f, a.delay_ms / 1000.0), daemon=True).start()


if __name__ == "__main__":
    main()
