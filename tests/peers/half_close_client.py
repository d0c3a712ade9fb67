#!/usr/bin/env python3
"""A client that ends its sending side right after its request and then reads until the server
ends the connection: HOST PORT REQUEST OUT [--tls CAFILE] [--notify] [--alpn PROTOCOL]
[--after OCTETS] [--pace MS,OCTETS].

REQUEST is a file holding the octets to send. Once they are sent the client shuts its sending
side (TCP FIN); over TLS (--tls) with --notify it sends TLS's close notice (close_notify) before
that. With --after it shuts it only once that many octets have arrived (the answer is under
way then). With --pace it reads slowly, waiting MS ms after each read until OCTETS have arrived,
so that the server is still writing when its end arrives. Everything that arrives (over TLS,
the plaintext) goes to the file OUT, and it prints "END <octets>" once the server ended the
connection, or "TIMEOUT <octets>" when nothing came for 30 s.
"""
import argparse
import socket
import ssl
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("request")
    parser.add_argument("out")
    parser.add_argument("--tls")
    parser.add_argument("--notify", action="store_true")
    parser.add_argument("--alpn")
    parser.add_argument("--after", type=int, default=0)
    parser.add_argument("--pace", default="0,0")
    args = parser.parse_args()
    pace_ms, pace_until = (int(v) for v in args.pace.split(","))
    with open(args.request, "rb") as f:
        request = f.read()
    sock = socket.create_connection((args.host, args.port), timeout=30)
    # A small receive buffer: the server holds most of its answer when the end reaches it.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    got = 0
    end = "END"
    shut = False

    def took(data, notify=None):
        # What arrived is kept; the sending side ends once enough has come, and a paced read
        # waits before the next one.
        nonlocal got, shut
        out.write(data)
        got += len(data)
        if not shut and got >= args.after:
            if notify:
                notify()
            sock.shutdown(socket.SHUT_WR)
            shut = True
        if got < pace_until:
            time.sleep(pace_ms / 1000)

    with open(args.out, "wb") as out:
        try:
            if not args.tls:
                sock.sendall(request)
                if args.after <= 0:
                    sock.shutdown(socket.SHUT_WR)
                    shut = True
                while True:
                    data = sock.recv(1 << 20)
                    if not data:
                        break
                    took(data)
            else:
                context = ssl.create_default_context(cafile=args.tls)
                if args.alpn:
                    context.set_alpn_protocols([args.alpn])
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

                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        flush()
                        if not pump():
                            raise ConnectionError("the server ended the handshake")
                flush()
                tls.write(request)
                flush()

                def notify():
                    if args.notify:
                        try:
                            tls.unwrap()
                        except ssl.SSLWantReadError:
                            pass  # the notice is out; the server's comes later, or not at all
                        flush()

                if args.after <= 0:
                    notify()
                    sock.shutdown(socket.SHUT_WR)
                    shut = True
                open_stream = True
                while True:
                    try:
                        data = tls.read(1 << 20)
                        if not data:
                            break
                        took(data, notify)
                    except ssl.SSLWantReadError:
                        if not open_stream:
                            break
                        open_stream = pump()
                    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                        break
        except socket.timeout:
            end = "TIMEOUT"
        except (ConnectionError, ssl.SSLError, OSError) as error:
            end = "ERROR " + str(error).replace("\n", " ")
    print(f"{end} {got}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
