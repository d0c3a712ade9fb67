// WebSocket echo round trips on the engine over loopback TCP, next to a raw-socket ping-pong of
// the same frame bytes measured in the same run (see echo_harness.h for the counters).
//
// The server is a TIdTCPServer (thread per connection) whose connections are bound to the
// engine's TCP binding and read by its read loop (ReadPass); each text message is written back.
// Clients run one thread per connection in ping-pong:
// - BM_WSEchoRawClient: a plain socket sending masked frames and reading the echo;
// - BM_WSEchoEngineClient: a TIdTCPClient bound to an engine client connection, reading with
//   the same read loop (the load tester's shape);
// - BM_RawSocketFrameEcho: the raw-socket reference, the same masked frame echoed byte for byte.
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "echo_harness.h"
#include "engine/tcp_link.h"
#include "rtl/system.h"

using namespace vrn;
using namespace vrn::bench;
using vrn::test::TTCPTestConnection;
using vrn::test::TTCPTestConnectionPtr;

namespace {

constexpr size_t MessageSize = 32;
const std::string Message(MessageSize, 'm');
// The read loop's wait per pass, as a server connection thread would use it.
constexpr Integer PassTimeOut = 10;

// Message as a client's text frame: FIN and opText, the mask bit and length, a mask key, the
// masked payload.
std::string MaskedFrame() {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string frame = {'\x81', static_cast<char>(0x80 | MessageSize)};
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < MessageSize; ++i) frame += static_cast<char>(Message[i] ^ key[i & 3]);
  return frame;
}
const std::string ClientFrame = MaskedFrame();
// What the server sends back: FIN and opText, the length, the payload.
const std::string ServerFrame = std::string{'\x81', static_cast<char>(MessageSize)} + Message;

// ----- The engine's echo server -----

// A context's WebSocket connection; the context frees it after OnDisconnect.
struct TContextConnection : TObject {
  TTCPTestConnectionPtr Connection;
};

class TEngineEchoServer {
 public:
  explicit TEngineEchoServer(int ABacklog) {
    TIdStack::IncUsage();
    FServer.reset(Make<TIdTCPServer>(nullptr));
    FServer->SetListenQueue(ABacklog);
    FServer->OnConnect = [](TIdContext* AContext) {
      auto* data = new TContextConnection;
      data->Connection = MakeShared<TTCPTestConnection>(true);
      data->Connection->OnMessage = [](TvrnWSConnection* AConnection, const std::string& AText) {
        AConnection->WriteData(AText);
      };
      data->Connection->SetTCPConnection(AContext->Connection());
      AContext->SetData(data);
    };
    FServer->OnExecute = [](TIdContext* AContext) {
      TTCPTestConnection& connection = *static_cast<TContextConnection*>(AContext->Data())->Connection;
      if (!connection.ReadPass(true, PassTimeOut)) connection.DisconnectPeer();
    };
    FServer->OnDisconnect = [](TIdContext* AContext) {
      // The context frees its TCP connection next.
      static_cast<TContextConnection*>(AContext->Data())->Connection->SetTCPConnection(nullptr);
    };
    TIdSocketHandle* binding = FServer->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    FServer->SetActive(true);
    FPort = binding->Port();
  }
  ~TEngineEchoServer() {
    FServer.reset();
    TIdStack::DecUsage();
  }
  Word Port() const { return FPort; }

 private:
  TOwned<TIdTCPServer> FServer;
  Word FPort = 0;
};

// ----- Clients -----

// A plain socket: the upgrade request, then masked frames and their echoes.
class TRawFrameClient {
 public:
  explicit TRawFrameClient(Word APort) : FFd(ConnectLoopback(APort)) {
    const std::string request =
        "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    SendAll(FFd, request.data(), request.size());
    std::string reply;
    char c;
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
      if (!ReceiveAll(FFd, &c, 1)) throw std::runtime_error("no handshake reply");
      reply += c;
    }
  }
  ~TRawFrameClient() { ::close(FFd); }
  bool RoundTrip() {
    SendAll(FFd, ClientFrame.data(), ClientFrame.size());
    return ReceiveAll(FFd, FReply, ServerFrame.size()) && std::memcmp(FReply, ServerFrame.data(), ServerFrame.size()) == 0;
  }

 private:
  int FFd;
  char FReply[2 + MessageSize];
};

// The engine's client side: a TIdTCPClient bound to a client connection, read on the calling
// thread by the same read loop.
class TEngineClient {
 public:
  explicit TEngineClient(Word APort) : FTCP(Make<TIdTCPClient>(nullptr)) {
    FTCP->SetHost("127.0.0.1");
    FTCP->SetPort(APort);
    FTCP->Connect();
    FConnection = MakeShared<TTCPTestConnection>(false);
    FConnection->OnMessage = [this](TvrnWSConnection*, const std::string& AText) {
      FReply = AText;
      FGot = true;
    };
    FConnection->SetTCPConnection(FTCP.get());
    FConnection->SendUpgrade();
    while (!FConnection->Enabled())
      if (!FConnection->ReadPass(false, PassTimeOut)) throw std::runtime_error("no handshake reply");
  }
  ~TEngineClient() {
    FConnection->DisconnectPeer();
    FConnection->SetTCPConnection(nullptr);
  }
  bool RoundTrip() {
    FGot = false;
    FConnection->WriteData(Message);
    while (!FGot)
      if (!FConnection->ReadPass(false, PassTimeOut)) return false;
    return FReply == Message;
  }

 private:
  TOwned<TIdTCPClient> FTCP;
  TTCPTestConnectionPtr FConnection;
  std::string FReply;
  bool FGot = false;
};

// The raw reference: the client frame goes out and comes back unchanged.
class TRawClient {
 public:
  explicit TRawClient(Word APort) : FFd(ConnectLoopback(APort)) {}
  ~TRawClient() { ::close(FFd); }
  bool RoundTrip() {
    SendAll(FFd, ClientFrame.data(), ClientFrame.size());
    return ReceiveAll(FFd, FReply, ClientFrame.size()) && std::memcmp(FReply, ClientFrame.data(), ClientFrame.size()) == 0;
  }

 private:
  int FFd;
  char FReply[6 + MessageSize];
};

void BM_RawSocketFrameEcho(benchmark::State& AState) { ThreadedEcho<TRawEchoServer, TRawClient>(AState); }
void BM_WSEchoRawClient(benchmark::State& AState) { ThreadedEcho<TEngineEchoServer, TRawFrameClient>(AState); }
void BM_WSEchoEngineClient(benchmark::State& AState) { ThreadedEcho<TEngineEchoServer, TEngineClient>(AState); }

}  // namespace

int main(int argc, char** argv) {
  InitProcess(argc, argv);
  RegisterEchoFamilies("BM_RawSocketFrameEcho", BM_RawSocketFrameEcho,
                       {{"BM_WSEchoRawClient", BM_WSEchoRawClient}, {"BM_WSEchoEngineClient", BM_WSEchoEngineClient}});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter("BM_RawSocketFrameEcho");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
