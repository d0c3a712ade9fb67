// A server connection on a TCP server context and a client connection on a TCP client, over
// real loopback TCP, each read by its own thread: messages of every kind from 0 bytes to 16 MiB
// in both directions with pings in between, plain and compressed; the close codes each side
// sees; a peer that drops the TCP connection; a drop from a third thread while reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tcp_link.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// One message of an exchange. Streamed messages go out in three calls (first, continue, last).
struct TMsgSpec {
  bool Text;
  size_t Size;
  Integer FragmentSize;
  bool Streamed;
};

std::vector<TMsgSpec> Specs() {
  std::vector<TMsgSpec> specs;
  for (size_t size : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(1) << 20})
    for (bool text : {true, false}) {
      specs.push_back({text, size, 0, false});
      if (size >= 65535) specs.push_back({text, size, static_cast<Integer>(size / 3 + 1), false});
    }
  specs.push_back({true, 100000, 0, true});
  specs.push_back({false, 100000, 0, true});
  specs.push_back({true, size_t(16) << 20, 0, false});
  specs.push_back({false, size_t(16) << 20, 1 << 20, false});
  return specs;
}

// The content of message aIndex of a side: the receiver regenerates it to check what came.
std::string Content(uint32_t aSide, size_t aIndex, const TMsgSpec& aSpec) {
  std::string out(aSpec.Size, '\0');
  uint32_t x = (aSide * 7919u + static_cast<uint32_t>(aIndex)) * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = aSpec.Text ? static_cast<char>('a' + x % 26) : static_cast<char>(x);
  }
  return out;
}

void Send(TvrnWSConnection& aConnection, uint32_t aSide, size_t aIndex, const TMsgSpec& aSpec) {
  std::string data = Content(aSide, aIndex, aSpec);
  if (aSpec.Streamed) {
    size_t third = data.size() / 3;
    const std::pair<TwsStreaming, std::string> parts[] = {{stmFirst, data.substr(0, third)},
                                                          {stmContinue, data.substr(third, third)},
                                                          {stmLast, data.substr(2 * third)}};
    for (const auto& [mode, part] : parts) {
      if (aSpec.Text) {
        aConnection.WriteData(part, 0, mode);
      } else {
        TStringStream stream(part);
        aConnection.WriteData(&stream, 0, mode);
      }
    }
  } else if (aSpec.Text) {
    aConnection.WriteData(data, aSpec.FragmentSize);
  } else {
    TStringStream stream(data);
    aConnection.WriteData(&stream, aSpec.FragmentSize);
  }
}

// Checks, in order, the messages one side receives from the other.
struct TReceiver {
  TReceiver(uint32_t aPeerSide, std::vector<TMsgSpec> aSpecs) : PeerSide(aPeerSide), Expected(std::move(aSpecs)) {}

  void Attach(TvrnWSConnection& aConnection) {
    aConnection.OnMessage = [this](TvrnWSConnection*, const std::string& aText) {
      Check(true, aText.data(), aText.size());
    };
    aConnection.OnBinary = [this](TvrnWSConnection*, TMemoryStream& aData) {
      Check(false, reinterpret_cast<const char*>(aData.Memory()), static_cast<size_t>(aData.Size()));
    };
  }
  void Check(bool aText, const char* aData, size_t aSize) {
    size_t index = Count.load();
    bool good = index < Expected.size() && Expected[index].Text == aText;
    if (good) {
      std::string expected = Content(PeerSide, index, Expected[index]);
      good = expected.size() == aSize && (aSize == 0 || std::memcmp(expected.data(), aData, aSize) == 0);
    }
    if (!good) {
      std::lock_guard<std::mutex> g(Lock);
      Wrong.push_back(index);
    }
    ++Count;
  }
  std::vector<size_t> WrongMessages() {
    std::lock_guard<std::mutex> g(Lock);
    return Wrong;
  }

  uint32_t PeerSide;
  std::vector<TMsgSpec> Expected;
  std::atomic<size_t> Count{0};
  std::mutex Lock;
  std::vector<size_t> Wrong;
};

int PendingPings(TvrnWSConnection_Base_Net& aConnection) {
  return TvrnThreadListQueuePings::TLocked(*aConnection.GetQueuePingList()).Count();
}

enum { cServerSide = 1, cClientSide = 2 };

void Exchange(bool aCompression) {
  std::vector<TMsgSpec> specs = Specs();
  TReceiver atServer(cClientSide, specs), atClient(cServerSide, specs);
  TTCPLink link;
  auto setup = [aCompression](TTCPTestConnection& c) {
    c.ValidateUTF8 = true;
    c.Extensions()->PerMessage_Deflate()->SetEnabled(aCompression);
  };
  link.ServerSetup = [&](TTCPTestConnection& c) {
    setup(c);
    atServer.Attach(c);
  };
  link.ClientSetup = [&](TTCPTestConnection& c) {
    setup(c);
    atClient.Attach(c);
  };
  ASSERT_TRUE(link.Open());
  TTCPTestConnectionPtr server = link.ServerConnection();
  ASSERT_EQ(server->Extensions()->Compression(), aCompression);
  ASSERT_EQ(link.Client->Extensions()->Compression(), aCompression);

  std::atomic<bool> sending{true};
  std::thread pinger([&] {
    for (int n = 0; sending; ++n) {
      link.Client->Ping("c" + std::to_string(n));
      server->Ping("s" + std::to_string(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread serverSends([&] {
    for (size_t i = 0; i < specs.size(); ++i) Send(*server, cServerSide, i, specs[i]);
  });
  for (size_t i = 0; i < specs.size(); ++i) Send(*link.Client, cClientSide, i, specs[i]);
  serverSends.join();
  sending = false;
  pinger.join();

  EXPECT_TRUE(WaitUntil([&] { return atServer.Count == specs.size() && atClient.Count == specs.size(); }, 120000));
  EXPECT_EQ(atServer.WrongMessages(), std::vector<size_t>());
  EXPECT_EQ(atClient.WrongMessages(), std::vector<size_t>());
  // The pongs of thousands of pings come behind the messages: as long as those took, at most.
  EXPECT_TRUE(WaitUntil([&] { return PendingPings(*server) == 0 && PendingPings(*link.Client) == 0; }, 120000));
  EXPECT_TRUE(link.Client->Ping("sync", 60000));
  EXPECT_GT(server->RecBytes(), Int64(16) << 20);

  SendClose(*link.Client, 4000);
  ASSERT_TRUE(link.Ended());
  EXPECT_EQ(server->CloseCode(), 4000);
  EXPECT_EQ(link.ServerEnd.Text(), "");
  EXPECT_EQ(link.ClientEnd.Text(), "");
}

}  // namespace

TEST(WSOverTCP, ExchangePlain) { Exchange(false); }

TEST(WSOverTCP, ExchangePerMessageDeflate) { Exchange(true); }

// Whoever closes, the other side sees the code; one that only drops the TCP connection is seen
// as gone abnormally (1006), and so is a drop from a third thread while the reader waits.
TEST(WSOverTCP, EachSideSeesHowTheOtherEnded) {
  enum TEnd { endClientClose, endServerClose, endServerDisconnect, endClientDropsTCP, endServerDropsTCP,
              endServerDroppedByThirdThread };
  struct {
    TEnd End;
    Integer AtServer;
    Integer AtClient;
  } cases[] = {
      {endClientClose, 4000, 0},       {endServerClose, 0, 4001},         {endServerDisconnect, 0, 4002},
      {endClientDropsTCP, 1006, 1006}, {endServerDropsTCP, 1006, 1006}, {endServerDroppedByThirdThread, 1006, 1006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.End);
    TTCPLink link;
    ASSERT_TRUE(link.Open());
    TTCPTestConnectionPtr server = link.ServerConnection();
    switch (c.End) {
      case endClientClose: SendClose(*link.Client, 4000); break;
      case endServerClose: SendClose(*server, 4001); break;
      case endServerDisconnect: server->Disconnect(4002); break;
      case endClientDropsTCP: link.TCPClient->Disconnect(false); break;
      case endServerDropsTCP: {
        TvrnWSConnection_Net::TTransportUse use(*server);  // the context frees it when done
        use.Connection()->Disconnect(false);
        break;
      }
      case endServerDroppedByThirdThread: std::thread([&] { server->DisconnectPeer(); }).join(); break;
    }
    ASSERT_TRUE(link.Ended());
    EXPECT_TRUE(server->Disconnected());
    EXPECT_TRUE(link.Client->Disconnected());
    if (c.End != endServerDroppedByThirdThread) {
      EXPECT_EQ(server->CloseCode(), c.AtServer);
    }
    EXPECT_EQ(link.Client->CloseCode(), c.AtClient);
    EXPECT_EQ(link.ServerEnd.Text(), "");
    EXPECT_EQ(link.ClientEnd.Text(), "");
  }
}
