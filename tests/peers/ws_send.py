#!/usr/bin/env python3
"""Sends one text message to a WebSocket server at URL, waits for one reply and closes.

Prints the reply as "REPLY <text>" (or "NO REPLY" when the server closed first); exit 0 once
the message went out, 1 when the connection failed. A wss:// server's certificate is not
checked: the program's test servers use a self-signed "vrn.pem".
"""
import asyncio
import ssl
import sys

import websockets


async def main(url, text):
    kw = {}
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        kw["ssl"] = context
    sent = False
    try:
        async with websockets.connect(url, open_timeout=10, close_timeout=5, **kw) as ws:
            await ws.send(text)
            sent = True
            try:
                print("REPLY", await asyncio.wait_for(ws.recv(), 10), flush=True)
            except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError):
                print("NO REPLY", flush=True)
    except websockets.exceptions.ConnectionClosed as e:
        # A server told "exit" may be gone before our close frame: that is no failure once
        # the message went out.
        if not sent:
            print("FAIL", e, flush=True)
            sys.exit(1)
    except (OSError, websockets.exceptions.InvalidHandshake, asyncio.TimeoutError) as e:
        print("FAIL", e, flush=True)
        sys.exit(1)


asyncio.run(main(sys.argv[1], sys.argv[2]))
