// What the client sets up under its connection: socket options, a connect through an HTTP or
// SOCKS 5 proxy, and the traffic intercepts (log behind throttle).
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client_fixtures.h"
#include "engine/pack_helpers.h"
#include "transport/io/throttle.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Asks the kernel, not the component, what is in force. The send timeout comes back as a timeval
// and is turned into milliseconds: 1 s and 500000 µs give 1500.
int SocketOption(TvrnWSClient& aClient, int aLevel, int aName) {
  int fd = static_cast<int>(aClient.TCPClient()->Socket()->Binding()->Handle());
  // Stays 0 if the call fails, a value that no check below expects.
  int value = 0;
  socklen_t length = sizeof(value);
  if (aName == SO_SNDTIMEO) {
    timeval tv{};
    length = sizeof(tv);
    getsockopt(fd, aLevel, aName, &tv, &length);
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  }
  getsockopt(fd, aLevel, aName, &value, &length);
  return value;
}

}  // namespace

TEST(WSClientTransport, SocketOptionsReachTheSocket) {
  TEchoServer server;
  auto client = NewClient(server.URL());
  client->WriteTimeout = 1500;
  client->TCPKeepAlive()->Enabled = true;
  // Set in milliseconds, while the kernel's options count seconds: 30000 reads back as 30 and the
  // interval of 5000 as 5.
  client->TCPKeepAlive()->Time = 30000;
  client->TCPKeepAlive()->Interval = 5000;
  ASSERT_TRUE(client->Connect(cConnectMs));
  // Follows from UseNagle being off by default.
  EXPECT_EQ(SocketOption(*client, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(SocketOption(*client, SOL_SOCKET, SO_SNDTIMEO), 1500);
  EXPECT_EQ(SocketOption(*client, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SocketOption(*client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(SocketOption(*client, IPPROTO_TCP, TCP_KEEPINTVL), 5);
}

// The proxy is asked for the target, then the upgrade goes through the tunnel.
TEST(WSClientTransport, ThroughAProxy) {
  // One scripted peer plays both proxy and target, because after the tunnel is granted the same
  // socket carries the upgrade. Nothing needs to listen on port 1234.
  for (TwsProxy type : {pxyHTTP, pxySocks5}) {
    SCOPED_TRACE(type);
    TRawServer proxy;
    TClientEvents events;
    auto client = NewClient("ws://127.0.0.1:1234/p", &events);
    client->Proxy()->Enabled = true;
    client->Proxy()->Host = "127.0.0.1";
    client->Proxy()->Port = proxy.Port;
    client->Proxy()->ProxyType = type;
    std::string asked, upgrade;
    // Runs on its own thread because Connect blocks until the answers arrive.
    std::thread script([&] {
      if (!proxy.Accept()) return;
      if (type == pxyHTTP) {
        asked = proxy.ReadHead();
        proxy.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      } else {
        // The SOCKS greeting is a version and a count, followed by that many method bytes. The
        // answer 05 00 picks "no authentication".
        std::string greeting = proxy.Receive(2);
        proxy.Receive(greeting.size() == 2 ? Byte(greeting[1]) : 0);
        proxy.Send(std::string("\x05\x00", 2));
        std::string request = proxy.Receive(4);
        // The fourth byte is the address type. IPv4 leaves 4 + 2 port bytes (6) and IPv6 leaves 16
        // + 2 (18); a name, type 3, starts with its own length byte, read on the next line.
        size_t rest = request.size() == 4 && request[3] == 1 ? 6 : request.size() == 4 && request[3] == 4 ? 18 : 0;
        if (request.size() == 4 && request[3] == 3) rest = Byte(proxy.Receive(1)[0]) + 2;
        // For IPv4 this makes ten bytes: the four-byte head, 7f 00 00 01 for the address and 04 d2
        // for port 1234.
        asked = request + proxy.Receive(rest);
        proxy.Send(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      }
      upgrade = proxy.ReadHead();
      proxy.Send(TRawServer::Reply101(upgrade));
    });
    bool connected = client->Connect(5000);
    // The script writes `asked` and `upgrade` without a lock, so they may be read only after the
    // join.
    script.join();
    EXPECT_TRUE(connected) << events.LastException();
    if (type == pxyHTTP) EXPECT_EQ(asked.rfind("CONNECT 127.0.0.1:1234 HTTP/1.", 0), 0u) << asked;
    else EXPECT_EQ(asked, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x04\xd2", 10));
    // Inside the tunnel the request names the target's host and port, not the proxy's, and uses a
    // plain path.
    EXPECT_EQ(upgrade.rfind("GET /p HTTP/1.1\r\nHost: 127.0.0.1:1234\r\n", 0), 0u) << upgrade;
  }
}

// With a log and a throttle, the throttle comes first and hands on to the log, which records the
// upgrade request (credentials masked) and the messages.
TEST(WSClientTransport, LogBehindThrottle) {
  // The process id keeps test processes running side by side from sharing a log.
  std::string name = (std::filesystem::temp_directory_path() /
                      ("vrn_client_log_" + std::to_string(getpid()) + ".txt")).string();
  // A file left by an earlier run could otherwise satisfy the searches below.
  std::filesystem::remove(name);
  {
    // The inner scope destroys the client before the log is read back.
    TEchoServer server;
    TClientEvents events;
    auto client = NewClient(server.URL(), &events);
    client->LogFile()->Enabled = true;
    client->LogFile()->FileName = name;
    client->Throttle()->Enabled = true;
    // High enough (12.5 million bytes a second) that the throttle is in the chain without slowing
    // the test.
    client->Throttle()->BitsPerSec = 100000000;
    client->Authentication()->Enabled = true;
    client->Authentication()->User = "u";
    client->Authentication()->Password = "secret-pw";
    client->Authentication()->Basic()->Enabled = true;
    ASSERT_TRUE(client->Connect(cConnectMs));
    // The socket's client sees only the first intercept; the log is reached through the throttle's
    // own Intercept.
    auto* throttle = dynamic_cast<TIdInterceptThrottler*>(client->TCPClient()->Intercept());
    ASSERT_TRUE(throttle);
    EXPECT_EQ(throttle->BitsPerSec(), 100000000);
    EXPECT_TRUE(dynamic_cast<TvrnWSIdLogFileClient*>(throttle->Intercept()));
    client->WriteData("logged");
    ASSERT_TRUE(WaitUntil([&] { return events.Messages == 1; }));
    EXPECT_TRUE(client->Disconnect(5000));
  }
  std::ifstream file(name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::filesystem::remove(name);
  // Stops after the user, as the password segment that follows is masked.
  EXPECT_NE(text.str().find("GET /vrn/auth/url/u/"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Authorization: Basic"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("secret-pw"), std::string::npos) << text.str();
  // Base64 is readable by anyone, so the encoded pair must be missing from the log as well as the
  // plain password.
  EXPECT_EQ(text.str().find(EncodeBase64Text("u:secret-pw", false)), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[text] logged"), std::string::npos) << text.str();
}
