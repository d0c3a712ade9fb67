#!/usr/bin/env python3
"""WebSocket client of the interoperability tests (Python websockets).

Plays a fixed exchange against an echo server at URL and prints "OK" (exit 0) or
"FAIL <what>" (exit 1): text and binary messages of 0 B to 1 MiB, fragmented messages,
a ping answered by its pong, a close started by the server ("close:4001" asks for it) on a
second connection, and finally a close with code 4000 whose answer is printed as
"CLOSED <code>". A wss:// URL is checked against the CA file given with --cafile (certificate
and host name).
"""
import argparse
import asyncio
import os
import random
import ssl
import sys

import websockets

SIZES = [0, 1, 125, 126, 127, 65535, 65536, 1 << 20]


def text_of(size):
    # ASCII with a two-byte character now and then, cut to exactly size bytes of UTF-8.
    chunk = "vrn-\u00e9-0123456789abcdef".encode()
    data = (chunk * (size // len(chunk) + 1))[:size]
    if data and data[-1] >= 0x80 and data[-1:] != b"\xa9":
        data = data[:-1] + b"x"
    return data.decode()


def fail(what):
    print("FAIL", what, flush=True)
    sys.exit(1)


async def exchange(url, compression, cafile):
    kw = dict(max_size=None, compression=compression, open_timeout=10, close_timeout=10)
    if url.startswith("wss:"):
        kw["ssl"] = ssl.create_default_context(cafile=cafile)
    async with websockets.connect(url, **kw) as ws:
        for size in SIZES:
            text = text_of(size)
            await ws.send(text)
            if await asyncio.wait_for(ws.recv(), 20) != text:
                fail(f"text echo of {size} bytes")
            data = os.urandom(size)
            await ws.send(data)
            if await asyncio.wait_for(ws.recv(), 20) != data:
                fail(f"binary echo of {size} bytes")
        fragments = ["first-", "", "second-" * 1000, "third"]
        await ws.send(fragments)
        if await asyncio.wait_for(ws.recv(), 20) != "".join(fragments):
            fail("fragmented text echo")
        pieces = [os.urandom(n) for n in (10, 70000, 1)]
        await ws.send(pieces)
        if await asyncio.wait_for(ws.recv(), 20) != b"".join(pieces):
            fail("fragmented binary echo")
        pong = await ws.ping(b"ping-payload")
        await asyncio.wait_for(pong, 10)
    async with websockets.connect(url, **kw) as ws:
        await ws.send("close:4001:server closes")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            fail("no close after close:4001")
        except websockets.exceptions.ConnectionClosed:
            pass
        if ws.close_code != 4001:
            fail(f"server close code {ws.close_code}, expected 4001")
    ws = await websockets.connect(url, **kw)
    await ws.close(code=4000, reason="client closes")
    print("CLOSED", ws.close_code, flush=True)
    if ws.close_code == 1006:
        fail("the server did not answer the close frame")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--deflate", action="store_true", help="offer permessage-deflate")
    parser.add_argument("--cafile", help="CA certificates that a wss:// server must chain to")
    args = parser.parse_args()
    asyncio.run(asyncio.wait_for(exchange(args.url, "deflate" if args.deflate else None, args.cafile), 120))
    print("OK", flush=True)


main()
