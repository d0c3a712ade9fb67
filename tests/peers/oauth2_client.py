#!/usr/bin/env python3
"""An OAuth2 client built on oauthlib (RFC 6749, authorization-code grant) against our server.

  oauth2_client.py <base https URL> <CA file> <client id> <client secret> <redirect URI>
                   <user> <password>

oauthlib makes the requests and reads the replies (it checks the state, the token JSON and the
error replies); urllib carries them, trusting the CA file and following no redirect. The
script signs in through the page's form, exchanges codes with HTTP Basic client credentials and
with the credentials in the body, refreshes, and tries what the server must refuse. It prints one
"<name> <value>" line per observation, then "DONE"; an exception ends it with "ERROR <text>".
"""
import base64
import re
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

from oauthlib.oauth2 import WebApplicationClient
from oauthlib.oauth2.rfc6749 import errors

BASE, CA, CLIENT_ID, SECRET, REDIRECT, USER, PASSWORD = sys.argv[1:8]
SCOPE = ["read", "write"]
TOKEN_URL = BASE + "/vrn/oauth2/token"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(
    urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=CA)), NoRedirect)


def call(url, body=None, headers=None):
    """The status, the headers and the body text of one request."""
    request = urllib.request.Request(url, data=body.encode() if body is not None else None, headers=headers or {})
    try:
        with OPENER.open(request, timeout=30) as reply:
            return reply.status, reply.headers, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def out(name, value):
    print(name, value, flush=True)


def basic(client_id, secret):
    """RFC 6749 section 2.3.1: both form-encoded, then joined and base64-encoded."""
    pair = urllib.parse.quote(client_id, safe="") + ":" + urllib.parse.quote(secret, safe="")
    return {"Authorization": "Basic " + base64.b64encode(pair.encode()).decode(), **FORM}


def error_of(client, text):
    """The error code oauthlib reads from a token reply ('none' when it holds tokens)."""
    try:
        client.parse_request_body_response(text, scope=SCOPE)
        return "none"
    except errors.OAuth2Error as e:
        return e.error


def opens(access):
    status, headers, _ = call(BASE + "/data", headers={"Authorization": "Bearer " + access})
    return status, headers.get("WWW-Authenticate")


def sign_in(client, state):
    """The page, then its form: the redirect's location."""
    _, _, page = call(client.prepare_request_uri(BASE + "/vrn/oauth2/auth", redirect_uri=REDIRECT, scope=SCOPE,
                                                 state=state))
    request_id = re.search(r'name="id" value="([0-9a-f]{64})"', page).group(1)
    query = urllib.parse.urlencode({"request_type": "sign-in", "username": USER, "password": PASSWORD,
                                    "id": request_id})
    status, headers, _ = call(BASE + "/vrn/oauth2/auth?" + query)
    out("signin_status", status)
    return headers.get("Location")


def main():
    # A state, and the client's credentials in HTTP Basic.
    client = WebApplicationClient(CLIENT_ID)
    location = sign_in(client, "x y&z")
    code = client.parse_request_uri_response(location, state="x y&z")["code"]
    out("state_checked", "yes")
    body = client.prepare_request_body(code=code, redirect_uri=REDIRECT, include_client_id=False)
    status, headers, text = call(TOKEN_URL, body, basic(CLIENT_ID, SECRET))
    out("basic_status", status)
    out("basic_cache_control", headers.get("Cache-Control"))
    out("basic_pragma", headers.get("Pragma"))
    tokens = client.parse_request_body_response(text, scope=SCOPE)
    out("basic_token_type", tokens["token_type"])
    out("access_opens", opens(tokens["access_token"])[0])

    # A refresh, with Basic credentials too: the new token opens, the old one no more.
    body = client.prepare_refresh_body(refresh_token=tokens["refresh_token"], scope=SCOPE)
    status, headers, text = call(TOKEN_URL, body, basic(CLIENT_ID, SECRET))
    out("refresh_status", status)
    refreshed = client.parse_request_body_response(text, scope=SCOPE)
    out("refreshed_opens", opens(refreshed["access_token"])[0])
    out("replaced_opens", opens(tokens["access_token"])[0])

    # Credentials in HTTP Basic and in the body at once.
    body = client.prepare_refresh_body(refresh_token=tokens["refresh_token"], scope=SCOPE, client_secret=SECRET)
    status, headers, text = call(TOKEN_URL, body, basic(CLIENT_ID, SECRET))
    out("twice_status", status)
    out("twice_error", error_of(client, text))

    # The code a second time, credentials in the body: refused, and what it issued is revoked.
    body = client.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=SECRET)
    status, headers, text = call(TOKEN_URL, body, FORM)
    out("reuse_status", status)
    out("reuse_cache_control", headers.get("Cache-Control"))
    out("reuse_error", error_of(client, text))
    status, challenge = opens(refreshed["access_token"])
    out("revoked_opens", status)
    out("revoked_challenge", challenge)

    # No state: none comes back. Credentials in the body.
    plain = WebApplicationClient(CLIENT_ID)
    location = sign_in(plain, None)
    out("stateless_redirect_has_state", "yes" if "state=" in location else "no")
    code = plain.parse_request_uri_response(location)["code"]
    body = plain.prepare_request_body(code=code, redirect_uri=REDIRECT, client_secret=SECRET)
    status, headers, text = call(TOKEN_URL, body, FORM)
    out("form_status", status)
    tokens = plain.parse_request_body_response(text, scope=SCOPE)
    out("form_access_opens", opens(tokens["access_token"])[0])

    # A wrong secret in Basic: 401 with the scheme to use.
    body = plain.prepare_refresh_body(refresh_token=tokens["refresh_token"], scope=SCOPE)
    status, headers, text = call(TOKEN_URL, body, basic(CLIENT_ID, "not the secret"))
    out("wrong_status", status)
    out("wrong_challenge", headers.get("WWW-Authenticate"))
    out("wrong_error", error_of(plain, text))

    # Another response type goes back to the client as an error, with its state.
    query = urllib.parse.urlencode({"response_type": "token", "client_id": CLIENT_ID, "redirect_uri": REDIRECT,
                                    "scope": "read", "state": "s1"})
    status, headers, _ = call(BASE + "/vrn/oauth2/auth?" + query)
    out("token_type_status", status)
    try:
        WebApplicationClient(CLIENT_ID).parse_request_uri_response(headers.get("Location"), state="s1")
        out("token_type_error", "none")
    except errors.OAuth2Error as e:
        out("token_type_error", e.error)
    print("DONE", flush=True)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - the test shows what went wrong
        print("ERROR", type(e).__name__, e, flush=True)
        sys.exit(1)
