// The load-test program as its users run it: the built executable, its command line and its
// console lines. Every mode runs on ports of its own ("both" is given its URL), but for the one
// test of the default URL, 127.0.0.1:5450, which another run on the machine may hold.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_status.h"
#include "common/loopback_ports.h"
#include "common/peer_process.h"
#include "common/text_lines.h"
#include "common/wait_until.h"
#include "engine/handshake.h"

namespace vrn::test {
namespace {

constexpr uint32_t cRunTimeout = 300000;

// The default series moves half a million messages over 1611 connections: minutes under the
// sanitizers, so those builds leave it to the plain one.
#if defined(VRN_ASAN) || defined(VRN_TSAN)
constexpr bool cCheckingBuild = true;
#else
constexpr bool cCheckingBuild = false;
#endif

std::vector<std::string> Program(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), VRN_LOADRUN_PATH);
  return aArgs;
}

std::string Url(int aPort) { return "ws://127.0.0.1:" + std::to_string(aPort); }
std::string SecureUrl(int aPort) { return "wss://127.0.0.1:" + std::to_string(aPort); }

// The program started in aFolder, where a wss:// server looks for its "vrn.pem".
std::vector<std::string> ProgramIn(const std::string& aFolder, std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", aFolder, VRN_LOADRUN_PATH});
  return aArgs;
}

// A new folder holding a "vrn.pem" made as the README says (certificate and key in one file);
// an empty folder when aWithPem is false.
std::string PemFolder(bool aWithPem = true) {
  std::string folder = "/tmp/vrn-loadrun-XXXXXX";
  if (!mkdtemp(folder.data())) return "";
  if (aWithPem) {
    TPeerProcess req({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem", "-subj",
                      "/CN=localhost", "-days", "2"});
    req.Wait(30000);
    TPeerProcess cat({"/bin/sh", "-c", "cat \"$0/cert.pem\" \"$0/key.pem\" > \"$0/vrn.pem\"", folder});
    cat.Wait(10000);
  }
  return folder;
}

int Count(const std::vector<std::string>& aLines, const std::string& aPattern) {
  std::regex re(aPattern);
  int n = 0;
  for (const std::string& l : aLines) n += std::regex_match(l, re) ? 1 : 0;
  return n;
}

// How many of aLines are aLine exactly.
int CountLine(const std::vector<std::string>& aLines, const std::string& aLine) {
  int n = 0;
  for (const std::string& l : aLines) n += l == aLine ? 1 : 0;
  return n;
}

// Lines joined for a failure message.
std::string Text(const std::vector<std::string>& aLines) {
  std::string text;
  for (const std::string& l : aLines) text += l + "\n";
  return text;
}

// Runs the program to its end; its exit code and output.
struct TRun {
  int ExitCode;
  std::vector<std::string> Output;
};

TRun RunProgram(const std::vector<std::string>& aArgs, const std::string& aInput = {},
               const std::string& aFolder = {}) {
  TPeerProcess p(aFolder.empty() ? Program(aArgs) : ProgramIn(aFolder, aArgs));
  if (!aInput.empty()) p.WriteInput(aInput);
  p.CloseInput();
  int code = p.Wait(cRunTimeout);
  return {code, OutputLines(p.AllOutput())};
}

// A server copy of the program on its own port, serving until a client sends "exit".
class TServerProgram {
 public:
  // aMode: "server" or "server.sys".
  explicit TServerProgram(const std::string& aMode = "server")
      : Port(FreePort()), FProcess(Program({"-t", aMode, "-u", Url(Port), "-nowait"})) {
    Startup = FProcess.ReadLine(20000).value_or("");
  }
  // Sends "exit" as a client would and returns the server's remaining output once it ended.
  std::vector<std::string> Stop() {
    TPeerProcess sender(PythonPeer("ws_send.py", {Url(Port), "exit"}));
    sender.Wait(30000);
    ExitCode = FProcess.Wait(30000);
    return OutputLines(FProcess.AllOutput());
  }
  int Port;
  std::string Startup;
  int ExitCode = -1;

 private:
  TPeerProcess FProcess;
};

TEST(LoadrunCommandLine, HelpOnlyForAnExactFirstArgument) {
  TRun help = RunProgram({"-h"});
  EXPECT_EQ(help.ExitCode, 0);
  ASSERT_EQ(help.Output.size(), 10u);
  EXPECT_EQ(help.Output[0], "***vrnLoadrun***");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(std::regex_match(help.Output[i], std::regex(R"(\*\*\*.+\*\*\*)")));
  EXPECT_EQ(help.Output[4], "-t: type of test [client, server]");
  EXPECT_EQ(help.Output[5], "-n: number of requests [100000]");
  EXPECT_EQ(help.Output[6], "-i: number of instances [1]");
  EXPECT_EQ(help.Output[7], "-u: url [ws://127.0.0.1:5450]");
  EXPECT_EQ(help.Output[8], "-m: method [benchmark]");
  EXPECT_EQ(help.Output[9], "-w: reply time-out in ms [30000], checked every 100 ms");
  // Elsewhere, or in upper case, it is no help: these run a server mode whose method starts
  // nothing, so the program ends at once without a line.
  for (auto args : std::vector<std::vector<std::string>>{{"-t", "server", "-m", "text", "-h"},
                                                         {"-H", "-t", "SERVER", "-m", "binary"}}) {
    TRun r = RunProgram(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(r.Output.empty()) << r.Output[0];
  }
}

// An error printed is a failed run: exit code 1. A switch that cannot be taken is the only
// line: nothing has started (no server copy in the "both" modes, no connection).
TEST(LoadrunCommandLine, BadValuesPrintTheErrorAndFail) {
  TRefusingPort refusing;
  const std::string nobody = Url(refusing.Port);
  const std::string instances = "the number of instances is a whole number of at least 1";
  const std::string requests = "the number of requests is a whole number of at least 1";
  const std::string replyTimeout = "the reply time-out is a whole number of milliseconds, 0 for none";
  const std::string methods = "the methods are echo, text, binary and all";
  struct {
    std::vector<std::string> Args;
    std::string Line;
  } cases[] = {
      {{"-t", "client", "-n", "x", "-u", nobody}, "EConvertError: -n 'x': " + requests},
      {{"-t", "client", "-i", "abc", "-u", nobody}, "EConvertError: -i 'abc': " + instances},
      {{"-t", "client", "-i", "0", "-u", nobody}, "EConvertError: -i '0': " + instances},
      // A negative number after its switch reads as a switch of its own; it is what was meant.
      {{"-t", "client", "-i", "-5", "-u", nobody}, "EConvertError: -i '-5': " + instances},
      {{"-t", "client", "-n", "-3", "-u", nobody}, "EConvertError: -n '-3': " + requests},
      {{"-t", "client", "-n:0", "-u", nobody}, "EConvertError: -n '0': " + requests},
      // A switch followed by another switch has no value.
      {{"-t", "client", "-i", "-n", "5", "-u", nobody}, "EConvertError: -i without a value: " + instances},
      {{"-t", "client", "-w", "-5", "-u", nobody}, "EConvertError: -w '-5': " + replyTimeout},
      {{"-t", "client", "-w:-5", "-u", nobody}, "EConvertError: -w '-5': " + replyTimeout},
      // Methods are compared exactly.
      {{"-t", "client", "-m", "foo", "-u", nobody}, "EArgumentException: Unknown method 'foo': " + methods},
      {{"-t", "client", "-m", "ECHO", "-u", nobody}, "EArgumentException: Unknown method 'ECHO': " + methods},
      {{"-t", "server", "-m", "foo", "-u", nobody},
       "EArgumentException: Unknown method 'foo': the server's methods are echo and all"},
      // The "both" modes check everything before their server copy starts.
      {{"-m", "foo", "-u", nobody}, "EArgumentException: Unknown method 'foo': " + methods},
      {{"-t", "both.sys", "-n", "x", "-u", nobody}, "EConvertError: -n 'x': " + requests},
      {{"-t", "both", "-i", "0", "-u", nobody}, "EConvertError: -i '0': " + instances},
      // https on server.sys needs a certificate bound by thumbprint, which the runner does not set.
      {{"-t", "server.sys", "-u", SecureUrl(refusing.Port)},
       "TvrnWSException: Error SSL Hash not found. [127.0.0.1:" + std::to_string(refusing.Port) +
           "]: server.sys serves wss:// only with a certificate bound by its thumbprint, which this program does "
           "not set (use -t server, which reads vrn.pem)"},
  };
  for (auto& c : cases) {
    TRun r = RunProgram(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << c.Line;
    ASSERT_EQ(r.Output.size(), 1u) << c.Line << "\n" << Text(r.Output);
    EXPECT_EQ(r.Output[0], c.Line);
  }
  EXPECT_FALSE(Listening(refusing.Port));
}

// The URL is checked in every mode before anything starts: one line that names it and says what
// is wrong, exit code 1, no round and no server (the clients used to take any scheme as ws://
// and fail each connection with "A Host is required" for a URL without one).
TEST(LoadrunCommandLine, UrlsThatAreNoWebSocketUrlsAreRefusedInEveryMode) {
  TRefusingPort refusing;
  const std::string port = std::to_string(refusing.Port);
  const std::string scheme = "its scheme is not ws:// or wss://";
  const std::string portRule = "its port is not a number from 1 to 65535";
  const struct {
    std::string URL;
    std::string Reason;
  } urls[] = {
      {"127.0.0.1:" + port, scheme},
      {"http://127.0.0.1:" + port, scheme},
      {"https://127.0.0.1:" + port, scheme},
      {"ftp://127.0.0.1:" + port, scheme},
      {"ws://:" + port, "it names no host"},
      {"ws://127.0.0.1:0", portRule},
      {"ws://127.0.0.1:65536", portRule},
      {"ws://127.0.0.1:" + port + "x", portRule},
      {"wss://127.0.0.1:", portRule},
      {"ws://::1:" + port, "an IPv6 address is written in brackets, as [::1]"},
      {"ws://[127.0.0.1]:" + port, "its host in brackets is no IPv6 address"},
  };
  for (const char* mode : {"client", "server", "server.sys", "both", "both.sys"}) {
    for (const auto& u : urls) {
      SCOPED_TRACE(std::string(mode) + " " + u.URL);
      TRun r = RunProgram({"-t", mode, "-m", "echo", "-u", u.URL}, "exit\n");
      EXPECT_EQ(r.ExitCode, 1);
      ASSERT_EQ(r.Output.size(), 1u) << Text(r.Output);
      EXPECT_EQ(r.Output[0], "EArgumentException: Cannot decode url: " + u.URL + " (" + u.Reason +
                                 "; the URL is ws://host:port or wss://host:port)");
    }
  }
  EXPECT_FALSE(Listening(refusing.Port));
}

// The connections a run would open are checked against what the process may hold before
// anything starts: the error names the limit, and the run exits with 1 (a count of 2^31-1 used
// to end in std::bad_alloc, making every client before the first connect). An open-file limit
// below its hard limit is raised for the run, and the server copy inherits it.
TEST(LoadrunCommandLine, ConnectionCountsPastTheProcessLimitsAreRefused) {
  TRefusingPort refusing;
  const std::string nobody = Url(refusing.Port);
  const std::string fewer = ": use fewer connections or raise the limit";
  const struct {
    std::vector<std::string> Limit;
    std::vector<std::string> Args;
    std::string Line;
  } cases[] = {
      {{}, {"-t", "client", "-u", nobody, "-i", "2147483647"},
       R"(EArgumentException: -i '2147483647': 2147483647 connections need .+, more than .+)" + fewer},
      {{"--nofile=100:100"}, {"-t", "client", "-u", nobody, "-m", "echo", "-i", "300"},
       R"(EArgumentException: -i '300': 300 connections need 316 open files, more than the limit of 100 )"
       R"(\(RLIMIT_NOFILE, ulimit -Hn\))" + fewer},
      // The "all" series' rounds go up to 1000 connections, and the copy serves them.
      {{"--nofile=500:500"}, {"-t", "both", "-u", nobody, "-i", "2"},
       R"(EArgumentException: -i '2': 1000 connections \(the largest round of the "all" series\) and the server )"
       R"(copy's need 1016 open files, more than the limit of 500 \(RLIMIT_NOFILE, ulimit -Hn\))" + fewer},
      {{"--as=1000000000"}, {"-t", "client", "-u", nobody, "-m", "echo", "-i", "1000"},
       R"(EArgumentException: -i '1000': 1000 connections need about \d+ MiB of address space \(1088 KiB a )"
       R"(connection for its thread, and 64 MiB for each of \d+ heaps\), more than the limit of 953 MiB )"
       R"(\(RLIMIT_AS, ulimit -v\))" + fewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[1] + " " + c.Args.back());
    // A sanitizer's shadow memory alone is more address space than the limit.
    if (cCheckingBuild && !c.Limit.empty() && c.Limit[0].rfind("--as=", 0) == 0) continue;
    std::vector<std::string> args = {"prlimit"};
    args.insert(args.end(), c.Limit.begin(), c.Limit.end());
    args.push_back(VRN_LOADRUN_PATH);
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TPeerProcess p(args);
    p.CloseInput();
    EXPECT_EQ(p.Wait(cRunTimeout), 1);
    const std::vector<std::string> lines = OutputLines(p.AllOutput());
    ASSERT_EQ(lines.size(), 1u) << Text(lines);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.Line))) << lines[0];
  }
  EXPECT_FALSE(Listening(refusing.Port));
  // 120 connections and the copy's under a soft limit of 50 files: the limit is raised.
  const int port = FreePort();
  TPeerProcess raised({"prlimit", "--nofile=50:2000", VRN_LOADRUN_PATH, "-t", "both", "-u", Url(port), "-m", "echo",
                       "-i", "120", "-n", "240"});
  raised.CloseInput();
  EXPECT_EQ(raised.Wait(cRunTimeout), 0) << raised.AllOutput();
  EXPECT_EQ(Count(OutputLines(raised.AllOutput()), R"(#Iterations: 240)"), 1) << raised.AllOutput();
  EXPECT_FALSE(Listening(port));
}

// A round whose connections cannot all be made gives up the rest at the first such failure
// instead of failing them one after the other (for want of threads that went on for hours); the
// connections it made do their messages, and the round ends with its failure and exit code 1.
// The limits pass the check before the start; what runs out is held by others: the process
// inherited most of its open files, or another process of the same user holds most of its
// threads (that case needs the superuser, to run as another user).
TEST(LoadrunClient, ARoundThatRunsOutOfResourcesGivesUpTheRest) {
  TServerProgram server;
  auto client = [&](int aConnections) {
    return std::vector<std::string>{VRN_LOADRUN_PATH,
                                    "-t",
                                    "client",
                                    "-u",
                                    Url(server.Port),
                                    "-m",
                                    "echo",
                                    "-i",
                                    std::to_string(aConnections),
                                    "-n",
                                    "400"};
  };
  // The failure's own words, then, as a server's lines say them, the address and what ran out:
  // the limit and what to do (out of threads it used to say "Thread creation error: Resource
  // temporarily unavailable" alone).
  const std::string where = Literal(" [127.0.0.1:" + std::to_string(server.Port) + "]: ");
  const struct {
    const char* Name;
    std::vector<std::string> Run;
    std::string Error;
  } cases[] = {
      {"open files",
       {"prlimit", "--nofile=100:100", "bash", "-c",
        "for fd in $(seq 10 80); do eval \"exec $fd</dev/null\"; done; exec \"$@\"", "run"},
       R"(Socket Error # 10024 Too many open files\.)" + where +
           R"(out of open files \(open-file limit 100\): raise the limit \(ulimit -Hn\) or use fewer connections \(-i\))"},
      // The holder's threads are ready once it says so; it ends with the run.
      {"threads",
       {"prlimit", "--nproc=60", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
        "exec 3< <(exec /usr/bin/python3 -c 'import threading, time\n"
        "for _ in range(30): threading.Thread(target=time.sleep, args=(120,), daemon=True).start()\n"
        "print(\"ready\", flush=True)\ntime.sleep(120)'); holder=$!; read -r -u 3 ready; \"$@\"; code=$?; "
        "kill $holder; exit $code",
        "run"},
       R"(Thread creation error: Resource temporarily unavailable)" + where +
           R"(out of threads \(the user's limit of 60 threads and processes\): raise the limit \(ulimit -u\) or use )"
           R"(fewer connections \(-i\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Run[1] == "--nproc=60" && geteuid() != 0) continue;
#if defined(VRN_ASAN)
    // UBSan checks a destructor's object through a pipe of its own, which a process out of
    // descriptors cannot open: it then reports every such check as an invalid object.
    if (c.Run[1] == "--nofile=100:100") continue;
#endif
    auto run = [&](int aConnections) {
      std::vector<std::string> args = c.Run;
      const std::vector<std::string> program = client(aConnections);
      args.insert(args.end(), program.begin(), program.end());
      TPeerProcess p(args);
      p.CloseInput();
      EXPECT_EQ(p.Wait(cRunTimeout), 1);
      return OutputLines(p.AllOutput());
    };
    const std::vector<std::string> lines = run(40);
    EXPECT_EQ(Count(lines, c.Error), 1) << Text(lines);
    EXPECT_EQ(Count(lines, R"(\d+ of 40 connections were not tried: the process could not create more \(the error above\))"), 1)
        << Text(lines);
    EXPECT_EQ(Count(lines, R"(#Elapsed: failed \(\d+ of 40 connections finished\))"), 1) << Text(lines);
    EXPECT_EQ(Count(lines, R"(#Failed: \d+ of 40 connections)"), 1) << Text(lines);
    const int opened = Count(lines, R"(  \+Thread .*)");
    EXPECT_EQ(Count(lines, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), opened) << Text(lines);
    if (c.Run[1] != "--nofile=100:100") continue;
    // As many files again, one connection more than it opened and one after that: the one
    // after is the only one not tried, which is said in the singular (it said "1 of 28
    // connections were not tried"). The files the process holds are the same from run to run.
    const int connections = opened + 2;
    const std::vector<std::string> one = run(connections);
    const std::string of = " of " + std::to_string(connections) + " connection";
    EXPECT_EQ(Count(one, "1" + of + "s was not tried: the process could not create more \\(the error above\\)"), 1)
        << Text(one);
    EXPECT_EQ(Count(one, "#Failed: 2" + of + "s"), 1) << Text(one);
  }
  server.Stop();
}

TEST(LoadrunClient, OneRoundPrintsEachConnectionAndTheTotals) {
  TServerProgram server;
  ASSERT_EQ(server.Startup, "#server startup [127.0.0.1:" + std::to_string(server.Port) + "]");
  for (const char* method : {"echo", "text", "binary"}) {
    TRun r = RunProgram({"-t", "client", "-m", method, "-u", Url(server.Port), "-i", "3", "-n", "100"});
    ASSERT_EQ(r.ExitCode, 0);
    std::string all;
    for (auto& l : r.Output) all += l + "\n";
    EXPECT_EQ(r.Output.size(), 10u) << all;
    EXPECT_EQ(Count(r.Output, R"(#started: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), 1) << all;
    EXPECT_EQ(Count(r.Output, R"(  \+Thread \[\d{6,}\] Start)"), 3) << all;
    EXPECT_EQ(Count(r.Output, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), 3) << all;
    EXPECT_EQ(Count(r.Output, R"(#end: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), 1) << all;
    EXPECT_EQ(Count(r.Output, R"(#Elapsed: \d+ ms)"), 1) << all;
    // 100 requests over 3 connections: 33 each.
    EXPECT_EQ(r.Output.back(), "#Iterations: 99") << all;
  }
  std::vector<std::string> rest = server.Stop();
  EXPECT_EQ(server.ExitCode, 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "#server shutdown [127.0.0.1:" + std::to_string(server.Port) + "]");
  EXPECT_FALSE(Listening(server.Port));
}

// The server.sys mode serves the client rounds of every method and stops on a client's "exit".
TEST(LoadrunServerSys, ServesTheClientRounds) {
  TServerProgram server("server.sys");
  ASSERT_EQ(server.Startup, "#server.sys startup [127.0.0.1:" + std::to_string(server.Port) + "]");
  for (const char* method : {"echo", "text", "binary"}) {
    TRun r = RunProgram({"-t", "client", "-m", method, "-u", Url(server.Port), "-i", "3", "-n", "300"});
    EXPECT_EQ(r.ExitCode, 0) << method;
    EXPECT_EQ(Count(r.Output, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), 3) << method;
    EXPECT_EQ(r.Output.back(), "#Iterations: 300") << method;
  }
  std::vector<std::string> rest = server.Stop();
  EXPECT_EQ(server.ExitCode, 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "#server.sys shutdown [127.0.0.1:" + std::to_string(server.Port) + "]");
  EXPECT_FALSE(Listening(server.Port));
}

TEST(LoadrunClient, SwitchValueForms) {
  TServerProgram server;
  // The same count of 50 written four ways; the type in upper case still selects the client.
  for (auto n : std::vector<std::vector<std::string>>{{"/n", "50"}, {"-n:50"}, {"-n50"}, {"-N", "50"}}) {
    std::vector<std::string> args = {"-t", "CLIENT", "-m", "echo", "-u", Url(server.Port), "-i", "1"};
    args.insert(args.end(), n.begin(), n.end());
    TRun r = RunProgram(args);
    ASSERT_FALSE(r.Output.empty());
    EXPECT_EQ(r.Output.back(), "#Iterations: 50") << n[0];
  }
  // "-iocp" (the server's engine) is not read as "-i" with the value "ocp", before or after it.
  for (auto order : std::vector<std::vector<std::string>>{{"-iocp", "-i", "2"}, {"-i", "2", "-iocp"}}) {
    std::vector<std::string> args = {"-t", "client", "-m", "echo", "-u", Url(server.Port), "-n", "6"};
    args.insert(args.end(), order.begin(), order.end());
    TRun r = RunProgram(args);
    EXPECT_EQ(Count(r.Output, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), 2) << order[0];
  }
  // Fewer requests than connections: each sends 1, gets 1 back, sends 2 and closes.
  TRun r = RunProgram({"-t", "client", "-m", "echo", "-u", Url(server.Port), "-i", "4", "-n", "2"});
  ASSERT_FALSE(r.Output.empty());
  EXPECT_EQ(r.Output.back(), "#Iterations: 0");
  EXPECT_EQ(Count(r.Output, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), 4);
  server.Stop();
}

TEST(LoadrunClient, UnreachableServerEndsTheProgram) {
  TRefusingPort refusing;
  const int port = refusing.Port;
  // Nobody listens: each of the two clients reports its failed connect with the address it was
  // made to, then the program ends, saying that the round failed.
  TRun refused = RunProgram({"-t", "client", "-m", "echo", "-u", Url(port), "-i", "2", "-n", "10"});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(Count(refused.Output, "Cannot connect to 127\\.0\\.0\\.1:" + std::to_string(port) +
                                      ": Socket Error # 10061 Connection refused\\."),
            2)
      << Text(refused.Output);
  EXPECT_EQ(Count(refused.Output, R"(#Failed: 2 of 2 connections)"), 1) << Text(refused.Output);
  // A failed round prints no figures: it says it failed, and how many connections finished.
  EXPECT_EQ(CountLine(refused.Output, "#Elapsed: failed (0 of 2 connections finished)"), 1) << Text(refused.Output);
  EXPECT_EQ(CountLine(refused.Output, "#Iterations: failed (0 of 2 connections finished)"), 1) << Text(refused.Output);
  EXPECT_EQ(Count(refused.Output, R"(#(Elapsed|Iterations): \d.*)"), 0) << Text(refused.Output);
  // The default series likewise: its first round fails, and the run ends there.
  TRun series = RunProgram({"-t", "client", "-u", Url(port)});
  EXPECT_EQ(series.ExitCode, 1);
  EXPECT_EQ(CountLine(series.Output, "Benchmark [ECHO]: Instances [1] Iterations: [100000] Elapsed: [failed (0 of 1 "
                                     "connections finished)]"),
            1)
      << Text(series.Output);
  EXPECT_EQ(Count(series.Output, R"(Benchmark .*\d( ms)?\])"), 0) << Text(series.Output);
  EXPECT_EQ(CountLine(series.Output, "#Failed: 1 of 1 connections"), 1) << Text(series.Output);
}

// A server on 127.0.0.1 (the kernel's port) that serves each connection with aServe on a thread
// of its own, handing it the request head (or nothing, for a behaviour that reads none).
class TMisbehavingServer {
 public:
  using TServe = std::function<void(TMisbehavingServer& aServer, int aFd, const std::string& aHead)>;
  TMisbehavingServer(bool aReadHead, TServe aServe) : FReadHead(aReadHead), FServe(std::move(aServe)) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FListener, 16) == 0 &&
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      Port = ntohs(a.sin_port);
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~TMisbehavingServer() {
    FStop.store(true);
    FAccept.join();
    for (std::thread& t : FThreads) t.join();
    ::close(FListener);
  }
  TMisbehavingServer(const TMisbehavingServer&) = delete;
  TMisbehavingServer& operator=(const TMisbehavingServer&) = delete;

  // Waits for input up to 50 ms at a time; false once the peer ended or the server stops.
  bool WaitInput(int aFd) {
    while (!FStop.load()) {
      pollfd p{aFd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // Reads and drops what comes until the peer ends the connection.
  void Drain(int aFd) {
    char buf[4096];
    while (WaitInput(aFd) && ::recv(aFd, buf, sizeof buf, 0) > 0) {
    }
  }
  // Ends the connection from this side alone and reads until the peer ends it too: a close
  // with the peer's bytes unread would reset the connection instead, and whether they arrived
  // first is up to the scheduler.
  void End(int aFd) {
    ::shutdown(aFd, SHUT_WR);
    Drain(aFd);
  }
  static void Send(int aFd, const std::string& aData) {
    for (size_t sent = 0; sent < aData.size();) {
      const ssize_t n = ::send(aFd, aData.data() + sent, aData.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Exactly aCount bytes into aTo, or false (the peer ended, the server stops).
  bool Read(int aFd, uint8_t* aTo, size_t aCount) {
    for (size_t got = 0; got < aCount;) {
      if (!WaitInput(aFd)) return false;
      const ssize_t n = ::recv(aFd, aTo + got, aCount - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // One masked frame of the client (at most 64 KiB): its opcode and unmasked payload; false at
  // the end of the connection.
  bool ReadFrame(int aFd, uint8_t& aOpcode, std::string& aPayload) {
    uint8_t head[2], mask[4];
    if (!Read(aFd, head, 2)) return false;
    size_t size = head[1] & 0x7F;
    if (size == 127) return false;
    if (size == 126) {
      uint8_t extended[2];
      if (!Read(aFd, extended, 2)) return false;
      size = static_cast<size_t>(extended[0]) << 8 | extended[1];
    }
    std::vector<uint8_t> payload(size);
    if (!Read(aFd, mask, 4) || !Read(aFd, payload.data(), size)) return false;
    aOpcode = head[0] & 0x0F;
    aPayload.clear();
    for (size_t i = 0; i < size; ++i) aPayload += static_cast<char>(payload[i] ^ mask[i % 4]);
    return true;
  }
  // An unmasked frame of the server's, FIN set.
  static std::string Frame(uint8_t aOpcode, const std::string& aPayload) {
    std::string frame(1, static_cast<char>(0x80 | aOpcode));
    if (aPayload.size() < 126) {
      frame += static_cast<char>(aPayload.size());
    } else {
      frame += static_cast<char>(126);
      frame += static_cast<char>(aPayload.size() >> 8);
      frame += static_cast<char>(aPayload.size() & 0xFF);
    }
    return frame + aPayload;
  }
  // Answers every data frame with aAnswer of its opcode and payload until the client's close,
  // which is answered; the connection then ends.
  void Answer(int aFd, const std::function<std::string(uint8_t, const std::string&)>& aAnswer) {
    uint8_t opcode = 0;
    std::string payload;
    while (ReadFrame(aFd, opcode, payload)) {
      if (opcode == 8) {
        Send(aFd, std::string("\x88\x00", 2));
        break;
      }
      Send(aFd, aAnswer(opcode, payload));
    }
    Drain(aFd);
  }

  // The 101 answer to aHead, with the right accept value.
  static std::string Reply101(const std::string& aHead) {
    const size_t at = aHead.find("Sec-WebSocket-Key: ");
    const std::string key = at == std::string::npos ? "" : aHead.substr(at + 19, aHead.find("\r\n", at) - at - 19);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           TvrnWSHandshake::GetSecWebSocketAccept(key) + "\r\n\r\n";
  }

  int Port = 0;

 private:
  void AcceptLoop() {
    while (WaitInput(FListener)) {
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      FThreads.emplace_back([this, fd] {
        std::string head;
        char c;
        while (FReadHead && head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && WaitInput(fd) &&
               ::recv(fd, &c, 1, 0) == 1)
          head += c;
        FServe(*this, fd, head);
        ::close(fd);
      });
    }
  }

  bool FReadHead;
  TServe FServe;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  std::vector<std::thread> FThreads;
};

// Servers that break the handshake or the protocol, answer what is no counter, or go silent:
// every run ends (a handshake without an answer within the connect time-out, a reply within
// -w), prints its connection's error on a line of its own and the round's failure, and exits
// with 1. The runs go at once. Every line is whole, whatever the error's text carries: a reset's
// "Socket Error # 10054", a line end and its reason used to be printed as two lines with a CR
// in the first, and a peer's control characters went to the console as they were.
TEST(LoadrunClient, MisbehavingServersEndTheRunWithTheirErrors) {
  using S = TMisbehavingServer;
  auto after101 = [](const std::string& aBytes) {
    return [aBytes](S& s, int fd, const std::string& head) {
      S::Send(fd, S::Reply101(head) + aBytes);
      s.Drain(fd);
    };
  };
  auto answer = [](const std::string& aBytes) {
    return [aBytes](S& s, int fd, const std::string&) {
      S::Send(fd, aBytes);
      s.Drain(fd);
    };
  };
  struct TCase {
    const char* Name;
    bool ReadHead;
    S::TServe Serve;
    const char* Error;
  };
  const TCase cases[] = {
      // Before the upgrade completes.
      {"accepts and never answers", true, answer(""), "Handshake Error: no reply within 10000 ms"},
      {"a head that never ends", true, answer("HTTP/1.1 101 Switching Protocols\r\n"),
       "Handshake Error: no reply within 10000 ms"},
      {"a wrong accept key", true,
       answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"),
       "Handshake Error: Invalid Accept Key"},
      {"a 404", true, answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
       "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]"},
      {"a bare 101", true, answer("HTTP/1.1 101 Switching Protocols\r\n\r\n"), "Error Decoding Header: Upgrade"},
      {"garbage", true, answer("\x01\x02 garbage\r\n\r\n"), "Error Decoding Header: Upgrade"},
      {"a reply cut short", true,
       [](S& s, int fd, const std::string&) {
         S::Send(fd, "HTTP/1.1 101 Switch");
         s.End(fd);
       },
       "Connection Closed Gracefully."},
      {"a reset", true,
       [](S&, int fd, const std::string&) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       "Socket Error # 10054 Connection reset by peer."},
      {"a status line with control characters", true,
       answer("HTTP/1.1 404 Not\x1b[31mFound\x07\r\nContent-Length: 0\r\n\r\n"),
       "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not\\x1B[31mFound\\x07]"},
      // Said with each cause that fits: a TLS server, or one out of threads or open files.
      {"an end before the request", false, [](S& s, int fd, const std::string&) { s.End(fd); },
       "Connection Closed Gracefully. (the server closed the connection before answering the upgrade: it may serve "
       "only wss:// (then use wss://), or have no thread or open file left for it)"},
      // After it: a length of 2^63, a reserved opcode, a masked frame, silence, the end.
      {"a length of 2^63", true, after101(std::string("\x81\x7f\x80\0\0\0\0\0\0\x01", 10)),
       "Invalid payload length"},
      {"garbage after the upgrade", true, after101("\xff\xff\xff\xff"), "Invalid Control OptCode"},
      {"a masked frame", true, after101(std::string("\x81\x81\x01\x02\x03\x04\x30", 7)),
       "Message must not be masked"},
      // Echo replies that are no counter: digits then something else, and too many digits.
      {"a reply with a letter after its digits", true, after101("\x81\x02" "1x"),
       "Invalid reply: no message counter"},
      {"a reply of eleven digits", true, after101("\x81\x0b" "99999999999"), "Invalid reply: no message counter"},
      {"silence after the upgrade", true, after101(""), "No reply within 1000 ms"},
      {"a reset in the middle of the round", true,
       [](S& s, int fd, const std::string& head) {
         S::Send(fd, S::Reply101(head));
         uint8_t opcode = 0;
         std::string payload;
         for (int i = 0; i < 3 && s.ReadFrame(fd, opcode, payload); ++i) S::Send(fd, S::Frame(opcode, payload));
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       "Socket Error # 10054 Connection reset by peer."},
      {"the end after the upgrade", true,
       [](S& s, int fd, const std::string& head) {
         S::Send(fd, S::Reply101(head));
         s.End(fd);
       },
       "Connection Closed Gracefully."},
  };
  std::vector<std::unique_ptr<S>> servers;
  std::vector<std::unique_ptr<TPeerProcess>> runs;
  for (const TCase& c : cases) {
    servers.push_back(std::make_unique<S>(c.ReadHead, c.Serve));
    runs.push_back(std::make_unique<TPeerProcess>(Program(
        {"-t", "client", "-m", "echo", "-u", Url(servers.back()->Port), "-i", "1", "-n", "10", "-w", "1000"})));
  }
  // Each run ends within its own time-outs (ten seconds at most); one that never ends is named
  // here, with what it printed, well before the test's own limit.
  const uint64_t deadline = GetTickCount64() + cRunTimeout / 2;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const uint64_t now = GetTickCount64();
    EXPECT_EQ(runs[i]->Wait(static_cast<uint32_t>(deadline > now ? deadline - now : 0)), 1);
    const std::string& output = runs[i]->AllOutput();
    const std::vector<std::string> lines = OutputLines(output);
    std::string text;
    for (auto& l : lines) text += l + "\n";
    int errors = 0;
    for (const std::string& l : lines) errors += l.find(cases[i].Error) != std::string::npos ? 1 : 0;
    EXPECT_GE(errors, 1) << text;
    // Lines end with LF alone, and hold no other control character.
    for (const char c : output) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c) << "\n" << text;
    EXPECT_EQ(Count(lines, R"(#Failed: 1 of 1 connections)"), 1) << text;
    EXPECT_EQ(Count(lines, R"(  -Thread .*)"), 0) << text;
  }
}

// The echo answers a reply that repeats its message without reading it again and counts the
// text up; any other reply is read for its counter. A server that answers even counters with a
// leading zero sees every message carry the next counter, written plainly, across the steps from
// 9 to 10 and from 99 to 100; the run ends without an error.
TEST(LoadrunClient, EchoRepliesThatDifferFromTheMessageAreReadForTheirCounter) {
  using S = TMisbehavingServer;
  std::atomic<int> last{0};
  std::atomic<bool> wrong{false};
  S server(true, [&](S& s, int fd, const std::string& head) {
    S::Send(fd, S::Reply101(head));
    int expected = 1;
    s.Answer(fd, [&](uint8_t, const std::string& text) {
      if (text != std::to_string(expected)) wrong.store(true);
      last.store(expected);
      ++expected;
      const std::string answer = (text.size() % 2 == 0 ? "0" : "") + text;
      return S::Frame(1, answer);
    });
  });
  TRun r = RunProgram({"-t", "client", "-m", "echo", "-u", Url(server.Port), "-i", "1", "-n", "120"});
  EXPECT_EQ(r.ExitCode, 0) << Text(r.Output);
  EXPECT_EQ(Count(r.Output, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), 1) << Text(r.Output);
  EXPECT_FALSE(wrong.load()) << "last counter in order: " << last.load();
  // The reply to 120 is answered with 121, and then the connection closes.
  EXPECT_EQ(last.load(), 121);
}

// A reply that is not the echo of the message just sent (another counter, or the last reply
// again) fails its connection in every method: its error, the round's failure and exit code 1,
// and no end line of a connection that did its work.
TEST(LoadrunClient, RepliesWithAnotherCounterFailTheConnection) {
  using S = TMisbehavingServer;
  // The message of counter aCounter in the text and binary methods.
  auto built = [](int aCounter) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%.10d", aCounter);
    return std::string(digits) + std::string(static_cast<size_t>(aCounter), '0');
  };
  auto plusFive = [&](uint8_t aOpcode, const std::string& aText) {
    const int counter = std::atoi(aText.substr(0, 10).c_str());
    return S::Frame(aOpcode, aOpcode == 1 && aText.size() < 10 ? std::to_string(counter + 5) : built(counter + 5));
  };
  // Each reply twice: the second is the last reply again.
  auto twice = [](uint8_t aOpcode, const std::string& aText) {
    return S::Frame(aOpcode, aText) + S::Frame(aOpcode, aText);
  };
  const struct {
    const char* Method;
    std::function<std::string(uint8_t, const std::string&)> Answer;
    const char* Error;
  } cases[] = {
      {"echo", plusFive, "Invalid reply: counter 6 where 1 was sent"},
      {"text", plusFive, "Invalid reply: counter 6 where 1 was sent"},
      {"binary", plusFive, "Invalid reply: counter 6 where 1 was sent"},
      {"echo", twice, "Invalid reply: counter 1 where 2 was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    S server(true, [&](S& s, int fd, const std::string& head) {
      S::Send(fd, S::Reply101(head));
      s.Answer(fd, c.Answer);
    });
    TRun r = RunProgram({"-t", "client", "-m", c.Method, "-u", Url(server.Port), "-i", "1", "-n", "10"});
    EXPECT_EQ(r.ExitCode, 1) << Text(r.Output);
    EXPECT_EQ(CountLine(r.Output, c.Error), 1) << Text(r.Output);
    EXPECT_EQ(Count(r.Output, R"(#Failed: 1 of 1 connections)"), 1) << Text(r.Output);
    EXPECT_EQ(Count(r.Output, R"(  -Thread .*)"), 0) << Text(r.Output);
  }
}

// A server that ends the connection right after its 101: the program's first message goes out
// on the main thread while the connection's read thread finds the end, and whichever of the two
// comes first the connection's end is reported and the run ends (a write that found the link gone
// first used to stop the read thread before it said so, and the run waited for ever). The race is
// narrow: many runs, a few at a time.
TEST(LoadrunClient, AnEndRightAfterTheUpgradeEndsEveryRun) {
  using S = TMisbehavingServer;
  S server(true, [](S& s, int fd, const std::string& head) {
    S::Send(fd, S::Reply101(head));
    s.End(fd);
  });
  constexpr int cRuns = 80;
  constexpr int cAtOnce = 8;
  for (int first = 0; first < cRuns; first += cAtOnce) {
    std::vector<std::unique_ptr<TPeerProcess>> runs;
    for (int i = 0; i < cAtOnce; ++i) {
      runs.push_back(std::make_unique<TPeerProcess>(
          Program({"-t", "client", "-m", "echo", "-u", Url(server.Port), "-i", "1", "-n", "10", "-w", "0"})));
      runs.back()->CloseInput();
    }
    for (auto& run : runs) {
      // Nothing in the run waits on a clock: it ends at once, or never.
      ASSERT_EQ(run->Wait(60000), 1) << "run " << first << ":\n" << run->AllOutput();
      const std::vector<std::string> lines = OutputLines(run->AllOutput());
      EXPECT_EQ(Count(lines, R"(#Failed: 1 of 1 connections)"), 1) << Text(lines);
    }
  }
}

// Console lines that cannot be written (a full disk, a closed output) end the run, whatever
// the mode: the reason goes to standard error, once, and the exit code is 1.
TEST(LoadrunConsole, OutputThatCannotBeWrittenEndsTheRun) {
  TServerProgram server;
  const struct {
    const char* Redirect;
    const char* Reason;
  } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
  const std::vector<std::string> modes[] = {
      {"-h"},
      {"-t", "client", "-m", "echo", "-u", Url(server.Port), "-i", "2", "-n", "1000"},
      {"-t", "server", "-u", Url(FreePort()), "-nowait"},
  };
  for (const auto& o : outputs) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(o.Redirect) + " " + mode[0] + " " + (mode.size() > 1 ? mode[1] : ""));
      // Only standard error reaches the test's pipe.
      std::vector<std::string> command = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + o.Redirect,
                                          VRN_LOADRUN_PATH};
      command.insert(command.end(), mode.begin(), mode.end());
      TPeerProcess p(command);
      p.CloseInput();
      EXPECT_EQ(p.Wait(cRunTimeout), 1);
      const std::vector<std::string> lines = OutputLines(p.AllOutput());
      std::string text;
      for (auto& l : lines) text += l + "\n";
      EXPECT_EQ(Count(lines, std::string("EInOutError: Cannot write to the standard output: ") + o.Reason), 1) << text;
    }
  }
  server.Stop();
}

TEST(LoadrunServer, ConsoleAndClientExit) {
  // Typed "EXIT" in any letter case stops a server that waits for the console.
  int port = FreePort();
  TRun typed = RunProgram({"-t", "server", "-u", Url(port)}, "hello\nEXIT\n");
  EXPECT_EQ(typed.ExitCode, 0);
  ASSERT_EQ(typed.Output.size(), 2u);
  EXPECT_EQ(typed.Output[0], "#server startup [127.0.0.1:" + std::to_string(port) + "]");
  EXPECT_EQ(typed.Output[1], "#server shutdown [127.0.0.1:" + std::to_string(port) + "]");

  // With no console input left the server keeps serving; a text "Exit" is only echoed, and a
  // client's "exit" stops it.
  port = FreePort();
  TPeerProcess server(Program({"-t", "server", "-u", Url(port)}));
  server.CloseInput();
  ASSERT_TRUE(server.WaitForLine("#server startup", 20000));
  TPeerProcess other(PythonPeer("ws_send.py", {Url(port), "Exit"}));
  EXPECT_EQ(other.Wait(30000), 0);
  EXPECT_NE(other.AllOutput().find("REPLY Exit"), std::string::npos);
  EXPECT_TRUE(Listening(port));
  TPeerProcess exit(PythonPeer("ws_send.py", {Url(port), "exit"}));
  EXPECT_EQ(exit.Wait(30000), 0);
  EXPECT_NE(exit.AllOutput().find("REPLY exit"), std::string::npos);
  EXPECT_EQ(server.Wait(30000), 0);
  EXPECT_FALSE(Listening(port));
}

// Whether a thread of process aPid has a name that begins with aPrefix.
bool HasThread(pid_t aPid, const std::string& aPrefix) {
  const std::string dir = "/proc/" + std::to_string(aPid) + "/task";
  DIR* d = opendir(dir.c_str());
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(aPrefix, 0) == 0) found = true;
  }
  if (d) closedir(d);
  return found;
}

// The server on the completion-port engine: the -iocp switch, or the environment variable
// (which the "both" modes' server copy inherits).
TEST(LoadrunServer, CompletionPortServerServesTheClientRounds) {
  const int port = FreePort();
  TPeerProcess server(Program({"-t", "server", "-u", Url(port), "-nowait", "-iocp"}));
  ASSERT_TRUE(server.WaitForLine("#server startup", 20000)) << server.AllOutput();
  for (const char* method : {"echo", "binary"}) {
    TRun r = RunProgram({"-t", "client", "-m", method, "-u", Url(port), "-i", "3", "-n", "300"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(Count(r.Output, R"(#Iterations: 300)"), 1) << method;
  }
  EXPECT_TRUE(HasThread(server.Pid(), "Thread IOCP 0"));
  EXPECT_FALSE(HasThread(server.Pid(), "Scheduler User"));
  TPeerProcess exit(PythonPeer("ws_send.py", {Url(port), "exit"}));
  EXPECT_EQ(exit.Wait(30000), 0) << exit.AllOutput();
  EXPECT_EQ(server.Wait(30000), 0);
  EXPECT_FALSE(Listening(port));
}

// The backlog the kernel gives the socket listening on 127.0.0.1:aPort (what "ss" shows as a
// listener's send queue), or -1.
int ListenBacklog(int aPort) {
  TPeerProcess ss({"ss", "-Hltn", "sport = :" + std::to_string(aPort)});
  ss.Wait(10000);
  for (const std::string& line : OutputLines(ss.AllOutput())) {
    std::istringstream fields(line);
    std::string state, received, backlog;
    if (fields >> state >> received >> backlog && state == "LISTEN") return std::atoi(backlog.c_str());
  }
  return -1;
}

int SystemListenMaximum() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = -1;
  in >> n;
  return n;
}

// aCount WebSocket clients that all connect at once to 127.0.0.1:aPort, each sending its upgrade
// and then one text frame: how many got the 101 and their own text back within aTimeoutMs.
int BurstOfEchoes(int aPort, int aCount, uint32_t aTimeoutMs) {
  struct TClient {
    int Fd = -1;
    int Stage = 0;  // 0 connecting, 1 upgrade sent, 2 frame sent, 3 echoed, -1 failed
    std::string In;
    std::string Text;
  };
  std::vector<TClient> clients(static_cast<size_t>(aCount));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(aPort));
  for (size_t i = 0; i < clients.size(); ++i) {
    TClient& c = clients[i];
    c.Text = "burst " + std::to_string(i);
    c.Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.Fd < 0 || (connect(c.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS))
      c.Stage = -1;
  }
  auto sendAll = [](TClient& c, const std::string& aBytes) {
    if (send(c.Fd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(aBytes.size())) c.Stage = -1;
  };
  const std::string upgrade =
      "GET /burst HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const uint64_t start = GetTickCount64();
  int open = aCount;
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  while (open > 0 && GetTickCount64() - start < aTimeoutMs) {
    fds.clear();
    index.clear();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].Stage < 0 || clients[i].Stage == 3) continue;
      fds.push_back({clients[i].Fd, static_cast<short>(clients[i].Stage == 0 ? POLLOUT : POLLIN), 0});
      index.push_back(i);
    }
    open = static_cast<int>(fds.size());
    if (open == 0 || poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      TClient& c = clients[index[k]];
      if (c.Stage == 0) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) c.Stage = -1;
        else {
          c.Stage = 1;
          sendAll(c, upgrade);
        }
        continue;
      }
      char buffer[4096];
      const ssize_t n = recv(c.Fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.Stage = -1;
        continue;
      }
      c.In.append(buffer, static_cast<size_t>(n));
      if (c.Stage == 1) {
        const size_t end = c.In.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (c.In.compare(0, 12, "HTTP/1.1 101") != 0) {
          c.Stage = -1;
          continue;
        }
        c.In.erase(0, end + 4);
        // One text frame, masked with the key 01 00 00 00.
        std::string frame = {'\x81', static_cast<char>(0x80 | c.Text.size()), 1, 0, 0, 0};
        for (size_t j = 0; j < c.Text.size(); ++j) frame += static_cast<char>(c.Text[j] ^ (j % 4 == 0 ? 1 : 0));
        c.Stage = 2;
        sendAll(c, frame);
      }
      if (c.Stage == 2 && c.In.size() >= 2 + c.Text.size())
        c.Stage = c.In == std::string{'\x81', static_cast<char>(c.Text.size())} + c.Text ? 3 : -1;
    }
  }
  int echoed = 0;
  for (TClient& c : clients) {
    echoed += c.Stage == 3 ? 1 : 0;
    if (c.Fd >= 0) close(c.Fd);
  }
  return echoed;
}

// A burst of a thousand connects at once is queued by the listener (its backlog is the system's
// largest), and every connection is answered and echoed, on either engine.
TEST(LoadrunServer, ABurstOfConnectsIsAnsweredOnBothEngines) {
  constexpr int cClients = 1000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(cClients + 200)) GTEST_SKIP() << "open-file limit " << limit.rlim_cur;
  for (const bool iocp : {false, true}) {
    const int port = FreePort();
    std::vector<std::string> args{"-t", "server", "-u", Url(port), "-nowait"};
    if (iocp) args.push_back("-iocp");
    TPeerProcess server(Program(args));
    ASSERT_TRUE(server.WaitForLine("#server startup", 20000)) << server.AllOutput();
    EXPECT_EQ(ListenBacklog(port), SystemListenMaximum()) << iocp;
    EXPECT_EQ(BurstOfEchoes(port, cClients, 120000), cClients) << iocp;
    TPeerProcess exit(PythonPeer("ws_send.py", {Url(port), "exit"}));
    EXPECT_EQ(exit.Wait(60000), 0) << exit.AllOutput();
    EXPECT_EQ(server.Wait(60000), 0) << iocp;
  }
}

// wss:// end to end: the server with "vrn.pem" from its working folder, the client against it,
// and a server without the file saying why it cannot start.
TEST(LoadrunSecure, ServerAndClientOverWss) {
  const std::string folder = PemFolder();
  const int port = FreePort();
  TPeerProcess server(ProgramIn(folder, {"-t", "server", "-u", SecureUrl(port), "-nowait"}));
  ASSERT_TRUE(server.WaitForLine("#server startup", 20000)) << server.AllOutput();
  for (const char* method : {"echo", "binary"}) {
    TRun r = RunProgram({"-t", "client", "-m", method, "-u", SecureUrl(port), "-i", "3", "-n", "300"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(Count(r.Output, R"(#Iterations: 300)"), 1) << method;
    EXPECT_EQ(Count(r.Output, R"(  -Thread \[\d{6,}\] End \[\d+ ms\])"), 3) << method;
  }
  TPeerProcess exit(PythonPeer("ws_send.py", {SecureUrl(port), "exit"}));
  EXPECT_EQ(exit.Wait(30000), 0) << exit.AllOutput();
  EXPECT_EQ(server.Wait(30000), 0);
  EXPECT_FALSE(Listening(port));

}

// A wss:// server that cannot load its certificate does not start, and says which file it
// looked for and what it lacks (a file without a certificate used to end at the TLS library's
// "error:00000000:lib(0)::reason(0)"); in the "both" modes no client starts then either.
TEST(LoadrunSecure, AServerWithoutItsCertificateDoesNotStart) {
  const std::string empty = PemFolder(false);
  const std::string garbled = PemFolder(false);
  TPeerProcess write({"/bin/sh", "-c", "echo 'not a certificate' > \"$0/vrn.pem\"", garbled});
  ASSERT_EQ(write.Wait(10000), 0);
  const std::string missing = "EFOpenError: Cannot open file \"" + empty +
                              "/vrn.pem\". No such file or directory (a wss:// server reads its certificate, key and "
                              "root from it)";
  // A certificate without its key: the file is named, and what it lacks.
  const std::string keyless = PemFolder();
  TPeerProcess copy({"/bin/sh", "-c", "cp \"$0/cert.pem\" \"$0/vrn.pem\"", keyless});
  ASSERT_EQ(copy.Wait(10000), 0);
  // A key without its certificate.
  const std::string keyOnly = PemFolder();
  TPeerProcess key({"/bin/sh", "-c", "cp \"$0/key.pem\" \"$0/vrn.pem\"", keyOnly});
  ASSERT_EQ(key.Wait(10000), 0);
  TRefusingPort refusing;
  // The TLS library's own words follow its message on the same line ("error:1E08010C:DECODER
  // routines::unsupported"), then the address and the file.
  auto noCertificate = [&](const std::string& aFolder) {
    return Literal("EIdOSSLLoadingRootCertError: Could not load root certificate.") + "( error:.*)? " +
           Literal("[127.0.0.1:" + std::to_string(refusing.Port) + ", certificate file " + aFolder +
                   "/vrn.pem]: the file holds no certificate (make one with its key, openssl req -x509 -newkey "
                   "rsa:2048 -nodes -keyout key.pem -out cert.pem -days 365 -subj /CN=localhost, and put both in "
                   "it: cat cert.pem key.pem > vrn.pem)");
  };
  const std::string noKey = Literal("EIdOSSLLoadingKeyError: Could not load key, check password.") + "( error:.*)? " +
                            Literal("[127.0.0.1:" + std::to_string(refusing.Port) + ", certificate file " + keyless +
                                    "/vrn.pem]: the file holds no private key (put the key after the certificate: cat "
                                    "cert.pem key.pem > vrn.pem)");
  struct {
    std::string Folder;
    std::vector<std::string> Args;
    std::string Error;
    bool Copy;
  } cases[] = {
      {empty, {"-t", "server", "-u", SecureUrl(refusing.Port)}, Literal(missing), false},
      {garbled, {"-t", "server", "-u", SecureUrl(refusing.Port)}, noCertificate(garbled), false},
      {keyOnly, {"-t", "server", "-u", SecureUrl(refusing.Port)}, noCertificate(keyOnly), false},
      {keyOnly, {"-t", "server", "-iocp", "-u", SecureUrl(refusing.Port)}, noCertificate(keyOnly), false},
      {keyless, {"-t", "server", "-u", SecureUrl(refusing.Port)}, noKey, false},
      {empty, {"-t", "both", "-m", "echo", "-u", SecureUrl(refusing.Port)}, Literal(missing), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Folder + " " + c.Args[1]);
    TRun r = RunProgram(c.Args, "exit\n", c.Folder);
    EXPECT_EQ(r.ExitCode, 1) << Text(r.Output);
    EXPECT_EQ(Count(r.Output, c.Error), 1) << Text(r.Output);
    EXPECT_EQ(Count(r.Output, R"(#server (startup|shutdown).*)"), 0) << Text(r.Output);
    EXPECT_EQ(Count(r.Output, R"(The server copy could not start \(exit code 1\): no round was run)"), c.Copy ? 1 : 0)
        << Text(r.Output);
    EXPECT_EQ(Count(r.Output, R"(#started.*|#Iterations.*)"), 0) << Text(r.Output);
  }
}

// A client whose scheme the server does not speak is told which one it may need: a wss://
// client against a ws:// server gets no TLS answer, a ws:// client against a wss:// server has
// its upgrade dropped.
TEST(LoadrunSecure, AClientOfTheOtherSchemeIsToldWhichOneItMayNeed) {
  TServerProgram plain;
  const std::string folder = PemFolder();
  const int securePort = FreePort();
  TPeerProcess secure(ProgramIn(folder, {"-t", "server", "-u", SecureUrl(securePort), "-nowait"}));
  ASSERT_TRUE(secure.WaitForLine("#server startup", 20000)) << secure.AllOutput();
  const struct {
    std::string URL;
    std::string Line;
  } cases[] = {
      {SecureUrl(plain.Port), "Cannot connect to 127\\.0\\.0\\.1:" + std::to_string(plain.Port) +
                                  ": Error connecting with SSL\\..* \\(the server did not answer the TLS handshake: if "
                                  "it serves ws://, use ws://\\)"},
      {Url(securePort), "Connection Closed Gracefully\\. \\(the server closed the connection before answering the "
                        "upgrade: it may serve only wss:// \\(then use wss://\\), or have no thread or open file left "
                        "for it\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    TRun r = RunProgram({"-t", "client", "-m", "echo", "-u", c.URL, "-i", "1", "-n", "10"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(Count(r.Output, c.Line), 1) << Text(r.Output);
    EXPECT_EQ(CountLine(r.Output, "#Failed: 1 of 1 connections"), 1) << Text(r.Output);
  }
  plain.Stop();
  TPeerProcess exit(PythonPeer("ws_send.py", {SecureUrl(securePort), "exit"}));
  EXPECT_EQ(exit.Wait(30000), 0) << exit.AllOutput();
  EXPECT_EQ(secure.Wait(30000), 0);
}

// The three builds of the program (plain, mimalloc, tcmalloc); the allocator builds are not
// made under the sanitizers.
struct TBuild {
  const char* Name;
  const char* Path;
};
const std::vector<TBuild>& Builds() {
  static const std::vector<TBuild> builds = {
    {"vrnLoadrun", VRN_LOADRUN_PATH},
#ifdef VRN_LOADRUN_FMM5_PATH
    {"vrnLoadrun_FMM5", VRN_LOADRUN_FMM5_PATH},
#endif
#ifdef VRN_LOADRUN_FMM4_AVX_PATH
    {"vrnLoadrun_FMM4_AVX", VRN_LOADRUN_FMM4_AVX_PATH},
#endif
  };
  return builds;
}

struct TSecureBothCase {
  std::string Build;
  bool CompletionPort;
};
void PrintTo(const TSecureBothCase& aCase, std::ostream* aOut) {
  *aOut << aCase.Build << (aCase.CompletionPort ? " on the completion port" : "");
}

class LoadrunSecureBoth : public ::testing::TestWithParam<TSecureBothCase> {};

// "-t both" over wss:// on a port of its own: the server copy serves TLS there with the
// "vrn.pem" of the working folder (on the completion-port engine with -iocp), the "all" series
// runs against it, and nothing is left listening.
TEST_P(LoadrunSecureBoth, AllSeriesEndToEnd) {
  const TBuild* build = nullptr;
  for (const TBuild& b : Builds())
    if (GetParam().Build == b.Name) build = &b;
  if (!build) GTEST_SKIP() << GetParam().Build << " is not made in this build";
  const int port = FreePort();
  std::vector<std::string> args = {"-t", "both", "-u", SecureUrl(port)};
  // The series under the sanitizers takes too long: one smaller round stands for it there, and
  // for the allocator builds, which run the same code (the series runs once on each engine).
  const bool smallRound = cCheckingBuild || GetParam().Build != "vrnLoadrun";
  if (smallRound) args.insert(args.end(), {"-m", "echo", "-i", "20", "-n", "400"});
  else args.insert(args.end(), {"-m", "all"});
  // The environment's switch: in the "both" modes "-iocp" would be read as "-i" too.
  const std::string run = GetParam().CompletionPort ? "cd \"$0\" && VRN_LOADRUN_IOHANDLER=iocp exec \"$@\""
                                                    : "cd \"$0\" && exec \"$@\"";
  args.insert(args.begin(), {"/bin/sh", "-c", run, PemFolder(), build->Path});
  TPeerProcess p(args);
  p.CloseInput();
  const int code = p.Wait(cRunTimeout);
  const std::vector<std::string> output = OutputLines(p.AllOutput());
  std::string text;
  for (auto& l : output) text += l + "\n";
  EXPECT_EQ(code, 0) << text;
  const std::string address = R"(127\.0\.0\.1:)" + std::to_string(port);
  EXPECT_EQ(Count(output, R"(#server startup \[)" + address + R"(\])"), 1) << text;
  if (smallRound) {
    EXPECT_EQ(Count(output, R"(#Iterations: 400)"), 1) << text;
  } else {
    EXPECT_EQ(Count(output, R"(Benchmark \[ECHO\]: Instances \[\d+\] Iterations: \[100000\] Elapsed: \[\d+ ms\])"), 5)
        << text;
  }
  // Only the "all" series tells the copy "exit": after a single round it is ended without its
  // last line. Nothing may be left listening either way.
  if (!smallRound) {
    EXPECT_EQ(Count(output, R"(#server shutdown \[)" + address + R"(\])"), 1) << text;
  }
  EXPECT_FALSE(Listening(port));
}

INSTANTIATE_TEST_SUITE_P(Builds, LoadrunSecureBoth,
                         ::testing::Values(TSecureBothCase{"vrnLoadrun", false}, TSecureBothCase{"vrnLoadrun_FMM5", false},
                                           TSecureBothCase{"vrnLoadrun_FMM4_AVX", false},
                                           TSecureBothCase{"vrnLoadrun", true}),
                         [](const ::testing::TestParamInfo<TSecureBothCase>& i) {
                           return i.param.Build + (i.param.CompletionPort ? "_iocp" : "");
                         });

// Whether this machine has the IPv6 loopback address.
bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

// A bracketed IPv6 address is served and reached over IPv6, in every mode (the server used to
// say "Cannot decode url" and serve its defaults, and the clients "Host not found").
TEST(LoadrunServer, ABracketedIPv6AddressIsServedAndReached) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
  const int port = FreePort();
  const std::string url = "ws://[::1]:" + std::to_string(port);
  for (const char* mode : {"both", "both.sys"}) {
    SCOPED_TRACE(mode);
    TRun r = RunProgram({"-t", mode, "-u", url, "-m", "echo", "-i", "2", "-n", "100"});
    EXPECT_EQ(r.ExitCode, 0) << Text(r.Output);
    const std::string name = std::string(mode) == "both" ? "#server" : "#server.sys";
    EXPECT_EQ(CountLine(r.Output, name + " startup [[::1]:" + std::to_string(port) + "]"), 1) << Text(r.Output);
    EXPECT_EQ(CountLine(r.Output, "#Iterations: 100"), 1) << Text(r.Output);
  }
  // The server alone, and a client's "exit" over IPv6 stops it.
  TPeerProcess server(Program({"-t", "server", "-u", url, "-nowait"}));
  ASSERT_TRUE(server.WaitForLine("#server startup", 20000)) << server.AllOutput();
  TRun round = RunProgram({"-t", "client", "-u", url, "-m", "text", "-i", "2", "-n", "100"});
  EXPECT_EQ(round.ExitCode, 0) << Text(round.Output);
  TPeerProcess exit(PythonPeer("ws_send.py", {url, "exit"}));
  EXPECT_EQ(exit.Wait(30000), 0) << exit.AllOutput();
  EXPECT_EQ(server.Wait(30000), 0) << server.AllOutput();
}


// The command line of process aPid, its arguments joined by spaces.
std::string CommandLine(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : all) c = c == '\0' ? ' ' : c;
  return all;
}

// The "both" modes on a port of their own: the server copy serves the URL the clients are given
// (a host name as the address it stands for; a path is the clients' alone), on the engine this
// run names, and nothing is left listening afterwards, whether the round ran or a switch was bad.
TEST(LoadrunBoth, TheCopyServesTheClientsUrlAndNothingIsLeftBehind) {
  const int port = FreePort();
  const std::string address = R"(\[127\.0\.0\.1:)" + std::to_string(port) + R"(\])";
  for (const std::string& url : {Url(port), "ws://localhost:" + std::to_string(port) + "/some/path?x=1"}) {
    TRun one = RunProgram({"-t", "both", "-m", "echo", "-u", url, "-i", "2", "-n", "20"});
    EXPECT_EQ(one.ExitCode, 0) << url << "\n" << Text(one.Output);
    EXPECT_EQ(Count(one.Output, R"(#Iterations: 20)"), 1) << Text(one.Output);
    EXPECT_EQ(Count(one.Output, "#server startup " + address), 1) << Text(one.Output);
    EXPECT_FALSE(Listening(port));
  }
  // Over wss:// the copy serves TLS with the "vrn.pem" of the working folder.
  TRun secure = RunProgram({"-t", "both", "-m", "echo", "-u", SecureUrl(port), "-i", "2", "-n", "20"}, {}, PemFolder());
  EXPECT_EQ(secure.ExitCode, 0) << Text(secure.Output);
  EXPECT_EQ(Count(secure.Output, R"(#Iterations: 20)"), 1) << Text(secure.Output);
  EXPECT_EQ(Count(secure.Output, "#server startup " + address), 1) << Text(secure.Output);
  EXPECT_FALSE(Listening(port));
  // The same on the server.sys copy.
  TRun sys = RunProgram({"-t", "both.sys", "-m", "text", "-u", Url(port), "-i", "2", "-n", "20"});
  EXPECT_EQ(sys.ExitCode, 0) << Text(sys.Output);
  EXPECT_EQ(Count(sys.Output, R"(#Iterations: 20)"), 1) << Text(sys.Output);
  EXPECT_EQ(Count(sys.Output, "#server\\.sys startup " + address), 1) << Text(sys.Output);
  EXPECT_FALSE(Listening(port));
  // The engine switch goes to the copy with the URL: while the round runs, the copy's command
  // line has both and its completion-port threads run.
  TPeerProcess iocp(Program({"-t", "both", "-m", "echo", "-u", Url(port), "-i", "1", "-n", "100000", "-iocp"}));
  iocp.CloseInput();
  ASSERT_TRUE(iocp.WaitForLine("#server startup", 30000)) << iocp.AllOutput();
  const std::vector<pid_t> copies = ChildProcesses(iocp.Pid());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(CommandLine(copies[0]).find("-t server -nowait -u " + Url(port) + " -iocp"), std::string::npos)
      << CommandLine(copies[0]);
  // Named by the threads themselves once they run.
  EXPECT_TRUE(WaitUntil([&] { return HasThread(copies[0], "Thread IOCP 0"); }, 20000));
  EXPECT_EQ(iocp.Wait(cRunTimeout), 0) << iocp.AllOutput();
  EXPECT_FALSE(Listening(port));
  // The default series on the server.sys copy: five benchmark lines, then the copy is told
  // "exit" and stops by itself.
  if (cCheckingBuild) GTEST_SKIP() << "the default series runs in the plain build";
  TRun all = RunProgram({"-t", "both.sys", "-u", Url(port)});
  EXPECT_EQ(all.ExitCode, 0) << Text(all.Output);
  for (const char* line : {R"(Benchmark \[ECHO\]: Instances \[1\] Iterations: \[100000\] Elapsed: \[\d+ ms\])",
                           R"(Benchmark \[ECHO\]: Instances \[10\] Iterations: \[100000\] Elapsed: \[\d+ ms\])",
                           R"(Benchmark \[ECHO\]: Instances \[100\] Iterations: \[100000\] Elapsed: \[\d+ ms\])",
                           R"(Benchmark \[ECHO\]: Instances \[500\] Iterations: \[100000\] Elapsed: \[\d+ ms\])",
                           R"(Benchmark \[ECHO\]: Instances \[1000\] Iterations: \[100000\] Elapsed: \[\d+ ms\])"})
    EXPECT_EQ(Count(all.Output, line), 1) << line << "\n" << Text(all.Output);
  EXPECT_EQ(Count(all.Output, R"(.*Thread.*|#started.*|#end.*)"), 0) << Text(all.Output);
  EXPECT_EQ(Count(all.Output, "#server\\.sys shutdown " + address), 1) << Text(all.Output);
  EXPECT_FALSE(Listening(port));
}

// A port another server holds: the copy cannot start, the run says so and ends with exit code 1
// before any client starts, and the other server, never told "exit" (the default series would
// tell it), goes on serving.
TEST(LoadrunBoth, ATakenPortEndsTheRunAndLeavesTheOtherServer) {
  TServerProgram other;
  ASSERT_EQ(other.Startup, "#server startup [127.0.0.1:" + std::to_string(other.Port) + "]");
  const std::string port = std::to_string(other.Port);
  for (const char* mode : {"both", "both.sys"}) {
    SCOPED_TRACE(mode);
    TRun r = RunProgram({"-t", mode, "-u", Url(other.Port)});
    EXPECT_EQ(r.ExitCode, 1) << Text(r.Output);
    if (std::string(mode) == "both") {
      EXPECT_EQ(CountLine(r.Output, "EIdCouldNotBindSocket: Could not bind socket. [127.0.0.1:" + port +
                                        "]: the address is in use, another program listens there (ss -tlnp 'sport = :" +
                                        port + "' shows which; give -u another port)"),
                1)
          << Text(r.Output);
    } else {
      EXPECT_EQ(CountLine(r.Output,
                          "TvrnWSException: The process cannot access the file because it is being used by "
                          "another process. [127.0.0.1:" +
                              port +
                              "]: the address is in use, another program listens there (ss -tlnp "
                              "'sport = :" +
                              port + "' shows which; give -u another port)"),
                1)
          << Text(r.Output);
    }
    EXPECT_EQ(CountLine(r.Output, "The server copy could not start (exit code 1): no round was run"), 1)
        << Text(r.Output);
    EXPECT_EQ(Count(r.Output, R"(#server.*|Benchmark.*|#started.*)"), 0) << Text(r.Output);
  }
  // Still there, and still serving.
  TRun round = RunProgram({"-t", "client", "-m", "echo", "-u", Url(other.Port), "-i", "2", "-n", "20"});
  EXPECT_EQ(round.ExitCode, 0) << Text(round.Output);
  EXPECT_EQ(Count(round.Output, R"(#Iterations: 20)"), 1) << Text(round.Output);
  const std::vector<std::string> rest = other.Stop();
  EXPECT_EQ(other.ExitCode, 0);
  EXPECT_EQ(Text(rest), other.Startup + "\n#server shutdown [127.0.0.1:" + port + "]\n");
}

// A server copy that is stopped (kill -STOP) holds up nothing: the round fails on its reply
// time-out, the run says the copy was stopped, ends it and exits with 1, and no copy is left
// (the run used to wait for it for ever, and end only once it was continued). One that does not
// end on SIGTERM either (this one ignores it, as its run does) is killed after the grace, which
// the test makes short, and that is said too. One stopped as soon as it is started is found
// stopped before it serves, or after, as the race goes: either way the run ends by itself.
TEST(LoadrunBoth, AStoppedServerCopyDoesNotHoldUpTheRun) {
  const std::string stopped = "The server copy was stopped (by SIGSTOP or its terminal)";
  const struct {
    const char* Name;
    bool IgnoresTerm;
    bool AtOnce;
  } cases[] = {
      {"stopped while it serves", false, false},
      {"stopped while it serves, SIGTERM ignored", true, false},
      {"stopped as it starts", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreePort();
    std::vector<std::string> command = {"env", "VRN_LOADRUN_COPY_GRACE_MS=500"};
    if (c.IgnoresTerm) command.insert(command.end(), {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""});
    const std::vector<std::string> program =
        Program({"-t", "both", "-u", Url(port), "-m", "echo", "-i", "2", "-n", "3000000", "-w", "2000"});
    command.insert(command.end(), program.begin(), program.end());
    TPeerProcess run(command);
    run.CloseInput();
    std::vector<pid_t> copies;
    ASSERT_TRUE(WaitUntil([&] { return !(copies = ChildProcesses(run.Pid())).empty(); }, 30000)) << run.AllOutput();
    if (!c.AtOnce) {
      ASSERT_TRUE(run.WaitForLine("#started", 30000).has_value()) << run.AllOutput();
    }
    ASSERT_EQ(kill(copies[0], SIGSTOP), 0);
    const int code = run.Wait(60000);
    if (code < 0) {
      // Not to be left behind by a failed test.
      kill(copies[0], SIGKILL);
      kill(run.Pid(), SIGKILL);
    }
    const std::vector<std::string> lines = OutputLines(run.AllOutput());
    EXPECT_EQ(code, 1) << Text(lines);
    EXPECT_EQ(Count(lines, Literal(stopped) + "( before it served: no round was run, and it is ended|: it is ended)"),
              1)
        << Text(lines);
    EXPECT_EQ(CountLine(lines, "The server copy did not end within 500 ms of SIGTERM: it was killed (SIGKILL)"),
              c.IgnoresTerm ? 1 : 0)
        << Text(lines);
    // Reaped: no process of that number is left.
    EXPECT_TRUE(kill(copies[0], 0) != 0 && errno == ESRCH) << copies[0];
    EXPECT_FALSE(Listening(port));
  }
}

// The default URL, 127.0.0.1:5450, with no switches at all: the default series against the copy
// this run starts, which is told "exit" at the end. Another run on the machine may hold 5450 at
// the time: then this one ends with exit code 1 and the copy's error, and measures nothing.
TEST(LoadrunBoth, TheDefaultUrlMeasuresOnlyItsOwnCopy) {
  const std::vector<std::string> args =
      cCheckingBuild ? std::vector<std::string>{"-m", "echo", "-i", "2", "-n", "20"} : std::vector<std::string>{};
  TRun r = RunProgram(args);
  const std::string text = Text(r.Output);
  if (Count(r.Output, R"(#server startup \[127\.0\.0\.1:5450\])") == 0) {
    EXPECT_EQ(r.ExitCode, 1) << text;
    // Held by a connection's end (5450 is below the ephemeral range, but a port may be bound
    // for an outgoing connection) or by a listener: either is said.
    EXPECT_EQ(Count(r.Output, R"(EIdCouldNotBindSocket: Could not bind socket\. \[127\.0\.0\.1:5450\]: the address is )"
                              R"(in use(, another program listens there| by a connection, not a listener|)"
                              R"( by a listener or a connection) \(ss -t[al]np 'sport = :5450' shows which; give -u )"
                              R"(another port\))"),
              1)
        << text;
    EXPECT_EQ(CountLine(r.Output, "The server copy could not start (exit code 1): no round was run"), 1) << text;
    EXPECT_EQ(Count(r.Output, R"(Benchmark.*|#started.*)"), 0) << text;
    GTEST_SKIP() << "127.0.0.1:5450 was taken by another run";
  }
  EXPECT_EQ(r.ExitCode, 0) << text;
  if (cCheckingBuild) {
    EXPECT_EQ(Count(r.Output, R"(#Iterations: 20)"), 1) << text;
    return;
  }
  EXPECT_EQ(Count(r.Output, R"(Benchmark \[ECHO\]: Instances \[\d+\] Iterations: \[100000\] Elapsed: \[\d+ ms\])"), 5)
      << text;
  for (const char* instances : {"1", "10", "100", "500", "1000"})
    EXPECT_EQ(Count(r.Output, std::string(R"(Benchmark \[ECHO\]: Instances \[)") + instances + R"(\].*)"), 1) << text;
  EXPECT_EQ(Count(r.Output, R"(#server shutdown \[127\.0\.0\.1:5450\])"), 1) << text;
}

// Whether process aPid has ended: gone, or a zombie (which serves nothing) that its new parent
// has not reaped yet.
bool ProcessEnded(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'Z';
}

// A "both" mode's run whose server copy is stopped (kill -STOP) as it starts, while a round
// runs, or between two rounds of the default series, as a test harness would start it: in the
// harness's process group (as Python's subprocess.Popen does) or in one of its own.
struct TStoppedCopyCase {
  const char* Name;
  enum { AtStart, InRound, InSeries } When;
  std::vector<std::string> Args;
};
const TStoppedCopyCase cStopAtStart{"stopped as it starts",
                                    TStoppedCopyCase::AtStart,
                                    {"-t", "both", "-m", "echo", "-i", "2", "-n", "3000000", "-w", "0"}};
const TStoppedCopyCase cStopInRound{"stopped in a round, -w 0",
                                    TStoppedCopyCase::InRound,
                                    {"-t", "both", "-m", "echo", "-i", "2", "-n", "3000000", "-w", "0"}};
const TStoppedCopyCase cStopInSeries{
    "stopped after the series' first round", TStoppedCopyCase::InSeries, {"-t", "both", "-i", "1", "-n", "20"}};

class TStoppedCopyRun {
 public:
  TStoppedCopyRun(const TStoppedCopyCase& aCase, bool aOwnGroup) : Port(FreePort()) {
    std::vector<std::string> args = aCase.Args;
    args.insert(args.end(), {"-u", Url(Port)});
    std::vector<std::string> command = Program(args);
    if (aOwnGroup) command.insert(command.begin(), "setsid");
    Run = std::make_unique<TPeerProcess>(command);
    Run->CloseInput();
    // The copy once it is the program (a harness finds it by its command line): until then it is
    // the run's own fork.
    std::vector<pid_t> copies;
    if (!WaitUntil(
            [&] {
              copies = ChildProcesses(Run->Pid());
              return !copies.empty() && CommandLine(copies[0]).find("-nowait") != std::string::npos;
            },
            30000))
      return;
    Copy = copies[0];
    if (aCase.When == TStoppedCopyCase::InRound && !Run->WaitForLine("#started", 30000)) return;
    if (aCase.When == TStoppedCopyCase::InSeries && !Run->WaitForLine("Benchmark [ECHO]: Instances [1]", 30000)) return;
    Stopped = kill(Copy, SIGSTOP) == 0;
  }
  ~TStoppedCopyRun() {
    // Not to be left behind by a failed test.
    if (Copy > 0 && !ProcessEnded(Copy)) kill(Copy, SIGKILL);
  }
  // The run's exit code once it ended (within aMs, else -1), and its output.
  int Wait(uint32_t aMs) {
    const int code = Run->Wait(aMs);
    Lines = OutputLines(Run->AllOutput(1000));
    return code;
  }

  int Port;
  pid_t Copy = -1;
  bool Stopped = false;
  std::unique_ptr<TPeerProcess> Run;
  std::vector<std::string> Lines;
};

const std::string cCopyStoppedLine = Literal("The server copy was stopped (by SIGSTOP or its terminal)") +
                                     "( before it served: no round was run, and it is ended|: it is ended)";

// A server copy stopped at any time of the run is found and ended, and the run with it, whatever
// the clients' reply time-out (-w 0: none) and in every mode that starts one: exit code 1, the
// copy's line, and no copy left. The copy used to be looked at only as it started and as the
// run ended: a round with -w 0 waited for it for ever, and the default series went on for hours,
// each of its connections waiting out its handshake time-out.
TEST(LoadrunBoth, AServerCopyStoppedWhileTheRoundsRunEndsTheRun) {
  std::vector<TStoppedCopyCase> cases = {cStopAtStart, cStopInRound, cStopInSeries};
  TStoppedCopyCase iocp = cStopInRound;
  iocp.Name = "stopped in a round on the completion port";
  iocp.Args.push_back("-iocp");
  TStoppedCopyCase sys = cStopInRound;
  sys.Name = "stopped in a round on server.sys";
  sys.Args[1] = "both.sys";
  cases.insert(cases.end(), {iocp, sys});
  for (const TStoppedCopyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStoppedCopyRun r(c, false);
    ASSERT_TRUE(r.Stopped) << r.Run->AllOutput(1000);
    // The sound run ends within a second or two; the fault never.
    const int code = r.Wait(60000);
    EXPECT_EQ(code, 1) << Text(r.Lines);
    EXPECT_EQ(Count(r.Lines, cCopyStoppedLine), 1) << Text(r.Lines);
    // Nothing after the stop is taken for the clients' own failure.
    EXPECT_EQ(Count(r.Lines, R"(Handshake Error.*|No reply within.*)"), 0) << Text(r.Lines);
    EXPECT_TRUE(ProcessEnded(r.Copy));
    EXPECT_FALSE(Listening(r.Port));
  }
}

// A run ended by a signal while its copy is stopped leaves no copy behind, whoever started it:
// SIGTERM and SIGINT end the copy first and then the run, by that signal (or the run found the
// copy stopped first, and ended with exit code 1); SIGKILL takes the copy with the run. The copy
// used to stay stopped and listening, its parent gone, when the harness that started the run
// lived on in its process group (the run's own group, orphaned, is continued and hung up by
// the system).
TEST(LoadrunBoth, ARunEndedByASignalLeavesNoCopyBehind) {
  const struct {
    const TStoppedCopyCase& Case;
    int Signal;
    bool OwnGroup;
  } cases[] = {
      {cStopAtStart, SIGTERM, false}, {cStopInRound, SIGINT, false}, {cStopInSeries, SIGKILL, false},
      {cStopInRound, SIGTERM, true},  {cStopInSeries, SIGINT, true}, {cStopAtStart, SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Case.Name) + ", signal " + std::to_string(c.Signal) +
                 (c.OwnGroup ? ", own process group" : ", the harness's process group"));
    TStoppedCopyRun r(c.Case, c.OwnGroup);
    ASSERT_TRUE(r.Stopped) << r.Run->AllOutput(1000);
    ASSERT_EQ(kill(r.Run->Pid(), c.Signal), 0);
    const int code = r.Wait(60000);
    if (code == 1) {
      EXPECT_NE(c.Signal, SIGKILL);
      EXPECT_EQ(Count(r.Lines, cCopyStoppedLine), 1) << Text(r.Lines);
    } else {
      EXPECT_EQ(code, 128 + c.Signal) << Text(r.Lines);
    }
    // Nothing of it serves 5 s later.
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(r.Copy) && !Listening(r.Port); }, 5000))
        << "copy " << r.Copy << (ProcessEnded(r.Copy) ? " ended" : " still there")
        << (Listening(r.Port) ? ", port listening" : "");
  }
}

// A server copy that ends by a signal it was not sent by the run (a crash as it stops, one
// killed) fails the run, said in one line with the signal. Here the copy ignores the run's
// SIGTERM after a single round (as its run does), and the run's grace before SIGKILL is long:
// the test's signal ends it meanwhile. The run used to say nothing and exit with 0.
TEST(LoadrunBoth, ACopyEndedByASignalAtItsEndFailsTheRun) {
  for (const int signal : {SIGSEGV, SIGABRT, SIGKILL}) {
    SCOPED_TRACE(signal);
    const int port = FreePort();
    std::vector<std::string> command = {"env", "VRN_LOADRUN_COPY_GRACE_MS=60000", "/bin/sh", "-c",
                                        "trap '' TERM; exec \"$0\" \"$@\""};
    const std::vector<std::string> program =
        Program({"-t", "both", "-u", Url(port), "-m", "echo", "-i", "2", "-n", "20"});
    command.insert(command.end(), program.begin(), program.end());
    TPeerProcess run(command);
    run.CloseInput();
    std::vector<pid_t> copies;
    ASSERT_TRUE(WaitUntil([&] { return !(copies = ChildProcesses(run.Pid())).empty(); }, 30000)) << run.AllOutput();
    ASSERT_TRUE(run.WaitForLine("#Iterations: 20", 30000).has_value()) << run.AllOutput();
    ASSERT_EQ(kill(copies[0], signal), 0);
    const int code = run.Wait(30000);
    const std::vector<std::string> lines = OutputLines(run.AllOutput(1000));
    EXPECT_EQ(code, 1) << Text(lines);
    const std::string name = signal == SIGSEGV ? "SIGSEGV" : signal == SIGABRT ? "SIGABRT" : "SIGKILL";
    // A sanitizer's build takes a fault's signal itself, says what it saw and exits with a code.
    const std::string ended = "The server copy ended by signal " + std::to_string(signal) + " \\(" + name + "\\)" +
                              (cCheckingBuild && signal != SIGKILL ? "|The server copy ended with exit code \\d+" : "");
    EXPECT_EQ(Count(lines, ended), 1) << Text(lines);
    EXPECT_EQ(Count(lines, "The server copy.*"), 1) << Text(lines);
    EXPECT_TRUE(ProcessEnded(copies[0]));
    EXPECT_FALSE(Listening(port));
  }
}

// The same when the run was started with SIGCHLD ignored (a harness's own setting, which a
// program inherits): the system would reap the copy as it ends, its status unread, and the run
// said nothing of a copy killed at its end and exited with 0.
TEST(LoadrunBoth, ACopyEndedByASignalFailsTheRunStartedWithSigchldIgnored) {
  const int port = FreePort();
  std::vector<std::string> command = {
      "env", "VRN_LOADRUN_COPY_GRACE_MS=60000", "/usr/bin/python3", "-c",
      "import os, signal, sys\n"
      "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "os.execv(sys.argv[1], sys.argv[1:])"};
  const std::vector<std::string> program = Program({"-t", "both", "-u", Url(port), "-m", "echo", "-i", "2", "-n", "20"});
  command.insert(command.end(), program.begin(), program.end());
  TPeerProcess run(command);
  run.CloseInput();
  std::vector<pid_t> copies;
  ASSERT_TRUE(WaitUntil([&] { return !(copies = ChildProcesses(run.Pid())).empty(); }, 30000)) << run.AllOutput();
  ASSERT_TRUE(run.WaitForLine("#Iterations: 20", 30000).has_value()) << run.AllOutput();
  ASSERT_EQ(kill(copies[0], SIGKILL), 0);
  const int code = run.Wait(30000);
  const std::vector<std::string> lines = OutputLines(run.AllOutput(1000));
  EXPECT_EQ(code, 1) << Text(lines);
  EXPECT_EQ(Count(lines, R"(The server copy ended by signal 9 \(SIGKILL\))"), 1) << Text(lines);
  EXPECT_TRUE(ProcessEnded(copies[0]));
  EXPECT_FALSE(Listening(port));
}

// What descriptor aFd of process aPid is open on ("pipe:[1234]"), or "".
std::string DescriptorTarget(pid_t aPid, int aFd) {
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(aPid) + "/fd/" + std::to_string(aFd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Whether process aPid has a descriptor open on aTarget.
bool HoldsDescriptorOn(pid_t aPid, const std::string& aTarget) {
  const std::string folder = "/proc/" + std::to_string(aPid) + "/fd";
  DIR* d = opendir(folder.c_str());
  bool held = false;
  while (dirent* e = d && !held ? readdir(d) : nullptr)
    held = e->d_name[0] != '.' && DescriptorTarget(aPid, std::atoi(e->d_name)) == aTarget;
  if (d) closedir(d);
  return held;
}

// The pipe a server copy reports to its run on: the descriptor its environment names.
std::string CopyReportPipe(pid_t aCopy) {
  std::ifstream in("/proc/" + std::to_string(aCopy) + "/environ");
  const std::string name = "VRN_LOADRUN_READY_FD=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.rfind(name, 0) == 0) return DescriptorTarget(aCopy, std::atoi(entry.c_str() + name.size()));
  return "";
}

// The run's output gives out (a reader such as `| head` has gone) after its last line, and its
// copy's write fails first: the copy ends with exit code 1 for that, and the run, whose line for
// that code cannot be written either, says the output's failure once, on its error output, exit
// code 1. It used to say the copy's code there as well: one cause, said twice. The copy ignores
// the run's SIGTERM (as its run does) and the run's grace before SIGKILL is long, so that the copy
// ends by the test's "exit" once the run has done with its watch and waits for it to end.
TEST(LoadrunBoth, ACopyWhoseOutputGaveOutWithTheRunsIsOneCauseSaidOnce) {
  char folder[] = "/tmp/vrn-loadrun-out-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and written here too: the run's open of it does not wait, nor does a read see its end.
  int out = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(out, 0);
  const int port = FreePort();
  std::vector<std::string> command = {"env", "VRN_LOADRUN_COPY_GRACE_MS=60000", "VRN_TEST_OUT=" + fifo, "/bin/sh",
                                      "-c", "trap '' TERM; exec \"$0\" \"$@\" >\"$VRN_TEST_OUT\""};
  const std::vector<std::string> program =
      Program({"-t", "both", "-u", Url(port), "-m", "echo", "-i", "2", "-n", "20"});
  command.insert(command.end(), program.begin(), program.end());
  TPeerProcess run(command);
  run.CloseInput();
  std::vector<pid_t> copies;
  ASSERT_TRUE(WaitUntil(
      [&] {
        copies = ChildProcesses(run.Pid());
        return !copies.empty() && CommandLine(copies[0]).find("-nowait") != std::string::npos;
      },
      30000))
      << run.AllOutput();
  const pid_t copy = copies[0];
  // The run's standard output up to its last line.
  std::string lines;
  const uint64_t start = GetTickCount64();
  while (lines.find("#Iterations: 20\n") == std::string::npos && GetTickCount64() - start < 30000) {
    pollfd p{out, POLLIN, 0};
    char buffer[4096];
    ssize_t n = 0;
    if (poll(&p, 1, 100) > 0 && (n = read(out, buffer, sizeof buffer)) > 0) lines.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_NE(lines.find("#Iterations: 20\n"), std::string::npos) << lines << run.AllOutput(1000);
  const std::string reports = CopyReportPipe(copy);
  ASSERT_FALSE(reports.empty());
  // The output gives out; the run has done with its watch (the pipe the copy reports on is
  // closed) and waits for the copy to end, which "exit" makes it do.
  close(out);
  ASSERT_TRUE(WaitUntil([&] { return !HoldsDescriptorOn(run.Pid(), reports); }, 30000));
  TPeerProcess exit(PythonPeer("ws_send.py", {Url(port), "exit"}));
  EXPECT_EQ(exit.Wait(30000), 0) << exit.AllOutput();
  const int code = run.Wait(30000);
  // Only the error output reaches the test's pipe.
  const std::vector<std::string> said = OutputLines(run.AllOutput(1000));
  EXPECT_EQ(code, 1) << Text(said);
  EXPECT_EQ(said, std::vector<std::string>{"EInOutError: Cannot write to the standard output: Broken pipe"})
      << Text(said);
  if (!ProcessEnded(copy)) kill(copy, SIGKILL);
  unlink(fifo.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace vrn::test
