// The reference peers of loadrun_vs_raw, written on Boost.Beast: a synchronous echo server (a
// thread per connection), an asynchronous one (one io_context run by a few threads), and a
// synchronous client that plays the load-test program's counting protocol ("1", then every
// reply N answered with N+1 until N reaches the connection's share) and prints the program's
// "#Elapsed: " and "#Iterations: " lines.
//
//   beast_echo sync-server PORT
//   beast_echo async-server PORT THREADS
//   beast_echo client PORT CONNECTIONS MESSAGES
//
// A server prints "#ready" once it listens on 127.0.0.1:PORT and runs until killed.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Threads with small stacks: a thousand connections make a thousand of them.
pthread_t StartThread(std::function<void()> aBody) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto* body = new std::function<void()>(std::move(aBody));
  pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(p));
        (*own)();
        return nullptr;
      },
      body);
  pthread_attr_destroy(&attr);
  return t;
}

tcp::endpoint Loopback(int aPort) { return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(aPort)}; }

// --- Synchronous server ---------------------------------------------------------------------

void SyncSession(tcp::socket aSocket) {
  try {
    aSocket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(aSocket));
    ws.accept();
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      ws.text(ws.got_text());
      ws.write(buffer.data());
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // The peer's close or reset ends the session.
  }
}

int SyncServer(int aPort) {
  net::io_context context(1);
  tcp::acceptor acceptor(context, Loopback(aPort));
  std::printf("#ready\n");
  std::fflush(stdout);
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(context);
    acceptor.accept(*socket);
    pthread_detach(StartThread([socket] { SyncSession(std::move(*socket)); }));
  }
}

// --- Asynchronous server --------------------------------------------------------------------

class TAsyncSession : public std::enable_shared_from_this<TAsyncSession> {
 public:
  explicit TAsyncSession(tcp::socket&& aSocket) : FStream(std::move(aSocket)) {}

  void Start() {
    beast::get_lowest_layer(FStream).set_option(tcp::no_delay(true));
    FStream.async_accept([self = shared_from_this()](beast::error_code aError) {
      if (!aError) self->Read();
    });
  }

 private:
  void Read() {
    FStream.async_read(FBuffer, [self = shared_from_this()](beast::error_code aError, std::size_t) {
      if (aError) return;
      self->FStream.text(self->FStream.got_text());
      self->FStream.async_write(self->FBuffer.data(), [self](beast::error_code aError, std::size_t) {
        if (aError) return;
        self->FBuffer.consume(self->FBuffer.size());
        self->Read();
      });
    });
  }

  websocket::stream<tcp::socket> FStream;
  beast::flat_buffer FBuffer;
};

void Accept(net::io_context& aContext, tcp::acceptor& aAcceptor) {
  aAcceptor.async_accept(net::make_strand(aContext), [&aContext, &aAcceptor](beast::error_code aError, tcp::socket aSocket) {
    if (!aError) std::make_shared<TAsyncSession>(std::move(aSocket))->Start();
    Accept(aContext, aAcceptor);
  });
}

int AsyncServer(int aPort, int aThreads) {
  net::io_context context(aThreads);
  tcp::acceptor acceptor(net::make_strand(context), Loopback(aPort));
  Accept(context, acceptor);
  std::printf("#ready\n");
  std::fflush(stdout);
  std::vector<pthread_t> threads;
  for (int i = 1; i < aThreads; ++i) threads.push_back(StartThread([&context] { context.run(); }));
  context.run();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return 0;
}

// --- Synchronous client ---------------------------------------------------------------------

// Opens its connection, says so on aOpen and plays its count once aGo opens: the round is timed
// from when every connection is open, as the program's client times it.
bool ClientConnection(int aPort, long aIterations, std::latch& aOpen, std::latch& aGo) {
  bool counted = false;
  try {
    net::io_context context(1);
    tcp::socket socket(context);
    socket.connect(Loopback(aPort));
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.handshake("127.0.0.1:" + std::to_string(aPort), "/");
    ws.text(true);
    counted = true;
    aOpen.count_down();
    aGo.wait();
    beast::flat_buffer buffer;
    std::string text = "1";
    ws.write(net::buffer(text));
    for (;;) {
      ws.read(buffer);
      const std::string reply = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      const long n = std::atol(reply.c_str());
      text = std::to_string(n + 1);
      ws.write(net::buffer(text));
      if (n >= aIterations) break;
    }
    ws.close(websocket::close_code::normal);
    return true;
  } catch (const std::exception& e) {
    if (!counted) aOpen.count_down();
    std::printf("Error: %s\n", e.what());
    return false;
  }
}

int Client(int aPort, int aConnections, long aMessages) {
  const long iterations = static_cast<long>(static_cast<double>(aMessages) / aConnections);
  std::vector<pthread_t> threads;
  std::atomic<int> failed{0};
  std::latch open(aConnections), go(1);
  for (int i = 0; i < aConnections; ++i)
    threads.push_back(StartThread([&] {
      if (!ClientConnection(aPort, iterations, open, go)) failed.fetch_add(1);
    }));
  open.wait();
  const auto start = std::chrono::steady_clock::now();
  go.count_down();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("#Elapsed: %lld ms\n#Iterations: %ld\n", static_cast<long long>(ms.count()), iterations * aConnections);
  if (failed.load() > 0) std::printf("#Failed: %d of %d connections\n", failed.load(), aConnections);
  return failed.load() > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sync-server" && argc == 3) return SyncServer(std::atoi(argv[2]));
  if (mode == "async-server" && argc == 4) return AsyncServer(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])));
  if (mode == "client" && argc == 5) return Client(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])), std::atol(argv[4]));
  std::fprintf(stderr,
               "usage: beast_echo sync-server PORT | async-server PORT THREADS | client PORT CONNECTIONS MESSAGES\n");
  return 2;
}
