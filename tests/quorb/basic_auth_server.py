#!/usr/bin/python3
"""Test HTTP(S) server for the download tests.

Serves the files of --dir under /gateway/, asks for Basic credentials when a
user is set (a client sends them only when challenged), and appends one line
per request to --record: user, password and path, tab-separated ("-" for a
request without credentials). Binds 127.0.0.1 on a free port and writes the
port to --port-file once it listens.
"""
import argparse
import base64
import http.server
import os
import ssl
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--record", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    root = os.path.realpath(a.dir)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, code, body=b"", headers=()):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            user, password = "-", "-"
            auth = self.headers.get("Authorization", "")
            if auth.startswith("Basic "):
                try:
                    user, _, password = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
                except Exception:
                    user, password = "?", "?"
            with open(a.record, "a") as rec:
                rec.write("%s\t%s\t%s\n" % (user, password, self.path))
            if a.user and (user, password) != (a.user, a.password):
                self.reply(401, b"unauthorized\n", [("WWW-Authenticate", 'Basic realm="gw"')])
                return
            if not self.path.startswith("/gateway/"):
                self.reply(404, b"not found\n")
                return
            rel = urllib.parse.unquote(self.path[len("/gateway/"):])
            path = os.path.realpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.reply(404, b"not found\n")
                return
            with open(path, "rb") as f:
                self.reply(200, f.read(), [("Content-Type", "application/octet-stream")])

    srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
