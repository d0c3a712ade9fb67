// Entry of the load-test program: reads the command line and hands the work to the client
// runner, the server runner, or both (a second copy of the program serves while this one runs
// the clients). An exception that leaves the main routine is printed as "ClassName: message".
//
// Exit code: 0 when the run printed no error; 1 when it did (an exception, a connection that
// failed or ended early, a reply that did not come) or when standard output could not be
// written, which is then said on standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "engine/pack_helpers.h"
#include "loadrun_base.h"
#include "loadrun_client.h"
#include "loadrun_server.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/system.h"
#include "rtl/threads.h"

extern char** environ;

namespace vrn {

namespace {

// How long the first copy waits for the server copy to listen, and for it to stop by itself
// once it was told "exit" (ms).
constexpr int cServerCopyStartTimeout = 10000;
constexpr int cServerCopyStopTimeout = 10000;

pid_t GServerCopy = -1;

void ShowHelp() {
  WriteLn("***vrnLoadrun***");
  WriteLn("***WebSocket load test: N connections, M messages, one clock***");
  WriteLn("***Built on the vrn WebSocket and HTTP components 4.5.0***");
  WriteLn("***by the vrnLoadrun developers***");
  WriteLn("-t: type of test [client, server]");
  WriteLn("-n: number of requests [100000]");
  WriteLn("-i: number of instances [1]");
  WriteLn("-u: url [ws://127.0.0.1:5450]");
  WriteLn("-m: method [benchmark]");
  WriteLn("-w: reply time-out in ms [" + IntToStr(cvrnReplyTimeoutDefault) + "]");
}

// What went to standard error because standard output failed.
std::vector<std::string> GShownOnError;

// A line of the program's own (an exception's text): on standard error when standard output
// fails.
void Report(const std::string& aText) {
  MarkRunFailed();
  try {
    WriteLn(aText);
  } catch (const EInOutError& e) {
    NoteOutputFailure(ExceptionText(e));
    WriteErrLn(aText);
    GShownOnError.push_back(aText);
  }
}

// The console's failure, on standard error unless it was said there already.
void ReportOutputFailure() {
  const std::string lost = OutputFailure();
  if (lost.empty()) return;
  for (const std::string& shown : GShownOnError)
    if (shown == lost) return;
  WriteErrLn(lost);
}

// "-iocp", this program's own switch for the server's engine, begins like "-i" but is no count:
// the instances are read from the arguments other than it.
std::string InstancesValue(const char* aDefault) {
  for (int k = 1; k <= ParamCount(); ++k) {
    const std::string s = ParamStr(k);
    if (s.size() < 2 || (s[0] != '-' && s[0] != '/') || (s[1] != 'i' && s[1] != 'I')) continue;
    if (SameText(std::string_view(s).substr(1), "iocp")) continue;
    if (s.size() > 2) return s.substr(s[2] == ':' ? 3 : 2);
    const std::string next = k < ParamCount() ? ParamStr(k + 1) : std::string();
    return next.empty() || next[0] == '-' || next[0] == '/' ? std::string() : next;
  }
  return aDefault;
}

std::string SwitchValue(const char* aName, const char* aDefault) {
  if (SameText(aName, "i")) return InstancesValue(aDefault);
  std::string value;
  return FindCmdLineSwitch(aName, value, true) ? value : std::string(aDefault);
}

// Starts the server copy of this program with "-t <aMode> -nowait" (and, for a wss:// client URL,
// "-u wss://127.0.0.1:<its port>", so that the copy speaks what the clients expect where they
// expect it) and waits until it listens
// (it reports on a pipe) or gives up on it. The copy reads no input, writes to our output, and
// is ended with us: by the kernel should we die, by StopServerCopy otherwise.
void StartServerCopy(const std::string& aMode, const std::string& aClientURL) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) RaiseLastOSError();
  // The copy's end of the pipe is the only descriptor it inherits.
  int childEnd = fcntl(ready[1], F_DUPFD, 3);
  std::string exe = ProgramPath();
  std::vector<std::string> args = {exe, "-t", aMode, "-nowait"};
  if (UseCompletionPortServer()) args.push_back("-iocp");
  if (LowerCase(aClientURL).rfind("wss://", 0) == 0) {
    // The copy serves TLS on the port the clients are given (5450 when the URL names none).
    std::string host;
    Integer port = 0;
    bool tls = false;
    try {
      if (!ParseURLHostPort(aClientURL, host, port, tls)) port = 0;
    } catch (const Exception&) {
      port = 0;  // the client reports the URL it cannot use
    }
    if (port <= 0 || port > 65535) port = 5450;
    args.insert(args.end(), {"-u", "wss://127.0.0.1:" + IntToStr(port)});
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(std::string(cvrnReadyFdVariable) + "=", 0) != 0) env.emplace_back(*e);
  env.push_back(std::string(cvrnReadyFdVariable) + "=" + IntToStr(childEnd));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(childEnd);
  close(ready[1]);
  if (pid > 0) {
    GServerCopy = pid;
    pollfd p{ready[0], POLLIN, 0};
    // One byte when it listens; the end of the pipe when it failed and ended.
    if (poll(&p, 1, cServerCopyStartTimeout) > 0) {
      char b;
      ssize_t ignored = read(ready[0], &b, 1);
      (void)ignored;
    }
  }
  close(ready[0]);
}

// Waits for the server copy to end: for a while when it was told "exit", else it is ended at
// once. Nothing of it is left listening when the program returns.
void StopServerCopy(bool aToldToExit) {
  if (GServerCopy <= 0) return;
  pid_t pid = GServerCopy;
  GServerCopy = -1;
  int status = 0;
  if (aToldToExit) {
    for (int waited = 0; waited < cServerCopyStopTimeout; waited += 10) {
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      Sleep(10);
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
}

void RunClient() {
  std::string i = SwitchValue("i", "1");
  std::string n = SwitchValue("n", "100000");
  std::string u = SwitchValue("u", "ws://127.0.0.1:5450");
  std::string m = SwitchValue("m", "all");
  std::string w = SwitchValue("w", IntToStr(cvrnReplyTimeoutDefault).c_str());
  Integer instances = StrToInt(i);
  Integer number = StrToInt(n);
  Integer replyTimeout = StrToInt(w);
  if (replyTimeout < 0) throw EConvertError(Format("'%s' is not a valid reply time-out", {w}));
  TvrnLoadrun_WSClient* client = LoadrunClient();
  client->ReplyTimeout = replyTimeout;
  client->Initialize(m, u, instances, number);
  client->WaitWhileActive();
}

void LoadrunMain() {
  if (ParamCount() >= 1 && ParamStr(1) == "-h") {
    ShowHelp();
    return;
  }
  std::string t = SwitchValue("t", "both");
  std::string u = SwitchValue("u", "ws://127.0.0.1:5450");
  std::string m = SwitchValue("m", "all");
  std::string mode = LowerCase(t);
  if (mode == "client") {
    RunClient();
  } else if (mode == "server") {
    TvrnLoadrun_WSServer* server = LoadrunServer();
    server->Initialize(m, u, !FindCmdLineSwitch("nowait"));
    server->WaitWhileActive();
  } else if (mode == "server.sys") {
    TvrnLoadrun_HTTPAPI_Server* server = LoadrunHTTPAPIServer();
    server->Initialize(m, u, !FindCmdLineSwitch("nowait"));
    server->WaitWhileActive();
  } else if (mode == "both.sys") {
    StartServerCopy("server.sys", u);
    RunClient();
  } else {
    StartServerCopy("server", u);
    RunClient();
  }
}

}  // namespace

}  // namespace vrn

int main(int argc, char** argv) {
  using namespace vrn;
  InitProcess(argc, argv);
  try {
    LoadrunMain();
  } catch (const std::exception& e) {
    Report(ExceptionText(e));
  }
  // Runner threads end before the process does: clients disconnect, servers stop.
  try {
    FreeRunners();
  } catch (const std::exception& e) {
    Report(ExceptionText(e));
  }
  StopServerCopy(LoadrunClientSentExit());
  ReportOutputFailure();
  return RunFailed() ? 1 : 0;
}
