// The client against outside WebSocket servers (the Python websockets and Node ws echo servers
// under tests/peers), plain and with permessage-deflate: text and binary from 0 bytes to 1 MiB,
// whole and fragmented, a ping answered, and the close codes of both sides.
#include <gtest/gtest.h>

#include "client_fixtures.h"
#include "common/peer_process.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string InteropContent(size_t aSize, size_t aSeed) {
  std::string s(aSize, 'a');
  for (size_t i = 0; i < aSize; ++i) s[i] = static_cast<char>(' ' + (i * 31 + aSeed) % 95);
  return s;
}

void Exchange(bool aNode, bool aDeflate) {
  std::vector<std::string> flags;
  if (aDeflate) flags.push_back("--deflate");
  TPeerProcess peer(aNode ? NodePeer("ws_echo_server.js", flags) : PythonPeer("ws_echo_server.py", flags));
  int port = peer.Port();
  ASSERT_GT(port, 0) << peer.AllOutput(1000);
  TClientEvents events;
  auto client = NewClient("ws://127.0.0.1:" + std::to_string(port), &events);
  client->Options()->CleanDisconnect = true;
  client->Options()->ValidateUTF8 = true;
  client->Extensions()->PerMessage_Deflate()->SetEnabled(aDeflate);
  ASSERT_TRUE(client->Connect(10000)) << events.LastException();
  EXPECT_EQ(client->Connection()->Extensions()->Compression(), aDeflate);

  struct TSend {
    size_t Size;
    Integer FragmentSize;
  };
  std::vector<TSend> sends;
  for (size_t size : {0, 1, 125, 126, 127, 65535, 65536, 1 << 20}) {
    sends.push_back({size, 0});
    if (size > 125) sends.push_back({size, static_cast<Integer>(size / 3 + 1)});
  }
  for (size_t i = 0; i < sends.size(); ++i) {
    client->WriteData(InteropContent(sends[i].Size, i), sends[i].FragmentSize);
    TStringStream binary(InteropContent(sends[i].Size, i + 1000));
    client->WriteData(&binary, sends[i].FragmentSize);
  }
  ASSERT_TRUE(WaitUntil([&] { return events.Messages == int(sends.size()) && events.Binaries == int(sends.size()); },
                        60000))
      << events.Messages << " " << events.Binaries << " " << events.LastException();
  for (size_t i = 0; i < sends.size(); ++i) {
    EXPECT_TRUE(events.Message(i) == InteropContent(sends[i].Size, i)) << i;
    EXPECT_TRUE(events.Binary(i) == InteropContent(sends[i].Size, i + 1000)) << i;
  }
  EXPECT_TRUE(client->Ping(5000, "are you there"));

  // The server closes with its code; the client answers the close.
  client->WriteData("close:4000:bye");
  ASSERT_TRUE(WaitUntil([&] { return events.Disconnects == 1; }));
  EXPECT_EQ(events.CloseCodes(), std::vector<Integer>{4000});
  std::optional<std::string> seen = peer.WaitForLine("CLOSE ", 5000);
  ASSERT_TRUE(seen);
  EXPECT_NE(*seen, "1006");

  // The client closes with a code of its own, then with the component's normal close.
  ASSERT_TRUE(client->Connect(10000));
  client->Connection()->Disconnect(4001);
  ASSERT_TRUE(WaitUntil([&] { return events.Disconnects == 2; }));
  EXPECT_EQ(peer.WaitForLine("CLOSE ", 5000), std::optional<std::string>("4001"));
  ASSERT_TRUE(client->Connect(10000));
  EXPECT_TRUE(client->Disconnect(5000));
  EXPECT_EQ(peer.WaitForLine("CLOSE ", 5000), std::optional<std::string>("1000"));
  EXPECT_EQ(events.Errors, 0) << events.ErrorTexts()[0];
  EXPECT_EQ(events.Exceptions, 0) << events.LastException();
}

}  // namespace

TEST(WSClientInterop, PythonWebsockets) { Exchange(false, false); }
TEST(WSClientInterop, PythonWebsocketsDeflate) { Exchange(false, true); }
TEST(WSClientInterop, NodeWs) { Exchange(true, false); }
TEST(WSClientInterop, NodeWsDeflate) { Exchange(true, true); }
