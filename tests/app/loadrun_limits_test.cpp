// The program under the limits a container or a shared machine sets, soft and hard alike: a
// server whose engine cannot have its descriptors or threads does not start and says, on one
// line, which limit it met and what to do; the connection count of a "both" mode counts what the
// server copy's engine takes, so a count the machine cannot hold is refused at once, never left
// to time out connection after connection.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/text_lines.h"
#include "rtl/sysutils.h"

namespace vrn::test {
namespace {

// A sound run under these limits ends within seconds (refused at once, or a short round); the
// faults this guards against announce a server and then serve nothing until killed, or leave
// each connection to its 10 s handshake time-out.
constexpr uint32_t cLimitedRunTimeout = 120000;

// The users the thread-limited runs of each test are made as when the superuser runs the tests
// (a user's thread limit does not bind the superuser): one of each test's own, so that nothing
// else counts against it, not even the other test running at the same time.
constexpr const char* cStartLimitedUser = "64123";
constexpr const char* cCountLimitedUser = "64124";
constexpr const char* cServeLimitedUser = "64125";
constexpr const char* cTurnsLimitedUser = "64126";
constexpr const char* cBoundLimitedUser = "64127";

struct TLimitedRun {
  int ExitCode;
  std::vector<std::string> Output;
  // As it was written.
  std::string Raw;
};

std::string LimitedText(const std::vector<std::string>& aLines) {
  std::string text;
  for (const std::string& l : aLines) text += l + "\n";
  return text;
}

// The command that runs the program with aArgs under aLimit (a prlimit option), in aFolder when
// given. A limit of the user's threads is met as that user: the superuser's runs become aUser
// first.
std::vector<std::string> LimitedCommand(const std::string& aLimit, const char* aUser,
                                        const std::vector<std::string>& aArgs, const std::string& aFolder = {}) {
  std::vector<std::string> command = {"prlimit", aLimit};
  if (aLimit.rfind("--nproc=", 0) == 0 && geteuid() == 0)
    command.insert(command.end(),
                   {"setpriv", std::string("--reuid=") + aUser, std::string("--regid=") + aUser, "--clear-groups"});
  if (!aFolder.empty()) command.insert(command.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", aFolder});
  command.push_back(VRN_LOADRUN_PATH);
  command.insert(command.end(), aArgs.begin(), aArgs.end());
  return command;
}

// The program run to its end as LimitedCommand says.
TLimitedRun RunLimited(const std::string& aLimit, const char* aUser, const std::vector<std::string>& aArgs,
                       const std::string& aFolder = {}) {
  TPeerProcess p(LimitedCommand(aLimit, aUser, aArgs, aFolder));
  p.CloseInput();
  const int code = p.Wait(cLimitedRunTimeout);
  return {code, OutputLines(p.AllOutput()), p.AllOutput()};
}

// A folder holding a "vrn.pem" (certificate and key in one file, as the README says).
std::string CertificateFolder() {
  std::string folder = "/tmp/vrn-limits-XXXXXX";
  if (!mkdtemp(folder.data())) return "";
  TPeerProcess req({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem", "-subj", "/CN=localhost", "-days",
                    "2"});
  req.Wait(30000);
  TPeerProcess cat({"/bin/sh", "-c", "cat \"$0/cert.pem\" \"$0/key.pem\" > \"$0/vrn.pem\"", folder});
  cat.Wait(10000);
  return folder;
}


// Each engine and server.sys, out of open files, threads or address space as it starts: the start
// fails with exit code 1 and one line (no start-up line before it) that names the limit with its
// value and what the engine takes, where the server used to say it started and then leave every
// client to its handshake time-out (or, short of one timer thread, said it started before it
// failed). Under an address-space limit (ulimit -v), which a thread's stack and the C library's
// heaps run into first, the line used to blame the system's thread tables.
TEST(LoadrunLimits, AServerThatCannotMakeWhatItNeedsDoesNotStart) {
  const std::string files = R"(: the process may have (\d+) files open \(RLIMIT_NOFILE, ulimit -Hn\), and the server )"
                            R"(needs \d+ to start \(\d+ for its )";
  const std::string threads = R"(: the user may run (\d+) threads and processes \(RLIMIT_NPROC, ulimit -u\), and the )"
                              R"(server takes )";
  const std::string threadsDo = ": raise the limit or end other processes of the user";
  const std::string tooManyFiles = R"(EOSError: System Error\.  Code: 24\. Too many open files )";
  const std::string noThread = R"(EThread: Thread creation error: Resource temporarily unavailable )";
  const std::string space =
      R"(: the process may use (\d+) MiB of address space \(RLIMIT_AS, ulimit -v\), from which )"
      R"(each thread takes 1088 KiB for its stack and the C library 64 MiB for each heap it makes, )"
      R"(and the server takes \d+ threads for its )";
  // How much its start may take, and so what to raise the limit to.
  const std::string spaceDo =
      R"(, and up to about \d+ MiB to start: raise the limit \(ulimit -v (\d+)\) or lift it \(ulimit -v unlimited\))";
  const struct {
    const char* Name;
    std::string Limit;
    std::vector<std::string> Args;
    bool Secure;
    // With "WHERE" for the server's address (and certificate file).
    std::string Line;
  } cases[] = {
      {"completion port",
       "--nofile=18:18",
       {"-t", "server", "-iocp"},
       false,
       tooManyFiles + "WHERE" + files + "completion-port engine\\) and one more for each connection: raise the limit"},
      {"completion port over TLS",
       "--nofile=18:18",
       {"-t", "server", "-iocp"},
       true,
       tooManyFiles + "WHERE" + files + "completion-port engine\\) and one more for each connection: raise the limit"},
      // The listener's I/O threads are made, the pool's port is not.
      {"server.sys",
       "--nofile=40:40",
       {"-t", "server.sys"},
       false,
       tooManyFiles + "WHERE" + files +
           "server.sys listener and pool\\) and one more for each connection: raise the limit"},
      {"completion port",
       "--nproc=20",
       {"-t", "server", "-iocp"},
       false,
       noThread + "WHERE" + threads + R"(\d+ threads for its completion-port engine)" + threadsDo},
      {"server.sys",
       "--nproc=20",
       {"-t", "server.sys"},
       false,
       noThread + "WHERE" + threads + R"(\d+ threads for its server\.sys listener and pool)" + threadsDo},
      // Not one of the listener's I/O threads can be made.
      {"server.sys listener",
       "--nproc=1",
       {"-t", "server.sys"},
       false,
       R"(TvrnWSException: Insufficient system resources exist to complete the requested service\. WHERE)" + threads +
           R"(\d+ threads for its server\.sys listener and pool)" + threadsDo},
      // The main thread and one more: its listener, or its timer thread. Those two are said.
      {"thread per connection",
       "--nproc=2",
       {"-t", "server"},
       false,
       noThread + "WHERE" + threads +
           R"(2 threads to start \(its listener and its timer\) and one for each connection)" + threadsDo},
      // 32 MiB: the program starts, and a few threads later their stacks have taken the rest.
      {"completion port",
       "--as=33554432",
       {"-t", "server", "-iocp"},
       false,
       noThread + "WHERE" + space + "completion-port engine" + spaceDo},
      {"server.sys",
       "--as=33554432",
       {"-t", "server.sys"},
       false,
       R"((?:EThread: Thread creation error: Resource temporarily unavailable|TvrnWSException: Insufficient system )"
       R"(resources exist to complete the requested service\.) WHERE)" +
           space + R"(server\.sys listener and pool)" + spaceDo},
  };
  std::string certificates;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + c.Limit);
#if defined(VRN_ASAN)
    // UBSan checks objects through a pipe of its own, which a process out of descriptors
    // cannot open; LeakSanitizer needs a thread of its own at the end.
    if (c.Limit.rfind("--nofile=", 0) == 0 || c.Limit == "--nproc=1") continue;
#endif
#if defined(VRN_TSAN)
    // ThreadSanitizer's own thread counts against the user's limit.
    if (c.Limit.rfind("--nproc=", 0) == 0) continue;
#endif
#if defined(VRN_ASAN) || defined(VRN_TSAN)
    // The sanitizers reserve terabytes of address space for their shadow memory.
    if (c.Limit.rfind("--as=", 0) == 0) continue;
#endif
    if (c.Secure && certificates.empty()) certificates = CertificateFolder();
    const int port = FreePort();
    const std::string url = std::string(c.Secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-u", url, "-nowait"});
    const TLimitedRun r = RunLimited(c.Limit, cStartLimitedUser, args, c.Secure ? certificates : "");
    EXPECT_EQ(r.ExitCode, 1) << LimitedText(r.Output);
    ASSERT_EQ(r.Output.size(), 1u) << LimitedText(r.Output);
    std::string where = R"(\[127\.0\.0\.1:)" + std::to_string(port);
    if (c.Secure) where += ", certificate file " + Literal(certificates + "/vrn.pem");
    where += R"(\])";
    const std::string line = std::regex_replace(c.Line, std::regex("WHERE"), where);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.Output[0], match, std::regex(line))) << r.Output[0];
    // The limit named is the one the run was given (the address space in MiB).
    std::string given = c.Limit.substr(c.Limit.find('=') + 1);
    given = given.substr(0, given.find(':'));
    if (c.Limit.rfind("--as=", 0) == 0) given = std::to_string(std::stoll(given) >> 20);
    EXPECT_EQ(match[1].str(), given);
    EXPECT_FALSE(Listening(port));
    if (c.Limit.rfind("--as=", 0) != 0) continue;
    // With the address space the line says the start takes (ulimit -v counts KiB), it starts:
    // the line used to name no figure, and a tester had to search for one. It is more than the
    // limit the start met.
    const long long advised = std::stoll(match[match.size() - 1].str());
    EXPECT_GT(advised * 1024, std::stoll(c.Limit.substr(c.Limit.find('=') + 1)));
    const std::string enough = "--as=" + std::to_string(advised * 1024);
    TPeerProcess started(LimitedCommand(enough, cStartLimitedUser, args, c.Secure ? certificates : ""));
    EXPECT_TRUE(started.WaitForLine(c.Args[1] == "server.sys" ? "#server.sys startup" : "#server startup", 30000))
        << enough << "\n"
        << started.AllOutput();
    kill(started.Pid(), SIGTERM);
    started.Wait(30000);
  }
}

// A start short of open files says how many it needs, exactly: with one fewer it fails with that
// line, whichever of its descriptors was the one too many (the listening socket's own socket
// error 10024 used to come out as two lines with a CR in the first and no word of the limit),
// and with that many it starts. The count is the machine's: the engines' descriptors follow its
// processors, and the process's own follow how it was started.
TEST(LoadrunLimits, AStartShortOfOpenFilesSaysHowManyItNeeds) {
#if defined(VRN_ASAN)
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Engine;
    std::string Startup;
  } cases[] = {
      {"completion port", {"-t", "server", "-iocp"}, "completion-port engine", "#server startup"},
      {"server.sys", {"-t", "server.sys"}, "server.sys listener and pool", "#server.sys startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreePort();
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-u", "ws://127.0.0.1:" + std::to_string(port), "-nowait"});
    auto limit = [](long aFiles) { return "--nofile=" + std::to_string(aFiles) + ":" + std::to_string(aFiles); };
    const std::regex said(R"(.* \[127\.0\.0\.1:\d+\]: the process may have (\d+) files open \(RLIMIT_NOFILE, )"
                          R"(ulimit -Hn\), and the server needs (\d+) to start \(\d+ for its )" +
                          Literal(c.Engine) + R"(\) and one more for each connection: raise the limit)");
    const TLimitedRun first = RunLimited(limit(18), cStartLimitedUser, args);
    ASSERT_EQ(first.Output.size(), 1u) << first.Raw;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first.Output[0], m, said)) << first.Output[0];
    const long need = std::stol(m[2]);
    ASSERT_GT(need, 18);

    const TLimitedRun fewer = RunLimited(limit(need - 1), cStartLimitedUser, args);
    EXPECT_EQ(fewer.ExitCode, 1);
    ASSERT_EQ(fewer.Output.size(), 1u) << fewer.Raw;
    EXPECT_EQ(fewer.Raw.find('\r'), std::string::npos) << fewer.Raw;
    ASSERT_TRUE(std::regex_match(fewer.Output[0], m, said)) << fewer.Output[0];
    EXPECT_EQ(std::stol(m[1]), need - 1);
    EXPECT_EQ(std::stol(m[2]), need);
    EXPECT_FALSE(Listening(port));

    TPeerProcess enough(LimitedCommand(limit(need), cStartLimitedUser, args));
    EXPECT_TRUE(enough.WaitForLine(c.Startup, 30000).has_value()) << enough.AllOutput();
    kill(enough.Pid(), SIGTERM);
    enough.Wait(30000);
  }
}

// A thread-per-connection server that runs out of threads while it serves closes each new
// connection at once and says so, once, as it says a shortage of open files (it used to say
// nothing, and the clients alone told of connections closed before their upgrade).
TEST(LoadrunLimits, AServerOutOfThreadsWhileItServesSaysSoOnce) {
#if defined(VRN_TSAN)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the user's limit";
#endif
  const int port = FreePort();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  TPeerProcess server(LimitedCommand("--nproc=30", cServeLimitedUser, {"-t", "server", "-u", url, "-nowait"}));
  ASSERT_TRUE(server.WaitForLine("#server startup", 30000).has_value()) << server.AllOutput();
  // More connections than the server has threads for, one after another: those past its limit
  // are closed before their upgrade.
  TPeerProcess client({VRN_LOADRUN_PATH, "-t", "client", "-m", "echo", "-i", "60", "-n", "600", "-u", url});
  client.CloseInput();
  EXPECT_EQ(client.Wait(cLimitedRunTimeout), 1) << client.AllOutput();
  EXPECT_TRUE(std::regex_search(client.AllOutput(), std::regex(R"(#Failed: \d+ of 60 connections)")))
      << client.AllOutput();
  kill(server.Pid(), SIGTERM);
  server.Wait(30000);
  int said = 0, shortages = 0;
  for (const std::string& l : OutputLines(server.AllOutput())) {
    said += l == "#server cannot accept connections: out of threads (the user's limit of 30 threads and processes); "
                 "new ones are closed at once until one ends: raise the limit (ulimit -u) or use fewer connections";
    shortages += l.find("accept connections") != std::string::npos;
  }
  EXPECT_EQ(said, 1) << server.AllOutput();
  EXPECT_EQ(shortages, 1) << server.AllOutput();
}

// Clients that each connect, ask for the upgrade and close, aClients at once for aMs: how many
// were answered, and how many closed before their upgrade was answered.
struct TCycledClients {
  int Answered = 0;
  int Closed = 0;
};
TCycledClients CycleClients(int aPort, int aClients, uint64_t aMs) {
  std::atomic<int> answered{0}, closed{0};
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const uint64_t end = GetTickCount64() + aMs;
  std::vector<std::thread> clients;
  for (int i = 0; i < aClients; ++i)
    clients.emplace_back([&] {
      while (GetTickCount64() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(aPort));
        char reply[16] = {};
        pollfd p{fd, POLLIN, 0};
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
            poll(&p, 1, 5000) > 0) {
          const ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
          (n > 0 && std::string(reply).rfind("HTTP/1.1 101", 0) == 0 ? answered : closed).fetch_add(1);
        }
        close(fd);
      }
    });
  for (std::thread& t : clients) t.join();
  return {answered.load(), closed.load()};
}

// A thread-per-connection server short of open files and of threads by turns, as 60 clients
// come and go: one shortage, each cause said once as it first comes (a new line at every change
// of cause used to flood its output, 145 lines in 75 s). Its open files run out first; then
// another process of its user holds most of the user's threads, and its threads run out; then
// that process ends, and its open files run out again.
TEST(LoadrunLimits, AServerShortOfOpenFilesAndThreadsByTurnsSaysEachCauseOnce) {
#if defined(VRN_TSAN)
  GTEST_SKIP() << "ThreadSanitizer's own thread counts against the user's limit";
#endif
#if defined(VRN_ASAN)
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  // The user's thread limit does not bind the superuser, and any other user may have processes
  // of its own that count against it.
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to run the server as a user of its own";
  const int port = FreePort();
  std::vector<std::string> command = LimitedCommand(
      "--nproc=60", cTurnsLimitedUser, {"-t", "server", "-u", "ws://127.0.0.1:" + std::to_string(port), "-nowait"});
  command.insert(command.begin() + 2, "--nofile=31:31");
  TPeerProcess server(command);
  ASSERT_TRUE(server.WaitForLine("#server startup", 30000).has_value()) << server.AllOutput();
  const std::string files =
      "#server cannot accept connections: out of open files (open-file limit 31); new ones "
      "wait until one ends: raise the limit (ulimit -Hn) or use fewer connections";
  const std::string threads =
      "#server cannot accept connections: out of threads (the user's limit of 60 threads and "
      "processes); new ones are closed at once until one ends: raise the limit (ulimit -u) or "
      "use fewer connections";
  std::atomic<bool> cycling{true};
  TCycledClients cycled;
  std::thread clients([&] {
    while (cycling.load()) {
      const TCycledClients round = CycleClients(port, 60, 500);
      cycled.Answered += round.Answered;
      cycled.Closed += round.Closed;
    }
  });
  const bool filesSaid = server.WaitForLine(files, 30000).has_value();
  bool threadsSaid = false;
  {
    // Another process of the server's user holds 50 of its 60 threads.
    TPeerProcess holder({"setpriv", std::string("--reuid=") + cTurnsLimitedUser,
                         std::string("--regid=") + cTurnsLimitedUser, "--clear-groups", "/usr/bin/python3", "-c",
                         "import threading, time\n"
                         "for _ in range(49): threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                         "print('ready', flush=True)\nsys_stdin = __import__('sys').stdin.read()"});
    if (filesSaid && holder.WaitForLine("ready", 30000)) threadsSaid = server.WaitForLine(threads, 30000).has_value();
  }
  // Short of open files again for a while: the same shortage.
  const uint64_t again = GetTickCount64() + 2000;
  while (GetTickCount64() < again) server.ReadLine(100);
  cycling.store(false);
  clients.join();
  kill(server.Pid(), SIGTERM);
  server.Wait(30000);
  const std::vector<std::string> lines = OutputLines(server.AllOutput());
  EXPECT_TRUE(filesSaid) << LimitedText(lines);
  EXPECT_TRUE(threadsSaid) << LimitedText(lines);
  int shortages = 0;
  for (const std::string& l : lines) shortages += l.find("accept connections") != std::string::npos;
  EXPECT_EQ(shortages, 2) << LimitedText(lines);
  EXPECT_GT(cycled.Answered, 0);
  EXPECT_GT(cycled.Closed, 0);
}

// The check of a "both" mode's connection count counts the server copy's engine, as the engine
// counts itself: a run the limits cannot hold is refused at once, naming the limit and what the
// engine takes of it (it used to pass, and then connection after connection waited out its
// handshake time-out, or a thread could not be made). The address space is each process's
// own: the clients' need is said as theirs alone (it was said as theirs and the copy's), and the
// copy's, for its engine's threads and heaps, is checked too (it was not, and the copy failed to
// start).
TEST(LoadrunLimits, TheConnectionCountCountsTheServerCopysEngine) {
  const std::string fewer = ": use fewer connections or raise the limit";
  const struct {
    std::string Limit;
    std::vector<std::string> Args;
    std::string Refusal;
  } cases[] = {
      {"--nofile=118:118",
       {"-t", "both", "-iocp", "-m", "echo", "-i", "100", "-n", "1000"},
       R"(EArgumentException: -i '100': 100 connections and the server copy's need \d+ open files \(\d+ of them )"
       R"(for the copy's completion-port engine\), more than the limit of 118 \(RLIMIT_NOFILE, ulimit -Hn\))" +
           fewer},
      {"--nofile=60:60",
       {"-t", "both.sys", "-m", "echo", "-i", "40", "-n", "400"},
       R"(EArgumentException: -i '40': 40 connections and the server copy's need \d+ open files \(\d+ of them for )"
       R"(the copy's server\.sys listener and pool\), more than the limit of 60 \(RLIMIT_NOFILE, ulimit -Hn\))" +
           fewer},
      {"--nproc=120",
       {"-t", "both", "-iocp", "-m", "echo", "-i", "100", "-n", "1000"},
       R"(EArgumentException: -i '100': 100 connections and the server copy's need \d+ threads \(\d+ of them for )"
       R"(the copy's completion-port engine\), more than the user's limit of 120 \(RLIMIT_NPROC, ulimit -u\))" +
           fewer},
      // 700 MiB: less than ten connections' threads and heaps take.
      {"--as=734003200",
       {"-t", "both", "-m", "echo", "-i", "10", "-n", "100"},
       R"(EArgumentException: -i '10': 10 connections need about \d+ MiB of address space \(1088 KiB a connection )"
       R"(for its thread, and 64 MiB for each of 10 heaps\), more than the limit of 700 MiB \(RLIMIT_AS, ulimit -v\))" +
           fewer},
      // 600 MiB: enough for the clients of one connection, not for the copy's engine's threads
      // and heaps (at least 16 of them, even on two processors).
      {"--as=629145600",
       {"-t", "both", "-iocp", "-m", "echo", "-i", "1", "-n", "10"},
       R"(EArgumentException: -i '1': the server copy needs about \d+ MiB of address space for 1 connection, )"
       R"(its completion-port engine's \d+ threads and 2 of its own \(1088 KiB a thread for its stack, and 64 MiB )"
       R"(for each of \d+ )"
       R"(heaps\), more than the limit of 600 MiB \(RLIMIT_AS, ulimit -v, which the copy has too\): raise the )"
       R"(limit or use fewer connections)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Limit + " " + c.Args[1]);
#if defined(VRN_ASAN) || defined(VRN_TSAN)
    // The sanitizers reserve terabytes of address space for their shadow memory.
    if (c.Limit.rfind("--as=", 0) == 0) continue;
#endif
    const int port = FreePort();
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-u", "ws://127.0.0.1:" + std::to_string(port)});
    const TLimitedRun r = RunLimited(c.Limit, cCountLimitedUser, args);
    EXPECT_EQ(r.ExitCode, 1) << LimitedText(r.Output);
    ASSERT_EQ(r.Output.size(), 1u) << LimitedText(r.Output);
    EXPECT_TRUE(std::regex_match(r.Output[0], std::regex(c.Refusal))) << r.Output[0];
    EXPECT_FALSE(Listening(port));
  }
}

// The limit a line names is the one that bit. A client out of threads because its user's process
// limit is reached (another process of the user holds most of it) names that limit, however
// large its address-space limit: with 64 GiB of address space the line used to blame the address
// space and advise "ulimit -v". A server whose start met the process limit under an address-space
// limit its start fits in names the process limit, where it used to advise an address space
// below the one it had ("ulimit -v 2993728" under 8,000,000 KiB).
TEST(LoadrunLimits, TheLimitNamedIsTheOneThatBit) {
#if defined(VRN_ASAN) || defined(VRN_TSAN)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space, and their threads count against the user's limit";
#endif
  // The user's thread limit does not bind the superuser, and any other user may have processes
  // of its own that count against it.
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to run the program as a user of its own";
  const int port = FreePort();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port);
  const std::string bigSpace = "--as=68719476736";
  {
    TPeerProcess server({VRN_LOADRUN_PATH, "-t", "server", "-u", url, "-nowait"});
    ASSERT_TRUE(server.WaitForLine("#server startup", 30000).has_value()) << server.AllOutput();
    // Another process of the client's user holds 40 of its 60 threads: 30 connections pass the
    // count's check (46 threads) and run out as they connect.
    TPeerProcess holder({"setpriv", std::string("--reuid=") + cBoundLimitedUser,
                         std::string("--regid=") + cBoundLimitedUser, "--clear-groups", "/usr/bin/python3", "-c",
                         "import threading, time\n"
                         "for _ in range(39): threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                         "print('ready', flush=True)\nsys_stdin = __import__('sys').stdin.read()"});
    ASSERT_TRUE(holder.WaitForLine("ready", 30000).has_value()) << holder.AllOutput();
    std::vector<std::string> command = LimitedCommand(
        "--nproc=60", cBoundLimitedUser, {"-t", "client", "-m", "echo", "-i", "30", "-n", "300", "-u", url});
    command.insert(command.begin() + 1, bigSpace);
    TPeerProcess client(command);
    client.CloseInput();
    EXPECT_EQ(client.Wait(cLimitedRunTimeout), 1) << client.AllOutput();
    const std::vector<std::string> lines = OutputLines(client.AllOutput());
    int named = 0;
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find("ulimit -v"), std::string::npos) << l;
      named += std::regex_match(l, std::regex(R"(Thread creation error: Resource temporarily unavailable )"
                                              R"(\[127\.0\.0\.1:\d+\]: out of threads \(the user's limit of 60 )"
                                              R"(threads and processes\): raise the limit \(ulimit -u\) or use fewer )"
                                              R"(connections \(-i\))"));
    }
    EXPECT_EQ(named, 1) << LimitedText(lines);
    kill(server.Pid(), SIGTERM);
    server.Wait(30000);
  }
  // 8,000,000 KiB of address space, more than the completion-port start takes, and 20 threads.
  std::vector<std::string> command =
      LimitedCommand("--nproc=20", cBoundLimitedUser, {"-t", "server", "-iocp", "-u", url, "-nowait"});
  command.insert(command.begin() + 1, "--as=8192000000");
  TPeerProcess server(command);
  server.CloseInput();
  EXPECT_EQ(server.Wait(cLimitedRunTimeout), 1) << server.AllOutput();
  const std::vector<std::string> lines = OutputLines(server.AllOutput());
  ASSERT_EQ(lines.size(), 1u) << LimitedText(lines);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(EThread: Thread creation error: Resource temporarily )"
                                            R"(unavailable \[127\.0\.0\.1:\d+\]: the user may run 20 threads )"
                                            R"(and processes \(RLIMIT_NPROC, ulimit -u\), and the server takes )"
                                            R"(\d+ threads for its completion-port engine: raise the limit or end )"
                                            R"(other processes of the user)")))
      << lines[0];
  EXPECT_FALSE(Listening(port));
}

// Whether a thread of process aPid is blocked writing to its descriptor aFd.
bool WritingTo(pid_t aPid, int aFd) {
  const std::string dir = "/proc/" + std::to_string(aPid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  bool writing = false;
  while (dirent* e = tasks && !writing ? readdir(tasks) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream call(dir + "/" + e->d_name + "/syscall");
    long number = -1;
    std::string fd;
    writing = (call >> number >> fd) && number == SYS_write && std::strtol(fd.c_str(), nullptr, 16) == aFd;
  }
  if (tasks) closedir(tasks);
  return writing;
}

// A loopback connection that asked for the upgrade; whether the upgrade was answered.
struct TUpgradeClient {
  explicit TUpgradeClient(int aPort) : Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(aPort));
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    Sent = connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           send(Fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~TUpgradeClient() { close(Fd); }
  TUpgradeClient(const TUpgradeClient&) = delete;
  TUpgradeClient& operator=(const TUpgradeClient&) = delete;
  // The 101 has come (what came so far is read, without waiting).
  bool Upgraded() {
    pollfd p{Fd, POLLIN, 0};
    char reply[256];
    ssize_t n = 0;
    while (Sent && In.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 0) > 0 &&
           (n = recv(Fd, reply, sizeof reply, 0)) > 0)
      In.append(reply, static_cast<size_t>(n));
    return In.find("\r\n\r\n") != std::string::npos && In.rfind("HTTP/1.1 101", 0) == 0;
  }
  // The 101 came within aMs.
  bool Answered(uint32_t aMs) { return WaitUntil([&] { return Upgraded(); }, aMs); }
  int Fd;
  bool Sent = false;
  std::string In;
};

// A server.sys server's shortage line goes to an error output that takes nothing (a pipe nobody
// reads, full): the line waits, and the server goes on accepting once descriptors are free. The
// line used to be written by the only I/O thread that accepts, which then waited on the output
// for ever and accepted nobody again.
TEST(LoadrunLimits, AShortageLineTheErrorOutputDoesNotTakeHoldsUpNoAccept) {
#if defined(VRN_ASAN)
  GTEST_SKIP() << "the descriptors run out under the sanitizer's own checks too";
#endif
  const int port = FreePort();
  const std::vector<std::string> args = {"-t", "server.sys", "-u", "ws://127.0.0.1:" + std::to_string(port), "-nowait"};
  const TLimitedRun measured = RunLimited("--nofile=18:18", cStartLimitedUser, args);
  std::smatch m;
  ASSERT_EQ(measured.Output.size(), 1u) << measured.Raw;
  ASSERT_TRUE(std::regex_search(measured.Output[0], m, std::regex(R"(and the server needs (\d+) to start)")))
      << measured.Output[0];
  // Room for two connections.
  const std::string limit = std::to_string(std::stol(m[1]) + 2);
  // A pipe whose buffer is full, as the program's error output: a write to it waits for ever.
  int full[2];
  ASSERT_EQ(pipe2(full, O_NONBLOCK), 0);
  fcntl(full[0], F_SETFD, FD_CLOEXEC);
  const std::string block(4096, 'x');
  while (write(full[1], block.data(), block.size()) > 0) {
  }
  fcntl(full[1], F_SETFL, 0);
  const std::string fd = std::to_string(full[1]);
  std::vector<std::string> command = {"prlimit",
                                      "--nofile=" + limit + ":" + limit,
                                      "/bin/sh",
                                      "-c",
                                      "exec \"$0\" \"$@\" 2>&" + fd + " " + fd + ">&-",
                                      VRN_LOADRUN_PATH};
  command.insert(command.end(), args.begin(), args.end());
  TPeerProcess server(command);
  close(full[1]);
  ASSERT_TRUE(server.WaitForLine("#server.sys startup", 30000).has_value()) << server.AllOutput(1000);
  // Connections until one waits, unaccepted: the shortage, whose line cannot be written. Each is
  // answered, or found waiting by that line: the server writes it (and is held there for good)
  // when an accept fails while a connection waits, this one, as nobody else connects.
  std::vector<std::unique_ptr<TUpgradeClient>> held;
  std::unique_ptr<TUpgradeClient> waiting;
  for (int i = 0; i < 10 && !waiting; ++i) {
    auto client = std::make_unique<TUpgradeClient>(port);
    ASSERT_TRUE(client->Sent);
    ASSERT_TRUE(WaitUntil([&] { return client->Upgraded() || WritingTo(server.Pid(), 2); }, 30000))
        << held.size() << " connections were served";
    if (client->Upgraded()) held.push_back(std::move(client));
    else waiting = std::move(client);
  }
  ASSERT_TRUE(waiting) << held.size() << " connections were served";
  EXPECT_TRUE(WritingTo(server.Pid(), 2));
  // Descriptors free again: the one that waited is served, and so is a new one.
  held.clear();
  EXPECT_TRUE(waiting->Answered(10000));
  TUpgradeClient next(port);
  EXPECT_TRUE(next.Answered(10000));
  kill(server.Pid(), SIGKILL);
  server.Wait(30000);
  close(full[0]);
}

}  // namespace
}  // namespace vrn::test
