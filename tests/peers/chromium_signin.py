#!/usr/bin/env python3
"""Signs in through an OAuth2 authorization page with headless Chromium, driven over its
DevTools protocol.

Usage: chromium_signin.py <authorization URL> <username> <password> <redirect URL prefix>

Starts Chromium (headless, a fresh profile that goes afterwards, certificate errors ignored:
the test's servers use their own authority), opens the URL and prints "TITLE <title>", presses
"Allow", fills the sign-in form and presses "Sign In"; then waits until the browser has arrived
at a URL beginning with the prefix and prints "ARRIVED <url>" and "TEXT <the page's text>".
Prints "NOBROWSER <reason>" and exits 3 when Chromium cannot start; exits 1 on any other
failure, after printing "FAILED <reason>".
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

TIMEOUT = 60


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        await self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), TIMEOUT))
            if message.get("id") == mine:
                if "error" in message:
                    raise RuntimeError(message["error"].get("message", "error"))
                return message.get("result", {})

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"].get("text", "exception"))
        return result.get("result", {}).get("value")

    async def wait_for(self, expression):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                if await self.evaluate(expression):
                    return
            except RuntimeError:
                pass  # a page on its way: its context comes and goes
            await asyncio.sleep(0.05)
        raise RuntimeError("timed out waiting for " + expression)


def debugger_port(profile, browser):
    path = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if browser.poll() is not None:
            return None
        try:
            with open(path, encoding="ascii") as f:
                lines = f.read().split()
            if len(lines) >= 2:
                return int(lines[0])
        except OSError:
            pass
        time.sleep(0.05)
    return None


async def sign_in(port, url, user, password, prefix):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=TIMEOUT) as reply:
        page = next(t for t in json.load(reply) if t["type"] == "page")
    async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
        tools = DevTools(ws)
        await tools.call("Page.enable")
        await tools.call("Page.navigate", url=url)
        await tools.wait_for("document.readyState === 'complete' && !!document.getElementById('allow')")
        print("TITLE", await tools.evaluate("document.title"), flush=True)
        await tools.evaluate("document.getElementById('allow').click()")
        await tools.wait_for("!document.getElementById('signin').classList.contains('hidden')")
        await tools.evaluate(
            "document.getElementById('username').value = %s;"
            "document.getElementById('password').value = %s;"
            "document.getElementById('submit').click()" % (json.dumps(user), json.dumps(password)))
        await tools.wait_for("location.href.startsWith(%s) && document.readyState === 'complete'" % json.dumps(prefix))
        print("ARRIVED", await tools.evaluate("location.href"), flush=True)
        print("TEXT", await tools.evaluate("document.body.innerText.trim()"), flush=True)


def main(url, user, password, prefix):
    profile = tempfile.mkdtemp(prefix="vrn_chromium_")
    try:
        try:
            browser = subprocess.Popen(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--ignore-certificate-errors", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                 "about:blank"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as e:
            print("NOBROWSER", e, flush=True)
            return 3
        try:
            port = debugger_port(profile, browser)
            if port is None:
                print("NOBROWSER exited with", browser.poll(), flush=True)
                return 3
            asyncio.run(sign_in(port, url, user, password, prefix))
            return 0
        except Exception as e:  # noqa: BLE001 - reported to the test
            print("FAILED", type(e).__name__, e, flush=True)
            return 1
        finally:
            browser.terminate()
            try:
                browser.wait(10)
            except subprocess.TimeoutExpired:
                browser.kill()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
