#!/usr/bin/env python3
"""An HTTP/2 client over TLS (ALPN "h2") that commits a connection error while it is still
sending and has read nothing: HOST PORT CAFILE OFFENCE PINGS.

With a small receive buffer, it sends the preface, an empty SETTINGS, PINGS PING frames, the
frame OFFENCE (hex) and 512 KiB more, and prints "SENT". It then waits for a line on its
standard input before it reads anything, and prints "acks=<PING answers> goaway=<error code of
the GOAWAY, -1 when none came> end=<closed|reset|open>" once the GOAWAY came or the reading
ended (end=timeout when nothing came for 20 s).
"""
import socket
import ssl
import struct
import sys


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def main(host, port, cafile, offence, pings):
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["h2"])
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(20)
    raw.connect((host, port))
    tls = context.wrap_socket(raw, server_hostname="localhost")
    if tls.selected_alpn_protocol() != "h2":
        print("NO H2", flush=True)
        return 1
    burst = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
    burst += frame(6, 0, 0, b"pingpong") * pings + bytes.fromhex(offence) + b"\x55" * (512 * 1024)
    try:
        tls.sendall(burst)
    except OSError:
        pass  # what the server does not read is the point
    print("SENT", flush=True)
    sys.stdin.readline()
    acks, goaway, end, data = 0, -1, "open", b""
    try:
        while goaway < 0:
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[0:3], "big"):
                size = int.from_bytes(data[0:3], "big")
                kind, flags, payload = data[3], data[4], data[9:9 + size]
                data = data[9 + size:]
                if kind == 6 and flags & 1:
                    acks += 1
                if kind == 7 and size >= 8:
                    goaway = int.from_bytes(payload[4:8], "big")
                    break
            if goaway >= 0:
                break
            chunk = tls.recv(65536)
            if not chunk:
                end = "closed"
                break
            data += chunk
        if end == "open":
            # After the GOAWAY: the server ends the connection.
            while tls.recv(65536):
                pass
            end = "closed"
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        end = "timeout"
    except (ssl.SSLError, OSError) as error:
        # An end without TLS's close notice is still the server's end.
        end = "reset" if "reset" in str(error).lower() else "closed"
    print(f"acks={acks} goaway={goaway} end={end}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])))
