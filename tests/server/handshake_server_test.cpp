// The upgrade request parser under both rule sets, as a table of request heads.
#include <gtest/gtest.h>

#include <vector>

#include "server/handshake_server.h"

using namespace vrn;

namespace {

// Runs the upgrade request parser over a table of request heads and checks either the parsed
// fields or the exact error text. Each row names a rule set, which picks the parser class: rTCP
// builds TvrnWSHandShakeServer, rBase builds TvrnWSHandShakeServer_Base. The test feeds the row's
// lines to that class, then compares the getters with the row, or the message of the
// TvrnWSException with its Error.
enum TRules { rTCP, rBase };

// Rows fill these members by position, so a new member belongs at the end. A trailing member left
// out keeps its default, and the test still compares it: a row that stops after "/x" also demands
// an empty Host, Origin and Version.
struct TParseCase {
  const char* Name;
  TRules Rules;
  std::vector<std::string> Lines;
  const char* Error;  // nullptr: parses
  const char* Get = "";
  const char* Host = "";
  const char* Origin = "";
  // An empty string is a real expectation, unlike nullptr: the Hixie-76 row gives "" and so
  // requires that no key is reported.
  const char* Key = nullptr;  // nullptr: not checked
  const char* Version = "";
  const char* Protocols = "";
  const char* Extensions = "";
  TwsSpecification Spec = spRFC6455;
};

// Shared by the rows that test something else, so that a missing key is not what refuses them.
const char* const kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";

std::vector<TParseCase> Cases() {
  return {
      {"full request", rTCP,
       {"GET /chat HTTP/1.1", "Host: server.example.com", "Upgrade: websocket", "Connection: Upgrade", kKey,
        "Origin: http://example.com", "Sec-WebSocket-Protocol: chat, superchat", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Extensions: permessage-deflate"},
       nullptr, "/chat", "server.example.com", "http://example.com", "dGhlIHNhbXBsZSBub25jZQ==", "13",
       "chat, superchat", "permessage-deflate"},
      {"query stays in the path", rTCP, {"GET /chat?x=1 HTTP/1.1", kKey}, nullptr, "/chat?x=1"},
      {"a path holding HTTP", rTCP, {"GET /aHTTP/b HTTP/1.1", kKey}, nullptr, "/aHTTP/b"},
      {"a path holding HTTP, base rules", rBase, {"GET /HTTP HTTP/1.1", kKey}, nullptr, "/HTTP"},
      {"HTTP/1.0", rTCP, {"GET /chat HTTP/1.0", kKey}, "Error Decoding Header: GET"},
      {"no HTTP", rTCP, {"GET /chat", kKey}, "Error Decoding Header: GET"},
      {"other letter cases", rTCP, {"get /x HTTP/1.1", "upgrade: WebSocket", "connection: keep-alive, Upgrade", kKey},
       nullptr, "/x"},
      {"second protocol after websocket", rTCP, {"GET / HTTP/1.1", "Upgrade: websocket, h2c", kKey},
       "Error Decoding Header: WebSocket"},
      {"keep-alive alone", rTCP, {"GET / HTTP/1.1", "Connection: keep-alive", kKey}, "Error Decoding Header: Upgrade"},
      {"no key", rTCP, {"GET / HTTP/1.1", "Host: h"}, "Error Decoding Header: WebSocket-Key"},
      {"no Host, Origin or version", rTCP, {"GET / HTTP/1.1", kKey}, nullptr, "/"},
      {"two spaces after the colon", rTCP, {"GET / HTTP/1.1", "Host:  h", kKey}, nullptr, "/", " h"},
      {"Hixie-76 keys", rTCP,
       {"GET /demo HTTP/1.1", "Host: example.com", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"},
       nullptr, "/demo", "example.com", "", "", "", "", "", spHixie76},
      {"Hixie-76 keys, base rules", rBase,
       {"GET /demo HTTP/1.1", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5", "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"},
       "Error Decoding Header: WebSocket-Key"},
      {"a header name ending in Host, base rules", rBase, {"GET / HTTP/1.1", "X-Forwarded-Host: h", kKey},
       "Error Decoding Header: Host"},
      {"a header name ending in Host, TCP rules", rTCP, {"GET / HTTP/1.1", "X-Forwarded-Host: h", kKey}, nullptr, "/"},
      {"unknown lines are ignored", rTCP, {"GET / HTTP/1.1", "Cookie: a=b", "", kKey}, nullptr, "/"},
  };
}

TEST(HandshakeServer, ParsesRequestHeads) {
  for (const TParseCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    TStringList lines;
    for (const std::string& line : c.Lines) lines.Add(line);
    try {
      // Parsing has to happen in the constructor: a row with an Error fails at the assertion below
      // if construction returns, before any getter is called.
      TOwned<TvrnWSHandShakeServer_Base> parsed(c.Rules == rTCP ? new TvrnWSHandShakeServer(nullptr, &lines, 100)
                                                                : new TvrnWSHandShakeServer_Base(&lines));
      ASSERT_EQ(c.Error, nullptr) << "parsed";
      EXPECT_EQ(parsed->Get(), c.Get);
      EXPECT_EQ(parsed->Host(), c.Host);
      EXPECT_EQ(parsed->Origin(), c.Origin);
      // Rows that use kKey without naming the key they expect skip this comparison.
      if (c.Key) {
        EXPECT_EQ(parsed->Key(), c.Key);
      }
      EXPECT_EQ(parsed->Version(), c.Version);
      EXPECT_EQ(parsed->Protocols(), c.Protocols);
      EXPECT_EQ(parsed->Extensions(), c.Extensions);
      EXPECT_EQ(parsed->Specification(), c.Spec);
    } catch (const TvrnWSException& e) {
      // Must stay an ASSERT: it leaves the test before a null Error is compared with the message
      // below.
      ASSERT_NE(c.Error, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.Error);
    }
  }
}

}  // namespace
