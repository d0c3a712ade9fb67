// HTTP/2 requests that wait while much is held for their peer, and what a connection's decoded
// header lists may cost, on the run's engine, in the clear and over TLS. A client keeps a reply
// of 2 MB waiting (its windows shut, the bound on what waits to be sent set low) so that its
// next requests wait too: a waiting request it resets, or that we reset for its error, leaves
// nothing behind, and its errors past the reset allowance end it; header blocks that refer
// thousands of times to one large table entry are refused past the connection's budget and
// never held, and each connection's end gives back what it held; a request freed outside a read
// (by the window time-out, by another thread's reset, by the socket's drain) is answered with
// its push at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_process.h"
#include "common/process_status.h"
#include "common/run_program.h"
#include "common/wait_until.h"
#include "engine/http2/http2_frame.h"
#include "server_fixture.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {
namespace {

// The reply of /gen: larger than the bound, so that it holds the next requests back.
constexpr size_t cHeldReply = size_t(2) << 20;
// MaxMessageSize of these servers: the bound on what waits to be sent is then 1,064,960 octets,
// and requests wait past half of it.
constexpr Int64 cHeldMaxMessage = 16384;
// The budget of decoded header lists set low here.
constexpr Int64 cHeldBudget = Int64(1) << 20;

// The WebSocket server answering /gen with cHeldReply octets and anything else with a few, its
// budget of header lists low; TLS on when asked.
struct THeldServer : TServerFixture {
  explicit THeldServer(bool aTLS) {
    Server->HTTP2Options()->Enabled = true;
    Server->HTTP2Options()->WindowTimeOut = 120000;
    Server->HTTP2Options()->Settings()->HeaderListBudget = cHeldBudget;
    Server->Options()->MaxMessageSize = cHeldMaxMessage;
    Server->OnHTTP2Request = [](TvrnWSConnection* c, TStringList* aHeaders, const TIdBytes&, Integer aStream, Integer,
                                TStream*) {
      const bool gen = aHeaders->Values(":path") == "/gen";
      static_cast<TvrnWSConnection_Base_HTTP2*>(c)->DoSendHTTP2ResponseText(
          gen ? std::string(cHeldReply, 'g') : std::string("small"), "text/plain", nullptr, aStream);
    };
    if (aTLS) TTestCertificates::Serve(*Server);
    Start();
  }
  // The flooding peer (tests/peers/h2_header_flood.py) against this server.
  std::vector<std::string> Peer(bool aTLS, int aConnections, int aCount, int aRefs, const std::string& aAfter) {
    return PythonPeer("h2_header_flood.py",
                      {"127.0.0.1", std::to_string(Port), aTLS ? TTestCertificates::Get().CA : "-",
                       std::to_string(aConnections), std::to_string(aCount), std::to_string(aRefs), aAfter});
  }
};

// A field of the peer's line "SEEN name=value ...".
int SeenValue(const std::string& aLine, const std::string& aName) {
  const size_t at = aLine.find(aName + "=");
  return at == std::string::npos ? -100 : std::stoi(aLine.substr(at + aName.size() + 1));
}

// Heap a connection may leave behind once it has ended (the parked connection's own buffers).
constexpr size_t cHeldAfterEnd = size_t(4) << 20;
// What the server may take for the reply of /gen while a connection waits on it: the reply, the
// handler's copies of it while it is made, and the connection's own buffers.
constexpr size_t cHeldWhileWaiting = 4 * cHeldReply + (size_t(4) << 20);

}  // namespace

// Twenty-four requests of a megabyte of decoded headers each (within the budget one at a time)
// wait behind the reply, and each is reset as soon as it waits, by the client (CANCEL) or by us
// (RST_STREAM STREAM_CLOSED for the DATA sent on it after its end): each goes at once with its
// list, so the server never holds more than about one of them, in the clear and over TLS.
TEST(HTTP2Held, WaitingRequestsResetEitherWayLeaveNothingBehind) {
  constexpr int cRequests = 24;
  constexpr int cRefs = 250;  // 250 x 4037 octets: a megabyte decoded, from 250 octets
  struct TRow {
    const char* Name;
    bool TLS;
    const char* After;
  } rows[] = {{"the client resets them, cleartext", false, "rst"},
              {"we reset them for the DATA after their end, cleartext", false, "data"},
              {"the client resets them, TLS", true, "rst"},
              {"we reset them for the DATA after their end, TLS", true, "data"}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THeldServer f(row.TLS);
    THeapPeakWatch heap;
    TPeerProcess peer(f.Peer(row.TLS, 1, cRequests, cRefs, row.After));
    const std::optional<std::string> seen = peer.WaitForLine("SEEN ", 60000 * cSlowBuildFactor);
    const size_t most = heap.Stop();
    ASSERT_TRUE(seen.has_value()) << peer.AllOutput();
    EXPECT_EQ(SeenValue(*seen, "goaway"), -1) << *seen;
    EXPECT_EQ(SeenValue(*seen, "refused"), 0) << *seen;
    EXPECT_EQ(SeenValue(*seen, "closed"), std::string(row.After) == "data" ? cRequests : 0) << *seen;
    EXPECT_LT(most, cHeldWhileWaiting + size_t(cHeldBudget)) << most << " octets more on the heap";
    peer.WriteInput("close\n");
    EXPECT_TRUE(peer.WaitForLine("CLOSED", 10000 * cSlowBuildFactor).has_value());
    EXPECT_EQ(peer.Wait(10000), 0) << peer.AllOutput();
    EXPECT_EQ(f.Events.Errors(), "");
  }
}

// A client that keeps erring is ended as one that keeps cancelling is: 1100 requests whose DATA
// after their end we answer with RST_STREAM STREAM_CLOSED, or whose lists of 8 MB decoded each
// (2000 references to the 4000-octet entry) we refuse, end with GOAWAY ENHANCE_YOUR_CALM once
// the allowance of 1000 is spent, the heap meanwhile within the budget and a margin.
TEST(HTTP2Held, APeerThatKeepsErringIsEndedPastTheResetAllowance) {
  struct TRow {
    const char* Name;
    int Refs;
    const char* After;
    const char* Counted;
  } rows[] = {{"DATA after their end", 0, "data", "closed"}, {"lists past the budget", 2000, "none", "refused"}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THeldServer f(false);
    THeapPeakWatch heap;
    TPeerProcess peer(f.Peer(false, 1, 1100, row.Refs, row.After));
    const std::optional<std::string> seen = peer.WaitForLine("SEEN ", 60000 * cSlowBuildFactor);
    const size_t most = heap.Stop();
    ASSERT_TRUE(seen.has_value()) << peer.AllOutput();
    EXPECT_EQ(SeenValue(*seen, "goaway"), 11) << *seen;
    EXPECT_GE(SeenValue(*seen, row.Counted), 1000) << *seen;
    EXPECT_LT(SeenValue(*seen, row.Counted), 1100) << *seen;
    EXPECT_LT(most, cHeldWhileWaiting + size_t(cHeldBudget)) << most << " octets more on the heap";
    peer.WriteInput("close\n");
    EXPECT_EQ(peer.Wait(10000), 0) << peer.AllOutput();
  }
}

// The amplified client: thirty requests whose header blocks of 2 KB each decode to 8 MB wait
// behind the reply. The server refuses each (REFUSED_STREAM: the budget has no room for it)
// and holds none of it, so its heap stays within the budget and a margin while the client is
// connected; each of three connections in a row gives back what it held when it ends. Both
// server classes, in the clear and over TLS.
TEST(HTTP2Budget, AmplifiedHeaderListsStayWithinTheBudgetAndGoWithTheConnection) {
  constexpr int cRequests = 30;
  constexpr int cConnections = 3;
  struct TRow {
    const char* Name;
    bool HTTPServer;
    bool TLS;
  } rows[] = {{"WebSocket server, cleartext", false, false},
              {"WebSocket server, TLS", false, true},
              {"HTTP server, cleartext", true, false},
              {"HTTP server, TLS", true, true}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TWSHTTPServerFixture http;
    std::optional<THeldServer> ws;
    Word port = 0;
    TServerEvents* events = nullptr;
    if (row.HTTPServer) {
      http.Server->HTTP2Options()->Enabled = true;
      http.Server->HTTP2Options()->WindowTimeOut = 120000;
      http.Server->HTTP2Options()->Settings()->HeaderListBudget = cHeldBudget;
      http.Server->Options()->MaxMessageSize = cHeldMaxMessage;
      http.Server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* aRequest, TIdHTTPResponseInfo* aResponse) {
        aResponse->ContentText = aRequest->Document == "/gen" ? std::string(cHeldReply, 'g') : std::string("small");
        aResponse->SetContentType("text/plain");
      };
      if (row.TLS) TTestCertificates::Serve(*http.Server);
      http.Start();
      port = http.Port;
      events = &http.Events;
    } else {
      ws.emplace(row.TLS);
      port = ws->Port;
      events = &ws->Events;
    }
    THeapPeakWatch heap;
    const size_t base = heap.Base();
    TPeerProcess peer(PythonPeer("h2_header_flood.py",
                                 {"127.0.0.1", std::to_string(port), row.TLS ? TTestCertificates::Get().CA : "-",
                                  std::to_string(cConnections), std::to_string(cRequests), "2000", "none"}));
    for (int i = 0; i < cConnections; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i + 1));
      const std::optional<std::string> seen = peer.WaitForLine("SEEN ", 60000 * cSlowBuildFactor);
      ASSERT_TRUE(seen.has_value()) << peer.AllOutput();
      EXPECT_EQ(SeenValue(*seen, "refused"), cRequests) << *seen;
      EXPECT_EQ(SeenValue(*seen, "goaway"), -1) << *seen;
      peer.WriteInput("close\n");
      ASSERT_TRUE(peer.WaitForLine("CLOSED", 10000 * cSlowBuildFactor).has_value()) << peer.AllOutput();
      EXPECT_TRUE(WaitUntil([&] { return HeapInUse() < base + cHeldAfterEnd; }, 10000 * cSlowBuildFactor))
          << HeapInUse() - base << " octets more on the heap after the connection ended";
    }
    const size_t most = heap.Stop();
    EXPECT_LT(most, cHeldWhileWaiting + size_t(cHeldBudget)) << most << " octets more on the heap while connected";
    EXPECT_EQ(peer.Wait(10000), 0) << peer.AllOutput();
    EXPECT_EQ(events->Errors(), "");
  }
}

namespace {

// The HTTP server answering /gen with ReplySize octets made in memory, /index.html with a page
// that pushes /style.css, anything else with a few octets; it remembers the connection of /gen.
struct TPushServer : TWSHTTPServerFixture {
  TPushServer() {
    Server->HTTP2Options()->Enabled = true;
    Server->Options()->MaxMessageSize = cHeldMaxMessage;
    TStringList links;
    links.Add("/style.css");
    Server->PushPromiseAddPreLoadLinks("/index.html", &links);
    Server->OnCommandGet = [this](TIdContext* aContext, TIdHTTPRequestInfo* aRequest, TIdHTTPResponseInfo* aResponse) {
      const std::string& doc = aRequest->Document;
      if (doc == "/gen") {
        std::lock_guard<std::mutex> g(Lock);
        GenConnection = TvrnWSServer_Net_Base::ContextConnection(aContext);
      }
      aResponse->ContentText = doc == "/gen"          ? std::string(ReplySize, 'g')
                               : doc == "/index.html" ? std::string("<html>page</html>")
                                                      : std::string("body {}");
      aResponse->SetContentType("text/plain");
    };
  }
  // The server stops, then the connection it may have left here is let go of (before the server
  // itself goes).
  ~TPushServer() {
    Server->SetActive(false);
    std::lock_guard<std::mutex> g(Lock);
    GenConnection.reset();
  }
  // The size of /gen's reply.
  size_t ReplySize = cHeldReply;
  std::mutex Lock;
  TvrnWSConnectionServerPtr GenConnection;
};

}  // namespace

// A client whose first request's window stays shut (so the reply to it holds its next request
// back) asks for /index.html and then sends nothing at all. What frees the waiting request, the
// window time-out resetting the first stream or another thread resetting it, hands it on in
// the same pass or in one asked for at once: its answer comes, and with it the promised stream
// and the pushed reply, before the client says anything more (with no idle time-out, nothing
// else would bring them).
TEST(HTTP2Held, ARequestFreedOutsideAReadIsAnsweredWithItsPush) {
  struct TRow {
    const char* Name;
    bool WindowTimeOut;
  } rows[] = {{"the window time-out resets the stream that held it", true},
              {"another thread resets the stream that held it", false}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TPushServer f;
    f.Server->HTTP2Options()->WindowTimeOut = row.WindowTimeOut ? 500 : 120000;
    f.Server->HTTP2Options()->IdleTimeOut = 0;
    f.Start();
    TRawPeer peer;
    ASSERT_TRUE(peer.Connect(f.Port));
    // The connection's window wide open; the streams' at 65535, far less than /gen.
    const std::string get = std::string("\x82\x86\x04\x04/gen\x01\x01h", 11);
    const std::string index = std::string("\x82\x86\x85\x01\x01h", 6);
    ASSERT_TRUE(peer.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + HTTP2Frame(4, 0, 0, "") +
                          HTTP2Frame(8, 0, 0, std::string("\x40\x00\x00\x00", 4)) + HTTP2Frame(1, 5, 1, get) +
                          HTTP2Frame(1, 5, 3, index)));
    // The page waits behind /gen's reply.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(f.Lock);
          return f.GenConnection != nullptr && f.GenConnection->HTTP2FrameRead()->HeldRequests() > 0;
        },
        10000 * cSlowBuildFactor));
    if (!row.WindowTimeOut) {
      // Another thread resets the stream that holds it.
      std::lock_guard<std::mutex> g(f.Lock);
      f.GenConnection->ResetHTTP2Stream(1, h2erCANCEL);
    }
    int reset = -1;
    bool promised = false, pushed = false, answered = false;
    const uint64_t until = GetTickCount64() + 20000 * cSlowBuildFactor;
    while (!(pushed && answered) && GetTickCount64() < until) {
      const THTTP2PeerFrame fr = ReadHTTP2Frame(peer, 1000);
      if (fr.Type == 0xFF) continue;
      if (fr.Type == 3 && fr.Stream == 1) reset = static_cast<int>(static_cast<uint8_t>(fr.Payload[3]));
      if (fr.Type == 5 && fr.Stream == 3) promised = true;
      if (fr.Type == 0 && (fr.Flags & 1) && fr.Stream == 3) answered = true;
      if (fr.Type == 0 && (fr.Flags & 1) && fr.Stream == 2) pushed = true;
      ASSERT_NE(fr.Type, 7) << "GOAWAY";
    }
    if (row.WindowTimeOut) {
      EXPECT_EQ(reset, 8) << "RST_STREAM CANCEL on the stream whose window stayed shut";
    }
    EXPECT_TRUE(answered) << "the waiting request's answer";
    EXPECT_TRUE(promised) << "its PUSH_PROMISE";
    EXPECT_TRUE(pushed) << "the pushed reply";
    EXPECT_EQ(f.Events.Errors(), "");
  }
}

// nghttp with windows of a gigabyte asks for a reply of 8 MB and a page that pushes a style
// sheet at once: the page waits while the reply's octets are with the socket, and is raised
// when the socket has taken them, outside a read (on the completion port). Its pushed stream comes with it, and nghttp
// ends with every stream whole, in the clear and over TLS.
TEST(HTTP2Held, NghttpGetsThePushOfAPageThatWaitedForTheSocket) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "cleartext");
    TPushServer f;
    f.ReplySize = 4 * cHeldReply;
    if (tls) TTestCertificates::Serve(*f.Server);
    f.Start();
    const std::string base = (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(f.Port);
    int code = -1;
    const std::string out =
        RunProgram({"nghttp", "-ns", "-w", "30", "-W", "30", "--timeout=60", base + "/gen", base + "/index.html"},
                   &code, 90000 * cSlowBuildFactor);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("/style.css"), std::string::npos) << out;
    EXPECT_NE(out.find("/index.html"), std::string::npos) << out;
    EXPECT_EQ(f.Events.Errors(), "");
  }
}

}  // namespace vrn::test
