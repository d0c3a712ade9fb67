// What the echo benchmarks share: blocking send and receive on a plain socket, a raw-socket echo
// server with one thread per connection, the ping-pong harness that runs one client thread per
// connection against a server, and the registration of each subject next to its raw-socket
// reference, connection count by connection count, so that every ratio compares two runs made
// one right after the other.
//
// Counters: "round_trips" is round trips per second over all connections; "vs_raw" is that
// rate divided by the median rate of the raw-socket runs (their repetitions) for the same
// connection count.
//
// VRN_BENCH_ITERATIONS=N in the environment makes every client thread run exactly N round
// trips, so that `strace -f -c` totals divide into system calls per round trip.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace vrn::bench {

inline bool SendAll(int AFd, const void* AData, size_t ASize) {
  auto* p = static_cast<const char*>(AData);
  while (ASize > 0) {
    ssize_t n = ::send(AFd, p, ASize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    ASize -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ReceiveAll(int AFd, void* AData, size_t ASize) {
  auto* p = static_cast<char*>(AData);
  while (ASize > 0) {
    ssize_t n = ::recv(AFd, p, ASize, 0);
    if (n <= 0) return false;
    p += n;
    ASize -= static_cast<size_t>(n);
  }
  return true;
}

// A connected loopback socket, or an exception.
inline int ConnectLoopback(uint16_t APort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(APort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the echo server failed");
  }
  return fd;
}

// An accepting thread and one echo thread per connection: what arrives goes straight back.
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
  uint16_t Port() const { return FPort; }

 private:
  int FListener = -1;
  uint16_t FPort = 0;
  std::thread FAcceptor;
  std::vector<std::thread> FConnections;
};

inline double Median(std::vector<double> AValues) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

// Fixed round trips per client thread from VRN_BENCH_ITERATIONS, 0 when unset.
inline int64_t FixedIterations() {
  const char* text = std::getenv("VRN_BENCH_ITERATIONS");
  return text ? std::atoll(text) : 0;
}

// Rates of the raw-socket runs by connection count, for the ratios, with the round trips each
// run made: the runner's trial runs, which come first and are shorter, are left out.
inline std::map<int, std::vector<std::pair<int64_t, double>>>& RawRates() {
  static std::map<int, std::vector<std::pair<int64_t, double>>> rates;
  return rates;
}

// The median rate of the longest raw runs for a connection count (0 when none).
inline double RawRate(int AThreads) {
  auto& runs = RawRates()[AThreads];
  int64_t longest = 0;
  for (auto& run : runs) longest = std::max(longest, run.first);
  std::vector<double> rates;
  for (auto& run : runs)
    if (run.first == longest) rates.push_back(run.second);
  return Median(rates);
}

// One client thread per connection in ping-pong. Benchmark thread 0 starts the server (made by
// AMakeServer with a backlog); every thread then opens its client (AMakeClient with the port)
// and runs round trips (ARoundTrip returns false when the echo differs). Thread 0 stops the
// server once every client has let its connection go. With AIsRaw the rate is kept as the
// reference for the subjects that follow.
template <class TServer, class TClient>
void ThreadedEcho(benchmark::State& AState, bool AIsRaw) {
  using TClock = std::chrono::steady_clock;
  static std::mutex lock;
  static std::condition_variable changed;
  static std::unique_ptr<TServer> server;
  static int released = 0;
  // All connections together: round trips over the mean time a client took, as the runner's
  // own rate counter counts them.
  static int64_t roundTrips = 0;
  static double seconds = 0;
  const int threads = AState.threads();
  if (AState.thread_index() == 0) {
    std::lock_guard<std::mutex> g(lock);
    server = std::make_unique<TServer>(threads + 16);
    released = 0;
    roundTrips = 0;
    seconds = 0;
    changed.notify_all();
  }
  uint16_t port;
  {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [] { return server != nullptr; });
    port = server->Port();
  }
  TClock::time_point start, end;
  {
    TClient client(port);
    start = TClock::now();
    for (auto _ : AState)
      if (!client.RoundTrip()) AState.SkipWithError("echo differs");
    end = TClock::now();
  }
  std::unique_lock<std::mutex> g(lock);
  ++released;
  roundTrips += static_cast<int64_t>(AState.iterations());
  seconds += std::chrono::duration<double>(end - start).count();
  changed.notify_all();
  if (AState.thread_index() == 0) {
    changed.wait(g, [&] { return released == threads; });
    server.reset();
    double rate = seconds > 0 ? static_cast<double>(roundTrips) * threads / seconds : 0;
    if (AIsRaw) {
      RawRates()[threads].emplace_back(static_cast<int64_t>(AState.iterations()), rate);
    } else {
      double raw = RawRate(threads);
      if (raw > 0) AState.counters["vs_raw"] = rate / raw;
    }
  }
  AState.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(AState.iterations()), benchmark::Counter::kIsRate);
}

// Registers, for 1, 10 and 100 connections in turn, the raw-socket reference and then each
// subject, so that each ratio compares runs made close together.
inline void RegisterEchoFamilies(const std::string& ARawName, void (*ARaw)(benchmark::State&),
                                 const std::vector<std::pair<std::string, void (*)(benchmark::State&)>>& ASubjects) {
  const int64_t fixed = FixedIterations();
  for (int threads : {1, 10, 100}) {
    auto add = [&](const std::string& AName, void (*AFn)(benchmark::State&)) {
      auto* b = benchmark::RegisterBenchmark(AName.c_str(), AFn);
      b->Threads(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
      if (fixed > 0) b->Iterations(fixed);
    };
    add(ARawName, ARaw);
    for (auto& subject : ASubjects) add(subject.first, subject.second);
  }
}

}  // namespace vrn::bench
