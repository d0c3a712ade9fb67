#!/usr/bin/env python3
"""Signs and verifies JSON Web Tokens with Python's jwt module, one command per input line.

Each line holds tab-separated fields; each answer is one line:
  sign <alg> <key> <payload JSON>     ->  TOKEN <token>        | ERROR <exception class>
  none <payload JSON>                 ->  TOKEN <token> (alg "none", no signature)
  verify <alg> <key> <token>          ->  VALID <payload JSON> | INVALID <exception class>
A key is "secret:<text>" (HS) or "file:<path>" (a PEM private key to sign, public key to
verify). Verification checks exp, nbf and iat as the module does by default, without leeway.
Prints "READY" first; ends at the end of its input.
"""
import json
import sys

import jwt


def key_of(text):
    if text.startswith("secret:"):
        return text[len("secret:"):]
    with open(text[len("file:"):], "r", encoding="ascii") as f:
        return f.read()


def answer(fields):
    op = fields[0]
    if op == "sign":
        alg, key, payload = fields[1], key_of(fields[2]), json.loads(fields[3])
        try:
            return "TOKEN " + jwt.encode(payload, key, algorithm=alg)
        except Exception as e:  # noqa: BLE001 - the class is the answer
            return "ERROR " + type(e).__name__
    if op == "none":
        return "TOKEN " + jwt.encode(json.loads(fields[1]), None, algorithm="none")
    if op == "verify":
        alg, key, token = fields[1], key_of(fields[2]), fields[3]
        try:
            payload = jwt.decode(token, key, algorithms=[alg])
            return "VALID " + json.dumps(payload, separators=(",", ":"))
        except Exception as e:  # noqa: BLE001
            return "INVALID " + type(e).__name__
    return "ERROR unknown command"


def main():
    print("READY", flush=True)
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            print(answer(line.split("\t")), flush=True)


if __name__ == "__main__":
    main()
