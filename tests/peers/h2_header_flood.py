#!/usr/bin/env python3
"""An HTTP/2 client that makes the server wait and sends it many requests meanwhile:
HOST PORT CAFILE CONNECTIONS COUNT REFS AFTER (CAFILE "-": cleartext prior knowledge, else TLS
with ALPN "h2").

Each connection announces stream windows of 0 and asks for /gen on stream 1, so that the
server's reply waits and the requests after it wait too. Then it sends COUNT GETs (END_STREAM)
on streams 3, 5, ...: the first puts a 4000-octet field into the HPACK table, and each refers to
it REFS times (one octet on the wire, 4037 octets decoded). AFTER each GET: "none", "rst" (the
client resets it, CANCEL) or "data" (an empty DATA frame on the ended stream, which the server
answers with RST_STREAM STREAM_CLOSED). A PING follows; once its answer, a GOAWAY or the end
came (or nothing for 30 s) it prints

  SEEN refused=<RST_STREAM REFUSED_STREAM> closed=<RST_STREAM STREAM_CLOSED>
       answered=<HEADERS on those streams> goaway=<code, -1 when none> end=<open|closed|timeout>

on one line, waits for a line on its standard input, closes the connection, prints "CLOSED" and
goes on with the next one.
"""
import select
import socket
import ssl
import struct
import sys
import time

BIG = b"v" * 4000


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def get_block(path, extra=b""):
    # :method GET, :scheme http, :path (literal, name 4), :authority h (literal, name 1).
    return b"\x82\x86\x04" + bytes([len(path)]) + path + b"\x01\x01h" + extra


def headers(stream, block, flags):
    """HEADERS, and CONTINUATION frames past 16384 octets."""
    out = b""
    chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
    for i, chunk in enumerate(chunks):
        last = i == len(chunks) - 1
        if i == 0:
            out += frame(1, flags | (0x04 if last else 0), stream, chunk)
        else:
            out += frame(9, 0x04 if last else 0, stream, chunk)
    return out


def connect(host, port, cafile):
    raw = socket.create_connection((host, port), timeout=30)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if cafile == "-":
        return raw
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["h2"])
    tls = context.wrap_socket(raw, server_hostname="localhost")
    if tls.selected_alpn_protocol() != "h2":
        raise SystemExit("NO H2")
    return tls


class Reader:
    """What the server sends on one connection, taken as it comes."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.refused = self.closed = self.answered = 0
        self.goaway = -1
        self.pong = False
        self.end = "open"

    def take(self):
        while len(self.data) >= 9 and len(self.data) >= 9 + int.from_bytes(self.data[0:3], "big"):
            size = int.from_bytes(self.data[0:3], "big")
            kind, flags = self.data[3], self.data[4]
            stream = int.from_bytes(self.data[5:9], "big") & 0x7FFFFFFF
            payload = self.data[9:9 + size]
            self.data = self.data[9 + size:]
            if kind == 3 and stream >= 3:
                code = int.from_bytes(payload[0:4], "big")
                self.refused += code == 7
                self.closed += code == 5
            elif kind == 1 and stream >= 3:
                self.answered += 1
            elif kind == 4 and not flags & 1:
                self.sock.sendall(frame(4, 1, 0))
            elif kind == 7:
                self.goaway = int.from_bytes(payload[4:8], "big")
            elif kind == 6 and flags & 1 and payload == b"flooded!":
                self.pong = True

    def done(self):
        return self.goaway >= 0 or self.pong or self.end != "open"

    def read(self, wait):
        """Reads what is there (waiting up to wait seconds for the first of it)."""
        try:
            while not self.done():
                pending = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0
                if not pending and not select.select([self.sock], [], [], wait)[0]:
                    return
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.end = "closed"
                    return
                self.data += chunk
                self.take()
                wait = 0
        except socket.timeout:
            self.end = "timeout"
        except OSError:
            self.end = "closed"


def one_connection(host, port, cafile, count, refs, after):
    sock = connect(host, port, cafile)
    reader = Reader(sock)
    out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"\x00\x04\x00\x00\x00\x00") +
           headers(1, get_block(b"/gen"), 0x01)]
    for i in range(count):
        stream = 3 + 2 * i
        extra = (b"\x40\x05x-big\x7f\xa1\x1e" + BIG) if i == 0 else b""
        request = headers(stream, get_block(b"/small", extra + b"\xbe" * refs), 0x01)
        if after == "rst":
            request += frame(3, 0, stream, struct.pack(">I", 8))
        elif after == "data":
            request += frame(0, 0, stream)
        out.append(request)
    out.append(frame(6, 0, 0, b"flooded!"))
    # What the server answers is read as it comes, and nothing more is sent once it ends the
    # connection, as a client does: the GOAWAY is read before the socket's end.
    for part in out:
        try:
            sock.sendall(part)
        except OSError:
            break
        reader.read(0)
        if reader.done():
            break
    deadline = time.monotonic() + 30
    while not reader.done() and time.monotonic() < deadline:
        reader.read(1)
    if not reader.done():
        reader.end = "timeout"
    print("SEEN refused=%d closed=%d answered=%d goaway=%d end=%s" % (
        reader.refused, reader.closed, reader.answered, reader.goaway, reader.end), flush=True)
    sys.stdin.readline()
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
    print("CLOSED", flush=True)


def main(host, port, cafile, connections, count, refs, after):
    for _ in range(connections):
        one_connection(host, port, cafile, count, refs, after)
    return 0


if __name__ == "__main__":
    a = sys.argv
    sys.exit(main(a[1], int(a[2]), a[3], int(a[4]), int(a[5]), int(a[6]), a[7]))
