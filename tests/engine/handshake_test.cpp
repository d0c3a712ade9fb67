// Handshake computations and the HTTP replies a connection writes.
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "compression_fixtures.h"
#include "engine/handshake.h"
#include "engine/http2/http2_frame.h"
#include "memory_connection.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string Written(TMemoryConnection& aConnection) {
  TBytes b = aConnection.Out().TakeAll();
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Handshake, SecWebSocketAcceptOfTheRFC6455Example) {
  EXPECT_EQ(TvrnWSHandshake::GetSecWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A client's key is the base64 text of 16 bytes and nothing else.
TEST(Handshake, SecWebSocketKeyShape) {
  const std::pair<const char*, bool> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+w==", true},
      {"", false},
      {"x", false},
      {"0123456789abcdef", false},          // 16 bytes, not their base64
      {"dGhlIHNhbXBsZSBub25j", false},      // 15 bytes
      {"dGhlIHNhbXBsZSBub25jZQ0=", false},  // 17 bytes
      {"dGhlIHNhbXBsZSBub25jZQ", false},    // no padding
      {"dGhlIHNhbXBsZSBub25jZQ===", false},
      {"dGhlIHNhbXBsZSBub25j*Q==", false},
      {"dGhlIHNhbXBsZSBub25jZ-==", false},  // the URL-safe alphabet is not base64's
      {" dGhlIHNhbXBsZSBub25jZQ=", false},
  };
  for (const auto& [key, valid] : cases) EXPECT_EQ(TvrnWSHandshake::IsValidSecWebSocketKey(key), valid) << key;
}

// The example of the Hixie-76 protocol text.
TEST(Handshake, Hixie76Challenge) {
  Cardinal number = 0, spaces = 0;
  TvrnWSHandshake::GetHixie76KeyNumber("4 @1  46546xW%0l 1 5", number, spaces);
  EXPECT_EQ(number, 4146546015u);
  EXPECT_EQ(spaces, 5u);
  TvrnWSHandshake::GetHixie76KeyNumber("12998 5 Y3 1  .P00", number, spaces);
  EXPECT_EQ(number, 1299853100u);
  EXPECT_EQ(spaces, 5u);
  TIdBytes answer = TvrnWSHandshake::GetHixie76Response("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00",
                                                       BytesToHexStr(Bytes("^n:ds[4U")));
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");
  // Digits beyond 32 bits wrap.
  TvrnWSHandshake::GetHixie76KeyNumber("4294967296 7", number, spaces);
  EXPECT_EQ(number, 7u);
  EXPECT_RAISES(TvrnWSHandshake::GetHixie76KeyNumber("12345", number, spaces), TvrnWSException,
                "Error decoding sec-webSocket-key.");
}

TEST(Handshake, ReplyWritersExactBytes) {
  auto c = MakeShared<TMemoryConnection>();
  c->DoSendResponseCode(404, "Not Found");
  EXPECT_EQ(Written(*c), "HTTP/1.1 404 Not Found\r\n\r\n");

  c->DoSendResponseRedirect("https://example.test/a");
  EXPECT_EQ(Written(*c),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: https://example.test/a\r\n"
            "Server: vrnWebSockets 4.5.0\r\n\r\n");
  // A target made from request data cannot add header lines.
  c->DoSendResponseRedirect("/x\r\nSet-Cookie: a=b");
  EXPECT_EQ(Written(*c),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /xSet-Cookie: a=b\r\n"
            "Server: vrnWebSockets 4.5.0\r\n\r\n");

  c->DoSendResponseHTTP("<p>hi</p>", "text/html", nullptr, 0);
  EXPECT_EQ(Written(*c),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
            "Server: vrnWebSockets 4.5.0\r\n\r\n<p>hi</p>\r\n");

  c->AltSvc = "Alt-Svc: h2=\":443\"";
  TStringList custom;
  custom.Add("X-One: 1");
  custom.Add("X-Two: 2");
  TStringStream body("{}");
  c->DoSendResponseHTTP(&body, "application/json", &custom, 0);
  EXPECT_EQ(Written(*c),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: application/json\r\n"
            "Alt-Svc: h2=\":443\"\r\nX-One: 1\r\nX-Two: 2\r\nServer: vrnWebSockets 4.5.0\r\n\r\n{}\r\n");
}

// On an HTTP/2 connection the replies belong to the HTTP/2 session: HEADERS (and DATA) frames.
TEST(Handshake, RepliesOnHTTP2GoToTheSession) {
  auto c = MakeShared<TMemoryConnection>();
  c->SetTransport(trpHTTP2);
  // Outside any request a status reply opens the server's first stream: :status 404 is 8D.
  c->DoSendResponseCode(404, "Not Found");
  TIdBytes code = c->Out().TakeAll();
  ASSERT_GE(code.size(), 10u);
  EXPECT_EQ(TIdBytes(code.begin() + 3, code.begin() + 10), (TIdBytes{0x01, 0x05, 0, 0, 0, 1, 0x8D}));
  // Stream 3 as a client's request leaves it: open, waiting for the answer.
  c->HTTP2FrameRead()->Streams()->Add(3)->StreamState = h2ssOpen;
  c->DoSendResponseHTTP("x", "text/plain", nullptr, 3);
  TIdBytes reply = c->Out().TakeAll();
  ASSERT_GE(reply.size(), 10u);
  // HEADERS without END_STREAM on stream 3; the body follows as DATA with END_STREAM.
  EXPECT_EQ(TIdBytes(reply.begin() + 3, reply.begin() + 10), (TIdBytes{0x01, 0x04, 0, 0, 0, 3, 0x88}));
  EXPECT_EQ(TIdBytes(reply.end() - 10, reply.end()), (TIdBytes{0, 0, 1, 0x00, 0x01, 0, 0, 0, 3, 'x'}));
}
