#!/usr/bin/env python3
"""A client that ends its sending side after its request and then reads until the server ends the
connection: HOST PORT REQUEST OUT [--tls CAFILE] [--notify [--no-fin] | --broken | --no-end]
[--alpn PROTOCOL] [--after OCTETS] [--pace MS,OCTETS] [--stall].

REQUEST is a file holding the octets to send. Once they are sent the client shuts its sending
side (TCP FIN); over TLS (--tls) with --notify it sends TLS's close notice (close_notify) before
that, and with --no-fin too only the notice; with --broken it sends a record that cannot be
decrypted (a broken record) in its place. With --after it ends its sending side only once that
many octets have arrived (the answer is under way then). With --pace it reads slowly, waiting MS
ms after each read until OCTETS have arrived, so that the server is still writing when its end
arrives. With --stall it reads nothing more once OCTETS of --after have arrived (it waits until it
is killed), and with --no-end it never ends its sending side. Everything that arrives (over TLS, the plaintext) goes to the file OUT, and it prints
"END <octets> <how>" once the server ended the connection, how being "fin" (plain TCP), "notify"
(the server's close notice came), "eof" (TLS ended by the TCP close alone) or "alert" (the server
sent a fatal alert), or "TIMEOUT <octets>" when nothing came for 30 s.
"""
import argparse
import os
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
    parser.add_argument("--no-fin", action="store_true")
    parser.add_argument("--broken", action="store_true")
    parser.add_argument("--alpn")
    parser.add_argument("--after", type=int, default=0)
    parser.add_argument("--pace", default="0,0")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--no-end", action="store_true")
    args = parser.parse_args()
    pace_ms, pace_until = (int(v) for v in args.pace.split(","))
    with open(args.request, "rb") as f:
        request = f.read()
    sock = socket.create_connection((args.host, args.port), timeout=30)
    # A small receive buffer: the server holds most of its answer when the end reaches it.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    got = 0
    end = "END"
    how = "fin"
    shut = False
    # Over TLS: sends the close notice (--notify) or a broken record (--broken); set once the
    # session is up.
    tls_end = None

    def finish():
        # The end of what this client sends, as the switches say.
        nonlocal shut
        if args.no_end:
            pass
        elif tls_end:
            tls_end()
        if not args.no_fin and not args.no_end:
            sock.shutdown(socket.SHUT_WR)
        shut = True

    def took(data):
        # What arrived is kept; the sending side ends once enough has come, and a paced read
        # waits before the next one.
        nonlocal got
        out.write(data)
        got += len(data)
        if not shut and got >= args.after:
            finish()
            if args.stall:
                # A peer that no longer reads: the server's writes wait until it is killed.
                out.flush()
                time.sleep(3600)
        if got < pace_until:
            time.sleep(pace_ms / 1000)

    with open(args.out, "wb") as out:
        try:
            if not args.tls:
                sock.sendall(request)
                if args.after <= 0:
                    finish()
                while True:
                    data = sock.recv(1 << 20)
                    if not data:
                        break
                    took(data)
            else:
                context = ssl.create_default_context(cafile=args.tls)
                # Some builds read a TCP close without the notice as the notice itself: here it
                # must stay "eof", so that only a real close_notify reads as "notify".
                context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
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

                def end_session():
                    if args.notify:
                        try:
                            tls.unwrap()
                        except ssl.SSLWantReadError:
                            pass  # the notice is out; the server's comes later, or not at all
                        flush()
                    if args.broken:
                        # Application data whose authentication cannot hold.
                        sock.sendall(b"\x17\x03\x03\x00\x40" + os.urandom(64))

                tls_end = end_session
                if args.after <= 0:
                    finish()
                open_stream = True
                how = "eof"
                while True:
                    try:
                        data = tls.read(1 << 20)
                        if not data:
                            how = "notify"
                            break
                        took(data)
                    except ssl.SSLWantReadError:
                        if not open_stream:
                            break
                        open_stream = pump()
                    except ssl.SSLZeroReturnError:
                        how = "notify"
                        break
                    except ssl.SSLEOFError:
                        break
                    except ssl.SSLError as error:
                        # Some builds name the bare TCP close only in the reason. An alert the
                        # server sent names itself there too; any other failure is reported.
                        reason = error.reason or ""
                        if reason == "UNEXPECTED_EOF_WHILE_READING":
                            break
                        if "_ALERT_" not in reason:
                            raise
                        how = "alert"
                        break
        except socket.timeout:
            end = "TIMEOUT"
        except (ConnectionError, ssl.SSLError, OSError) as error:
            end = "ERROR " + str(error).replace("\n", " ")
    print(f"{end} {got} {how}" if end == "END" else f"{end} {got}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
