#!/usr/bin/env python3
"""Signs and verifies JSON Web Tokens with Python's jwt module, one command per input line.

Each line holds tab-separated fields; each answer is one line:
  sign <alg> <key> <payload JSON>     ->  TOKEN <token>        | ERROR <exception class>
  none <payload JSON>                 ->  TOKEN <token> (alg "none", no signature)
  verify <alg> <key> <token>          ->  VALID <payload JSON> | INVALID <exception class>
  ecraw <header JSON> <payload JSON> <key> <hash> <width> <form>
                                      ->  TOKEN <token>
A key is "secret:<text>" (HS) or "file:<path>" (a PEM private key to sign, public key to
verify). ecraw signs header and payload with the cryptography module's ECDSA under the EC
private key and the hash (sha256, sha384, sha512), whatever curve the key has, and writes r and
s big-endian in <width> bytes each; <form> "exact" keeps them so, "extra" appends a zero byte,
"wide" fills r and s to twice the width each. Verification checks exp, nbf and iat as the module does by default, without leeway.
Prints "READY" first; ends at the end of its input.
"""
import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def segment(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def ecraw(header, payload, key, hash_name, width, form):
    private = serialization.load_pem_private_key(key.encode("ascii"), password=None)
    signing_input = segment(header.encode()) + "." + segment(payload.encode())
    digest = {"sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}[hash_name]
    r, s = decode_dss_signature(private.sign(signing_input.encode("ascii"), ec.ECDSA(digest)))
    if form == "wide":
        width *= 2
    signature = r.to_bytes(width, "big") + s.to_bytes(width, "big")
    if form == "extra":
        signature += b"\0"
    return signing_input + "." + segment(signature)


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
    if op == "ecraw":
        return "TOKEN " + ecraw(fields[1], fields[2], key_of(fields[3]), fields[4], int(fields[5]), fields[6])
    return "ERROR unknown command"


def main():
    print("READY", flush=True)
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            print(answer(line.split("\t")), flush=True)


if __name__ == "__main__":
    main()
