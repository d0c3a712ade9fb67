#!/usr/bin/env python3
"""WebSocket client of the authentication tests (Python websockets).

Connects to URL, optionally with an "Authorization: Basic" header (--basic user:password) or
after obtaining a one-time session over HTTP (--session http://host:port/vrn/req/auth/session/
user/password, whose reply's first line is the id spent on "/vrn/auth/session/<id>"). Prints
one line and exits 0:
  "OPEN <echo>"   the upgrade was admitted and the text "auth-check" came back
  "CLOSED <code>" the upgrade was answered but the server closed at once with <code>
  "REFUSED"       the server answered the upgrade with no valid reply (or closed without one)
  "HTTP <status>" the session request was refused with that status
With --hold it then stays connected, answering the server's pings, until its standard input
ends, and prints "STILL OPEN" then, or "DROPPED <code>" as soon as the server drops it: the test
decides how long, whatever the time this peer took to start.
"""
import argparse
import asyncio
import base64
import sys
import urllib.error
import urllib.request

import websockets


async def input_ended():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()


async def run(args):
    url = args.url
    headers = {}
    if args.basic:
        headers["Authorization"] = "Basic " + base64.b64encode(args.basic.encode()).decode()
    if args.session:
        try:
            with urllib.request.urlopen(args.session, timeout=10) as reply:
                lines = reply.read().decode().split("\r\n")
        except urllib.error.HTTPError as e:
            print("HTTP", e.code, flush=True)
            return
        url = url.rstrip("/") + "/vrn/auth/session/" + lines[0]
    try:
        ws = await websockets.connect(url, extra_headers=headers, open_timeout=10, close_timeout=5)
    except (websockets.exceptions.InvalidHandshake, OSError, asyncio.TimeoutError, EOFError):
        print("REFUSED", flush=True)
        return
    try:
        await ws.send("auth-check")
        echo = await asyncio.wait_for(ws.recv(), 10)
        print("OPEN", echo, flush=True)
        if args.hold:
            closed = asyncio.ensure_future(ws.wait_closed())
            ended = asyncio.ensure_future(input_ended())
            await asyncio.wait([closed, ended], return_when=asyncio.FIRST_COMPLETED)
            if closed.done():
                print("DROPPED", ws.close_code, flush=True)
            else:
                print("STILL OPEN", flush=True)
            closed.cancel()
            ended.cancel()
    except websockets.exceptions.ConnectionClosed:
        print("CLOSED", ws.close_code, flush=True)
    finally:
        await ws.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--basic")
    parser.add_argument("--session")
    parser.add_argument("--hold", action="store_true")
    args = parser.parse_args()
    asyncio.run(asyncio.wait_for(run(args), 300 if args.hold else 60))


if __name__ == "__main__":
    sys.exit(main())
