// Loopback echo round trips through TIdTCPClient and TIdTCPServer (thread per connection), next
// to the same exchange on plain POSIX sockets with one echo thread per connection, measured in
// the same run (see echo_harness.h for the counters "round_trips" and "vs_raw").
//
// BM_*Echo/threads:N: N client threads, one connection each, in ping-pong (the load tester's
// shape: every client connection has a thread of its own).
// BM_*EchoPipelined/N: one client thread sends on all N connections, then reads every echo; the
// client thread is the bottleneck, so this shows the cost of each read and write call.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "echo_harness.h"
#include "rtl/system.h"
#include "transport/tcp/tcp_client.h"
#include "transport/tcp/tcp_server.h"

using namespace vrn;
using namespace vrn::bench;

namespace {

constexpr int MessageSize = 32;
const std::string Message(MessageSize, 'm');

// ----- The transport: TIdTCPServer echoing what arrives, TIdTCPClient connections -----

class TTransportServer {
 public:
  explicit TTransportServer(int ABacklog) {
    TIdStack::IncUsage();
    FServer.reset(Make<TIdTCPServer>(nullptr));
    FServer->SetListenQueue(ABacklog);
    FServer->OnExecute = [](TIdContext* AContext) {
      TIdIOHandler* io = AContext->Connection()->IOHandler();
      TIdBytes buffer;
      io->ReadBytes(buffer, -1, false);  // whatever has arrived
      io->Write(buffer);
    };
    TIdSocketHandle* binding = FServer->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    FServer->SetActive(true);
    FPort = binding->Port();
  }
  ~TTransportServer() {
    FServer.reset();
    TIdStack::DecUsage();
  }
  Word Port() const { return FPort; }

 private:
  TOwned<TIdTCPServer> FServer;
  Word FPort = 0;
};

class TTransportClient {
 public:
  explicit TTransportClient(Word APort) : FClient(Make<TIdTCPClient>(nullptr)), FMessage(Message.begin(), Message.end()) {
    FClient->SetReadTimeout(10000);
    FClient->Connect("127.0.0.1", APort);
  }
  void Send() { FClient->IOHandler()->Write(FMessage); }
  bool Receive() {
    FClient->IOHandler()->ReadBytes(FReply, MessageSize, false);
    return FReply == FMessage;
  }
  bool RoundTrip() {
    Send();
    return Receive();
  }

 private:
  TOwned<TIdTCPClient> FClient;
  TIdBytes FMessage;
  TIdBytes FReply;
};

// ----- Plain sockets: the harness's echo server and a blocking client -----

class TRawClient {
 public:
  explicit TRawClient(Word APort) : FFd(ConnectLoopback(APort)) {}
  ~TRawClient() { ::close(FFd); }
  void Send() { SendAll(FFd, Message.data(), MessageSize); }
  bool Receive() { return ReceiveAll(FFd, FReply, MessageSize) && std::string(FReply, MessageSize) == Message; }
  bool RoundTrip() {
    Send();
    return Receive();
  }

 private:
  int FFd;
  char FReply[MessageSize];
};

// ----- The two shapes of load -----

// One client thread sends on every connection, then reads every echo.
template <class TServer, class TClient>
void PipelinedEcho(benchmark::State& AState) {
  const int connections = static_cast<int>(AState.range(0));
  TServer server(connections + 16);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<TClient>(server.Port()));
  for (auto _ : AState) {
    for (auto& client : clients) client->Send();
    for (auto& client : clients)
      if (!client->Receive()) AState.SkipWithError("echo differs");
  }
  AState.counters["round_trips"] = benchmark::Counter(static_cast<double>(AState.iterations()) * connections,
                                                      benchmark::Counter::kIsRate);
  clients.clear();
}

void BM_RawSocketEcho(benchmark::State& AState) { ThreadedEcho<TRawEchoServer, TRawClient>(AState); }
void BM_TransportEcho(benchmark::State& AState) { ThreadedEcho<TTransportServer, TTransportClient>(AState); }
void BM_RawSocketEchoPipelined(benchmark::State& AState) { PipelinedEcho<TRawEchoServer, TRawClient>(AState); }
void BM_TransportEchoPipelined(benchmark::State& AState) { PipelinedEcho<TTransportServer, TTransportClient>(AState); }

}  // namespace

BENCHMARK(BM_RawSocketEchoPipelined)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportEchoPipelined)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  InitProcess(argc, argv);
  // Raw sockets and the transport for each connection count, one right after the other.
  RegisterEchoFamilies("BM_RawSocketEcho", BM_RawSocketEcho, {{"BM_TransportEcho", BM_TransportEcho}});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter("BM_RawSocketEcho");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
