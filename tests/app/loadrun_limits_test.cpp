// The program under the limits a container or a shared machine sets, soft and hard alike: a
// server whose engine cannot have its descriptors or threads does not start and says, on one
// line, which limit it met and what to do; the connection count of a "both" mode counts what the
// server copy's engine takes, so a count the machine cannot hold is refused at once, never left
// to time out connection after connection.
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/text_lines.h"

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
  const std::string space = R"(: the process may use (\d+) MiB of address space \(RLIMIT_AS, ulimit -v\), from which )"
                            R"(each thread takes 1 MiB for its stack and the C library 64 MiB for each heap it makes, )"
                            R"(and the server takes \d+ threads for its )";
  const std::string spaceDo = R"(: raise the limit \(ulimit -v\) or lift it \(ulimit -v unlimited\))";
  const struct {
    const char* Name;
    std::string Limit;
    std::vector<std::string> Args;
    bool Secure;
    // With "WHERE" for the server's address (and certificate file).
    std::string Line;
  } cases[] = {
      {"completion port", "--nofile=18:18", {"-t", "server", "-iocp"}, false,
       tooManyFiles + "WHERE" + files + "completion-port engine\\) and one more for each connection: raise the limit"},
      {"completion port over TLS", "--nofile=18:18", {"-t", "server", "-iocp"}, true,
       tooManyFiles + "WHERE" + files + "completion-port engine\\) and one more for each connection: raise the limit"},
      // The listener's I/O threads are made, the pool's port is not.
      {"server.sys", "--nofile=40:40", {"-t", "server.sys"}, false,
       tooManyFiles + "WHERE" + files + "server.sys listener and pool\\) and one more for each connection: raise the limit"},
      {"completion port", "--nproc=20", {"-t", "server", "-iocp"}, false,
       noThread + "WHERE" + threads + R"(\d+ threads for its completion-port engine)" + threadsDo},
      {"server.sys", "--nproc=20", {"-t", "server.sys"}, false,
       noThread + "WHERE" + threads + R"(\d+ threads for its server\.sys listener and pool)" + threadsDo},
      // Not one of the listener's I/O threads can be made.
      {"server.sys listener", "--nproc=1", {"-t", "server.sys"}, false,
       R"(TvrnWSException: Insufficient system resources exist to complete the requested service\. WHERE)" +
           threads + R"(\d+ threads for its server\.sys listener and pool)" + threadsDo},
      // The main thread and one more: its listener, or its timer thread.
      {"thread per connection", "--nproc=2", {"-t", "server"}, false,
       noThread + "WHERE" + threads + "one thread for each connection" + threadsDo},
      // 32 MiB: the program starts, and a few threads later their stacks have taken the rest.
      {"completion port", "--as=33554432", {"-t", "server", "-iocp"}, false,
       noThread + "WHERE" + space + "completion-port engine" + spaceDo},
      {"server.sys", "--as=33554432", {"-t", "server.sys"}, false,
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

// The check of a "both" mode's connection count counts the server copy's engine, as the engine
// counts itself: a run the limits cannot hold is refused at once, naming the limit and what the
// engine takes of it (it used to pass, and then connection after connection waited out its
// handshake time-out, or a thread could not be made).
TEST(LoadrunLimits, TheConnectionCountCountsTheServerCopysEngine) {
  const std::string fewer = ": use fewer connections or raise the limit";
  const struct {
    std::string Limit;
    std::vector<std::string> Args;
    std::string Refusal;
  } cases[] = {
      {"--nofile=118:118", {"-t", "both", "-iocp", "-m", "echo", "-i", "100", "-n", "1000"},
       R"(EArgumentException: -i '100': 100 connections and the server copy's need \d+ open files \(\d+ of them )"
       R"(for the copy's completion-port engine\), more than the limit of 118 \(RLIMIT_NOFILE, ulimit -Hn\))" +
           fewer},
      {"--nofile=60:60", {"-t", "both.sys", "-m", "echo", "-i", "40", "-n", "400"},
       R"(EArgumentException: -i '40': 40 connections and the server copy's need \d+ open files \(\d+ of them for )"
       R"(the copy's server\.sys listener and pool\), more than the limit of 60 \(RLIMIT_NOFILE, ulimit -Hn\))" +
           fewer},
      {"--nproc=120", {"-t", "both", "-iocp", "-m", "echo", "-i", "100", "-n", "1000"},
       R"(EArgumentException: -i '100': 100 connections and the server copy's need \d+ threads \(\d+ of them for )"
       R"(the copy's completion-port engine\), more than the user's limit of 120 \(RLIMIT_NPROC, ulimit -u\))" +
           fewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Limit + " " + c.Args[1]);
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

}  // namespace
}  // namespace vrn::test
