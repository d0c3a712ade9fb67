#!/usr/bin/env python3
"""Receives numbered messages until the server closes: URL ROUNDS [--cafile CAFILE] [--chatter].

Opens ROUNDS connections to URL one after the other. On each it sends nothing (with --chatter: a
short text every millisecond, so that a server that works in passes makes one after the other)
and records every message the server sends, until the server's close frame. A text message is
"t<n>" and a binary one b"b<n>"; for each connection it prints one line, "ROUND <i> T <n,...>
B <n,...> CLOSE <code>", with the numbers in the order they arrived and the close frame's code
("none" when the connection ended without one; "BAD <what>" for a message of another form).
Once it has answered the close frame it ends the TCP connection itself at once rather than wait
for the server's end. A wss:// URL is checked against CAFILE. Ends with "DONE".
"""
import argparse
import asyncio
import ssl

import websockets


async def chatter(ws):
    try:
        while True:
            await ws.send("x")
            await asyncio.sleep(0.001)
    except (websockets.exceptions.ConnectionClosed, asyncio.CancelledError):
        pass


async def one_round(url, index, kw, talk):
    texts, binaries, bad = [], [], []
    code = "none"
    async with websockets.connect(url, **kw) as ws:
        task = asyncio.ensure_future(chatter(ws)) if talk else None
        try:
            while True:
                message = await ws.recv()
                if isinstance(message, str) and message[:1] == "t" and message[1:].isdigit():
                    texts.append(message[1:])
                elif isinstance(message, bytes) and message[:1] == b"b" and message[1:].isdigit():
                    binaries.append(message[1:].decode())
                else:
                    bad.append(repr(message[:20]))
        except websockets.exceptions.ConnectionClosed as e:
            if e.rcvd is not None:
                code = str(e.rcvd.code)
        if task:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
    line = f"ROUND {index} T {','.join(texts)} B {','.join(binaries)} CLOSE {code}"
    if bad:
        line += " BAD " + " ".join(bad)
    print(line, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("rounds", type=int)
    parser.add_argument("--cafile")
    parser.add_argument("--chatter", action="store_true")
    args = parser.parse_args()
    # Once the close frame has come the round is over (close_timeout: the wait for the server's
    # end of the TCP connection after the answer). Everything that arrives is taken in at once
    # (no bound on the messages waiting for recv), so none of it waits in the socket for the
    # reset of a server that closes while the chatter still comes in.
    kw = dict(max_size=None, max_queue=None, compression=None, open_timeout=30, close_timeout=0.02,
              ping_interval=None)
    if args.url.startswith("wss:"):
        kw["ssl"] = ssl.create_default_context(cafile=args.cafile)
    for index in range(1, args.rounds + 1):
        await one_round(args.url, index, kw, args.chatter)
    print("DONE", flush=True)


asyncio.run(main())
