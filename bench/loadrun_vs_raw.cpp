// The load-test program's echo rounds next to a raw-socket ping-pong of the same WebSocket
// frames, in one run: for each connection count, round trips per second of each server and
// client pair and its ratio to raw. The program runs as two processes (its server mode and its
// client mode, one echo round each); the raw side is one thread per connection on both ends doing
// nothing but blocking reads and writes of the frames the program would send ("1", "2", ...
// masked from the client, plain from the server). A second program server speaks wss:// (with a
// "vrn.pem" made by the openssl tool in a folder of its own), so each row also shows what TLS
// costs, and a third serves ws:// on the completion-port engine (-iocp), next to the
// thread-per-connection server; a fourth serves wss:// on the completion-port engine, and a
// fifth ws:// on the HTTP Server API server (server.sys mode). A raw event-loop server (a few
// threads, each waiting on its own epoll set) plays the same raw clients: the completion-port
// server's counterpart, as the thread-per-connection raw server is the other server's.
// Boost.Beast's synchronous and asynchronous echo servers, played by Beast's synchronous client
// (bench/beast, built by make bench where libboost-dev is installed), are the reference library.
//
//   loadrun_vs_raw [--requests N] [--counts 1,10,100,500,1000] [--program path] [--wss 0|1] [--iocp 0|1]
//                  [--sys 0|1] [--beast path|0] [--event-threads N] [--repeat K]
//                  [--settle MS] [--trace 0|1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include "common/loopback_ports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// --- Child processes ------------------------------------------------------------------------

struct TChild {
  pid_t Pid = -1;
  int Out = -1;
  std::string Buffer;
};

TChild Spawn(const std::vector<std::string>& aArgs) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  TChild c;
  if (posix_spawn(&c.Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  c.Out = out[0];
  return c;
}

// The next output line of the child, or false at its end.
bool ReadLine(TChild& aChild, std::string& aLine, int aTimeoutMs) {
  for (;;) {
    size_t eol = aChild.Buffer.find('\n');
    if (eol != std::string::npos) {
      aLine = aChild.Buffer.substr(0, eol);
      aChild.Buffer.erase(0, eol + 1);
      return true;
    }
    pollfd p{aChild.Out, POLLIN, 0};
    if (poll(&p, 1, aTimeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(aChild.Out, buf, sizeof buf);
    if (n <= 0) return false;
    aChild.Buffer.append(buf, static_cast<size_t>(n));
  }
}

void Reap(TChild& aChild, bool aKill) {
  if (aKill) kill(aChild.Pid, SIGTERM);
  int status;
  waitpid(aChild.Pid, &status, 0);
  close(aChild.Out);
}

// The round trips of the last client round (its "#Iterations: " line).
long gLastIterations = 0;

// Processor time (user and system) a process has used so far, in microseconds; -1 when it is
// gone.
double ProcessCpuUs(pid_t aPid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(aPid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char text[2048];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // utime and stime are the 14th and 15th fields; the name (2nd) may hold spaces: count after ')'.
  const char* p = std::strrchr(text, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Round trips per second of one client process (the program's client mode, or Beast's) that
// prints "#Elapsed: " and "#Iterations: " lines.
double ClientRound(const std::vector<std::string>& aArgs) {
  TChild client = Spawn(aArgs);
  long elapsed = -1, iterations = -1;
  std::string line;
  while (ReadLine(client, line, 600000)) {
    if (line.rfind("#Elapsed: ", 0) == 0) elapsed = std::atol(line.c_str() + 10);
    if (line.rfind("#Iterations: ", 0) == 0) iterations = std::atol(line.c_str() + 13);
    if (line.find("Error") != std::string::npos || line.find("Exception") != std::string::npos ||
        line.rfind("#Failed", 0) == 0)
      std::fprintf(stderr, "client: %s\n", line.c_str());
  }
  Reap(client, false);
  gLastIterations = iterations > 0 ? iterations : 0;
  if (elapsed < 0 || iterations < 0) return 0;
  return iterations * 1000.0 / (elapsed > 0 ? elapsed : 1);
}

// Round trips per second of one echo round of the program against its server at aURL.
double ProgramRound(const std::string& aProgram, const std::string& aURL, int aCount, int aRequests) {
  return ClientRound({aProgram, "-t", "client", "-m", "echo", "-u", aURL, "-i", std::to_string(aCount), "-n",
                      std::to_string(aRequests)});
}

// A server process that says it is ready on its first line (aReady starts it); false, with a
// message, when it does not.
bool StartServer(TChild& aServer, const std::vector<std::string>& aArgs, const char* aReady, const char* aName,
                 int aTimeoutMs) {
  aServer = Spawn(aArgs);
  std::string line;
  if (ReadLine(aServer, line, aTimeoutMs) && line.rfind(aReady, 0) == 0) return true;
  std::fprintf(stderr, "%s did not start (skipped): %s\n", aName, line.c_str());
  Reap(aServer, true);
  return false;
}

// --- Raw sockets ----------------------------------------------------------------------------

bool ReadFull(int aFd, uint8_t* aData, size_t aSize) {
  while (aSize > 0) {
    ssize_t n = recv(aFd, aData, aSize, 0);
    if (n <= 0) return false;
    aData += n;
    aSize -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int aFd, const uint8_t* aData, size_t aSize) {
  while (aSize > 0) {
    ssize_t n = send(aFd, aData, aSize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    aData += n;
    aSize -= static_cast<size_t>(n);
  }
  return true;
}

void NoDelay(int aFd) {
  int one = 1;
  setsockopt(aFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Threads with small stacks: a thousand connections make two thousand of them.
void StartThread(std::function<void()>* aBody, std::vector<pthread_t>& aThreads) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* body = static_cast<std::function<void()>*>(p);
        (*body)();
        delete body;
        return nullptr;
      },
      aBody);
  pthread_attr_destroy(&attr);
  aThreads.push_back(t);
}

// Writes to aReply the unmasked text frame that echoes aLen bytes of aPayload masked with aKey;
// answers its size.
size_t PutEcho(uint8_t* aReply, const uint8_t* aKey, const uint8_t* aPayload, size_t aLen) {
  aReply[0] = 0x81;
  aReply[1] = static_cast<uint8_t>(aLen);
  for (size_t i = 0; i < aLen; ++i) aReply[2 + i] = aPayload[i] ^ aKey[i % 4];
  return 2 + aLen;
}

// One server connection: every masked text frame comes back unmasked.
void RawServerConnection(int aFd) {
  uint8_t head[2], key[4], payload[128], reply[130];
  while (ReadFull(aFd, head, 2)) {
    size_t len = head[1] & 0x7F;
    if ((head[0] & 0x0F) == 0x8 || len > 125 || !ReadFull(aFd, key, 4) || !ReadFull(aFd, payload, len)) break;
    if (!WriteFull(aFd, reply, PutEcho(reply, key, payload, len))) break;
  }
  close(aFd);
}

// One client connection's count: sends 1, answers every reply N with N+1, and stops after
// answering aIterations.
void RawClientConnection(int aFd, int aIterations, uint32_t aSeed) {
  uint8_t frame[2 + 4 + 16], head[2], payload[128];
  auto sendCounter = [&](long aValue) {
    char text[16];
    int len = std::snprintf(text, sizeof text, "%ld", aValue);
    frame[0] = 0x81;
    frame[1] = static_cast<uint8_t>(0x80 | len);
    aSeed ^= aSeed << 13;
    aSeed ^= aSeed >> 17;
    aSeed ^= aSeed << 5;
    std::memcpy(frame + 2, &aSeed, 4);
    for (int i = 0; i < len; ++i) frame[6 + i] = static_cast<uint8_t>(text[i]) ^ frame[2 + i % 4];
    return WriteFull(aFd, frame, 6 + static_cast<size_t>(len));
  };
  if (!sendCounter(1)) return;
  while (ReadFull(aFd, head, 2)) {
    size_t len = head[1] & 0x7F;
    if (!ReadFull(aFd, payload, len)) break;
    payload[len] = 0;
    long n = std::atol(reinterpret_cast<char*>(payload));
    if (!sendCounter(n + 1) || n >= aIterations) break;
  }
  shutdown(aFd, SHUT_RDWR);
  close(aFd);
}

// Connects aCount raw clients to a loopback listener and hands each accepted server end to
// aServe (with its index); then runs the clients' counts and answers round trips per second.
// aEnd runs once the clients have ended (the servers' threads are joined there).
double ClientsRound(int aCount, int aRequests, const std::function<void(int, int)>& aServe,
                    const std::function<void()>& aEnd) {
  int iterations = static_cast<int>(static_cast<double>(aRequests) / aCount);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 4096);
  socklen_t alen = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
  std::vector<pthread_t> clients;
  std::vector<int> fds;
  for (int i = 0; i < aCount; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(3);
    NoDelay(c);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    NoDelay(s);
    aServe(s, i);
    fds.push_back(c);
  }
  // The clients' threads are started before the round is timed, as the program's and Beast's
  // clients have theirs (and their connections) ready before their rounds start.
  std::latch ready(aCount), go(1);
  for (int i = 0; i < aCount; ++i) {
    int fd = fds[i];
    uint32_t seed = 2463534242u + static_cast<uint32_t>(i);
    StartThread(new std::function<void()>([fd, iterations, seed, &ready, &go] {
                  ready.count_down();
                  go.wait();
                  RawClientConnection(fd, iterations, seed);
                }),
                clients);
  }
  ready.wait();
  Clock::time_point start = Clock::now();
  go.count_down();
  for (pthread_t t : clients) pthread_join(t, nullptr);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  aEnd();
  close(listener);
  return static_cast<double>(iterations) * aCount * 1000.0 / (ms > 0 ? ms : 1);
}

// One thread per connection on the server side too.
double RawRound(int aCount, int aRequests) {
  std::vector<pthread_t> servers;
  return ClientsRound(
      aCount, aRequests,
      [&](int aFd, int) { StartThread(new std::function<void()>([aFd] { RawServerConnection(aFd); }), servers); },
      [&] {
        for (pthread_t t : servers) pthread_join(t, nullptr);
      });
}

// The same count against an event-loop server: aThreads threads, each waiting on its own epoll
// set for the connections dealt to it, reading what is there and echoing each whole frame. It
// shows what a server with a few threads and no per-connection thread can reach against the
// same clients.
struct TEventConnection {
  int Fd = -1;
  size_t Have = 0;
  uint8_t Data[512];
};

void EventLoop(int aEpoll, std::atomic<int>* aOpen) {
  epoll_event events[64];
  while (aOpen->load() > 0) {
    int n = epoll_wait(aEpoll, events, 64, 100);
    for (int e = 0; e < n; ++e) {
      auto* c = static_cast<TEventConnection*>(events[e].data.ptr);
      ssize_t got = recv(c->Fd, c->Data + c->Have, sizeof c->Data - c->Have, MSG_DONTWAIT);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        close(c->Fd);
        delete c;
        aOpen->fetch_sub(1);
        continue;
      }
      c->Have += static_cast<size_t>(got);
      size_t used = 0;
      uint8_t reply[256];
      size_t out = 0;
      bool closing = false;
      while (c->Have - used >= 2) {
        const uint8_t* f = c->Data + used;
        size_t len = f[1] & 0x7F;
        if ((f[0] & 0x0F) == 0x8 || len > 125) {
          closing = true;
          break;
        }
        if (c->Have - used < 6 + len) break;
        out += PutEcho(reply + out, f + 2, f + 6, len);
        used += 6 + len;
        if (out > sizeof reply - 130) {
          WriteFull(c->Fd, reply, out);
          out = 0;
        }
      }
      if (out > 0) WriteFull(c->Fd, reply, out);
      std::memmove(c->Data, c->Data + used, c->Have - used);
      c->Have -= used;
      if (closing) shutdown(c->Fd, SHUT_WR);
    }
  }
}

double EventLoopRound(int aCount, int aRequests, int aThreads) {
  std::vector<int> sets;
  for (int t = 0; t < aThreads; ++t) sets.push_back(epoll_create1(EPOLL_CLOEXEC));
  std::atomic<int> open{aCount};
  std::vector<pthread_t> loops;
  for (int set : sets) StartThread(new std::function<void()>([set, &open] { EventLoop(set, &open); }), loops);
  double rate = ClientsRound(
      aCount, aRequests,
      [&](int aFd, int aIndex) {
        auto* s = new TEventConnection;
        s->Fd = aFd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        epoll_ctl(sets[static_cast<size_t>(aIndex % aThreads)], EPOLL_CTL_ADD, aFd, &ev);
      },
      [&] {
        for (pthread_t t : loops) pthread_join(t, nullptr);
      });
  for (int set : sets) close(set);
  return rate;
}

// The aPosition-th column of turn aTurn among aCount: the rows of a balanced Latin square
// (0, 1, n-1, 2, n-2, ... shifted by the turn). A plain rotation would keep every column behind
// the same other one in every turn; here it comes after another one in each of the first turns
// (with nine columns, the first four), and with an even count of columns after every other one
// once over as many turns.
size_t TurnOrder(size_t aCount, size_t aTurn, size_t aPosition) {
  const size_t half = (aPosition + 1) / 2;
  const size_t base = aPosition == 0 ? 0 : aPosition % 2 == 1 ? half : aCount - half;
  return (base + aTurn) % aCount;
}

// Lets the machine settle before a round: aPauseMs first, then (for at most two seconds) until
// nine tenths of its processors are idle over a tenth of a second. A round started at once after
// another one ran up to half slower here, even on an idle machine; a pause of a second stopped
// most of that, waiting for idle processors alone did not.
void Settle(int aPauseMs) {
  if (aPauseMs > 0) usleep(static_cast<useconds_t>(aPauseMs) * 1000);
  auto idleTotal = [](uint64_t& aIdle, uint64_t& aTotal) {
    aIdle = aTotal = 0;
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return false;
    unsigned long long v[10] = {};
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                              &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    std::fclose(f);
    if (n < 5) return false;
    for (int i = 0; i < 8 && i < n; ++i) aTotal += v[i];  // guest time is counted in user time already
    aIdle = v[3] + v[4];
    return true;
  };
  for (int i = 0; i < 20; ++i) {
    uint64_t idle0, total0, idle1, total1;
    if (!idleTotal(idle0, total0)) return;
    usleep(100 * 1000);
    if (!idleTotal(idle1, total1)) return;
    if (total1 > total0 && (idle1 - idle0) * 10 >= (total1 - total0) * 9) return;
  }
}

std::vector<int> ParseCounts(const char* aText) {
  std::vector<int> counts;
  for (const char* p = aText; *p;) {
    counts.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string program = VRN_LOADRUN_PATH;
  std::string beast = VRN_BEAST_ECHO_PATH;
  int requests = 100000;
  std::vector<int> counts = {1, 10, 100, 500, 1000};
  bool wss = true;
  bool iocp = true;
  bool sys = true;
  int eventThreads = 8;  // as many as the completion-port engine runs by default
  int repeat = 3;
  int settleMs = 1000;
  bool trace = false;  // every run's rate on stderr, as it ends
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--requests") requests = std::atoi(argv[i + 1]);
    else if (opt == "--counts") counts = ParseCounts(argv[i + 1]);
    else if (opt == "--program") program = argv[i + 1];
    else if (opt == "--wss") wss = std::atoi(argv[i + 1]) != 0;
    else if (opt == "--iocp") iocp = std::atoi(argv[i + 1]) != 0;
    else if (opt == "--sys") sys = std::atoi(argv[i + 1]) != 0;
    else if (opt == "--beast") beast = std::string(argv[i + 1]) == "0" ? "" : argv[i + 1];
    else if (opt == "--event-threads") eventThreads = std::atoi(argv[i + 1]);
    else if (opt == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--settle") settleMs = std::max(0, std::atoi(argv[i + 1]));
    else if (opt == "--trace") trace = std::atoi(argv[i + 1]) != 0;
  }
  std::string url = "ws://127.0.0.1:" + std::to_string(vrn::test::FreePort());
  TChild server{};
  if (!StartServer(server, {program, "-t", "server", "-nowait", "-u", url}, "#server startup", "the program's server",
                   20000))
    return 1;
  // The wss:// server runs in a folder holding its "vrn.pem".
  std::string secureUrl;
  TChild secure{};
  std::string pemFolder;
  if (wss) {
    char folder[] = "/tmp/vrn-bench-XXXXXX";
    std::string pem = mkdtemp(folder) ? folder : "";
    pemFolder = pem;
    const std::string make = "cd \"$0\" && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                             "-subj /CN=localhost -days 2 2>/dev/null && cat cert.pem key.pem > vrn.pem && exec \"$@\"";
    secureUrl = "wss://127.0.0.1:" + std::to_string(vrn::test::FreePort());
    wss = StartServer(secure, {"/bin/sh", "-c", make, pem, program, "-t", "server", "-nowait", "-u", secureUrl},
                      "#server startup", "the program's wss server", 30000);
  }
  // The same wss:// server on the completion-port engine, from the same folder.
  std::string secureIocpUrl;
  TChild secureIocp{};
  bool wssIocp = wss && iocp;
  if (wssIocp) {
    secureIocpUrl = "wss://127.0.0.1:" + std::to_string(vrn::test::FreePort());
    wssIocp = StartServer(secureIocp,
                          {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", pemFolder, program, "-t", "server", "-nowait",
                           "-iocp", "-u", secureIocpUrl},
                          "#server startup", "the program's completion-port wss server", 30000);
  }
  // The same ws:// server on the completion-port engine, and on the server.sys listener.
  std::string iocpUrl;
  TChild iocpServer{};
  if (iocp) {
    iocpUrl = "ws://127.0.0.1:" + std::to_string(vrn::test::FreePort());
    iocp = StartServer(iocpServer, {program, "-t", "server", "-nowait", "-iocp", "-u", iocpUrl}, "#server startup",
                       "the program's completion-port server", 20000);
  }
  std::string sysUrl;
  TChild sysServer{};
  if (sys) {
    sysUrl = "ws://127.0.0.1:" + std::to_string(vrn::test::FreePort());
    sys = StartServer(sysServer, {program, "-t", "server.sys", "-nowait", "-u", sysUrl}, "#server.sys startup",
                      "the program's server.sys server", 20000);
  }
  // Beast's servers, played by Beast's client.
  bool beastPeers = !beast.empty() && access(beast.c_str(), X_OK) == 0;
  if (!beast.empty() && !beastPeers)
    std::fprintf(stderr, "Beast peers skipped: %s is not built (make bench builds it where libboost-dev is installed)\n",
                 beast.c_str());
  int beastSyncPort = 0, beastAsyncPort = 0;
  TChild beastSync{}, beastAsync{};
  if (beastPeers) {
    beastSyncPort = vrn::test::FreePort();
    beastAsyncPort = vrn::test::FreePort();
    beastPeers = StartServer(beastSync, {beast, "sync-server", std::to_string(beastSyncPort)}, "#ready",
                             "Beast's sync server", 20000);
    if (beastPeers &&
        !StartServer(beastAsync, {beast, "async-server", std::to_string(beastAsyncPort), std::to_string(eventThreads)},
                     "#ready", "Beast's async server", 20000)) {
      Reap(beastSync, true);
      beastPeers = false;
    }
  }
  auto beastRound = [&](int aPort, int aCount) {
    return ClientRound({beast, "client", std::to_string(aPort), std::to_string(aCount), std::to_string(requests)});
  };
  // Columns, in the order printed. Each connection count runs every column aRepeat times,
  // interleaved: on a shared or virtual machine one run of one column can be off by a quarter,
  // and a column run right after another one can be slower than after itself, so the median
  // of the interleaved runs is what the figures show. The order of each turn (see TurnOrder)
  // gives every column another first column and another predecessor in every turn.
  // Server: the server process whose processor time per round trip is shown (0: none shown).
  struct TColumn {
    const char* Name;
    bool Runs;
    std::function<double(int)> Round;
    pid_t Server = 0;
  };
  const std::vector<TColumn> columns = {
      {"ws", true, [&](int n) { return ProgramRound(program, url, n, requests); }, server.Pid},
      {"iocp", iocp, [&](int n) { return ProgramRound(program, iocpUrl, n, requests); }, iocpServer.Pid},
      {"wss", wss, [&](int n) { return ProgramRound(program, secureUrl, n, requests); }},
      {"wss-iocp", wssIocp, [&](int n) { return ProgramRound(program, secureIocpUrl, n, requests); }},
      {"sys", sys, [&](int n) { return ProgramRound(program, sysUrl, n, requests); }, sysServer.Pid},
      {"bst-sync", beastPeers, [&](int n) { return beastRound(beastSyncPort, n); }},
      {"bst-async", beastPeers, [&](int n) { return beastRound(beastAsyncPort, n); }},
      {"raw", true, [&](int n) { return RawRound(n, requests); }},
      {"raw-event", true, [&](int n) { return EventLoopRound(n, requests, eventThreads); }},
  };
  const size_t rawColumn = 7;
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  };
  struct TRow {
    int Count;
    std::vector<double> Rate, Ratio, Cpu;
  };
  std::vector<TRow> rows;
  std::printf("round trips per second (median of %d)\n%-6s", repeat, "conns");
  for (const TColumn& c : columns) std::printf(" %9s", c.Name);
  std::printf("\n");
  for (int count : counts) {
    // runs[column][repeat], and the server's processor time per round trip (us) of each run
    std::vector<std::vector<double>> runs(columns.size(), std::vector<double>(static_cast<size_t>(repeat), 0.0));
    std::vector<std::vector<double>> cpu(columns.size());
    for (int rep = 0; rep < repeat; ++rep)
      for (size_t j = 0; j < columns.size(); ++j) {
        const size_t col = TurnOrder(columns.size(), static_cast<size_t>(rep), j);
        if (!columns[col].Runs) continue;
        Settle(settleMs);
        const double cpuBefore = columns[col].Server > 0 ? ProcessCpuUs(columns[col].Server) : -1;
        gLastIterations = 0;
        runs[col][static_cast<size_t>(rep)] = columns[col].Round(count);
        if (cpuBefore >= 0 && gLastIterations > 0) {
          const double cpuAfter = ProcessCpuUs(columns[col].Server);
          if (cpuAfter >= cpuBefore) cpu[col].push_back((cpuAfter - cpuBefore) / static_cast<double>(gLastIterations));
        }
        if (trace)
          std::fprintf(stderr, "%d connections, turn %d: %s %.0f\n", count, rep + 1, columns[col].Name,
                       runs[col][static_cast<size_t>(rep)]);
      }
    TRow r{count, {}, {}, {}};
    std::printf("%-6d", count);
    for (size_t col = 0; col < columns.size(); ++col) {
      r.Rate.push_back(median(runs[col]));
      // Each run's ratio to the raw run of the same repeat, then their median.
      std::vector<double> ratios;
      for (int rep = 0; rep < repeat; ++rep) {
        const double raw = runs[rawColumn][static_cast<size_t>(rep)];
        ratios.push_back(raw > 0 ? runs[col][static_cast<size_t>(rep)] / raw : 0.0);
      }
      r.Ratio.push_back(median(ratios));
      r.Cpu.push_back(median(cpu[col]));
      std::printf(" %9.0f", r.Rate.back());
    }
    std::printf("\n");
    std::fflush(stdout);
    rows.push_back(r);
  }
  std::printf("\nratio to raw (thread per connection on both sides; raw-event: the event-loop server; median of "
              "each repeat's ratio)\n%-6s",
              "conns");
  for (size_t col = 0; col < columns.size(); ++col)
    if (col != rawColumn) std::printf(" %9s", columns[col].Name);
  std::printf("\n");
  for (const TRow& r : rows) {
    std::printf("%-6d", r.Count);
    for (size_t col = 0; col < columns.size(); ++col)
      if (col != rawColumn) std::printf(" %9.2f", r.Ratio[col]);
    std::printf("\n");
  }
  // The three program servers side by side: thread per connection, completion port, server.sys.
  std::printf("\nserver processor time per round trip, us (user and system; median of each repeat's; the client "
              "excluded)\n%-6s",
              "conns");
  for (const TColumn& c : columns)
    if (c.Server > 0) std::printf(" %9s", c.Name);
  std::printf("\n");
  for (const TRow& r : rows) {
    std::printf("%-6d", r.Count);
    for (size_t col = 0; col < columns.size(); ++col)
      if (columns[col].Server > 0) std::printf(" %9.1f", r.Cpu[col]);
    std::printf("\n");
  }
  Reap(server, true);
  if (iocp) Reap(iocpServer, true);
  if (wss) Reap(secure, true);
  if (wssIocp) Reap(secureIocp, true);
  if (sys) Reap(sysServer, true);
  if (beastPeers) {
    Reap(beastSync, true);
    Reap(beastAsync, true);
  }
  return 0;
}
