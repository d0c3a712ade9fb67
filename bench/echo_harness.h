// What the echo benchmarks share: blocking send and receive on a plain socket, a raw-socket echo
// server with one thread per connection, the ping-pong harness that runs one client thread per
// connection against a server, and the registration of each subject next to its raw-socket
// reference, connection count by connection count, so that every ratio compares two runs made
// one right after the other.
//
// Counters: "round_trips" is round trips per second over all connections; "vs_raw" (added by
// TRatioReporter) is that rate over the raw-socket rate for the same connection count.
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

// Fixed round trips per client thread from VRN_BENCH_ITERATIONS, 0 when unset.
inline int64_t FixedIterations() {
  const char* text = std::getenv("VRN_BENCH_ITERATIONS");
  return text ? std::atoll(text) : 0;
}

// One client thread per connection in ping-pong. Benchmark thread 0 starts the server (made by
// TServer with a backlog); every thread then opens its client (TClient with the port) and runs
// round trips (RoundTrip returns false when the echo differs). Thread 0 stops the server once
// every client has let its connection go.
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
  uint16_t port;
  {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [] { return server != nullptr; });
    port = server->Port();
  }
  {
    TClient client(port);
    for (auto _ : AState)
      if (!client.RoundTrip()) AState.SkipWithError("echo differs");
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

// The console report with "vs_raw" added to each subject's runs: its round trips per second over
// those of the raw-socket runs with the same connection count (their median when repeated).
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit TRatioReporter(std::string ARawName) : ConsoleReporter(OO_None), FRawName(std::move(ARawName)) {}

  void ReportRuns(const std::vector<Run>& AReports) override {
    std::vector<Run> reports = AReports;
    for (Run& run : reports) {
      auto rate = run.counters.find("round_trips");
      if (rate == run.counters.end() || run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate;
      if (median && run.aggregate_name != "median") continue;
      if (run.run_name.function_name == FRawName) {
        if (median) FRawMedian[run.threads] = rate->second.value;
        else FRawRuns[run.threads].push_back(rate->second.value);
        continue;
      }
      double raw = RawRate(run.threads);
      if (raw > 0) run.counters["vs_raw"] = benchmark::Counter(rate->second.value / raw);
    }
    ConsoleReporter::ReportRuns(reports);
  }

 private:
  double RawRate(int64_t AThreads) {
    auto m = FRawMedian.find(AThreads);
    if (m != FRawMedian.end()) return m->second;
    std::vector<double> runs = FRawRuns[AThreads];
    if (runs.empty()) return 0;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }

  std::string FRawName;
  std::map<int64_t, double> FRawMedian;
  std::map<int64_t, std::vector<double>> FRawRuns;
};

// Registers, for 1, 10 and 100 connections in turn, the raw-socket reference and then each
// subject, so that each ratio compares runs made close together; report with TRatioReporter.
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
