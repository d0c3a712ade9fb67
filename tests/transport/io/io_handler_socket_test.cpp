// The socket I/O handlers: connecting (refused, unknown host, a limit that runs out against a
// listener whose queue is full), binding (a busy port, a client port range), the destination
// text, the transparent-proxy ownership rules and the handler class registry.
#include <cctype>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/expect_raises.h"
#include "common/loopback_ports.h"

#include "transport/core/global.h"
#include "transport/io/io_handler_socket.h"
#include "transport/loopback_fixture.h"

using namespace vrn;

namespace {

using vrn::test::THandle;

struct SocketIOHandlerTest : ::testing::Test {
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }

  static THandle Bound(bool AListen, Integer ABacklog = 5) { return vrn::test::BoundHandle(AListen ? ABacklog : 0); }
  static TOwned<TIdIOHandlerStack> Handler(const std::string& AHost, Word APort) {
    TOwned<TIdIOHandlerStack> h(Make<TIdIOHandlerStack>(nullptr));
    h->SetHost(AHost);
    h->SetPort(APort);
    h->SetReadTimeout(5000);
    return h;
  }
  // Connects to a listener that never accepts until it drops new handshakes; VFillers keeps
  // the connections that fill its queue. False when the queue never filled.
  static bool FillListenQueue(TIdSocketHandle& AListener, std::vector<THandle>& VFillers) {
    for (int i = 0; i < 16; ++i) {
      THandle f(Make<TIdSocketHandle>(nullptr));
      f->AllocateSocket();
      f->SetPeer("127.0.0.1", AListener.Port());
      const bool full = !f->ConnectWithin(300);
      VFillers.push_back(std::move(f));
      if (full) return true;
    }
    return false;
  }
};

TEST_F(SocketIOHandlerTest, RefusedConnectIsASocketError10061) {
  THandle reserved = Bound(false);  // bound, never listening: connects to it are refused
  auto h = Handler("127.0.0.1", reserved->Port());
  std::vector<std::string> statuses;
  h->OnStatus = [&](TObject*, TIdStatus, const std::string& AText) { statuses.push_back(AText); };
  try {
    h->Open();
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), WSAECONNREFUSED);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1."}));
}

TEST_F(SocketIOHandlerTest, UnknownHostIsAResolverError) {
  auto h = Handler("no-such-host.invalid", 80);
  std::vector<TIdStatus> statuses;
  h->OnStatus = [&](TObject*, TIdStatus AStatus, const std::string&) { statuses.push_back(AStatus); };
  try {
    h->Open();
    FAIL();
  } catch (const EIdSocketError& e) {
    // Name not known; a resolver without network reports a temporary failure instead.
    EXPECT_TRUE(e.LastError() == WSAHOST_NOT_FOUND || e.LastError() == WSATRY_AGAIN) << e.Message();
    if (e.LastError() == WSAHOST_NOT_FOUND) {
      EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
    }
  }
  EXPECT_EQ(statuses, (std::vector<TIdStatus>{hsResolving}));
}

TEST_F(SocketIOHandlerTest, ConnectTimeoutAgainstAFullListenQueue) {
  THandle listener = Bound(true, 1);  // never accepts
  std::vector<THandle> fillers;
  ASSERT_TRUE(FillListenQueue(*listener, fillers)) << "the listen queue never filled";

  auto h = Handler("127.0.0.1", listener->Port());
  h->SetConnectTimeout(300);
  uint64_t start = GetTickCount64();
  EXPECT_RAISES(h->Open(), EIdConnectTimeout, "Connect timed out.");
  uint64_t spent = GetTickCount64() - start;
  EXPECT_GE(spent, 250u);
  EXPECT_LT(spent, 5000u);
  EXPECT_FALSE(h->BindingAllocated());
  EXPECT_FALSE(h->Opened());
}

// With an anti-freeze in use the limited connect waits in steps of its IdleTimeOut, 125 ms at
// most, with its turn after each.
TEST_F(SocketIOHandlerTest, AnAntiFreezeGetsTurnsWhileAConnectWaits) {
  THandle listener = Bound(true, 1);  // never accepts
  std::vector<THandle> fillers;
  ASSERT_TRUE(FillListenQueue(*listener, fillers)) << "the listen queue never filled";
  struct {
    int IdleTimeOut;
    int Turns;  // of a 300 ms limit
  } cases[] = {{50, 6}, {200, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.IdleTimeOut);
    TOwned<vrn::test::TTurnCountingAntiFreeze> antiFreeze(Make<vrn::test::TTurnCountingAntiFreeze>(nullptr));
    antiFreeze->IdleTimeOut = c.IdleTimeOut;
    auto h = Handler("127.0.0.1", listener->Port());
    h->SetConnectTimeout(300);
    EXPECT_RAISES(h->Open(), EIdConnectTimeout, "Connect timed out.");
    EXPECT_EQ(antiFreeze->Turns, c.Turns);
  }
}

TEST_F(SocketIOHandlerTest, ConnectWithALimitThatIsNotReachedConnects) {
  THandle listener = Bound(true);
  auto h = Handler("127.0.0.1", listener->Port());
  h->SetConnectTimeout(2000);
  h->Open();
  EXPECT_TRUE(h->Connected());
  EXPECT_EQ(h->Binding()->PeerPort(), listener->Port());
  THandle peer(Make<TIdSocketHandle>(nullptr));
  ASSERT_TRUE(peer->Accept(listener->Handle()));
  h->WriteLn("blocking again");  // the socket is back in blocking mode
  TIdBytes buf(64);
  ASSERT_TRUE(peer->Readable(2000));
  EXPECT_EQ(peer->Receive(buf), 16);
}

TEST_F(SocketIOHandlerTest, BusyPortAndClientPortRange) {
  THandle busy = vrn::test::BoundHandle(5, static_cast<Word>(vrn::test::QuietPortRangeTop(4)));
  auto h = Handler("127.0.0.1", busy->Port());
  h->SetBoundIP("127.0.0.1");
  h->SetBoundPort(busy->Port());
  EXPECT_RAISES(h->Open(), EIdCouldNotBindSocket, "Could not bind socket.");

  // The range's top is taken by the listener: the client binds below it and connects.
  auto ranged = Handler("127.0.0.1", busy->Port());
  ranged->SetBoundPortMin(busy->Port() - 3);
  ranged->SetBoundPortMax(busy->Port());
  ranged->Open();
  EXPECT_LT(ranged->Binding()->Port(), busy->Port());
  EXPECT_GE(ranged->Binding()->Port(), busy->Port() - 3);
  EXPECT_TRUE(ranged->Connected());
}

// A descendant that reads the transport its own way (as a TLS handler decrypts) keeps being
// read through its ReadDataFromSource when reads have a limit: the limit is then waited for
// first, and a time-out still reads as one.
TEST_F(SocketIOHandlerTest, ADescendantsOwnReadServesReadsWithALimit) {
  struct TUpperCase : TIdIOHandlerStack {
    explicit TUpperCase(TComponent* AOwner) : TIdIOHandlerStack(AOwner) {}
    Integer ReadDataFromSource(TIdBytes& VBuffer) override {
      Integer n = TIdIOHandlerStack::ReadDataFromSource(VBuffer);
      for (Integer i = 0; i < n; ++i) VBuffer[i] = static_cast<uint8_t>(std::toupper(VBuffer[i]));
      return n;
    }
  };
  THandle listener = Bound(true);
  TOwned<TUpperCase> h(Make<TUpperCase>(nullptr));
  h->SetHost("127.0.0.1");
  h->SetPort(listener->Port());
  h->SetReadTimeout(5000);
  h->Open();
  THandle peer(Make<TIdSocketHandle>(nullptr));
  ASSERT_TRUE(peer->Accept(listener->Handle()));
  peer->Send(TIdBytes{'a', 'b', '\n'});
  EXPECT_EQ(h->ReadLn(), "AB");
  h->SetReadTimeout(30);
  TIdBytes buffer;
  EXPECT_THROW(h->ReadBytes(buffer, 1), EIdReadTimeout);
}

TEST_F(SocketIOHandlerTest, NagleAndLingerReachTheSocket) {
  THandle listener = Bound(true);
  auto h = Handler("127.0.0.1", listener->Port());
  h->SetUseNagle(false);
  h->Open();
  Integer noDelay = 0;
  h->Binding()->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, noDelay);
  EXPECT_NE(noDelay, 0);
  EXPECT_FALSE(h->UseNagle());
  EXPECT_EQ(h->LingerState(), -1);
}

TEST_F(SocketIOHandlerTest, DestinationText) {
  auto h = Handler("", 0);
  h->SetDefaultPort(80);
  struct {
    const char* Text;
    const char* Host;
    Integer Port;
  } cases[] = {{"example.org:8080", "example.org", 8080},
               {"a:b:9", "a:b", 9},
               {"host:x", "host", 80},
               {"nocolon", "host", 80}};  // without a colon nothing changes
  for (const auto& c : cases) {
    h->SetDestination(c.Text);
    EXPECT_EQ(h->Host(), c.Host) << c.Text;
    EXPECT_EQ(h->Port(), c.Port) << c.Text;
  }
  EXPECT_EQ(h->Destination(), "host");  // the default port is left out
  h->SetPort(81);
  EXPECT_EQ(h->Destination(), "host:81");
}

TEST_F(SocketIOHandlerTest, TransparentProxyOwnership) {
  auto h = Handler("127.0.0.1", 1);
  TIdCustomTransparentProxy* implicit = h->TransparentProxy();
  ASSERT_NE(implicit, nullptr);
  EXPECT_EQ(implicit->ClassName(), "TIdSocksInfo");
  EXPECT_FALSE(implicit->Enabled());
  EXPECT_EQ(implicit->Port(), 1080);
  EXPECT_EQ(h->TransparentProxy(), implicit);

  // An owner-less proxy is copied: later changes to it do not reach the handler.
  TOwned<TIdSocksInfo> loose(Make<TIdSocksInfo>(nullptr));
  loose->SetHost("proxy.example");
  loose->SetVersion(svSocks5);
  h->SetTransparentProxy(loose.get());
  auto* copy = static_cast<TIdSocksInfo*>(h->TransparentProxy());
  EXPECT_NE(copy, loose.get());
  EXPECT_EQ(copy->Host(), "proxy.example");
  EXPECT_EQ(copy->Version(), svSocks5);
  loose->SetHost("elsewhere");
  EXPECT_EQ(copy->Host(), "proxy.example");

  // An owned proxy is used as it is and forgotten when it goes.
  TOwned<TIdComponent> owner(Make<TIdComponent>(nullptr));
  auto* owned = Make<TIdSocksInfo>(owner.get());
  h->SetTransparentProxy(owned);
  EXPECT_EQ(h->TransparentProxy(), owned);
  owner.reset();
  EXPECT_NE(h->TransparentProxy(), nullptr);  // a fresh implicit one
  EXPECT_FALSE(h->TransparentProxy()->Enabled());
  h->SetTransparentProxy(nullptr);

  // A disabled proxy does not stand between the handler and its target.
  THandle listener = Bound(true);
  auto direct = Handler("127.0.0.1", listener->Port());
  direct->TransparentProxy();
  direct->Open();
  EXPECT_EQ(direct->Binding()->PeerPort(), listener->Port());
}

TEST_F(SocketIOHandlerTest, ProxyChainsRefuseLoops) {
  TOwned<TIdSocksInfo> a(Make<TIdSocksInfo>(nullptr));
  TOwned<TIdSocksInfo> b(Make<TIdSocksInfo>(nullptr));
  EXPECT_RAISES(a->SetChainedProxy(a.get()), EIdTransparentProxyCircularLink,
                "TIdSocksInfo: Circular links are not allowed");
  a->SetChainedProxy(b.get());
  EXPECT_THROW(b->SetChainedProxy(a.get()), EIdTransparentProxyCircularLink);
  EXPECT_EQ(b->ChainedProxy(), nullptr);
  b.reset();
  EXPECT_EQ(a->ChainedProxy(), nullptr);
  EXPECT_THROW(a->Bind(nullptr, 0), EIdTransparentProxyCantBind);
  EXPECT_FALSE(a->Enabled());
  a->SetEnabled(true);  // a SOCKS proxy is enabled by its version only
  EXPECT_FALSE(a->Enabled());
}

TEST_F(SocketIOHandlerTest, HandlerClassRegistry) {
  TOwned<TIdIOHandler> made(TIdIOHandler::MakeDefaultIOHandler(nullptr));
  EXPECT_EQ(made->ClassName(), "TIdIOHandlerStack");
  TOwned<TIdIOHandler> bySocketBase(TIdIOHandler::MakeIOHandler(IOHandlerClassOf<TIdIOHandlerSocket>()));
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(bySocketBase.get()), nullptr);
  EXPECT_TRUE(IOHandlerClassInheritsFrom(IOHandlerClassOf<TIdIOHandlerStack>(), IOHandlerClassOf<TIdIOHandler>()));
  EXPECT_FALSE(IOHandlerClassInheritsFrom(IOHandlerClassOf<TIdIOHandler>(), IOHandlerClassOf<TIdIOHandlerStack>()));

  class TUnregisteredHandler : public TIdIOHandlerStack {
   public:
    using TIdIOHandlerStack::TIdIOHandlerStack;
  };
  EXPECT_EQ(TIdIOHandler::TryMakeIOHandler(IOHandlerClassOf<TUnregisteredHandler>()), nullptr);
  EXPECT_RAISES(TIdIOHandler::MakeIOHandler(IOHandlerClassOf<TUnregisteredHandler>()), EIdException,
                "No IOHandler of type TUnregisteredHandler is installed.");
}

}  // namespace
