// The program under the limits a container or a shared machine sets, soft and hard alike: a
// server whose engine cannot have its descriptors or threads does not start and says, on one
// line, which limit it met and what to do; the connection count of a "both" mode counts what the
// server copy's engine takes, so a count the machine cannot hold is refused at once, never left
// to time out connection after connection.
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

struct TLimitedRun {
  int ExitCode;
  std::vector<std::string> Output;
};

std::string LimitedText(const std::vector<std::string>& aLines) {
  std::string text;
  for (const std::string& l : aLines) text += l + "\n";
  return text;
}

// Runs the program with aArgs under aLimit (a prlimit option), in aFolder when given. A limit of
// the user's threads is met as that user: the superuser's runs become aUser first.
TLimitedRun RunLimited(const std::string& aLimit, const char* aUser, const std::vector<std::string>& aArgs,
                       const std::string& aFolder = {}) {
  std::vector<std::string> command = {"prlimit", aLimit};
  if (aLimit.rfind("--nproc=", 0) == 0 && geteuid() == 0)
    command.insert(command.end(),
                   {"setpriv", std::string("--reuid=") + aUser, std::string("--regid=") + aUser, "--clear-groups"});
  if (!aFolder.empty()) command.insert(command.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", aFolder});
  command.push_back(VRN_LOADRUN_PATH);
  command.insert(command.end(), aArgs.begin(), aArgs.end());
  TPeerProcess p(command);
  p.CloseInput();
  const int code = p.Wait(cLimitedRunTimeout);
  return {code, OutputLines(p.AllOutput())};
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


// Each engine and server.sys, out of open files or threads as it starts: the start fails with
// exit code 1 and one line (no start-up line before it) that names the limit with its value and
// what the engine takes, where the server used to say it started and then leave every client to
// its handshake time-out (or, short of one timer thread, said it started before it failed).
TEST(LoadrunLimits, AServerThatCannotMakeWhatItNeedsDoesNotStart) {
  const std::string files = R"(: the process may have (\d+) files open \(RLIMIT_NOFILE, ulimit -n\), and the server )"
                            R"(takes \d+ of them for its )";
  const std::string threads = R"(: the user may run (\d+) threads and processes \(RLIMIT_NPROC, ulimit -u\), and the )"
                              R"(server takes )";
  const std::string threadsDo = ": raise the limit or end other processes of the user";
  const std::string tooManyFiles = R"(EOSError: System Error\.  Code: 24\. Too many open files )";
  const std::string noThread = R"(EThread: Thread creation error: Resource temporarily unavailable )";
  const struct {
    const char* Name;
    std::string Limit;
    std::vector<std::string> Args;
    bool Secure;
    // With "WHERE" for the server's address (and certificate file).
    std::string Line;
  } cases[] = {
      {"completion port", "--nofile=18:18", {"-t", "server", "-iocp"}, false,
       tooManyFiles + "WHERE" + files + "completion-port engine and one for each connection: raise the limit"},
      {"completion port over TLS", "--nofile=18:18", {"-t", "server", "-iocp"}, true,
       tooManyFiles + "WHERE" + files + "completion-port engine and one for each connection: raise the limit"},
      // The listener's I/O threads are made, the pool's port is not.
      {"server.sys", "--nofile=40:40", {"-t", "server.sys"}, false,
       tooManyFiles + "WHERE" + files + "server.sys listener and pool and one for each connection: raise the limit"},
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
    // The limit named is the one the run was given.
    const std::string given = c.Limit.substr(c.Limit.find('=') + 1);
    EXPECT_EQ(match[1].str(), given.substr(0, given.find(':')));
    EXPECT_FALSE(Listening(port));
  }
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
