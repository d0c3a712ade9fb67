#!/usr/bin/env python3
"""WebSocket echo server of the interoperability tests (Python websockets).

Listens on 127.0.0.1 at a port the kernel chooses and prints "PORT <n>" once it listens.
Every message goes back as it came (text as text, binary as binary), except a text
"close:<code>[:<reason>]", which makes the server close the connection with that code.
When a connection ends it prints "CLOSE <code>" with the code of the peer's close frame
(1006 when the peer sent none). Runs until killed or until its standard input ends.
With --tls CERT KEY it serves wss:// with that certificate and key.
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def echo(ws, path=None):
    try:
        async for message in ws:
            if isinstance(message, str) and message.startswith("close:"):
                parts = message.split(":", 2)
                await ws.close(code=int(parts[1]), reason=parts[2] if len(parts) > 2 else "")
                break
            await ws.send(message)
    except websockets.exceptions.ConnectionClosed:
        pass
    await ws.wait_closed()
    print("CLOSE", ws.close_code if ws.close_code is not None else 1006, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deflate", action="store_true", help="accept permessage-deflate")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve wss:// with this certificate")
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    server = await websockets.serve(echo, "127.0.0.1", 0, max_size=None, ssl=context,
                                    compression="deflate" if args.deflate else None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    # Standard input ending (the test process gone) ends the server too.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
