#!/usr/bin/env python3
"""A WebSocket client that plays the close handshake and tells how the server then ended the
connection: HOST PORT [--tls CAFILE] [--say TEXT] [--start CODE] [--limit SECONDS].

It upgrades "/chat", sends the text TEXT when given (--say: a message that asks the server's
application to close), and starts the close with CODE when given (--start). Otherwise it waits
for the server's close frame and answers it at once with the same code. Data frames before the
close are read and dropped. Once the close frames have crossed it only reads, sending nothing
more and keeping its side open, and prints one line:

  "CLOSED <code> <how> <extra>" when the server ended the connection within SECONDS (20 by
  default) of the handshake's end: <code> the server's close code, <how> "fin" (plain TCP),
  "notify" (the server's TLS close notice, close_notify, came before the TCP end), "eof" (TLS
  ended by the TCP close alone), "alert" (a fatal alert) or "reset"; <extra> the octets that came
  after the close frame (over TLS, after the close notice as well: a second notice would show);
  "HELD <code>" when the server kept the connection open for SECONDS after the handshake;
  "NOCLOSE <what>" when no close frame came (or the upgrade failed).
"""
import argparse
import os
import socket
import ssl
import struct
import sys
import time

UPGRADE = (
    b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)


def frame(opcode, payload):
    # A masked client frame.
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Link:
    """The connection, plain or TLS over memory buffers, so that the TLS end is seen as it is."""

    def __init__(self, args):
        self.sock = socket.create_connection((args.host, args.port), timeout=args.limit)
        self.tls = None
        self.how = "fin"
        if args.tls:
            context = ssl.create_default_context(cafile=args.tls)
            # A TCP close without the notice must read as "eof", never as the notice.
            context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self.flush()
                    if not self.pump():
                        raise ConnectionError("the server ended the handshake")
            self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(1 << 16)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()
        return bool(data)

    def send(self, data):
        if not self.tls:
            self.sock.sendall(data)
            return
        self.tls.write(data)
        self.flush()

    def recv(self):
        """Some octets, or b"" at the end (self.how says which end)."""
        if not self.tls:
            try:
                return self.sock.recv(1 << 16)
            except ConnectionResetError:
                self.how = "reset"
                return b""
        self.how = "eof"
        while True:
            try:
                data = self.tls.read(1 << 16)
                if not data:
                    self.how = "notify"
                return data
            except ssl.SSLWantReadError:
                try:
                    if not self.pump():
                        return b""
                except ConnectionResetError:
                    self.how = "reset"
                    return b""
            except ssl.SSLZeroReturnError:
                self.how = "notify"
                return b""
            except ssl.SSLEOFError:
                return b""
            except ssl.SSLError as error:
                reason = error.reason or ""
                if reason == "UNEXPECTED_EOF_WHILE_READING":
                    return b""
                if "_ALERT_" not in reason:
                    raise
                self.how = "alert"
                return b""

    def rest(self):
        """What reaches the socket after the TLS session ended, until the TCP end."""
        extra = self.incoming.pending if self.tls else 0
        while True:
            try:
                data = self.sock.recv(1 << 16)
            except ConnectionResetError:
                return extra
            if not data:
                return extra
            extra += len(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--tls")
    parser.add_argument("--say")
    parser.add_argument("--start", type=int)
    parser.add_argument("--limit", type=float, default=20)
    args = parser.parse_args()
    link = Link(args)
    link.send(UPGRADE)
    data = b""
    while b"\r\n\r\n" not in data:
        got = link.recv()
        if not got:
            print("NOCLOSE no upgrade:", data[:80], flush=True)
            return 1
        data += got
    head, data = data.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        print("NOCLOSE refused:", head.split(b"\r\n", 1)[0].decode(errors="replace"), flush=True)
        return 1
    if args.say is not None:
        link.send(frame(1, args.say.encode()))
    if args.start is not None:
        link.send(frame(8, struct.pack(">H", args.start)))
    # Frames up to the server's close.
    code = None
    while code is None:
        while len(data) >= 2:
            opcode, n = data[0] & 0x0F, data[1] & 0x7F
            at = 2
            if n == 126:
                if len(data) < 4:
                    break
                n, at = struct.unpack(">H", data[2:4])[0], 4
            elif n == 127:
                if len(data) < 10:
                    break
                n, at = struct.unpack(">Q", data[2:10])[0], 10
            if len(data) < at + n:
                break
            payload, data = data[at:at + n], data[at + n:]
            if opcode == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                break
        if code is not None:
            break
        got = link.recv()
        if not got:
            print("NOCLOSE ended by", link.how, flush=True)
            return 1
        data += got
    if args.start is None:
        link.send(frame(8, struct.pack(">H", code) if code != 1005 else b""))
    # The handshake is over: the server ends the connection now.
    extra = len(data)
    link.sock.settimeout(args.limit)
    try:
        while True:
            got = link.recv()
            if not got:
                break
            extra += len(got)
        extra += link.rest()
    except socket.timeout:
        print("HELD", code, flush=True)
        return 1
    print("CLOSED", code, link.how, extra, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
