// The TCP client and connection against a small line server written here (an accepted
// TIdIOHandlerStack on its own thread): the connect checks and failures, settings written
// through to the handler, numbered replies, headers, intercepts, status order, disconnects.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "common/loopback_ports.h"
#include "common/wait_until.h"
#include "transport/loopback_fixture.h"
#include "transport/tcp/tcp_client.h"

using namespace vrn;

namespace {

// Accepts one connection and answers lines by a table: each command maps to the reply lines
// sent back; "CLOSE" ends the connection from the server's side.
class TLineServer {
 public:
  // The listener is bound and listening once the constructor returns, so Port() is valid and a
  // client can connect before Start has run. With APort 0 the system picks a free port.
  explicit TLineServer(Word APort = 0) : FListener(vrn::test::BoundHandle(5, APort)) {}
  // Waits for the thread before the members it uses go away; destroying a std::thread that is
  // still joinable would terminate the process.
  ~TLineServer() { Join(); }
  Word Port() const { return FListener->Port(); }
  // The lines the server read, once its thread has ended.
  const std::vector<std::string>& Received() {
    // Joining first is what lets FReceived go without a lock: the thread is its only writer and
    // has ended by the time it is read. The call blocks until the line loop ends, so the test must
    // end it, normally by sending "CLOSE".
    Join();
    return FReceived;
  }

  // Call at most once per server, since assigning to a running std::thread terminates. AAnswer
  // runs on the server's thread. Greeting and answers are written as they are, so they bring their
  // own line ends, and an empty answer sends nothing.
  void Start(const std::string& AGreeting, std::function<std::string(const std::string&)> AAnswer) {
    // The strings and the function are captured by value because Start returns while the thread
    // still needs them.
    FThread = std::thread([this, AGreeting, AAnswer] {
      TOwned<TIdIOHandlerStack> h(Make<TIdIOHandlerStack>(nullptr));
      h->Open();  // no host: only the binding is made
      // The wait is bounded so that a test which never connects delays Join by five seconds at
      // most instead of hanging it.
      if (!FListener->Select(5000) || !h->Binding()->Accept(FListener->Handle())) return;
      h->AfterAccept();
      h->SetReadTimeout(5000);
      // An exception leaving a thread function would terminate the test program, so a client that
      // drops its connection must be caught here; Close below then runs on this way out as well.
      try {
        if (!AGreeting.empty()) h->Write(AGreeting);
        for (;;) {
          std::string line = h->ReadLn();
          if (h->ReadLnTimedout()) break;
          // Recorded before the check for "CLOSE", so that line also appears in Received, though
          // it gets no answer.
          FReceived.push_back(line);
          if (line == "CLOSE") break;
          h->Write(AAnswer(line));
        }
      } catch (const EIdException&) {
        // the client went away
      }
      h->Close();
    });
  }

 private:
  void Join() {
    // The check allows repeated calls, as when Received is followed by the destructor, and a
    // server that was never started.
    if (FThread.joinable()) FThread.join();
  }
  std::vector<std::string> FReceived;
  std::unique_ptr<TIdSocketHandle> FListener;
  std::thread FThread;
};

// Gives each test a fresh client with a five second read timeout and a record of the statuses it
// reports. The stack's usage count is raised before the client is made and lowered only after it
// is freed.
struct TCPClientTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    Client.reset(Make<TIdTCPClient>(nullptr));
    Client->SetReadTimeout(5000);
    Client->OnStatus = [this](TObject*, TIdStatus AStatus, const std::string&) { Statuses.push_back(AStatus); };
  }
  void TearDown() override {
    Client.reset();
    TIdStack::DecUsage();
  }
  TOwned<TIdTCPClient> Client;
  std::vector<TIdStatus> Statuses;
};

TEST_F(TCPClientTest, ConnectChecksComeFirst) {
  struct {
    std::string Host;
    // Each row has one fault only, so the message shows which check fired. The null handler
    // afterwards shows that the checks run before a handler is created.
    Word Port;
    std::string Message;
  } cases[] = {{"", 80, "A Host is required"}, {"127.0.0.1", 0, "A Port is required"}};
  for (const auto& c : cases) {
    Client->SetHost(c.Host);
    Client->SetPort(c.Port);
    EXPECT_RAISES(Client->Connect(), EIdException, c.Message);
    EXPECT_EQ(Client->IOHandler(), nullptr);
  }
}

TEST_F(TCPClientTest, FailedConnectLeavesNoHandlerAndMayBeRepeated) {
  // Keeping the port bound stops another process from taking it, and the same handle can start
  // listening later for the second attempt.
  auto reserved = vrn::test::BoundHandle(0);  // not listening: refused
  Client->SetHost("127.0.0.1");
  Client->SetPort(reserved->Port());
  try {
    Client->Connect();
    // FAIL returns from the test body and throws nothing, so the catch below cannot swallow it.
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), WSAECONNREFUSED);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_EQ(Client->IOHandler(), nullptr);
  EXPECT_FALSE(Client->Connected());

  reserved->Listen(5);
  // Nobody accepts here: the system completes the connection from the listen queue, which is
  // enough for Connect to succeed.
  Client->Connect();
  EXPECT_TRUE(Client->Connected());
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(Client->IOHandler()), nullptr);
  EXPECT_TRUE(Client->ManagedIOHandler());
  EXPECT_EQ(Client->Socket(), Client->IOHandler());
  EXPECT_THROW(Client->Connect(), EIdAlreadyConnected);
  EXPECT_THROW(Client->CreateIOHandler(), EIdException);
}

TEST_F(TCPClientTest, LinesAndNumberedReplies) {
  TLineServer server;
  server.Start("220 Welcome\r\n", [](const std::string& ALine) -> std::string {
    // A hyphen after the code means more lines follow and a space marks the last one, so these
    // three lines form a single 250 reply.
    if (ALine == "HELP") return "250-first\r\n250-second\r\n250 last\r\n";
    if (ALine == "QUIT") return "221 Bye\r\n";
    return "500 What?\r\n";
  });
  Client->SetHost("localhost");  // a name, so it is resolved
  Client->SetPort(server.Port());
  bool connected = false;
  Client->OnConnected = [&](TObject*) { connected = true; };
  Client->Connect();
  EXPECT_TRUE(connected);
  EXPECT_EQ(Statuses, (std::vector<TIdStatus>{hsResolving, hsConnecting, hsConnected}));

  // The greeting has to be read before the first command, or HELP would be given the 220 as its
  // reply.
  EXPECT_EQ(Client->GetResponse(220), 220);
  EXPECT_EQ(Client->LastCmdResult()->Text()->Text(), "Welcome\r\n");

  EXPECT_EQ(Client->SendCmd("HELP", 250), 250);
  EXPECT_EQ(Client->LastCmdResult()->Text()->Text(), "first\r\nsecond\r\nlast\r\n");
  try {
    // The 250 is not among the accepted codes, so this raises, but only after the whole reply is
    // read. The next command therefore starts on a fresh reply.
    Client->SendCmd("HELP", {200, 220});
    FAIL();
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(e.ErrorCode, 250);
    EXPECT_EQ(e.Message(), "first\r\nsecond\r\nlast\r\n");
  }
  EXPECT_EQ(Client->SendCmd("NOOP"), 500);  // -1 accepts any code
  EXPECT_THROW(Client->SendCmd("NOOP", "200"), EIdReplyRFCError);
  EXPECT_EQ(Client->SendCmd("QUIT", "221"), "221");

  Client->IOHandler()->WriteLn("CLOSE");
  EXPECT_THROW(Client->IOHandler()->ReadLn(), EIdConnClosedGracefully);
  EXPECT_FALSE(Client->Connected());
  // HELP and NOOP appear twice because the calls that raised had already sent their command.
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"HELP", "HELP", "NOOP", "NOOP", "QUIT", "CLOSE"}));
}

TEST_F(TCPClientTest, ReadTimeoutOfResponsesRaises) {
  TLineServer server;
  server.Start("", [](const std::string&) { return std::string(); });  // never answers
  Client->SetHost("127.0.0.1");
  Client->SetPort(server.Port());
  Client->Connect();
  Client->SetReadTimeout(50);  // written through at once
  EXPECT_EQ(Client->IOHandler()->ReadTimeout(), 50);
  EXPECT_EQ(Client->ReadTimeout(), 50);
  EXPECT_THROW(Client->SendCmd("PING"), EIdReadTimeout);
  // The server is destroyed before TearDown frees the client, so without this line its destructor
  // would wait for the server's own read to time out.
  Client->IOHandler()->WriteLn("CLOSE");
}

TEST_F(TCPClientTest, DisconnectReportsOnceAndSurvivesAFailingGoodbye) {
  class TRudeClient : public TIdTCPClient {
   public:
    using TIdTCPClient::TIdTCPClient;
    int Goodbyes = 0;

   protected:
    void DisconnectNotifyPeer() override {
      // Counted before the throw, so the test can tell that the second Disconnect does not try the
      // goodbye again.
      ++Goodbyes;
      throw EIdException("goodbye failed");
    }
  };
  TLineServer server;
  server.Start("", [](const std::string& ALine) { return ALine + "\r\n"; });
  TOwned<TRudeClient> client(Make<TRudeClient>(nullptr));
  std::vector<TIdStatus> statuses;
  client->OnStatus = [&](TObject*, TIdStatus AStatus, const std::string&) { statuses.push_back(AStatus); };
  int disconnected = 0;
  client->OnDisconnected = [&](TObject*) { ++disconnected; };
  client->Connect("127.0.0.1", server.Port());
  // Drops the statuses of the connect, leaving only those of the two Disconnect calls to compare.
  statuses.clear();
  client->Disconnect();
  client->Disconnect();
  EXPECT_EQ(client->Goodbyes, 1);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(statuses, (std::vector<TIdStatus>{hsDisconnecting, hsDisconnected}));
  EXPECT_FALSE(client->Connected());
}

TEST_F(TCPClientTest, SettingsReachTheHandlerAndThePortRangeIsUsed) {
  TLineServer server(static_cast<Word>(vrn::test::QuietPortRangeTop(4)));
  server.Start("", [](const std::string& ALine) { return ALine + "\r\n"; });
  const Word top = server.Port();  // the listener holds the top of the range
  // Four ports, the highest already taken by the listener. With top 40003 the range is 40000 to
  // 40003, and the client must end up on 40000, 40001 or 40002.
  Client->SetBoundPortMin(top - 3);
  Client->SetBoundPortMax(top);
  Client->SetUseNagle(false);
  Client->SetConnectTimeout(3000);
  Client->Connect("127.0.0.1", server.Port());
  TIdIOHandlerSocket* socket = Client->Socket();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->ConnectTimeout(), 3000);
  EXPECT_FALSE(Client->UseNagle());  // read back from the socket
  EXPECT_LT(socket->Binding()->Port(), top);
  EXPECT_GE(socket->Binding()->Port(), top - 3);
  Client->IOHandler()->WriteLn("echo");
  EXPECT_EQ(Client->IOHandler()->ReadLn(), "echo");
  Client->IOHandler()->WriteLn("CLOSE");
}

TEST_F(TCPClientTest, HeaderLinesAndInterceptOnTheConnection) {
  TLineServer server;
  server.Start("", [](const std::string&) { return std::string(); });
  TOwned<TIdConnectionIntercept> intercept(Make<TIdConnectionIntercept>(nullptr));
  TComponent* seen = nullptr;
  std::string sent;
  intercept->OnConnect = [&](TIdConnectionIntercept* ASender) { seen = ASender->Connection(); };
  intercept->OnSend = [&](TIdConnectionIntercept*, TIdBytes& ABuffer) { sent.append(ABuffer.begin(), ABuffer.end()); };
  // Set before Connect, so that the intercept's OnConnect fires and the header below passes
  // through OnSend.
  Client->SetIntercept(intercept.get());
  Client->Connect("127.0.0.1", server.Port());
  EXPECT_EQ(seen, Client.get());
  EXPECT_EQ(Client->Intercept(), intercept.get());

  TStringList header;
  header.Add("Host=example.org");
  // Only the first equals sign separates name from value: "X-Pair=a=b" goes out as "X-Pair: a=b".
  header.Add("X-Pair=a=b");
  Client->WriteHeader(&header);
  EXPECT_EQ(sent, "Host: example.org\r\nX-Pair: a=b\r\n\r\n");  // one send for the whole header

  // The handler's work is reported by the connection.
  std::vector<std::string> work;
  Client->OnWorkBegin = [&](TObject* ASender, TWorkMode, Int64 AMax) {
    // The "begin?" label would appear if the sender were the handler instead of the client, and
    // fail the comparison.
    work.push_back((ASender == Client.get() ? "begin " : "begin? ") + IntToStr(AMax));
  };
  Client->OnWork = [&](TObject*, TWorkMode, Int64 ACount) { work.push_back("work " + IntToStr(ACount)); };
  Client->OnWorkEnd = [&](TObject*, TWorkMode) { work.push_back("end"); };
  // Nine digits and a line feed make the 10 bytes expected as both maximum and count.
  TStringStream body("012345678\n");
  Client->IOHandler()->Write(&body);
  EXPECT_EQ(work, (std::vector<std::string>{"begin 10", "work 10", "end"}));

  TOwned<TIdConnectionIntercept> other(Make<TIdConnectionIntercept>(nullptr));
  EXPECT_RAISES(Client->SetIntercept(other.get()), EIdException,
                "The IOHandler already has a different Intercept assigned");
  Client->IOHandler()->WriteLn("CLOSE");
}

TEST_F(TCPClientTest, AStraightWriteOnlyWhenNothingSeesTheBytesOnTheirWay) {
  TLineServer server;
  server.Start("", [](const std::string& ALine) { return ALine + "\r\n"; });
  Client->Connect("127.0.0.1", server.Port());
  TIdIOHandler* io = Client->IOHandler();
  auto line = [](const std::string& AText) {
    const std::string text = AText + "\r\n";
    return TIdBytes(text.begin(), text.end());
  };
  EXPECT_TRUE(io->WriteStraight(line("one")));
  EXPECT_EQ(io->ReadLn(), "one");
  // A work count open (on the connection, the handler's work target), a write buffer, an
  // intercept: each leaves the bytes to the ordinary write, which sends nothing here.
  Client->BeginWork(wmWrite, 0);
  EXPECT_FALSE(io->WriteStraight(line("counted")));
  // Each condition is undone before the next is set up, so every refusal has a single cause.
  Client->EndWork(wmWrite);
  io->WriteBufferOpen(0);
  EXPECT_FALSE(io->WriteStraight(line("buffered")));
  io->WriteBufferCancel();
  TOwned<TIdConnectionIntercept> intercept(Make<TIdConnectionIntercept>(nullptr));
  Client->SetIntercept(intercept.get());
  EXPECT_FALSE(io->WriteStraight(line("intercepted")));
  Client->SetIntercept(nullptr);
  EXPECT_TRUE(io->WriteStraight(line("two")));
  EXPECT_EQ(io->ReadLn(), "two");  // nothing of the refused ones went out
  io->WriteLn("CLOSE");
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"one", "two", "CLOSE"}));
}

// A straight write on a link that is over raises what the link check raises, whether the peer's
// end has been seen or the socket was closed here; nothing goes out.
TEST_F(TCPClientTest, AStraightWriteOnALinkThatIsOverRaisesAsTheLinkCheckDoes) {
  const std::string late = "late\r\n";
  const TIdBytes bytes(late.begin(), late.end());
  for (bool peerEnded : {true, false}) {
    SCOPED_TRACE(peerEnded ? "the peer's end seen" : "the socket closed here");
    TLineServer server;
    server.Start("", [](const std::string& ALine) { return ALine + "\r\n"; });
    Client->Connect("127.0.0.1", server.Port());
    TIdIOHandler* io = Client->IOHandler();
    if (peerEnded) {
      io->WriteLn("CLOSE");
      // The close arrives at its own time, so the source is polled until the handler has noted it.
      // The exception is swallowed because the flag is what decides.
      ASSERT_TRUE(WaitUntil([&] {
        try {
          io->CheckForDataOnSource(50);
        } catch (const EIdConnClosedGracefully&) {
        }
        return io->ClosedGracefully();
      }));
    } else {
      // Closes the socket beneath the handler, without Disconnect. The server's read then fails
      // and its thread ends, so Received below does not wait for a timeout.
      Client->Socket()->Binding()->CloseSocket();
    }
    EXPECT_THROW(io->WriteStraight(bytes), EIdConnClosedGracefully);
    EXPECT_EQ(server.Received(), peerEnded ? std::vector<std::string>{"CLOSE"} : std::vector<std::string>{});
    // Lets the same client connect again in the next round.
    Client->Disconnect();
  }
}

TEST_F(TCPClientTest, AnAssignedHandlerIsNotOwnedAndAGoneOneIsForgotten) {
  TOwned<TIdIOHandlerStack> own(Make<TIdIOHandlerStack>(nullptr));
  Client->SetHost("127.0.0.1");
  Client->SetPort(1234);
  Client->SetIOHandler(own.get());
  EXPECT_FALSE(Client->ManagedIOHandler());
  EXPECT_EQ(own->Host(), "127.0.0.1");  // the client's settings are copied onto it
  EXPECT_EQ(own->Port(), 1234);
  EXPECT_EQ(own->ReadTimeout(), 5000);
  // With a handler that was never opened the check raises as for a closed connection; once the
  // handler is gone, it says "Not Connected" instead.
  EXPECT_THROW(Client->CheckForGracefulDisconnect(true), EIdConnClosedGracefully);
  own.reset();
  EXPECT_EQ(Client->IOHandler(), nullptr);
  EXPECT_EQ(Client->Socket(), nullptr);
  EXPECT_RAISES(Client->CheckForGracefulDisconnect(true), EIdException, "Not Connected");
  EXPECT_THROW(Client->SendCmd("X"), EIdNotConnected);
  EXPECT_FALSE(Client->Connected());
}

TEST_F(TCPClientTest, ConnectAndGetAll) {
  auto listener = vrn::test::BoundHandle();
  std::thread server([&] {
    std::unique_ptr<TIdSocketHandle> peer(Make<TIdSocketHandle>(nullptr));
    if (!listener->Select(5000) || !peer->Accept(listener->Handle())) return;
    peer->Send(std::string("all of it"));
    // The close marks the end of the data: ConnectAndGetAll reads until the peer closes.
    peer->CloseSocket();
  });
  Client->SetHost("127.0.0.1");
  Client->SetPort(listener->Port());
  EXPECT_EQ(Client->ConnectAndGetAll(), "all of it");
  // The thread uses the listener by reference, so it must end before the listener leaves scope.
  server.join();
  EXPECT_FALSE(Client->Connected());
}

}  // namespace
