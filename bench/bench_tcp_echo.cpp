// Loopback echo round trips through TIdTCPClient and TIdTCPServer (thread per connection), next
// to the same exchange on plain POSIX sockets with one echo thread per connection, measured in
// the same run. The rate counter "round_trips" is round trips per second over all connections.
//
// BM_*Echo/threads:N: N client threads, one connection each, in ping-pong (the load tester's
// shape: every client connection has a thread of its own).
// BM_*EchoPipelined/N: one client thread sends on all N connections, then reads every echo; the
// client thread is the bottleneck, so this shows the cost of each read and write call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "rtl/system.h"
#include "transport/tcp_client.h"
#include "transport/tcp_server.h"

using namespace vrn;

namespace {

constexpr int MessageSize = 32;
const std::string Message(MessageSize, 'm');

bool SendAll(int AFd, const char* AData, size_t ASize) {
  while (ASize > 0) {
    ssize_t n = ::send(AFd, AData, ASize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    AData += n;
    ASize -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int AFd, char* AData, size_t ASize) {
  while (ASize > 0) {
    ssize_t n = ::recv(AFd, AData, ASize, 0);
    if (n <= 0) return false;
    AData += n;
    ASize -= static_cast<size_t>(n);
  }
  return true;
}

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

 private:
  TOwned<TIdTCPClient> FClient;
  TIdBytes FMessage;
  TIdBytes FReply;
};

// ----- Plain sockets: an accepting thread and one echo thread per connection -----

class TRawEchoServer {
 public:
  explicit TRawEchoServer(int ABacklog) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(FListener, ABacklog) != 0)
      throw std::runtime_error("raw echo server: bind/listen failed");
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FAcceptor = std::thread([this] {
      for (;;) {
        int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        FConnections.emplace_back([fd] {
          char buffer[4096];
          for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || !SendAll(fd, buffer, static_cast<size_t>(n))) break;
          }
          ::close(fd);
        });
      }
    });
  }
  ~TRawEchoServer() {
    ::shutdown(FListener, SHUT_RDWR);
    FAcceptor.join();
    ::close(FListener);
    // The clients have closed by now, so every echo thread ends.
    for (auto& t : FConnections) t.join();
  }
  Word Port() const { return FPort; }

 private:
  int FListener = -1;
  Word FPort = 0;
  std::thread FAcceptor;
  std::vector<std::thread> FConnections;
};

class TRawClient {
 public:
  explicit TRawClient(Word APort) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(APort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      throw std::runtime_error("raw client: connect failed");
  }
  ~TRawClient() { ::close(FFd); }
  void Send() { SendAll(FFd, Message.data(), MessageSize); }
  bool Receive() { return ReceiveAll(FFd, FReply, MessageSize) && std::string(FReply, MessageSize) == Message; }

 private:
  int FFd;
  char FReply[MessageSize];
};

// ----- The two shapes of load -----

// One client thread per connection. Benchmark thread 0 runs the server; the others connect once
// it is up, and it stops it once they have all let their connections go.
template <class TServer, class TClient>
void ThreadedEcho(benchmark::State& AState) {
  static std::mutex lock;
  static std::condition_variable changed;
  static std::unique_ptr<TServer> server;
  static int released = 0;
  const int threads = AState.threads();
  if (AState.thread_index() == 0) {
    std::lock_guard<std::mutex> g(lock);
    server = std::make_unique<TServer>(threads + 16);
    released = 0;
    changed.notify_all();
  }
  Word port;
  {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [] { return server != nullptr; });
    port = server->Port();
  }
  {
    TClient client(port);
    for (auto _ : AState) {
      client.Send();
      if (!client.Receive()) AState.SkipWithError("echo differs");
    }
  }
  std::unique_lock<std::mutex> g(lock);
  ++released;
  changed.notify_all();
  if (AState.thread_index() == 0) {
    changed.wait(g, [&] { return released == threads; });
    server.reset();
  }
  AState.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(AState.iterations()), benchmark::Counter::kIsRate);
}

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

// Raw sockets and the transport for each connection count, measured in the same run.
BENCHMARK(BM_RawSocketEcho)->Threads(1)->Threads(10)->Threads(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportEcho)->Threads(1)->Threads(10)->Threads(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSocketEchoPipelined)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportEchoPipelined)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  InitProcess(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
