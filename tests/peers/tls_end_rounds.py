#!/usr/bin/env python3
"""Rounds of WebSocket connections over TLS that each end with TLS's close notice while the
server is still writing to them: HOST PORT CAFILE ROUNDS [--after OCTETS].

Each round connects, upgrades "/chat", reads until OCTETS (65536 by default) have come after the
upgrade's answer, then sends its close notice (close_notify) and a TCP FIN and reads on until the
server ends the connection. It prints "ROUND <n> <how> <octets>" per round, how being "notify"
(the server's close notice came before its TCP end), "eof" (a TCP close alone), "alert" (a
fatal alert) or "reset", and "DONE" at the end. A round that gets nothing for 30 s prints
"ROUND <n> TIMEOUT <octets>".
"""
import socket
import ssl
import sys

UPGRADE = (
    b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)


def one_round(host, port, context, after):
    sock = socket.create_connection((host, port), timeout=30)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")

    def flush():
        data = outgoing.read()
        if data:
            sock.sendall(data)

    def pump():
        data = sock.recv(1 << 20)
        if data:
            incoming.write(data)
        else:
            incoming.write_eof()
        return bool(data)

    try:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                if not pump():
                    return "eof", 0
        flush()
        tls.write(UPGRADE)
        flush()
        got = 0
        head = b""
        shut = False
        while True:
            try:
                data = tls.read(1 << 20)
            except ssl.SSLWantReadError:
                if not shut and got >= after:
                    # Every record received is read: the notice goes now (its shutdown call
                    # finds nothing to read, where application data would fail it).
                    try:
                        tls.unwrap()
                    except ssl.SSLWantReadError:
                        pass  # our notice is out; the server's comes later
                    flush()
                    sock.shutdown(socket.SHUT_WR)
                    shut = True
                if not pump():
                    return "eof", got
                continue
            except ssl.SSLZeroReturnError:
                return "notify", got
            except ssl.SSLEOFError:
                return "eof", got
            except ssl.SSLError as error:
                reason = error.reason or ""
                if reason == "UNEXPECTED_EOF_WHILE_READING":
                    return "eof", got
                if "_ALERT_" in reason:
                    return "alert", got
                raise
            if not data:
                return "notify", got
            if b"\r\n\r\n" not in head:
                head += data
                if b"\r\n\r\n" not in head:
                    continue
                data = head.split(b"\r\n\r\n", 1)[1]
            got += len(data)
    except ConnectionResetError:
        return "reset", 0
    except socket.timeout:
        return "TIMEOUT", 0
    finally:
        sock.close()


def main():
    host, port, cafile, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    after = int(sys.argv[6]) if len(sys.argv) > 6 and sys.argv[5] == "--after" else 65536
    context = ssl.create_default_context(cafile=cafile)
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    for n in range(1, rounds + 1):
        how, got = one_round(host, port, context, after)
        print("ROUND", n, how, got, flush=True)
    print("DONE", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
