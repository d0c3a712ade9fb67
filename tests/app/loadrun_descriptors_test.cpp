// The program's servers when the process runs out of open files while it serves: each engine
// goes on serving the connections it has, does not spin, and says once on its error output that
// it cannot accept, however often the shortage comes back while clients come and go (at most once
// a minute more, with what it cost); in the "both" modes such a server copy ends the run at once
// with that cause, where each waiting client used to wait out its 10 s handshake time-out. The
// limit is set on the running process, relative to what it holds, so it is the same on every
// machine whatever its engines take for themselves.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_status.h"
#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/text_lines.h"
#include "common/wait_until.h"

namespace vrn::test {
namespace {

// Descriptors a server may open beyond those it holds once it serves.
constexpr int cSpareFiles = 6;

std::vector<std::string> LoadrunArgs(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), VRN_LOADRUN_PATH);
  return aArgs;
}

std::string LoopbackUrl(int aPort) { return "ws://127.0.0.1:" + std::to_string(aPort); }

// The open-file limit under which process aPid has aFree descriptor numbers left (a limit
// bounds the numbers, not the count: one inherited high up takes none of them).
int LimitLeaving(pid_t aPid, int aFree) {
  std::vector<int> open;
  DIR* d = opendir(("/proc/" + std::to_string(aPid) + "/fd").c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
  if (d) closedir(d);
  int n = 0;
  for (int left = aFree; left > 0; ++n)
    if (std::find(open.begin(), open.end(), n) == open.end()) --left;
  return n;
}

// The open-file limit of process aPid, soft and hard.
bool LimitOpenFiles(pid_t aPid, int aFiles) {
  const rlimit limit{static_cast<rlim_t>(aFiles), static_cast<rlim_t>(aFiles)};
  return prlimit(aPid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// The descriptors of process aPid from 3 on that are open on aPath.
std::vector<int> DescriptorsOn(pid_t aPid, const std::string& aPath) {
  std::vector<int> found;
  const std::string folder = "/proc/" + std::to_string(aPid) + "/fd";
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) < 3) continue;
    char target[256] = {};
    const ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && aPath == target) found.push_back(std::atoi(e->d_name));
  }
  if (d) closedir(d);
  return found;
}

// The processor time process aPid has used, user and system (ms).
int64_t ProcessorMs(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  int64_t user = 0, system = 0;
  // From the state (field 3) on: utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}


// How many lines of aProcess's output so far (what it has written is read first) are aLine.
int TimesSaid(TPeerProcess& aProcess, const std::string& aLine) {
  while (aProcess.ReadLine(1)) {
  }
  int n = 0;
  for (const std::string& l : OutputLines(aProcess.Output())) n += l == aLine ? 1 : 0;
  return n;
}

// A WebSocket client on a socket of its own: its upgrade goes out at once, and whether the
// server answered it is looked at without waiting.
class TWaitingClient {
 public:
  explicit TWaitingClient(int aPort) : FFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(aPort));
    // The kernel completes the connect from its backlog, whether the server accepts or not.
    FSent = connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            Send("GET /files HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  ~TWaitingClient() { close(FFd); }
  TWaitingClient(const TWaitingClient&) = delete;
  TWaitingClient& operator=(const TWaitingClient&) = delete;

  bool Sent() const { return FSent; }
  // The server's 101 has come (what came so far is read).
  bool Upgraded() {
    if (!FUpgraded) {
      ReadAvailable(0);
      const size_t end = FIn.find("\r\n\r\n");
      if (end != std::string::npos && FIn.compare(0, 12, "HTTP/1.1 101") == 0) {
        FIn.erase(0, end + 4);
        FUpgraded = true;
      }
    }
    return FUpgraded;
  }
  // A masked text frame (key 01 00 00 00).
  bool SendText(const std::string& aText) {
    std::string frame = {'\x81', static_cast<char>(0x80 | aText.size()), 1, 0, 0, 0};
    for (size_t i = 0; i < aText.size(); ++i) frame += static_cast<char>(aText[i] ^ (i % 4 == 0 ? 1 : 0));
    return Send(frame);
  }
  // aText sent and its echo back within 20 s.
  bool Echoes(const std::string& aText) {
    if (!SendText(aText)) return false;
    const std::string echo = std::string{'\x81', static_cast<char>(aText.size())} + aText;
    const uint64_t start = GetTickCount64();
    while (FIn.size() < echo.size() && GetTickCount64() - start < 20000)
      if (!ReadAvailable(100)) break;
    const bool echoed = FIn.compare(0, echo.size(), echo) == 0;
    FIn.erase(0, std::min(FIn.size(), echo.size()));
    return echoed;
  }

 private:
  bool Send(const std::string& aBytes) {
    return send(FFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(aBytes.size());
  }
  // False at the end of the stream or on an error.
  bool ReadAvailable(int aWaitMs) {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, aWaitMs) <= 0) return true;
    char buffer[4096];
    const ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    FIn.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int FFd;
  bool FSent = false;
  bool FUpgraded = false;
  std::string FIn;
};

struct TServerEngine {
  const char* Name;
  std::vector<std::string> Args;
  std::string Prefix;  // of its console lines
};

// Clients that each connect, upgrade, echo once and close, aCycles times one after another, aClients
// at once: how many of them were served.
int Cycle(int aPort, int aClients, int aCycles) {
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < aClients; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < aCycles; ++k) {
        TWaitingClient client(aPort);
        if (!client.Sent() || !WaitUntil([&] { return client.Upgraded(); }, 30000) || !client.Echoes("cycle")) return;
        served.fetch_add(1);
      }
    });
  for (std::thread& t : clients) t.join();
  return served.load();
}

TEST(LoadrunDescriptors, AServerOutOfOpenFilesServesWhatItHoldsAndSaysSoOnce) {
#if defined(VRN_ASAN)
  // The undefined-behaviour checks of this build need descriptors of their own.
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  const TServerEngine engines[] = {
      {"thread per connection", {"-t", "server"}, "#server"},
      {"completion port", {"-t", "server", "-iocp"}, "#server"},
      {"server.sys", {"-t", "server.sys"}, "#server.sys"},
  };
  for (const TServerEngine& engine : engines) {
    SCOPED_TRACE(engine.Name);
    const int port = FreePort();
    std::vector<std::string> args = engine.Args;
    args.insert(args.end(), {"-u", LoopbackUrl(port), "-nowait"});
    TPeerProcess server(LoadrunArgs(args));
    server.CloseInput();
    ASSERT_TRUE(server.WaitForLine(engine.Prefix + " startup", 30000)) << server.AllOutput();
    const pid_t pid = server.Pid();
    // One client served first: what an engine makes at its first connection is made.
    std::vector<std::unique_ptr<TWaitingClient>> held;
    held.push_back(std::make_unique<TWaitingClient>(port));
    ASSERT_TRUE(WaitUntil([&] { return held[0]->Upgraded(); }, 30000)) << server.Output();
    ASSERT_TRUE(held[0]->Echoes("first"));
    const int files = LimitLeaving(pid, cSpareFiles);
    ASSERT_TRUE(LimitOpenFiles(pid, files));
    const std::string cannotAccept = engine.Prefix + " cannot accept connections: out of open files (open-file limit " +
                                     std::to_string(files) +
                                     "); new ones wait until one ends: raise the limit (ulimit -Hn) or use fewer "
                                     "connections";

    // Clients one after another, each answered, until the server says it cannot accept one.
    std::vector<std::unique_ptr<TWaitingClient>> waiting;
    while (waiting.empty() && held.size() <= static_cast<size_t>(cSpareFiles) + 1) {
      auto client = std::make_unique<TWaitingClient>(port);
      ASSERT_TRUE(client->Sent());
      bool said = false;
      ASSERT_TRUE(WaitUntil([&] { return client->Upgraded() || (said = TimesSaid(server, cannotAccept) > 0); }, 30000))
          << server.Output();
      (said ? waiting : held).push_back(std::move(client));
    }
    ASSERT_EQ(waiting.size(), 1u) << server.Output();
    ASSERT_GT(held.size(), 1u);
    for (int i = 0; i < 2; ++i) waiting.push_back(std::make_unique<TWaitingClient>(port));
    // What it holds is served.
    for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->Echoes("held " + std::to_string(i))) << i;

    // It tries again and again meanwhile, without spinning and without saying it again.
    const int64_t before = ProcessorMs(pid);
    Sleep(1000);
    const int64_t used = ProcessorMs(pid) - before;
    EXPECT_LT(used, 250) << "ms of processor time in a second";
    EXPECT_EQ(TimesSaid(server, cannotAccept), 1) << server.Output();
    for (const auto& client : waiting) EXPECT_FALSE(client->Upgraded());

    // A connection that ends frees a descriptor: the first waiting client is served.
    held.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return waiting[0]->Upgraded(); }, 30000)) << server.Output();
    EXPECT_TRUE(waiting[0]->Echoes("served late"));

    // Clients come and go, more at once than it has descriptors for: every freed descriptor
    // gives one accept between two failed ones, and each shortage after an accept used to be
    // said again (a line for nearly every connection). The shortage goes on: nothing more is
    // said within the minute.
    waiting.clear();
    const int spare = static_cast<int>(held.size());
    held.resize(1);
    const int clients = spare + 6, cycles = 10;
    EXPECT_EQ(Cycle(port, clients, cycles), clients * cycles) << server.Output();
    EXPECT_EQ(TimesSaid(server, cannotAccept), 1) << server.Output();

    // A client's "exit" stops it; the run said an error. Besides its first line, one more as it
    // stops says what the shortage cost since (the connections that waited).
    EXPECT_TRUE(held[0]->Echoes("exit"));
    EXPECT_EQ(server.Wait(30000), 1) << server.AllOutput();
    EXPECT_EQ(TimesSaid(server, cannotAccept), 1) << server.Output();
    const std::regex stopped(engine.Prefix + " could not accept connections until it stopped: out of open files "
                                             R"(\(open-file limit \d+\); \d+ connections? waited in the last \d+ s)");
    int shortages = 0, atStop = 0;
    for (const std::string& l : OutputLines(server.AllOutput())) {
      shortages += l.find("accept connections") != std::string::npos ? 1 : 0;
      atStop += std::regex_match(l, stopped) ? 1 : 0;
    }
    EXPECT_EQ(shortages, 2) << server.AllOutput();
    EXPECT_EQ(atStop, 1) << server.AllOutput();
  }
}

struct TBothMode {
  std::vector<std::string> Args;
  std::string Startup;
};

TEST(LoadrunDescriptors, AServerCopyOutOfOpenFilesEndsTheBothRunAtOnce) {
#if defined(VRN_ASAN)
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  const TBothMode modes[] = {
      {{"-t", "both"}, "#server startup"},
      {{"-t", "both", "-iocp"}, "#server startup"},
      {{"-t", "both.sys"}, "#server.sys startup"},
  };
  for (const TBothMode& mode : modes) {
    SCOPED_TRACE(mode.Args.back());
    const int port = FreePort();
    std::vector<std::string> args = mode.Args;
    args.insert(args.end(), {"-m", "echo", "-i", "200", "-n", "2000000", "-u", LoopbackUrl(port)});
    TPeerProcess run(LoadrunArgs(args));
    run.CloseInput();
    // The run is held while the copy starts, so that the copy's limit is set before clients
    // come: once the copy has served a client of the test's own (what its engine makes at its
    // first connection is made then), it is left a few open files.
    std::vector<pid_t> copies;
    ASSERT_TRUE(WaitUntil([&] { return !(copies = ChildProcesses(run.Pid())).empty(); }, 30000)) << run.AllOutput();
    ASSERT_EQ(kill(run.Pid(), SIGSTOP), 0);
    const bool started = run.WaitForLine(mode.Startup, 30000).has_value();
    TWaitingClient first(port);
    const bool served = started && WaitUntil([&] { return first.Upgraded(); }, 30000) && first.Echoes("first");
    const int files = LimitLeaving(copies[0], cSpareFiles);
    const bool limited = served && LimitOpenFiles(copies[0], files);
    // Its input is /dev/null, and no other descriptor of its is but what the run had itself (one
    // was left open on it).
    std::vector<int> extra = DescriptorsOn(copies[0], "/dev/null");
    for (const int inherited : DescriptorsOn(run.Pid(), "/dev/null"))
      extra.erase(std::remove(extra.begin(), extra.end(), inherited), extra.end());
    ASSERT_EQ(kill(run.Pid(), SIGCONT), 0);
    ASSERT_TRUE(started) << run.AllOutput();
    ASSERT_TRUE(served);
    ASSERT_TRUE(limited);
    EXPECT_TRUE(extra.empty()) << extra.front();

    // Ended at once: the clients that wait are not left to their 10 s handshake time-outs.
    const int code = run.Wait(60000);
    const std::vector<std::string> lines = OutputLines(run.AllOutput());
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    EXPECT_EQ(code, 1) << text;
    int cause = 0, handshakes = 0;
    for (const std::string& l : lines) {
      cause += l == "The server copy cannot accept connections: out of open files (open-file limit " +
                        std::to_string(files) + "): raise the limit (ulimit -Hn) or use fewer connections (-i)";
      handshakes += l.rfind("Handshake Error", 0) == 0;
    }
    EXPECT_EQ(cause, 1) << text;
    EXPECT_EQ(handshakes, 0) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(#Failed: \d+ of 200 connections)"))) << text;
    EXPECT_FALSE(Listening(port));
  }
}

// A server whose shortage cost connections after its line says what it cost since, once more,
// as it stops by "exit" (the README's "could not accept connections until it stopped" line): a
// connection that waited and was served late is counted. The line was made by the listener but
// dropped on its way to the program, whose server was stopping or going by then, on every engine
// (the TCP servers' stop ran in their Free, whose HandleComponentException drops what comes while
// it is destroyed; server.sys's handler dropped it while FIsStopping).
TEST(LoadrunDescriptors, AServerSaysWhatItsShortageCostAsItStops) {
#if defined(VRN_ASAN)
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  const TServerEngine engines[] = {
      {"thread per connection", {"-t", "server"}, "#server"},
      {"completion port", {"-t", "server", "-iocp"}, "#server"},
      {"server.sys", {"-t", "server.sys"}, "#server.sys"},
  };
  for (const TServerEngine& engine : engines) {
    SCOPED_TRACE(engine.Name);
    const int port = FreePort();
    std::vector<std::string> args = engine.Args;
    args.insert(args.end(), {"-u", LoopbackUrl(port), "-nowait"});
    TPeerProcess server(LoadrunArgs(args));
    server.CloseInput();
    ASSERT_TRUE(server.WaitForLine(engine.Prefix + " startup", 30000)) << server.AllOutput();
    const pid_t pid = server.Pid();
    std::vector<std::unique_ptr<TWaitingClient>> held;
    held.push_back(std::make_unique<TWaitingClient>(port));
    ASSERT_TRUE(WaitUntil([&] { return held[0]->Upgraded(); }, 30000)) << server.Output();
    ASSERT_TRUE(held[0]->Echoes("first"));
    const int files = LimitLeaving(pid, cSpareFiles);
    ASSERT_TRUE(LimitOpenFiles(pid, files));
    const std::string cannotAccept = engine.Prefix + " cannot accept connections: out of open files (open-file limit " +
                                     std::to_string(files) +
                                     "); new ones wait until one ends: raise the limit (ulimit -Hn) or use fewer "
                                     "connections";
    std::unique_ptr<TWaitingClient> waiting;
    while (!waiting && held.size() <= static_cast<size_t>(cSpareFiles) + 1) {
      auto client = std::make_unique<TWaitingClient>(port);
      ASSERT_TRUE(client->Sent());
      bool said = false;
      ASSERT_TRUE(WaitUntil([&] { return client->Upgraded() || (said = TimesSaid(server, cannotAccept) > 0); }, 30000))
          << server.Output();
      if (said) waiting = std::move(client);
      else held.push_back(std::move(client));
    }
    ASSERT_TRUE(waiting) << server.Output();
    ASSERT_GT(held.size(), 1u);
    // One that ends lets the waiting one in: it waited.
    held.pop_back();
    ASSERT_TRUE(WaitUntil([&] { return waiting->Upgraded(); }, 30000)) << server.Output();
    EXPECT_TRUE(waiting->Echoes("served late"));
    EXPECT_TRUE(held[0]->Echoes("exit"));
    EXPECT_EQ(server.Wait(30000), 1) << server.AllOutput();
    const std::regex stopped(engine.Prefix +
                             R"( could not accept connections until it stopped: out of open files \(open-file limit \d+\); )"
                             R"(1 connection waited in the last \d+ s)");
    int said = 0;
    for (const std::string& l : OutputLines(server.AllOutput())) said += std::regex_match(l, stopped) ? 1 : 0;
    EXPECT_EQ(said, 1) << server.AllOutput();
  }
}

}  // namespace
}  // namespace vrn::test
