// Ports on 127.0.0.1 for tests and benchmarks that start programs of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_set>

namespace vrn::test {

// Runs aCall (bind or connect) on a new IPv4 socket with aHost:aPort; true when it succeeded.
template <class F>
inline bool TryOnAddress(uint32_t aHost, int aPort, F&& aCall) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(aHost);
  a.sin_port = htons(static_cast<uint16_t>(aPort));
  bool ok = aCall(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A random port in [aLow, aHigh) from which aCount consecutive ports can be bound right now; 0
// when none was found.
inline int BindablePortRun(int aLow, int aHigh, int aCount) {
  auto bindable = [](int aPort) { return TryOnAddress(INADDR_ANY, aPort, ::bind); };
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> start(aLow, aHigh - aCount);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int first = start(pick);
    bool all = true;
    for (int p = first; p < first + aCount && all; ++p) all = bindable(p);
    if (all) return first;
  }
  return 0;
}

// A port nobody listens on right now, released again for the test's server to bind. It lies below
// the kernel's range of ephemeral ports (32768 and up here): a port from that range can be given
// to any other connection on the machine as its local port before the server binds it.
// Apart from the ranges QuietPortRangeTop hands out, so the two do not meet.
// Never the same port twice in one process: a test that asks for two before binding either
// would otherwise be given one port for both now and then.
inline int FreePort() {
  static std::mutex lock;
  static std::unordered_set<int> given;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = BindablePortRun(10000, 20000, 1);
    if (port == 0) break;
    std::lock_guard<std::mutex> hold(lock);
    if (given.insert(port).second) return port;
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A port where connects are refused for as long as this lives: a bound socket that never listens
// keeps the port taken, so no other test's server can start there in the meantime (a port
// released again, as FreePort's, can be handed to the next listener on the machine).
class TRefusingPort {
 public:
  TRefusingPort() : FSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
  }
  ~TRefusingPort() { close(FSocket); }
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;
  int Port = 0;

 private:
  int FSocket;
};

// The top of aCount consecutive ports that can be bound right now, below the kernel's range of
// ephemeral ports: a test that binds a client within a range of ports must not meet the ports
// other connections were just given, or its own previous run's, still in TIME_WAIT.
inline int QuietPortRangeTop(int aCount) {
  const int first = BindablePortRun(20000, 32000, aCount);
  return first == 0 ? 0 : first + aCount - 1;
}

// Something accepts connections on 127.0.0.1:aPort.
inline bool Listening(int aPort) { return TryOnAddress(INADDR_LOOPBACK, aPort, ::connect); }

}  // namespace vrn::test
