// The client's opening handshake against a raw loopback server: the upgrade request byte for
// byte (one send), and what the client makes of each kind of reply.
#include <gtest/gtest.h>

#include "client_fixtures.h"
#include "common/text_lines.h"
#include "transport/text/coder_mime.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The offer lines a client with permessage-deflate enabled writes.
std::vector<std::string> DeflateOffer() {
  // The expected offer comes from the engine's own writer, so the request test checks where these
  // lines stand in the head, not their wording: a change in WriteHeader changes both sides alike.
  TvrnWSExtensions extensions;
  extensions.SetMode(appClient);
  extensions.PerMessage_Deflate()->SetEnabled(true);
  TStringList lines;
  extensions.WriteHeader(&lines);
  return lines.ToStringArray();
}

}  // namespace

// Each case sets up a client, lets it send its request and compares the head line by line, order
// included. The server never replies, so only the request is under test here.
TEST(WSClientHandshake, UpgradeRequestLineByLineInOneSend) {
  struct TCase {
    const char* Name;
    std::function<void(TvrnWSClient&)> Setup;
    // The port is a parameter because each case starts its own server, whose port is known only
    // once it runs.
    std::function<std::vector<std::string>(const std::string& aPort)> Lines;
  };
  std::vector<TCase> cases = {
      {"defaults", [](TvrnWSClient&) {},
       [](const std::string& p) {
         // The "*" entry is a placeholder: the key is random, so the loop below checks its form
         // instead. With no Origin set the line carries the bare host, without the port. The empty
         // last entry is the blank line that ends the head.
         return std::vector<std::string>{"GET /chat?room=1 HTTP/1.1", "Host: 127.0.0.1:" + p, "Upgrade: websocket",
                                         "Connection: Upgrade", "Sec-WebSocket-Key: *", "Origin: 127.0.0.1",
                                         "Sec-WebSocket-Version: 13", ""};
       }},
      {"everything offered",
       [](TvrnWSClient& c) {
         c.Options()->Origin = "http://origin.example";
         c.RegisterProtocol("chat");
         c.RegisterProtocol("superchat");
         c.Authentication()->Enabled = true;
         c.Authentication()->User = "u";
         c.Authentication()->Password = "p";
         // Basic and Token enabled together give two Authorization lines, not one in place of the
         // other. The Basic value is the base64 of "user:password": "u:p" gives "dTpw".
         c.Authentication()->Basic()->Enabled = true;
         c.Authentication()->Token()->Enabled = true;
         c.Authentication()->Token()->AuthToken = "t0k";
         c.Extensions()->PerMessage_Deflate()->SetEnabled(true);
         // The handler gets the lines before they are sent and may change them. Its addition lands
         // behind the version line and still ahead of the closing blank line.
         c.OnHandshake = [](TvrnWSConnection*, TStringList& h) { h.Add("X-Test: 1"); };
       },
       [](const std::string& p) {
         // With a token the path stays as it is.
         std::vector<std::string> lines{"GET /chat?room=1 HTTP/1.1",
                                        "Host: 127.0.0.1:" + p,
                                        "Upgrade: websocket",
                                        "Connection: Upgrade",
                                        "Sec-WebSocket-Key: *",
                                        "Origin: http://origin.example",
                                        "Sec-WebSocket-Protocol: chat,superchat",
                                        "Authorization: Basic dTpw",
                                        "Authorization: Bearer t0k"};
         for (const std::string& offer : DeflateOffer()) lines.push_back(offer);
         lines.insert(lines.end(), {"Sec-WebSocket-Version: 13", "X-Test: 1", ""});
         return lines;
       }},
      {"credentials in the path",
       [](TvrnWSClient& c) {
         // With neither Basic nor Token enabled, user and password travel in the request path.
         // That path replaces the URL's own "/chat?room=1", and no Authorization line is written.
         c.Authentication()->Enabled = true;
         c.Authentication()->User = "u";
         c.Authentication()->Password = "p";
       },
       [](const std::string& p) {
         return std::vector<std::string>{"GET /vrn/auth/url/u/p HTTP/1.1", "Host: 127.0.0.1:" + p, "Upgrade: websocket",
                                         "Connection: Upgrade", "Sec-WebSocket-Key: *", "Origin: 127.0.0.1",
                                         "Sec-WebSocket-Version: 13", ""};
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawServer server;
    auto client = NewClient(server.URL() + "/chat?room=1");
    c.Setup(*client);
    // Connect must not wait here: this same thread plays the server, and nobody would accept or
    // read while it was blocked.
    client->Connect(0);
    ASSERT_TRUE(server.Accept());
    std::string head = server.ReadHead();
    // These are equal only if the first receive already held the whole head. A head written line
    // by line could arrive in pieces and fail here.
    EXPECT_EQ(server.FirstReceive, head);
    std::vector<std::string> got = CRLFLines(head), expected = c.Lines(std::to_string(server.Port));
    // This has to stop the test on a mismatch, because the loop indexes both lists by the length
    // of one and would read past the end of a shorter expected list.
    ASSERT_EQ(got.size(), expected.size()) << head;
    for (size_t i = 0; i < got.size(); ++i) {
      if (expected[i] != "Sec-WebSocket-Key: *") {
        EXPECT_EQ(got[i], expected[i]);
        continue;
      }
      // 16 random bytes, none of them 255, in base64.
      std::string key = got[i].substr(std::string("Sec-WebSocket-Key: ").size());
      // 16 bytes are five groups of three and one byte over: 5 * 4 characters, then 4 more with
      // padding, make 24.
      EXPECT_EQ(key.size(), 24u) << got[i];
      TIdBytes bytes = TIdDecoderMIME::DecodeBytes(key);
      EXPECT_EQ(bytes.size(), 16u);
      for (Byte b : bytes) EXPECT_NE(b, 255);
    }
  }
}

// The Host line leaves the port out for 80 and 443 and brackets an IPv6 literal (RFC 3986); the
// Origin line is the host as given.
TEST(WSClientHandshake, HostLine) {
  // The choice goes by the port number alone: 443 is left out although no case sets up TLS. A host
  // that already has its brackets does not get a second pair.
  struct {
    const char* Host;
    Integer Port;
    const char* Line;
  } cases[] = {
      {"example.com", 80, "Host: example.com"},
      {"example.com", 443, "Host: example.com"},
      {"example.com", 8080, "Host: example.com:8080"},
      {"::1", 8080, "Host: [::1]:8080"},
      {"2001:db8::5", 443, "Host: [2001:db8::5]"},
      {"[::1]", 8080, "Host: [::1]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TRawServer server;
    // The link goes to the loopback server, while the connection below is told a different host
    // and port. So the lines for example.com can be checked without resolving or reaching it.
    TOwned<TIdTCPClient> tcp(Make<TIdTCPClient>(nullptr));
    tcp->SetHost("127.0.0.1");
    tcp->SetPort(server.Port);
    tcp->Connect();
    ASSERT_TRUE(server.Accept());
    auto connection = MakeShared<TvrnWSConnectionClient>();
    connection->SetHost(c.Host);
    connection->SetPort(c.Port);
    connection->SetTransport(trpRFC6455);
    // This sends the request and has to return without waiting for a reply, since the head is read
    // next on this same thread and no answer is ever sent.
    connection->DoInitialize(tcp.get());
    std::vector<std::string> lines = CRLFLines(server.ReadHead());
    // Origin is the sixth line, behind the request line, Host, Upgrade, Connection and the key, so
    // index 5 needs at least six lines.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], c.Line);
    EXPECT_EQ(lines[5], std::string("Origin: ") + c.Host);
    // The TCP client belongs to the local owner above and was only handed over as a raw pointer,
    // so the connection lets go of it before both go out of scope.
    connection->SetTCPConnection(nullptr);
  }
}

// A "tcp" URL sends nothing and is connected at once; writes go out as they are.
TEST(WSClientHandshake, PlainTCPHasNoHandshake) {
  TRawServer server;
  TClientEvents events;
  auto client = NewClient("tcp://127.0.0.1:" + std::to_string(server.Port), &events);
  // A waiting Connect is fine before Accept here: the system completes the TCP connection while it
  // is still queued on the listening socket, and nothing is expected from the server.
  EXPECT_TRUE(client->Connect(cConnectMs));
  EXPECT_EQ(events.Connects, 1);
  ASSERT_TRUE(server.Accept());
  client->WriteData("raw bytes");
  // The text is 9 bytes long. A handshake or a frame header sent ahead of it would take up the
  // first of those bytes and fail the comparison.
  EXPECT_EQ(server.Receive(9), "raw bytes");
}

// Each case prepares the client's offers, answers its request with a reply of its own and then
// expects either a connection or a given first exception text.
TEST(WSClientHandshake, ReplyChecks) {
  const std::string ok = "";
  struct TCase {
    const char* Name;
    std::function<void(TvrnWSClient&)> Setup;
    // The reply is built from the request head because a valid Sec-WebSocket-Accept is derived
    // from the key in it.
    std::function<std::string(const std::string& aHead)> Reply;
    std::string Failure;  // empty: the handshake succeeds
    // Runs only for a handshake that succeeds, once the connect has been reported.
    std::function<void(TvrnWSClient&, TClientEvents&)> Check = nullptr;
  };
  auto none = [](TvrnWSClient&) {};
  auto offerAB = [](TvrnWSClient& c) {
    c.RegisterProtocol("a");
    c.RegisterProtocol("b");
  };
  auto plain = [](TvrnWSClient& c, TClientEvents&) {
    EXPECT_EQ(c.Connection()->Protocol, "");
    EXPECT_FALSE(c.Connection()->Extensions()->Compression());
  };
  std::string pmd = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  std::vector<TCase> cases = {
      {"101", none, [](const std::string& h) { return TRawServer::Reply101(h); }, ok, plain},
      {"200 instead of 101", none,
       [](const std::string& h) {
         // Everything but the status is valid, accept key included, so only the status can be what
         // fails the handshake. The cases below likewise spoil one thing at a time.
         return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                TRawServer::AcceptFor(h) + "\r\n\r\n";
       },
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
      {"no Upgrade line", none,
       [](const std::string& h) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                TRawServer::AcceptFor(h) + "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade"},
      {"no Connection line", none,
       [](const std::string& h) {
         // A missing or unsuitable Connection line is reported with the same text as a bad Upgrade
         // line, so only the case name tells these four apart.
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                TRawServer::AcceptFor(h) + "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade"},
      {"Upgrade to something else", none,
       [](const std::string& h) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                TRawServer::AcceptFor(h) + "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade"},
      {"Connection without Upgrade", none,
       [](const std::string& h) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Accept: " +
                TRawServer::AcceptFor(h) + "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade"},
      {"wrong accept", none,
       [](const std::string&) {
         // A well-formed value fixed in advance, which cannot follow from the random key of this
         // request.
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
       },
       "Handshake Error: Invalid Accept Key"},
      {"no accept", none,
       [](const std::string&) {
         // A missing accept line counts as a wrong one and gives the same text.
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       "Handshake Error: Invalid Accept Key"},
      {"letter case", none,
       [](const std::string& h) {
         // Header names, the status line and the upgrade tokens all match without regard to case,
         // and Connection may be a list in which "upgrade" is only one entry.
         return "http/1.1 101 switching protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
                "sec-websocket-accept: " +
                TRawServer::AcceptFor(h) + "\r\n\r\n";
       },
       ok, plain},
      {"second protocol offered", offerAB,
       [](const std::string& h) { return TRawServer::Reply101(h, "Sec-WebSocket-Protocol: b\r\n"); }, ok,
       [](TvrnWSClient& c, TClientEvents&) { EXPECT_EQ(c.Connection()->Protocol, "b"); }},
      {"protocol not offered", none,
       [](const std::string& h) { return TRawServer::Reply101(h, "Sec-WebSocket-Protocol: x\r\n"); },
       "Protocol not supported x."},
      {"no protocol in the reply", offerAB, [](const std::string& h) { return TRawServer::Reply101(h); },
       "Protocol not supported ."},
      // RFC 6455 4.1: an extension in the reply that the request did not offer fails the
      // connection, whether nothing was offered, the offer was taken back before it went, or
      // another one was offered.
      {"extension not offered", none, [pmd](const std::string& h) { return TRawServer::Reply101(h, pmd); },
       "Extension not offered permessage-deflate."},
      {"extension whose offer the handshake event removed",
       [](TvrnWSClient& c) {
         c.Extensions()->PerMessage_Deflate()->SetEnabled(true);
         // The extension stays enabled in the options while its offer is gone from the request, so
         // the reply has to be judged by the lines that were really sent.
         c.OnHandshake = [](TvrnWSConnection*, TStringList& h) {
           // Goes from the end because Delete moves the later lines down: a forward loop would
           // skip the line after each one removed.
           for (int i = h.Count() - 1; i >= 0; --i)
             if (StartsText("Sec-WebSocket-Extensions", h[i])) h.Delete(i);
         };
       },
       [pmd](const std::string& h) { return TRawServer::Reply101(h, pmd); }, "Extension not offered permessage-deflate."},
      {"an offered extension and one not offered",
       [](TvrnWSClient& c) { c.Extensions()->PerMessage_Deflate()->SetEnabled(true); },
       [](const std::string& h) {
         // One unknown extension fails the whole reply even beside an accepted one. The error
         // names it in lower case and without its parameters: "X-Unknown; a=1" becomes
         // "x-unknown".
         return TRawServer::Reply101(h, "Sec-WebSocket-Extensions: permessage-deflate, X-Unknown; a=1\r\n");
       },
       "Extension not offered x-unknown."},
      {"deflate-frame where permessage-deflate was offered",
       [](TvrnWSClient& c) { c.Extensions()->PerMessage_Deflate()->SetEnabled(true); },
       [](const std::string& h) { return TRawServer::Reply101(h, "Sec-WebSocket-Extensions: deflate-frame\r\n"); },
       "Extension not offered deflate-frame."},
      {"extension offered and accepted",
       [](TvrnWSClient& c) { c.Extensions()->PerMessage_Deflate()->SetEnabled(true); },
       [pmd](const std::string& h) { return TRawServer::Reply101(h, pmd); }, ok,
       [](TvrnWSClient& c, TClientEvents&) { EXPECT_TRUE(c.Connection()->Extensions()->Compression()); }},
      {"a frame right behind the reply", none,
       [](const std::string& h) { return TRawServer::Reply101(h) + TRawServer::Frame(0x81, "hi"); }, ok,
       [](TvrnWSClient&, TClientEvents& e) {
         // The frame is sent together with the reply, so the client may read it in along with the
         // header. What follows the blank line must be kept for the frame reader, or this message
         // never comes.
         EXPECT_TRUE(WaitUntil([&] { return e.Messages == 1; }));
         EXPECT_EQ(e.Message(0), "hi");
       }},
      {"a header that never ends", none,
       [](const std::string&) {
         std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
         // With the status line this makes 2001 lines and no blank one, so the client has to give
         // up on the number of lines, not wait for an end.
         for (int i = 0; i < 2000; ++i) reply += "X-Filler: " + std::to_string(i) + "\r\n";
         return reply;
       },
       "Maximum number of line allowed exceeded"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawServer server;
    // Declared ahead of the client so that it is destroyed after it: the client may report into
    // the events for as long as it exists.
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    c.Setup(*client);
    client->Connect(0);
    ASSERT_TRUE(server.Accept());
    std::string head = server.ReadHead();
    ASSERT_FALSE(head.empty());
    // The result is not checked: with the endless header the client may close before the whole
    // reply is written.
    server.Send(c.Reply(head));
    if (c.Failure.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return events.Connects == 1; })) << events.LastException();
      if (c.Check) c.Check(*client, events);
      EXPECT_EQ(events.Exceptions, 0);
      continue;
    }
    // One or more exceptions will do, and only the first is compared, so a further report while
    // the connection ends does not fail the case.
    ASSERT_TRUE(WaitUntil([&] { return events.Exceptions >= 1; }));
    EXPECT_EQ(events.ExceptionTexts()[0], c.Failure);
    EXPECT_EQ(events.Connects, 0);
    // The connection is dropped.
    EXPECT_TRUE(server.WaitClosed());
    // The exception can be seen here before the client has let go of its connection, so this is
    // waited for and not checked at once.
    EXPECT_TRUE(WaitUntil([&] { return !client->Connection(); }));
  }
}

// A status other than 101 is reported as a plain Exception; the checks of the lines as the
// engine's exception.
TEST(WSClientHandshake, FailureClasses) {
  for (bool status : {true, false}) {
    TRawServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->Connect(0);
    ASSERT_TRUE(server.Accept());
    std::string head = server.ReadHead();
    // The second reply passes the status check, which looks at 101 and not at the words behind it,
    // and so fails on its Upgrade line instead.
    server.Send(status ? "HTTP/1.1 403 Forbidden\r\n\r\n" : "HTTP/1.1 101 OK\r\nUpgrade: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return events.Exceptions >= 1; }));
    EXPECT_EQ(events.LastExceptionClass(), status ? "Exception" : "TvrnWSException");
  }
}
