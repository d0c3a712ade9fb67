// The client component against a WebSocket server over loopback TCP.
#include <gtest/gtest.h>

#include "client_fixtures.h"

using namespace vrn;
using namespace vrn::test;

TEST(WSClientExchange, ConnectsEchoesAndDisconnects) {
  TEchoServer server;
  TClientEvents events;
  auto client = NewClient(server.URL(), &events);
  ASSERT_TRUE(client->Connect(5000)) << events.LastException();
  EXPECT_TRUE(WaitUntil([&] { return events.Connects == 1; }));
  client->WriteData("hello");
  ASSERT_TRUE(WaitUntil([&] { return events.Messages == 1; }));
  EXPECT_EQ(events.Message(0), "hello");
  EXPECT_TRUE(client->Disconnect(5000));
  EXPECT_TRUE(WaitUntil([&] { return events.Disconnects == 1; }));
}
