// SOCKS 4, 4A and 5 against scripted proxies on loopback: the wire bytes of every request, the
// tunnel afterwards, each refusal's exception, replies cut short or never sent, BIND with its
// wait, the UDP association with its datagram headers, and the readers of proxy bytes on tables
// of short and odd input.
#include <future>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "transport/io/intercept.h"
#include "transport/proxy_fixture.h"
#include "transport/proxy/socks.h"

using namespace vrn;
using namespace vrn::test;

namespace {

using SocksTest = ProxyClientTest<TIdSocksInfo>;

// Plays a SOCKS 5 proxy up to its request: the greeting with AMethod chosen, then (for method
// 2) the sub-negotiation of AAuthLength bytes, accepted; returns what the client sent.
TIdBytes Socks5Preamble(TIdIOHandler* AConnection, Byte AMethod, Integer AAuthLength = 0) {
  // The client offers a single method, so its greeting is three bytes: version 5, a method count
  // of 1, and the method.
  TIdBytes got = ReadExactly(AConnection, 3);
  AConnection->Write(Bytes({5, AMethod}));
  if (AMethod == 2) {
    // AAuthLength covers the whole sub-negotiation: version, user length, user, password length,
    // password. For "user" and "secret" that is 1 + 1 + 4 + 1 + 6 = 13. A count too high waits for
    // bytes the client holds back until it is answered; one too low leaves credentials in front of
    // the request.
    got = Join(got, ReadExactly(AConnection, AAuthLength));
    // Version 1 of the sub-negotiation with status 0, which accepts the credentials; a status of 1
    // in the refusal table below raises EIdSocksAuthError.
    AConnection->Write(Bytes({1, 0}));
  }
  return got;
}

TEST_F(SocksTest, ConnectRequestsOnTheWireAndTheTunnelAfterThem) {
  const TIdBytes ipv6Loopback = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* Name;
    TSocksVersion Version;
    TSocksAuthentication Auth;
    std::string User, Password, Host;
    Word Port;
    TIdBytes Preamble;  // SOCKS 5: greeting and sub-negotiation
    // Its size also tells the scripted proxy how many bytes to read, so a wrong length here
    // disturbs the script as well as the comparison.
    TIdBytes Request;
    TIdBytes Reply;
  } cases[] = {
      {"SOCKS 4 resolves the target itself", svSocks4, saNoAuthentication, "alice", "", "localhost", 80, {},
       Join(Bytes({4, 1, 0, 80, 127, 0, 0, 1}), Join(Bytes("alice"), Bytes({0}))), Bytes({0, 90, 0, 0, 0, 0, 0, 0})},
      {"SOCKS 4 with an empty user id still ends it", svSocks4, saNoAuthentication, "", "", "127.0.0.1", 8080, {},
       Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 0}), Bytes({0, 90, 0, 0, 0, 0, 0, 0})},
      {"SOCKS 4A leaves the name to the proxy", svSocks4A, saNoAuthentication, "bob", "", "example.test", 443, {},
       Join(Bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 'b', 'o', 'b', 0}), Join(Bytes("example.test"), Bytes({0}))),
       Bytes({0, 90, 0, 0, 0, 0, 0, 0})},
      {"SOCKS 5, IPv4 target", svSocks5, saNoAuthentication, "", "", "10.1.2.3", 80, Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90})},
      {"SOCKS 5 with user and password, IPv6 target", svSocks5, saUsernamePassword, "user", "secret", "::1", 443,
       Join(Bytes({5, 1, 2, 1, 4}), Join(Bytes("user"), Join(Bytes({6}), Bytes("secret")))),
       Join(Join(Bytes({5, 1, 0, 4}), ipv6Loopback), Bytes({1, 0xBB})),
       Join(Join(Bytes({5, 0, 0, 4}), ipv6Loopback), Bytes({0, 80}))},
      // The reply names the proxy by a 5-byte name: exactly 4 + 1 + 5 + 2 bytes are taken, and
      // the target's first bytes, sent with it, stay for the application.
      {"SOCKS 5, a 10-byte name, a name in the reply", svSocks5, saNoAuthentication, "", "", "target.org", 443,
       Bytes({5, 1, 0}), Join(Bytes({5, 1, 0, 3, 10}), Join(Bytes("target.org"), Bytes({1, 0xBB}))),
       Join(Bytes({5, 0, 0, 3, 5}), Join(Bytes("proxy"), Bytes({0, 80})))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdBytes preamble, request;
    TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
      // SOCKS 4 and 4A have no greeting, so their empty Preamble skips this step. Otherwise byte 2
      // is the method the client should offer, which the proxy then chooses, and what follows the
      // first three bytes is the sub-negotiation: 16 - 3 = 13 bytes for "user" and "secret", 0
      // without authentication.
      if (!c.Preamble.empty())
        preamble = Socks5Preamble(h, c.Preamble[2], static_cast<Integer>(c.Preamble.size()) - 3);
      request = ReadExactly(h, static_cast<Integer>(c.Request.size()));
      // Reply and greeting leave in one write, so a client that reads beyond the end of the reply
      // loses the start of the target's data.
      h->Write(Join(c.Reply, Hello));
      PlayTarget(h);
    });
    // Client and Proxy are shared by the rows, so each row sets port, version, method and both
    // credentials, empty ones included; otherwise the previous row's values would leak into its
    // request.
    Proxy->SetPort(proxy.Port());
    Proxy->SetVersion(c.Version);
    Proxy->SetAuthentication(c.Auth);
    Proxy->SetUsername(c.User);
    Proxy->SetPassword(c.Password);
    Client->Connect(c.Host, c.Port);
    ExpectTunnel();
    // The script fills preamble and request while the client runs, so they are compared after the
    // join.
    proxy.Join();
    Client->Disconnect();
    EXPECT_EQ(proxy.Failure, "");
    EXPECT_EQ(preamble, c.Preamble);
    EXPECT_EQ(request, c.Request);
  }
}

// Each refusal or broken answer raises its own error, and the client is left disconnected.
TEST_F(SocksTest, RefusalsAndBrokenRepliesRaiseTheirErrors) {
  struct Step {
    Integer Read;     // bytes the proxy takes from the client
    TIdBytes Answer;  // then sends
  };
  struct Case {
    const char* Name;
    TSocksVersion Version;
    TSocksAuthentication Auth;
    std::vector<Step> Steps;
    // The choice shows in Inner: an unfinished reply followed by a close gives
    // EIdConnClosedGracefully, while silence on an open connection gives EIdReadTimeout. The
    // "SOCKS 4 rejected" row sends two of the eight reply bytes and stays open, so the client has
    // to judge the result code without waiting for the other six.
    bool HangUp;  // closes after its last answer, else waits for the client to close
    // Inner is the class of the exception wrapped inside the raised one, empty when there is none.
    // Read failures are wrapped in EIdSocksServerRespondError; a refusal stated by the proxy has
    // no inner exception.
    std::string Class, Message, Inner;
  } cases[] = {
      {"SOCKS 4 rejected", svSocks4, saNoAuthentication, {{10, Bytes({0, 91})}}, false, "EIdSocksRequestFailed",
       "Request rejected or failed.", ""},
      {"SOCKS 4 identd disagrees", svSocks4, saNoAuthentication, {{10, Bytes({0, 93, 0, 0, 0, 0, 0, 0})}}, false,
       "EIdSocksRequestIdentFailed", "Request rejected because the client program and identd report different user-ids.",
       ""},
      {"SOCKS 4 reply cut short", svSocks4A, saNoAuthentication, {{9 + 10, Bytes({0, 90, 0})}}, true,
       "EIdSocksServerRespondError", "Socks server did not respond.", "EIdConnClosedGracefully"},
      {"SOCKS 5 no acceptable method", svSocks5, saNoAuthentication, {{3, Bytes({5, 255})}}, false,
       "EIdSocksAuthMethodError", "Invalid socks authentication method.", ""},
      {"SOCKS 5 credentials refused", svSocks5, saUsernamePassword, {{3, Bytes({5, 2})}, {5, Bytes({1, 1})}}, false,
       "EIdSocksAuthError", "Authentication error to socks server.", ""},
      {"SOCKS 5 connection refused", svSocks5, saNoAuthentication,
       {{3, Bytes({5, 0})}, {10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}, false, "EIdSocksServerConnectionRefusedError",
       "Connection refused.", ""},
      {"SOCKS 5 reply of an unknown address type", svSocks5, saNoAuthentication,
       {{3, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 9, 0})}}, false, "EIdSocksUnknownError", "Unknown socks error.", ""},
      // Announces a 200-byte name, then closes.
      {"SOCKS 5 reply cut short", svSocks5, saNoAuthentication,
       {{3, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 3, 200, 'x'})}}, true, "EIdSocksServerRespondError",
       "Socks server did not respond.", "EIdConnClosedGracefully"},
      {"SOCKS 5 proxy that never answers", svSocks5, saNoAuthentication, {{3, {}}}, false,
       "EIdSocksServerRespondError", "Socks server did not respond.", "EIdReadTimeout"},
  };
  // The row with the silent proxy lasts as long as this timeout, so it is kept well below the
  // fixture's usual wait.
  Client->SetReadTimeout(300);
  // Changing the length of either value changes the byte counts in Steps.
  Proxy->SetUsername("u");
  Proxy->SetPassword("p");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
      for (const Step& step : c.Steps) {
        ReadExactly(h, step.Read);
        // An empty answer means the proxy says nothing; the script goes on to wait for the close
        // and the client runs into its read timeout.
        if (!step.Answer.empty()) h->Write(step.Answer);
      }
      if (!c.HangUp) WaitForClose(h);
    });
    Proxy->SetPort(proxy.Port());
    Proxy->SetVersion(c.Version);
    Proxy->SetAuthentication(c.Auth);
    try {
      Client->Connect("10.0.0.1", 80);
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.ClassName(), c.Class);
      EXPECT_EQ(e.Message(), c.Message);
      std::string inner;
      if (e.InnerException) {
        try {
          // InnerException is an exception pointer, whose class can be learned only by throwing it
          // again and catching it.
          std::rethrow_exception(e.InnerException);
        } catch (const Exception& i) {
          inner = i.ClassName();
        }
      }
      EXPECT_EQ(inner, c.Inner);
    }
    // The failed Connect must have closed the connection by itself. That close also ends
    // WaitForClose in the script, which the join below depends on.
    EXPECT_FALSE(Client->Connected());
    proxy.Join();
    EXPECT_EQ(proxy.Failure, "");
  }
}

TEST(SocksResults, EveryResultCodeHasItsError) {
  struct Case {
    int Code;
    // Selects the checker, because the same code means different things in the two protocols: 90
    // is success for SOCKS 4 and unknown for SOCKS 5, while 0 is success for SOCKS 5 and unknown
    // for SOCKS 4.
    bool Socks5;
    std::string Class, Message;
  } cases[] = {
      {90, false, "", ""},
      {91, false, "EIdSocksRequestFailed", "Request rejected or failed."},
      {92, false, "EIdSocksRequestServerFailed", "Request rejected because SOCKS server cannot connect."},
      {93, false, "EIdSocksRequestIdentFailed",
       "Request rejected because the client program and identd report different user-ids."},
      {0, false, "EIdSocksUnknownError", "Unknown socks error."},
      {0, true, "", ""},
      {1, true, "EIdSocksServerGeneralError", "General SOCKS server failure."},
      {2, true, "EIdSocksServerPermissionError", "Connection not allowed by ruleset."},
      {3, true, "EIdSocksServerNetUnreachableError", "Network unreachable."},
      {4, true, "EIdSocksServerHostUnreachableError", "Host unreachable."},
      {5, true, "EIdSocksServerConnectionRefusedError", "Connection refused."},
      {6, true, "EIdSocksServerTTLExpiredError", "TTL expired."},
      {7, true, "EIdSocksServerCommandError", "Command not supported."},
      {8, true, "EIdSocksServerAddressError", "Address type not supported."},
      {9, true, "EIdSocksUnknownError", "Unknown socks error."},
      {90, true, "EIdSocksUnknownError", "Unknown socks error."},
  };
  for (const Case& c : cases) {
    std::string cls, message;
    // A success code throws nothing and leaves both strings empty, which is what its row expects.
    // Catching EIdSocksError also requires each error class in the table to derive from it;
    // another exception would escape and fail the test.
    try {
      if (c.Socks5) CheckSocks5Result(static_cast<Byte>(c.Code));
      else CheckSocks4Result(static_cast<Byte>(c.Code));
    } catch (const EIdSocksError& e) {
      cls = e.ClassName();
      message = e.Message();
    }
    EXPECT_EQ(cls, c.Class) << c.Code << (c.Socks5 ? " (SOCKS 5)" : " (SOCKS 4)");
    EXPECT_EQ(message, c.Message) << c.Code;
  }
}

// ---------------------------------------------------------------------------------------------
// The readers of proxy bytes
// ---------------------------------------------------------------------------------------------

struct SocksWireTest : ::testing::Test {
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }
};

TEST_F(SocksWireTest, AddressFieldsByTheTargetsForm) {
  // The length of a name is a single byte, so a name of 300 characters is cut to its first 255 and
  // the length byte reads 255.
  const std::string longName(300, 'n');
  struct Case {
    std::string Host;
    // Address type, address and port 0x1234 with the high byte first. The text decides the type: a
    // complete IPv4 or IPv6 literal goes out in binary, anything else as a name with its length.
    TIdBytes Field;
  } cases[] = {
      {"192.168.0.9", Bytes({1, 192, 168, 0, 9, 0x12, 0x34})},
      {"fe80::1:2", Bytes({4, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0x12, 0x34})},
      {"a.b", Bytes({3, 3, 'a', '.', 'b', 0x12, 0x34})},
      {"1.2.3", Bytes({3, 5, '1', '.', '2', '.', '3', 0x12, 0x34})},  // not an address: a name
      {longName, Join(Join(Bytes({3, 255}), Bytes(longName.substr(0, 255))), Bytes({0x12, 0x34}))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeSocks5Address(c.Host, 0x1234), c.Field) << c.Host.substr(0, 20);
    TIdSocksAddress back;
    // Three bytes go in front so that the field starts at offset 3, as it does in a SOCKS 5 reply.
    // The reader returns the offset just after the port: for "a.b" the field has 7 bytes and the
    // result is 3 + 7 = 10.
    const TIdBytes field = Join(Bytes({5, 0, 0}), c.Field);
    EXPECT_EQ(ReadSocks5Address(field, static_cast<Integer>(field.size()), 3, back),
              static_cast<Integer>(field.size()));
    // The host is left out of the comparison because it need not come back as it was given; the
    // 300-character name returns shortened.
    EXPECT_EQ(back.Port, 0x1234);
  }
  // Every field one byte short of its end is refused without a read past it.
  for (const Case& c : cases) {
    // One record serves all the cuts of a row, so a refused read that stored even part of an
    // address would show in the final check of Host.
    TIdSocksAddress untouched;
    untouched.Host = "kept";
    // Tries each shorter length, from an empty array to one byte missing. For the IPv4 row, whose
    // field has 7 bytes, that is 0 to 6, so the cuts fall in the type, the address and the port.
    for (Integer len = 0; len < static_cast<Integer>(c.Field.size()); ++len) {
      TIdBytes cut(c.Field.begin(), c.Field.begin() + len);
      EXPECT_EQ(ReadSocks5Address(cut, len, 0, untouched), -1) << c.Host.substr(0, 20) << " cut at " << len;
      // A length beyond the array is held to the array.
      EXPECT_EQ(ReadSocks5Address(cut, 1000, 0, untouched), -1);
    }
    EXPECT_EQ(untouched.Host, "kept");
  }
}

TEST_F(SocksWireTest, ReplyLengthsByAddressType) {
  // The input is the first five bytes of a reply and the result is how many are still to be read.
  // An IPv4 reply has 4 + 4 + 2 = 10 bytes, leaving 5. An IPv6 reply has 4 + 16 + 2 = 22, leaving
  // 17. Here the fifth byte is already part of the address and its value does not matter.
  EXPECT_EQ(Socks5ReplyRemainder(Bytes({5, 0, 0, 1, 9})), 5);
  EXPECT_EQ(Socks5ReplyRemainder(Bytes({5, 0, 0, 4, 9})), 17);
  // For a name the fifth byte is its length, so what remains is the name and the port: 5 + 2 = 7,
  // and just the port's 2 for an empty name.
  EXPECT_EQ(Socks5ReplyRemainder(Bytes({5, 0, 0, 3, 5})), 7);
  EXPECT_EQ(Socks5ReplyRemainder(Bytes({5, 0, 0, 3, 0})), 2);
  // An unknown type has no known length, so the result is -1 and not a count to read.
  EXPECT_EQ(Socks5ReplyRemainder(Bytes({5, 0, 0, 2, 5})), -1);
}

TEST_F(SocksWireTest, DatagramsAreCheckedAgainstTheirHeaderAndCutToTheBuffer) {
  struct Case {
    const char* Name;
    // Two zero bytes, the fragment number, the address type, address, port, then the payload. The
    // header takes 10 bytes for IPv4, 22 for IPv6 and 7 plus the name's length for a name. Unlike
    // the reply functions above, this one reads an unknown type as IPv6, as the row with type 9
    // fixes.
    TIdBytes Datagram;
    // The number of payload bytes copied, or -1 for a datagram that is dropped. A bare header is
    // valid and gives 0, so the two must be kept apart.
    Integer Result;
    std::string Peer;
    Word Port;
    TIdIPVersion Version;
    std::string Payload;
  } cases[] = {
      {"IPv4 sender", Join(Bytes({0, 0, 0, 1, 10, 0, 0, 7, 0, 53}), Bytes("data")), 4, "10.0.0.7", 53, Id_IPv4, "data"},
      {"name sender, header only", Join(Bytes({0, 0, 0, 3, 4}), Join(Bytes("peer"), Bytes({0, 7}))), 0, "peer", 7,
       Id_IPv6, ""},
      {"name sender, one payload byte", Join(Bytes({0, 0, 0, 3, 4}), Join(Bytes("peer"), Bytes({0, 7, 'x'}))), 1,
       "peer", 7, Id_IPv6, "x"},
      {"unknown type read as IPv6", Join(Bytes({0, 0, 0, 9}), Join(TIdBytes(15, 0), Bytes({1, 0, 9, 'z'}))), 1,
       "0000:0000:0000:0000:0000:0000:0000:0001", 9, Id_IPv6, "z"},
      {"payload longer than the buffer", Join(Bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 1}), Bytes("0123456789ABCDEF-tail")),
       16, "1.2.3.4", 1, Id_IPv4, "0123456789ABCDEF"},
      {"four bytes", Bytes({0, 0, 0, 1}), -1, "", 0, Id_IPv6, ""},
      {"IPv4 header cut", Bytes({0, 0, 0, 1, 10, 0, 0, 7, 0}), -1, "", 0, Id_IPv6, ""},
      {"IPv6 header cut", Join(Bytes({0, 0, 0, 4}), TIdBytes(17, 0)), -1, "", 0, Id_IPv6, ""},
      {"name longer than the datagram", Bytes({0, 0, 0, 3, 40, 'a', 'b', 0, 1}), -1, "", 0, Id_IPv6, ""},
      // A piece of a fragmented datagram (fragment byte not 0) is dropped, its own and the last.
      {"first fragment", Join(Bytes({0, 0, 1, 1, 10, 0, 0, 7, 0, 53}), Bytes("data")), -1, "", 0, Id_IPv6, ""},
      {"last fragment", Join(Bytes({0, 0, 0x81, 1, 10, 0, 0, 7, 0, 53}), Bytes("data")), -1, "", 0, Id_IPv6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The size is the limit under test: the payload of 21 bytes is cut to 16, and the result
    // reports the 16 that were copied.
    TIdBytes buffer(16, '#');
    std::string peer;
    Word port = 0;
    TIdIPVersion version = Id_IPv6;  // what the receive reported; a name leaves it
    EXPECT_EQ(UnpackSocksUDPDatagram(c.Datagram, static_cast<Integer>(c.Datagram.size()), buffer, peer, port, version),
              c.Result);
    EXPECT_EQ(peer, c.Peer);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(version, c.Version);
    // A dropped datagram has Result -1, which would put the end of the range before its beginning;
    // the maximum turns it into an empty payload.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + std::max<Integer>(c.Result, 0)), c.Payload);
  }
}

// ---------------------------------------------------------------------------------------------
// BIND and its wait
// ---------------------------------------------------------------------------------------------

struct SocksBindTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    Owner.reset(Make<TIdComponent>(nullptr));
    // Socks needs an owner: a handler copies a proxy that has none, and these tests rely on the
    // handler holding this very object.
    Socks = Make<TIdSocksInfo>(Owner.get());
    Socks->SetHost("127.0.0.1");
    Handler.reset(Make<TIdIOHandlerStack>(nullptr));
    Handler->SetReadTimeout(5000);
    Handler->SetTransparentProxy(Socks);
  }
  void TearDown() override {
    // The handler goes first because it still refers to Socks, which belongs to Owner.
    Handler.reset();
    Owner.reset();
    TIdStack::DecUsage();
  }
  TOwned<TIdComponent> Owner;
  // Not owned here; it is valid as long as Owner lives.
  TIdSocksInfo* Socks = nullptr;
  TOwned<TIdIOHandlerStack> Handler;
};

TEST_F(SocksBindTest, Socks4BindsThenWaitsForThePeer) {
  // Holds back the second reply until the first Listen has run out, so that "nobody came yet" does
  // not depend on timing.
  std::promise<void> go;
  std::future<void> goSignal = go.get_future();
  TIdBytes request;
  TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
    request = ReadExactly(h, 9);
    h->Write(Bytes({0, 90, 0x1F, 0x90, 10, 0, 0, 5}));  // listening on 10.0.0.5:8080
    // The wait is bounded so that the script ends by itself if the test stops before it gives the
    // signal.
    if (goSignal.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
    h->Write(Join(Bytes({0, 90, 0x30, 0x39, 10, 0, 0, 6}), Hello));  // 10.0.0.6:12345 came in
    PlayTarget(h);
  });
  Socks->SetVersion(svSocks4);
  Socks->SetPort(proxy.Port());
  Socks->Bind(Handler.get(), "127.0.0.1", 2121, Id_IPv4);
  // Command 2 is BIND, and port 2121 is 0x0849. The request can be compared before the join
  // because the script stored it before sending the reply that Bind waited for.
  EXPECT_EQ(request, Bytes({4, 2, 0x08, 0x49, 127, 0, 0, 1, 0}));
  // The binding now shows the address from the proxy's first reply, where the peer is to connect,
  // and not the local end of the connection to the proxy.
  EXPECT_EQ(Handler->Binding()->IP(), "10.0.0.5");
  EXPECT_EQ(Handler->Binding()->Port(), 8080);
  EXPECT_EQ(Handler->Binding()->PeerPort(), proxy.Port());  // connected straight to the proxy
  // A wait that runs out returns false without raising and leaves the handler usable, as the
  // second Listen shows.
  EXPECT_FALSE(Socks->Listen(Handler.get(), 20));  // nobody came yet
  go.set_value();
  ASSERT_TRUE(Socks->Listen(Handler.get(), 5000));
  // The second reply replaces the peer: 0x30, 0x39 is port 12345. Until then the peer was the
  // proxy itself.
  EXPECT_EQ(Handler->Binding()->PeerIP(), "10.0.0.6");
  EXPECT_EQ(Handler->Binding()->PeerPort(), 12345);
  // The greeting came in the same write as the second reply, so Listen must have taken exactly the
  // eight bytes of that reply.
  EXPECT_EQ(Handler->ReadLn(), "hello from the target");
  Handler->WriteLn("ping");
  EXPECT_EQ(Handler->ReadLn(), "echo: ping");
  proxy.Join();
  EXPECT_EQ(proxy.Failure, "");
  EXPECT_EQ(Handler->TransparentProxy(), Socks);  // hooked again after the straight connect
}

TEST_F(SocksBindTest, Socks5BindTakesBothRepliesEvenWhenTheyComeTogether) {
  TIdBytes request;
  TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
    Socks5Preamble(h, 0);
    request = ReadExactly(h, 10);
    const TIdBytes first = Bytes({5, 0, 0, 1, 10, 0, 0, 5, 0x1F, 0x90});
    const TIdBytes second = Join(Join(Bytes({5, 0, 0, 3, 9}), Bytes("localhost")), Bytes({0x30, 0x39}));
    // Both replies and the greeting arrive together. Bind may take just the first 10 bytes and
    // must leave the 16 of the second reply, 4 + 1 + 9 + 2, for Listen.
    h->Write(Join(Join(first, second), Hello));
    PlayTarget(h);
  });
  // This time through the handler's own (implicit) proxy.
  TOwned<TIdIOHandlerStack> handler(Make<TIdIOHandlerStack>(nullptr));
  handler->SetReadTimeout(5000);
  // The cast relies on a new handler's implicit proxy being a TIdSocksInfo. The handler owns it,
  // so it is not released here.
  auto* own = static_cast<TIdSocksInfo*>(handler->TransparentProxy());
  own->SetHost("127.0.0.1");
  own->SetVersion(svSocks5);
  own->SetPort(proxy.Port());
  own->Bind(handler.get(), 2121);
  EXPECT_EQ(request, Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0x08, 0x49}));
  // With SOCKS 5 the address from the first reply appears as the peer of the binding, whereas the
  // SOCKS 4 test finds it in IP and Port.
  EXPECT_EQ(handler->Binding()->PeerIP(), "10.0.0.5");
  EXPECT_EQ(handler->Binding()->PeerPort(), 8080);
  // Bind connects straight to the proxy and must then put the handler's own proxy back with its
  // version unchanged, since Listen depends on both.
  EXPECT_EQ(handler->TransparentProxy(), own);
  EXPECT_EQ(own->Version(), svSocks5);
  ASSERT_TRUE(own->Listen(handler.get(), 5000));
  EXPECT_EQ(handler->Binding()->PeerIP(), "127.0.0.1");  // the name, resolved
  EXPECT_EQ(handler->Binding()->PeerPort(), 12345);
  EXPECT_EQ(handler->ReadLn(), "hello from the target");
  handler->WriteLn("ping");
  EXPECT_EQ(handler->ReadLn(), "echo: ping");
  proxy.Join();
  EXPECT_EQ(proxy.Failure, "");
}

TEST_F(SocksBindTest, RefusedBindRaisesAndNoSocksCannotBind) {
  TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
    Socks5Preamble(h, 0);
    ReadExactly(h, 10);
    h->Write(Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    WaitForClose(h);
  });
  Socks->SetVersion(svSocks5);
  Socks->SetPort(proxy.Port());
  EXPECT_RAISES(Socks->Bind(Handler.get(), 2121), EIdSocksServerPermissionError, "Connection not allowed by ruleset.");
  // The script waits for this close, so it has to come before the join.
  Handler->Close();
  proxy.Join();
  EXPECT_EQ(proxy.Failure, "");

  // Without a SOCKS version Bind raises, but Listen simply returns false.
  Socks->SetVersion(svNoSocks);
  EXPECT_THROW(Socks->Bind(Handler.get(), 2121), EIdTransparentProxyCantBind);
  EXPECT_FALSE(Socks->Listen(Handler.get(), 0));
}

// ---------------------------------------------------------------------------------------------
// UDP association
// ---------------------------------------------------------------------------------------------

std::unique_ptr<TIdSocketHandle> UDPHandle() {
  std::unique_ptr<TIdSocketHandle> h(Make<TIdSocketHandle>(nullptr));
  h->AllocateSocket(Id_SOCK_DGRAM, Id_IPPROTO_UDP);
  h->SetBinding("127.0.0.1", 0);
  h->Bind();
  return h;
}

TEST_F(SocksBindTest, UDPAssociationCarriesDatagramsWithTheirHeaders) {
  // Plays the UDP side of the proxy from the test itself, while the script keeps the TCP
  // connection that holds the association. It is declared before the proxy because the script
  // reads its port.
  auto relay = UDPHandle();
  TIdBytes request;
  TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
    // The sub-negotiation for "u" and "pass" has 1 + 1 + 1 + 1 + 4 = 8 bytes.
    Socks5Preamble(h, 2, 8);
    request = ReadExactly(h, 10);
    h->Write(Bytes({5, 0, 0, 1, 0, 0, 0, 0, static_cast<Byte>(relay->Port() >> 8), static_cast<Byte>(relay->Port())}));
    WaitForClose(h);  // the association lives until the client closes it
  });
  Socks->SetVersion(svSocks5);
  Socks->SetAuthentication(saUsernamePassword);
  Socks->SetUsername("u");
  Socks->SetPassword("pass");
  Socks->SetPort(proxy.Port());
  Socks->UDPSocksAssociation()->SetReadTimeout(5000);
  auto udp = UDPHandle();
  Socks->OpenUDP(udp.get());
  // Command 3 asks for the association, with the client's own address and port left at zero.
  EXPECT_EQ(request, Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(udp->PeerIP(), "127.0.0.1");
  EXPECT_EQ(udp->PeerPort(), relay->Port());

  Socks->SendToUDP(udp.get(), "10.0.0.7", 53, Id_IPv4, Bytes("query"));
  // Checked before RecvFrom, so a datagram that was not sent fails the test here and does not
  // leave it blocked.
  ASSERT_TRUE(relay->Readable(5000));
  TIdBytes datagram(512);
  std::string clientIP;
  Word clientPort = 0;
  TIdIPVersion clientVersion = Id_IPv4;
  // Cut to the received length, because the comparison below covers the whole array. The call also
  // fills in the client's address and port, which the relay needs for its answers.
  datagram.resize(static_cast<size_t>(relay->RecvFrom(datagram, clientIP, clientPort, clientVersion)));
  EXPECT_EQ(datagram, Join(Bytes({0, 0, 0, 1, 10, 0, 0, 7, 0, 53}), Bytes("query")));

  auto receive = [&](TIdBytes& ABuffer, std::string& VPeer, Word& VPort, Integer AWait) {
    TIdIPVersion version = Id_IPv6;
    return Socks->RecvFromUDP(udp.get(), ABuffer, VPeer, VPort, version, AWait);
  };
  TIdBytes buffer(16);
  std::string peer;
  Word port = 0;
  relay->SendTo(clientIP, clientPort, Join(Join(Bytes({0, 0, 0, 3, 9}), Bytes("peer.test")), Join(Bytes({0, 99}), Bytes("answer"))));
  EXPECT_EQ(receive(buffer, peer, port, 5000), 6);
  EXPECT_EQ(peer, "peer.test");
  EXPECT_EQ(port, 99);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "answer");
  // A payload longer than the caller's buffer is cut to it.
  relay->SendTo(clientIP, clientPort, Join(Bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 7}), Bytes(std::string(40, 'p'))));
  EXPECT_EQ(receive(buffer, peer, port, 5000), 16);
  EXPECT_EQ(peer, "1.2.3.4");
  // A datagram shorter than its header gives nothing and no sender.
  relay->SendTo(clientIP, clientPort, Bytes({0, 0, 0, 1, 127, 0}));
  EXPECT_EQ(receive(buffer, peer, port, 5000), 0);
  EXPECT_EQ(peer, "");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(receive(buffer, peer, port, 20), 0);  // nothing arrives

  // Ends the association and with it the script's WaitForClose, so it must precede the join.
  Socks->CloseUDP(udp.get());
  proxy.Join();
  EXPECT_EQ(proxy.Failure, "");
}

TEST_F(SocksBindTest, UDPOnlyThroughSocks5) {
  auto udp = UDPHandle();
  TIdBytes buffer(4);
  std::string peer;
  Word port = 0;
  TIdIPVersion version = Id_IPv4;
  // No proxy is running in this test: the four calls have to refuse on the version setting alone.
  for (TSocksVersion v : {svSocks4, svSocks4A}) {
    Socks->SetVersion(v);
    EXPECT_RAISES(Socks->OpenUDP(udp.get()), EIdSocksUDPNotSupportedBySOCKSVersion,
                  "UDP is not support in this SOCKS version.");
    EXPECT_THROW(Socks->SendToUDP(udp.get(), "1.2.3.4", 1, Id_IPv4, buffer), EIdSocksUDPNotSupportedBySOCKSVersion);
    EXPECT_THROW(Socks->RecvFromUDP(udp.get(), buffer, peer, port, version, 0), EIdSocksUDPNotSupportedBySOCKSVersion);
    EXPECT_THROW(Socks->CloseUDP(udp.get()), EIdSocksUDPNotSupportedBySOCKSVersion);
  }
  Socks->SetVersion(svNoSocks);
  // With no SOCKS version at all the refusal is a different class, the one for transparent proxies
  // without UDP.
  EXPECT_THROW(Socks->OpenUDP(udp.get()), EIdTransparentProxyUDPNotSupported);
}

// ---------------------------------------------------------------------------------------------
// Credentials
// ---------------------------------------------------------------------------------------------

TEST_F(SocksTest, CredentialsNeverPassTheIntercepts) {
  TOwned<TIdConnectionIntercept> log(Make<TIdConnectionIntercept>(nullptr));
  std::string seen;
  // Collects the bytes that pass through the intercept on their way out, so a password sent by
  // that route would appear in seen.
  log->OnSend = [&](TIdConnectionIntercept*, TIdBytes& ABuffer) { seen += std::string(ABuffer.begin(), ABuffer.end()); };
  IO->SetIntercept(log.get());
  TIdBytes preamble;
  TScriptedProxy proxy([&](TIdIOHandlerStack* h, int) {
    // The sub-negotiation without its greeting: version and user length (2), "alice" (5), password
    // length (1) and the password (9), 17 bytes in all.
    preamble = Socks5Preamble(h, 2, 2 + 5 + 1 + 9);
    ReadExactly(h, 10);
    h->Write(Join(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}), Hello));
    PlayTarget(h);
  });
  Proxy->SetVersion(svSocks5);
  Proxy->SetAuthentication(saUsernamePassword);
  Proxy->SetUsername("alice");
  Proxy->SetPassword("s3cr3t-pw");
  Proxy->SetPort(proxy.Port());
  Client->Connect("10.0.0.1", 80);
  ExpectTunnel();
  proxy.Join();
  // Shows that the credentials did reach the proxy; without this the password's absence from the
  // log below would prove nothing.
  EXPECT_EQ(Join(Bytes({5, 1, 2, 1, 5}), Join(Bytes("alice"), Join(Bytes({9}), Bytes("s3cr3t-pw")))), preamble);
  EXPECT_EQ(seen.find("s3cr3t-pw"), std::string::npos);
  EXPECT_NE(seen.find("ping"), std::string::npos);  // the intercept still sees the rest
  // The intercept must still be attached after the negotiation, so that the application's own data
  // goes through it.
  EXPECT_EQ(IO->Intercept(), log.get());
  Client->Disconnect();
}

}  // namespace
