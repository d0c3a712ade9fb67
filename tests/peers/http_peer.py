#!/usr/bin/env python3
"""HTTP/1.1 server of the HTTP client's interoperability tests (Python's http.server).

Listens on 127.0.0.1 at a port the kernel chooses and prints "PORT <n>" once it listens.
Runs until its standard input ends (the test process gone) or it is killed.

Paths:
  /hello                  200 "hello" with Content-Length
  /echo                   200 "<METHOD> <body>"
  /chunked                200, the body "chunked body" in three chunks and a trailer
  /close                  200 without length, the body ends with the connection
  /redirect/<code>?to=P   <code> with Location P
  /cookie/set             sets a=1 (Path=/) and b=2 (Path=/cookie)
  /cookie/show            200 with the request's Cookie header as body
  /basic                  200 "basic ok" for user:pass, else 401 with a Basic challenge
  /digest                 200 "digest ok" for a valid Digest answer (user Mufasa, password
                          "Circle Of Life", MD5, qop auth), else 401 with a fresh challenge
  /tls                    200 with the TLS version of the connection ("plain" without TLS)

With --tls CERT KEY it serves HTTPS with that certificate and key; the handshake runs on the
connection's own thread.
"""
import argparse
import base64
import hashlib
import secrets
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

REALM = "peer@test"
NONCES = set()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_digest(value):
    params = {}
    rest = value[len("Digest "):]
    while rest:
        name, _, rest = rest.partition("=")
        name = name.strip().strip(",").strip()
        rest = rest.lstrip()
        if rest.startswith('"'):
            end = rest.index('"', 1)
            params[name] = rest[1:end]
            rest = rest[end + 1:].lstrip().lstrip(",")
        else:
            val, _, rest = rest.partition(",")
            params[name] = val.strip()
        rest = rest.lstrip()
    return params


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        url = urlsplit(self.path)
        path = url.path
        data = self.body()
        if path == "/hello":
            self.reply(200, b"hello")
        elif path == "/echo":
            self.reply(200, self.command.encode() + b" " + data)
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"chunked", b" ", b"body"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Trailer: done\r\n\r\n")
        elif path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"closed body")
            self.close_connection = True
        elif path.startswith("/redirect/"):
            code = int(path.rsplit("/", 1)[1])
            target = parse_qs(url.query).get("to", ["/echo"])[0]
            self.reply(code, b"moved", [("Location", target)])
        elif path == "/cookie/set":
            self.reply(200, b"set", [("Set-Cookie", "a=1; Path=/"), ("Set-Cookie", "b=2; Path=/cookie")])
        elif path == "/cookie/show":
            self.reply(200, (self.headers.get("Cookie") or "").encode())
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(b"user:pass").decode()
            if self.headers.get("Authorization") == expected:
                self.reply(200, b"basic ok")
            else:
                self.reply(401, b"who?", [("WWW-Authenticate", 'Basic realm="%s"' % REALM)])
        elif path == "/digest":
            self.digest(data)
        elif path == "/tls":
            version = self.connection.version() if isinstance(self.connection, ssl.SSLSocket) else "plain"
            self.reply(200, version.encode())
        else:
            self.reply(404, b"not found")

    def digest(self, data):
        auth = self.headers.get("Authorization") or ""
        if auth.startswith("Digest "):
            p = parse_digest(auth)
            if p.get("nonce") in NONCES and p.get("qop") == "auth":
                ha1 = md5("%s:%s:%s" % (p.get("username"), REALM, "Circle Of Life"))
                ha2 = md5("%s:%s" % (self.command, p.get("uri")))
                expected = md5(":".join([ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""), "auth", ha2]))
                if p.get("response") == expected and p.get("username") == "Mufasa" and p.get("opaque") == "op":
                    self.reply(200, b"digest ok " + self.command.encode() + b" " + data)
                    return
        nonce = secrets.token_hex(16)
        NONCES.add(nonce)
        challenge = 'Digest realm="%s", qop="auth,auth-int", nonce="%s", opaque="op"' % (REALM, nonce)
        self.reply(401, b"digest please", [("WWW-Authenticate", challenge)])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve HTTPS with this certificate")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        # The handshake happens at the first read, on the handler's thread, so one slow client
        # holds up nobody else's accept.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT", server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
