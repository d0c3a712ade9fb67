// Where a request collected in a buffer stands (what the completion-port engine waits on before
// it runs the request loop), and the loop's overall deadline for a body that drips.
#include <gtest/gtest.h>

#include "http_server_fixture.h"

namespace vrn::test {
namespace {

TIdHTTPRequestProgress::TState StateOf(const std::string& aBytes, const TIdHTTPRequestLimits& aLimits = {}) {
  return HTTPRequestProgress(reinterpret_cast<const Byte*>(aBytes.data()), aBytes.size(), aLimits).State;
}

// Every prefix of a request: incomplete until its head ends, then waiting for its body, and
// complete exactly when its last byte is there (also with the next request behind it).
TEST(HTTPRequestProgress, EachRequestIsCompleteExactlyAtItsEnd) {
  const std::string requests[] = {
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
      "PUT /c HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\nwxyz",
      "POST /d HTTP/1.0\nContent-Length: 2\n\nhi",
      "POST /e HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const size_t crlf = request.find("\r\n\r\n");
    const size_t head = crlf != std::string::npos ? crlf + 4 : request.find("\n\n") + 2;
    for (size_t n = 0; n <= request.size(); ++n) {
      const auto expected = n < head                 ? TIdHTTPRequestProgress::rpIncomplete
                            : n < request.size()     ? TIdHTTPRequestProgress::rpHead
                                                     : TIdHTTPRequestProgress::rpComplete;
      ASSERT_EQ(StateOf(request.substr(0, n)), expected) << request << " at " << n;
    }
    EXPECT_EQ(StateOf(request + "GET /next HTTP/1.1\r\n"), TIdHTTPRequestProgress::rpComplete) << request;
  }
  // What the head says for an early "100 Continue".
  const std::string head = "POST /f HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n";
  TIdHTTPRequestProgress p =
      HTTPRequestProgress(reinterpret_cast<const Byte*>(head.data()), head.size(), TIdHTTPRequestLimits());
  EXPECT_EQ(p.Version, "HTTP/1.1");
  EXPECT_EQ(p.Expect, "100-continue");
  EXPECT_FALSE(p.BodyStarted);
}

// What the loop refuses without reading further is complete at once, however much may follow.
TEST(HTTPRequestProgress, WhatTheLoopRefusesIsCompleteAtOnce) {
  TIdHTTPRequestLimits small;
  small.MaxHead = 100;
  small.MaxLines = 3;
  small.MaxBody = 10;
  small.MaxChunkLine = 20;
  struct TCase {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"a head past its limit, unfinished", "GET /" + std::string(120, 'a')},
      {"too many header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n"},
      {"an empty request line", "\r\n"},
      {"a request line without a version", "GET\r\nHost: h\r\n"},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 0x3\r\n\r\n"},
      {"a length past the body limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n"},
      {"a coding the loop does not take", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"a chunk size that is no number", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"a chunk size line past its limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(30, '1')},
      {"chunk data not ended where its size said", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n"},
      {"chunks past the body limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n"},
      {"a body without a length", "POST / HTTP/1.1\r\n\r\nunannounced"},
  };
  for (const TCase& c : cases) EXPECT_EQ(StateOf(c.Bytes, small), TIdHTTPRequestProgress::rpComplete) << c.Name;
  // Within the limits the same kinds of request wait for the rest.
  EXPECT_EQ(StateOf("GET /" + std::string(80, 'a'), small), TIdHTTPRequestProgress::rpIncomplete);
  EXPECT_EQ(StateOf("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n1234", small),
            TIdHTTPRequestProgress::rpHead);
}

// A body that drips, each byte well within the read time-out, is cut off by the body's overall
// time with 408, by length and by chunks; the handler never sees the request.
TEST(HTTPServerLimits, ADrippingBodyIsAnswered408) {
  for (const char* framing : {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\nFFFF\r\n"}) {
    SCOPED_TRACE(framing);
    THTTPServerFixture f;
    f.Server->BodyTimeOut = 1000;
    f.Start();
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(f.Port));
    ASSERT_TRUE(peer.Send(std::string("POST /drip HTTP/1.1\r\nHost: x\r\n") + framing));
    std::string reply;
    const uint64_t start = GetTickCount64();
    while (reply.find("\r\n\r\n") == std::string::npos && GetTickCount64() - start < 30000) {
      if (!peer.Send("d")) break;
      reply += peer.Receive(4096, 50);
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(f.Requests.load(), 0);
  }
}

}  // namespace
}  // namespace vrn::test
