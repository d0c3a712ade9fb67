// The TCP binding of a connection against a raw socket peer on loopback: the unbound state,
// the kept addresses, the primitives, the read loop (frames sent with the handshake, frames
// split over segments), the liveness check and closes and drops from other threads, a writer
// stuck on a peer that does not read included.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "memory_connection.h"
#include "tcp_link.h"
#include "transport/loopback_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The wire bytes of what aWrite sends through a connection of the given side.
TIdBytes WireBytes(bool aClient, const std::function<void(TMemoryConnection&)>& aWrite) {
  TMemoryLink link;
  aWrite(aClient ? *link.Client : *link.Server);
  return (aClient ? link.Server : link.Client)->In().TakeAll();
}

TIdBytes ClientText(const std::string& aText) {
  return WireBytes(true, [&](TMemoryConnection& c) { c.WriteData(aText); });
}

TIdBytes Join(TIdBytes aFirst, const TIdBytes& aSecond) {
  aFirst.insert(aFirst.end(), aSecond.begin(), aSecond.end());
  return aFirst;
}

TIdBytes TextBytes(const std::string& aText) { return TIdBytes(aText.begin(), aText.end()); }

// A connection bound to the loopback handler of LoopbackTest; the raw peer is Peer.
struct WSConnectionTCP : LoopbackTest {
  void SetUp() override {
    LoopbackTest::SetUp();
    Client->OnStatus = nullptr;  // status events come from several threads here
    TCP.reset(Make<TIdTCPConnection>(nullptr));
    TCP->SetIOHandler(Client.get());
    Bind(true);
  }
  void TearDown() override {
    Connection->SetTCPConnection(nullptr);
    Connection.reset();
    TCP.reset();
    LoopbackTest::TearDown();
  }
  void Bind(bool aServer) {
    if (Connection) Connection->SetTCPConnection(nullptr);
    Connection = MakeShared<TTCPTestConnection>(aServer);
    Connection->SetTCPConnection(TCP.get());
    Connection->OnMessage = [this](TvrnWSConnection*, const std::string& aText) { Messages.push_back(aText); };
  }
  // As after a handshake.
  void Enable() {
    Connection->SetTransport(trpRFC6455);
    Connection->SetEnabled(true);
  }
  // Waits until the input buffer holds at least aCount bytes (the test thread is the reader).
  bool Buffered(Integer aCount) {
    return WaitUntil([&] {
      Client->CheckForDataOnSource(10);
      return Client->InputBuffer()->Size() >= aCount;
    });
  }

  // A thread that reads the connection until it is over; aDone is set at the end.
  std::thread StartReader(std::atomic<bool>& aDone) {
    return std::thread([this, &aDone] {
      try {
        while (Connection->ReadPass(true, 10)) {
        }
      } catch (...) {
      }
      aDone = true;
    });
  }
  // A thread that sends a 16 MiB binary message; aFailed is set when the send raised.
  std::thread StartBigWrite(std::atomic<bool>& aDone, std::atomic<bool>& aFailed) {
    return std::thread([this, &aDone, &aFailed] {
      TStringStream data(std::string(size_t(16) << 20, 'w'));
      try {
        Connection->WriteData(&data);
      } catch (const TvrnWSException&) {
        aFailed = true;
      }
      aDone = true;
    });
  }

  // TextBytes have reached the peer, which reads none: a 16 MiB write is then inside its frame,
  // holding the main lock, and cannot finish. Building that frame takes seconds under the
  // thread sanitizer, and longer on a loaded machine: the bound is far above that.
  bool PeerHasBytesWaiting() {
    return WaitUntil(
        [&] {
          Cardinal waiting = 0;
          GStackInstance->IOControl(Peer->Handle(), Id_FIONREAD, waiting);
          return waiting > 16384;
        },
        120000);
  }

  TOwned<TIdTCPConnection> TCP;
  TTCPTestConnectionPtr Connection;
  std::vector<std::string> Messages;
};

}  // namespace

TEST(WSConnectionTCPUnbound, IsInertAndRefusesWrites) {
  TTCPTestConnectionPtr c = MakeShared<TTCPTestConnection>(true);
  TIdBytes buffer;
  EXPECT_FALSE(c->IsBound());
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->BytesAvailable(), 0);
  c->ReadBytes(buffer, -1);
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(c->WaitForData(0));
  EXPECT_FALSE(c->ReadPass(true, 0));
  EXPECT_THROW(c->WriteBytes(TextBytes("x")), EIdNotConnected);
  EXPECT_THROW(c->WriteLine("x"), EIdNotConnected);
  c->DisconnectPeer();
  EXPECT_FALSE(c->Disconnected());
  EXPECT_EQ(c->IP(), "");
  EXPECT_EQ(c->Port(), 0);
}

TEST_F(WSConnectionTCP, KeepsTheAddressesAfterTheSocketCloses) {
  Word localPort = Peer->PeerPort();
  ASSERT_NE(localPort, 0);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Connection->IP(), "127.0.0.1");
    EXPECT_EQ(Connection->Port(), Listener->Port());
    EXPECT_EQ(Connection->LocalIP(), "127.0.0.1");
    EXPECT_EQ(Connection->LocalPort(), localPort);
    EXPECT_EQ(Connection->GetIPVersion(), ipV4);
    Connection->DisconnectPeer();
  }
  EXPECT_FALSE(Connection->Active());
  Connection->SetTCPConnection(nullptr);
  EXPECT_EQ(Connection->IP(), "127.0.0.1");
  EXPECT_EQ(Connection->Port(), Listener->Port());
}

TEST_F(WSConnectionTCP, PrimitivesMoveAndCountBytes) {
  PeerSend("abcdef");
  ASSERT_TRUE(Buffered(6));
  EXPECT_EQ(Connection->BytesAvailable(), 6);
  TIdBytes buffer = TextBytes(">");
  Connection->ReadBytes(buffer, 4);
  Connection->ReadBytes(buffer, 100);  // cut to what is there
  Connection->ReadBytes(buffer, -1);   // nothing left: nothing, and no wait
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), ">abcdef");
  EXPECT_EQ(Connection->RecBytes(), 6);

  Connection->WriteLine("hi");
  Connection->WriteLine("");
  Connection->WriteBytes(TextBytes("raw"));
  Connection->WriteInOneBuffer([&] {
    Connection->WriteBytes(TextBytes("one "));
    Connection->WriteBytes(TextBytes("send"));
  });
  EXPECT_EQ(PeerReceive(), "hi\r\n\r\nrawone send");
  EXPECT_EQ(Connection->SendBytes(), 11);
}

// A peer may send its first frame in the same segment as its handshake: one read-loop call
// reads both, although no further socket data comes to prompt another.
TEST_F(WSConnectionTCP, FramesSentWithTheHandshakeAreReadInTheSameCall) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    Bind(server);
    Messages.clear();
    TIdBytes wire;
    if (server) {
      wire = Join(TextBytes("GET /test HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
                  ClientText("first"));
    } else {
      Connection->SendUpgrade();
      std::string request = PeerReceive();
      size_t key = request.find("Sec-WebSocket-Key: ") + 19;
      std::string accept = TvrnWSHandshake::GetSecWebSocketAccept(request.substr(key, request.find("\r\n", key) - key));
      wire = Join(TextBytes("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"),
                  WireBytes(false, [](TMemoryConnection& c) { c.WriteData("first"); }));
    }
    PeerSend(wire);
    ASSERT_TRUE(Buffered(static_cast<Integer>(wire.size())));
    Connection->DoRead(server);
    EXPECT_TRUE(Connection->Enabled());
    EXPECT_EQ(Messages, std::vector<std::string>{"first"});
    if (server) {
      EXPECT_NE(PeerReceive().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    }
  }
}

// The read loop waits ReadTimeOut for the rest of a frame; past it the call returns and the
// next one finishes the frame.
TEST_F(WSConnectionTCP, FrameSplitOverSegments) {
  Enable();
  TIdBytes frame = ClientText(std::string(3000, 'q'));
  TIdBytes head(frame.begin(), frame.begin() + 1000), rest(frame.begin() + 1000, frame.end());

  Connection->ReadTimeOut = 1000;
  PeerSend(head);
  ASSERT_TRUE(Buffered(1000));
  const long reader = vrn::test::CurrentTid();
  std::thread later([&] {
    // The rest comes while the read loop waits for it.
    EXPECT_TRUE(vrn::test::WaitUntilParked(reader, vrn::test::SocketWaits()));
    PeerSend(rest);
  });
  Connection->DoRead(true);
  later.join();
  EXPECT_EQ(Messages.size(), 1u);

  Connection->ReadTimeOut = 10;
  PeerSend(head);
  ASSERT_TRUE(Buffered(1000));
  Connection->DoRead(true);
  EXPECT_EQ(Messages.size(), 1u);
  PeerSend(rest);
  ASSERT_TRUE(Buffered(1));
  Connection->DoRead(true);
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_EQ(Messages[1], std::string(3000, 'q'));
}

// A handshake that looks only at what is buffered, as a server's may: while the head is
// incomplete it takes nothing and returns, and the read loop must fetch the rest.
struct TBufferOnlyHandshake : TTCPTestConnection {
  TBufferOnlyHandshake() : TTCPTestConnection(true) {}
  void DoHandshake() override {
    {
      TInputLock lock(*this);
      TIdBuffer* input = lock.InputBuffer();
      if (!input || input->Size() == 0 || input->IndexOf(std::string("\r\n\r\n")) < 0) {
        ++Handshakes;
        return;
      }
    }
    TTCPTestConnection::DoHandshake();
  }
};

// A request head or a frame that arrives one byte per segment is read from the socket as it
// comes: the reader neither spins on the bytes it holds (the calls of the handshake and of the
// read loop stay about one per byte) nor misses the peer's end inside it, which ends the
// connection with 1006.
TEST_F(WSConnectionTCP, AHeadOrFrameInPiecesIsReadFromTheSocket) {
  enum TUnit { uHeadBufferOnly, uHeadLink, uFrame };
  const std::string head = "GET /test HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (TUnit unit : {uHeadBufferOnly, uHeadLink, uFrame}) {
    for (bool peerEnds : {false, true}) {
      SCOPED_TRACE(testing::Message() << unit << (peerEnds ? " peer ends" : " complete"));
      TearDown();
      SetUp();
      Connection->SetTCPConnection(nullptr);
      if (unit == uHeadBufferOnly) Connection = MakeShared<TBufferOnlyHandshake>();
      else Connection = MakeShared<TTCPTestConnection>(true);
      Connection->SetTCPConnection(TCP.get());
      std::mutex lock;
      std::vector<std::string> texts;
      Connection->OnMessage = [&](TvrnWSConnection*, const std::string& aText) {
        std::lock_guard<std::mutex> g(lock);
        texts.push_back(aText);
      };
      if (unit == uFrame) Enable();
      TIdBytes wire = unit == uFrame ? ClientText("pieces") : TextBytes(head);
      auto waitingInSocket = [&] {
        Cardinal waiting = 0;
        GStackInstance->IOControl(Client->Binding()->Handle(), Id_FIONREAD, waiting);
        return waiting;
      };
      std::atomic<bool> done{false};
      std::thread reader = StartReader(done);
      uint64_t start = GetTickCount64();
      bool taken = true;
      for (size_t i = 0; taken && i + 1 < wire.size(); ++i) {
        PeerSend(TIdBytes{wire[i]});
        taken = WaitUntil([&] { return waitingInSocket() == 0; });
        EXPECT_TRUE(taken) << "byte " << i << " left in the socket";
      }
      if (!taken) {
        // The reader is stuck on what it holds; stop it and go on with the next case.
      } else if (peerEnds) {
        PeerClose();
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
        EXPECT_EQ(Connection->CloseCode(), cvrnCloseAbnormal);
        EXPECT_TRUE(Connection->Disconnected());
      } else {
        PeerSend(TIdBytes{wire.back()});
        if (unit == uFrame) {
          EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(lock);
            return texts.size() == 1;
          }));
        } else {
          EXPECT_TRUE(WaitUntil([&] { return Connection->Enabled(); }));
          EXPECT_NE(PeerReceive().find("HTTP/1.1 101"), std::string::npos);
        }
      }
      uint64_t took = GetTickCount64() - start;
      Connection->SetMustDisconnect(true);
      reader.join();
      // Far below what a reader going round on the bytes it holds would make.
      EXPECT_LE(static_cast<uint64_t>(Connection->Handshakes + Connection->Reads), 3 * wire.size() + took / 2 + 20);
      if (unit == uFrame && !peerEnds) {
        EXPECT_EQ(texts, std::vector<std::string>{"pieces"});
      }
    }
  }
}

// Each read-loop call ends by sending the HTTP/2 push promises still pending, on an HTTP/2
// connection only.
TEST_F(WSConnectionTCP, ReadLoopEndsWithPendingPushPromisesOnHTTP2) {
  struct THTTP2Connection : TTCPTestConnection {
    THTTP2Connection() : TTCPTestConnection(true) {}
    void DoReadHTTP2() override {
      TIdBytes all;
      ReadBytes(all, -1);
      Read += all.size();
    }
    void SendHTTP2PendingPushPromises() override { ++Sent; }
    size_t Read = 0;
    int Sent = 0;
  };
  for (TwsTransport transport : {trpHTTP2, trpRFC6455}) {
    auto connection = MakeShared<THTTP2Connection>();
    connection->SetTCPConnection(TCP.get());
    connection->SetTransport(transport);
    connection->SetEnabled(true);
    connection->ReadTimeOut = 0;
    TIdBytes wire = transport == trpHTTP2 ? TextBytes("PRI * HTTP/2.0") : ClientText("x");
    PeerSend(wire);
    ASSERT_TRUE(Buffered(static_cast<Integer>(wire.size())));
    connection->DoRead(true);
    EXPECT_EQ(connection->Sent, transport == trpHTTP2 ? 1 : 0);
    EXPECT_EQ(connection->Read, transport == trpHTTP2 ? wire.size() : 0u);
    connection->SetTCPConnection(nullptr);
  }
}

// Active looks at the socket from any thread without taking input from the reader; a peer that
// ends the TCP connection without a close frame leaves the connection with 1006.
TEST_F(WSConnectionTCP, ActiveTakesNoInputAndAnEndedPeerIsSeen) {
  struct {
    const char* Name;
    TIdBytes Wire;
    size_t Messages;
    Integer CloseCode;
  } cases[] = {
      {"frame, then end", ClientText("hi"), 1, 1006},
      {"close frame, then end", WireBytes(true, [](TMemoryConnection& c) { c.Close(1001); }), 0, 1001},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Enable();
    PeerSend(c.Wire);
    PeerClose();
    ASSERT_TRUE(Client->Readable(5000));
    std::atomic<int> active{0};
    std::thread other([&] {
      for (int i = 0; i < 50; ++i) active += Connection->Active();
    });
    other.join();
    EXPECT_EQ(active, 50);
    EXPECT_EQ(Client->InputBuffer()->Size(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !Connection->ReadPass(true, 10); }));
    EXPECT_EQ(Messages.size(), c.Messages);
    EXPECT_TRUE(Connection->Disconnected());
    EXPECT_EQ(Connection->CloseCode(), c.CloseCode);
    Messages.clear();
  }
}

// A clear from another thread never waits for the reader: the reader drops the input itself
// when it leaves the buffer. Without a reader inside it clears at once.
TEST_F(WSConnectionTCP, ClearInputBufferFromAnotherThread) {
  std::atomic<bool> gotData{false};
  std::atomic<long> tid{0};
  std::atomic<Integer> leftAfter{-1};
  std::thread reader([&] {
    tid = vrn::test::CurrentTid();
    gotData = Connection->WaitForData(10000);
    leftAfter = Connection->BytesAvailable();
  });
  EXPECT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::SocketWaits()));  // inside the buffer
  Connection->ClearInputBuffer();
  PeerSend("abc");
  reader.join();
  EXPECT_TRUE(gotData);  // the clear did not wait for the reader's 10 s
  EXPECT_EQ(leftAfter, 0);

  PeerSend("xyz");
  ASSERT_TRUE(Buffered(3));
  Connection->ClearInputBuffer();
  EXPECT_EQ(Connection->BytesAvailable(), 0);
}

TEST_F(WSConnectionTCP, DisconnectPeerFromAThirdThreadWakesTheReader) {
  Enable();
  std::atomic<bool> done{false}, result{true};
  std::atomic<long> tid{0};
  std::thread reader([&] {
    tid = vrn::test::CurrentTid();
    result = Connection->ReadPass(true, 20000);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
  EXPECT_TRUE(vrn::test::WaitUntilParked(tid, vrn::test::SocketWaits()));
  std::thread([&] { Connection->DisconnectPeer(); }).join();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5000));  // well before the reader's 20 s
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(Connection->Disconnected());
  EXPECT_FALSE(Connection->Active());
  EXPECT_EQ(PeerReceive(), "");
  EXPECT_TRUE(Peer->PeerClosed());
}

// The reader answers a ping while a writer holds the main lock, blocked on a peer that reads
// only once its own long send has gone through: the reader keeps taking the peer's bytes while
// it waits for the lock, so the peer's send completes, the peer reads and everything moves.
TEST_F(WSConnectionTCP, ReaderWaitingToAnswerAPingKeepsThePeerMoving) {
  Enable();
  const size_t big = size_t(16) << 20;
  std::atomic<size_t> received{0};
  Connection->OnBinary = [&](TvrnWSConnection*, TMemoryStream& aData) { received = static_cast<size_t>(aData.Size()); };
  std::atomic<bool> readerDone{false}, writerDone{false}, writerFailed{false}, peerSent{false};
  std::thread reader = StartReader(readerDone);
  std::thread writer = StartBigWrite(writerDone, writerFailed);
  EXPECT_TRUE(PeerHasBytesWaiting());
  TIdBytes wire = Join(WireBytes(true, [](TMemoryConnection& c) { c.Ping("p"); }), WireBytes(true, [&](TMemoryConnection& c) {
                         TStringStream data(std::string(big, 'p'));
                         c.WriteData(&data);
                       }));
  std::thread peer([&] {
    try {
      PeerSend(wire);
    } catch (...) {
    }
    peerSent = true;
  });
  // Generous bounds: 16 MiB each way is slow under the sanitizers on a loaded machine.
  EXPECT_TRUE(WaitUntil([&] { return peerSent.load(); }, 60000));
  // Keep reading until the writer is through: a silence-based stop can come early on a slow
  // machine and leave the writer blocked on a peer that no longer reads.
  std::string got;
  auto through = [&] { return writerDone && received == big; };
  vrn::test::WaitWhileMoving(
      [&] {
        got += PeerReceive(50);
        return through();
      },
      [&] { return static_cast<int64_t>(got.size()) + Connection->RecBytes(); });
  got += PeerReceive(100);
  EXPECT_TRUE(through()) << "writer done " << writerDone << ", received " << received << ", sent to the peer " << got.size();
  EXPECT_FALSE(writerFailed);
  EXPECT_GE(got.size(), big);
  EXPECT_NE(got.find("\x8a\x01p"), std::string::npos);  // the pong
  Connection->DisconnectPeer();
  peer.join();
  writer.join();
  reader.join();
  EXPECT_TRUE(readerDone);
}

// A writer blocked in a send to a peer that does not read holds the main lock. A close from
// another thread still returns in bounded time: past CloseTimeOut (or at once, without a close
// frame) the socket is shut down, which wakes the writer and the reader.
TEST_F(WSConnectionTCP, CloseWhileAWriterIsStuckOnAPeerThatDoesNotRead) {
  enum TAction { actDisconnect, actDisconnectUnclean, actClose };
  for (TAction action : {actDisconnect, actDisconnectUnclean, actClose}) {
    SCOPED_TRACE(action);
    TearDown();
    SetUp();
    Enable();
    Connection->CloseTimeOut = 200;
    Connection->CleanDisconnect = action != actDisconnectUnclean;
    std::atomic<bool> writerDone{false}, writerFailed{false}, readerDone{false}, closed{false};
    std::thread reader = StartReader(readerDone);
    std::thread writer = StartBigWrite(writerDone, writerFailed);
    EXPECT_TRUE(PeerHasBytesWaiting());
    std::thread closer([&] {
      try {
        if (action == actClose) Connection->Close(4000);
        else Connection->Disconnect();
      } catch (const TvrnWSException&) {
        // The close frame could not be sent: that is the point.
      }
      closed = true;
    });
    // CloseTimeOut bounds the close itself; the writer then unwinds a 16 MiB frame.
    EXPECT_TRUE(WaitUntil([&] { return closed && writerDone && readerDone; }, 60000));
    PeerClose();  // frees whatever still waits, should the close not have
    closer.join();
    writer.join();
    reader.join();
    EXPECT_TRUE(writerFailed);
    EXPECT_TRUE(Connection->Disconnected());
  }
}
