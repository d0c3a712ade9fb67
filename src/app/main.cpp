// Entry of the load-test program: reads the command line and hands the work to the client
// runner, the server runner, or both (a second copy of the program serves while this one runs
// the clients). An exception that leaves the main routine is printed as "ClassName: message".
//
// Exit code: 0 when the run printed no error; 1 when it did (a bad switch, an exception, a
// connection that failed or ended early, a reply that did not come or was not the echo, a
// server copy that could not start or could not accept, was stopped or would not end, a server
// that could not accept) or when standard output could not be written, which is then said on
// standard error.
//
// The switches are all read and checked before anything starts, so a bad one ends the run
// with its error and nothing half begun.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "loadrun_base.h"
#include "loadrun_client.h"
#include "loadrun_limits.h"
#include "loadrun_server.h"
#include "loadrun_url.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/system.h"
#include "rtl/threads.h"

extern char** environ;

namespace vrn {

namespace {

// How long the first copy waits for the server copy to say it serves, and for it to stop by
// itself once it was told "exit" (ms). Starting takes a moment; the bound is for a copy that
// hangs, so it is generous for a loaded machine.
constexpr int cServerCopyStartTimeout = 30000;
constexpr int cServerCopyStopTimeout = 10000;
// How long a copy that is to end is given after SIGTERM before SIGKILL (ms): it ends at once
// unless something holds it. The variable sets another (the tests' short one).
constexpr int cServerCopyGrace = 5000;
constexpr const char* cvrnCopyGraceVariable = "VRN_LOADRUN_COPY_GRACE_MS";

constexpr const char* RSBadCount = "the number of %s is a whole number of at least 1";
constexpr const char* RSCountTooLarge = "too large: the number of %s is at most %d";
constexpr const char* RSTooManyConnections = "too large: this machine allows at most %d %s at once; %s";
constexpr const char* RSNoConnections = "too large: this machine allows no connections now; %s";
constexpr const char* RSBadReplyTimeout = "the reply time-out is a whole number of milliseconds, 0 for none";
constexpr const char* RSUnknownClientMethod = "Unknown method '%s': the methods are echo, text, binary and all";
constexpr const char* RSUnknownServerMethod = "Unknown method '%s': the server's methods are echo and all";
constexpr const char* RSCopyFailed = "The server copy could not start (exit code %d): no round was run";
constexpr const char* RSCopyNoAnswer = "The server copy did not start serving within %d ms: no round was run";
constexpr const char* RSCopyStopped = "The server copy was stopped (by SIGSTOP or its terminal): it is ended";
constexpr const char* RSCopyStoppedAtStart =
    "The server copy was stopped (by SIGSTOP or its terminal) before it served: no round was run, and it is ended";
constexpr const char* RSCopyNoEnd =
    "The server copy could not start and did not end within %d ms: no round was run, and it is ended";
constexpr const char* RSCopyNoStop = "The server copy did not stop within %d ms of the clients' \"exit\": it is ended";
constexpr const char* RSCopyKilled = "The server copy did not end within %d ms of SIGTERM: it was killed (SIGKILL)";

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
  WriteLn("-w: reply time-out in ms [" + IntToStr(cvrnReplyTimeoutDefault) + "], checked every 100 ms");
}

// What went to standard error because standard output failed.
std::vector<std::string> GShownOnError;

// A line of the program's own (an exception's text): on standard error when standard output
// fails.
void Report(const std::string& aText) {
  MarkRunFailed();
  const std::string line = ConsoleLine(aText);
  try {
    WriteLn(line);
  } catch (const EInOutError& e) {
    NoteOutputFailure(ExceptionText(e));
    WriteErrLn(line);
    GShownOnError.push_back(line);
  }
}

// The console's failure, on standard error unless it was said there already. A server copy of
// the "both" modes writes to its starter's output, whose failure the starter says.
void ReportOutputFailure(bool aServerCopy) {
  const std::string lost = ConsoleLine(OutputFailure());
  if (lost.empty() || aServerCopy) return;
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

// A switch's value that cannot be taken: "-i '0': <what it takes>". A switch written apart from
// a negative number ("-i -5") has no value, as the number reads as a switch of its own: the
// number is shown as what was meant.
[[noreturn]] void BadValue(const char* aName, const std::string& aValue, const std::string& aRule) {
  std::string shown = aValue;
  for (int k = 1; shown.empty() && k < ParamCount(); ++k) {
    const std::string s = ParamStr(k);
    Integer ignored = 0;
    if (s.size() == 2 && (s[0] == '-' || s[0] == '/') && SameText(s.substr(1), aName) &&
        TryStrToInt(ParamStr(k + 1), ignored))
      shown = ParamStr(k + 1);
  }
  if (shown.empty()) throw EConvertError(Format("-%s without a value: %s", {aName, aRule}));
  throw EConvertError(Format("-%s '%s': %s", {aName, shown, aRule}));
}

// A whole number past the largest count (whose text the Integer reading takes for something
// else: 4294967295 reads as -1).
bool PastTheLargestCount(const std::string& aValue) {
  int64_t wide = 0;
  if (TryStrToInt64(aValue, wide)) return wide > std::numeric_limits<Integer>::max();
  const std::string digits = Trim(aValue);
  const size_t first = !digits.empty() && digits[0] == '+' ? 1 : 0;
  return digits.size() > first && digits.find_first_not_of("0123456789", first) == std::string::npos;
}

// Instances and requests: whole numbers of at least 1. A number too large to be read gets
// aTooLarge's rule, which says what may be given.
Integer CountValue(const char* aName, const char* aDefault, const char* aWhat,
                   const std::function<std::string()>& aTooLarge) {
  const std::string value = SwitchValue(aName, aDefault);
  Integer n = 0;
  if (PastTheLargestCount(value)) BadValue(aName, value, aTooLarge());
  if (!TryStrToInt(value, n) || n < 1) BadValue(aName, value, Format(RSBadCount, {aWhat}));
  return n;
}

// The rule of a count past the largest one: the largest, for requests; for instances the most
// connections this machine lets the run hold, as the connection-count check sees it.
std::string CountTooLarge(const char* aWhat) {
  return Format(RSCountTooLarge, {aWhat, std::numeric_limits<Integer>::max()});
}
std::string InstancesTooLarge(const TvrnServerDemand* aServerCopy) {
  std::string refusal;
  const Integer most = LargestConnectionCount(aServerCopy, refusal);
  if (refusal.empty()) return CountTooLarge("instances");
  if (most == 0) return Format(RSNoConnections, {refusal});
  return Format(RSTooManyConnections, {most, most == 1 ? "connection" : "connections", refusal});
}

// The client's switches, read and checked before anything starts.
struct TClientSwitches {
  std::string Method;
  TvrnLoadrunURL URL;
  Integer Instances = 0;
  Integer Number = 0;
  Integer ReplyTimeout = 0;
};

// The connections a run opens at once: the "all" series' rounds after the first have up to 1000.
Integer MostConnections(const TClientSwitches& aSwitches) {
  Integer most = aSwitches.Instances;
  if (aSwitches.Method == "all")
    for (const Integer n : cvrnAllSeriesInstances) most = n > most ? n : most;
  return most;
}

// The server a "both" mode's copy runs.
enum TServerCopy { scNone, scServer, scServerSys };

// The client's switches, read and checked before anything starts: the URL, and whether the
// process (with its server copy in the "both" modes) can hold the connections.
TClientSwitches ReadClientSwitches(TServerCopy aServerCopy) {
  TClientSwitches c;
  TvrnServerDemand copy;
  if (aServerCopy != scNone) copy = ServerCopyDemand(aServerCopy == scServerSys, UseCompletionPortServer());
  const TvrnServerDemand* demand = aServerCopy != scNone ? &copy : nullptr;
  c.Instances = CountValue("i", "1", "instances", [&] { return InstancesTooLarge(demand); });
  c.Number = CountValue("n", "100000", "requests", [] { return CountTooLarge("requests"); });
  const std::string w = SwitchValue("w", IntToStr(cvrnReplyTimeoutDefault).c_str());
  if (!TryStrToInt(w, c.ReplyTimeout) || c.ReplyTimeout < 0) BadValue("w", w, RSBadReplyTimeout);
  const std::string url = SwitchValue("u", "ws://127.0.0.1:5450");
  c.Method = SwitchValue("m", "all");
  if (c.Method != "echo" && c.Method != "text" && c.Method != "binary" && c.Method != "all")
    throw EArgumentException(Format(RSUnknownClientMethod, {c.Method}));
  c.URL = DecodeLoadrunURL(url);
  CheckConnectionCount(c.Instances, MostConnections(c), demand);
  return c;
}

// Watches the server copy's pipe once the copy serves: a line on it is a failure that ends the
// run (the copy cannot accept for want of descriptors), handed to the client runner at once.
// Its thread ends at the pipe's end (the copy ended) or when stopped.
class TServerCopyWatch {
 public:
  // Takes the pipe's reading end.
  void Start(int aReports, TvrnLoadrun_WSClient* aClient) {
    FReports = aReports;
    FClient = aClient;
    if (pipe2(FWake, O_CLOEXEC) != 0) RaiseLastOSError();
    FThread = std::thread([this] { Run(); });
  }
  // Ends the watch and waits for it (an abort it began is over then). Before the runners go.
  void Stop() {
    if (FThread.joinable()) {
      char b = 1;
      ssize_t ignored = write(FWake[1], &b, 1);
      (void)ignored;
      FThread.join();
    }
    for (int* fd : {&FReports, &FWake[0], &FWake[1]})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }

 private:
  void Run() {
    std::string pending;
    for (;;) {
      pollfd p[2] = {{FReports, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      char buffer[512];
      const ssize_t n = read(FReports, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        FClient->AbortRun(pending.substr(0, end));
    }
  }

  int FReports = -1;
  int FWake[2] = {-1, -1};
  TvrnLoadrun_WSClient* FClient = nullptr;
  std::thread FThread;
};

TServerCopyWatch GServerCopyWatch;

// Whether process aPid is stopped (SIGSTOP, or its terminal's stop): it serves nothing, and
// holds a SIGTERM until it is continued. A tracer's stop ("t": a debugger, or the leak checker
// of a sanitizer's build as the process ends) is another thing, and passes.
bool CopyStopped(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'T';
}

enum TCopyState { csEnded, csStopped, csRunning };

// Waits up to aMs for the copy aPid to end (its status in VStatus then), and no longer once it is
// found stopped.
TCopyState WaitForCopy(pid_t aPid, int aMs, int& VStatus) {
  const uint64_t start = GetTickCount64();
  for (;;) {
    const pid_t ended = waitpid(aPid, &VStatus, WNOHANG);
    if (ended == aPid || (ended < 0 && errno == ECHILD)) return csEnded;
    if (CopyStopped(aPid)) return csStopped;
    if (GetTickCount64() - start >= static_cast<uint64_t>(aMs)) return csRunning;
    Sleep(10);
  }
}

int CopyGrace() {
  Integer grace = 0;
  const char* value = std::getenv(cvrnCopyGraceVariable);
  return value && TryStrToInt(value, grace) && grace >= 0 ? grace : cServerCopyGrace;
}

// Ends the copy aPid: SIGTERM, and SIGCONT so that a stopped copy gets it; SIGKILL when it has
// not ended within the grace, which is said. Waits for it within bounds only: nothing can hold
// the run for ever (one left in the kernel's hands after SIGKILL too is left to it).
void EndServerCopy(pid_t aPid, int& VStatus) {
  kill(aPid, SIGTERM);
  kill(aPid, SIGCONT);
  const int grace = CopyGrace();
  const uint64_t start = GetTickCount64();
  auto ended = [&] {
    for (;;) {
      const pid_t pid = waitpid(aPid, &VStatus, WNOHANG);
      if (pid == aPid || (pid < 0 && errno == ECHILD)) return true;
      if (GetTickCount64() - start >= static_cast<uint64_t>(grace)) return false;
      Sleep(10);
    }
  };
  if (ended()) return;
  Report(Format(RSCopyKilled, {grace}));
  kill(aPid, SIGKILL);
  const uint64_t killed = GetTickCount64();
  while (waitpid(aPid, &VStatus, WNOHANG) == 0 && GetTickCount64() - killed < static_cast<uint64_t>(grace) + 1000)
    Sleep(10);
}

// Starts the server copy of this program with "-t <aMode> -nowait -u <aURL>" (and "-iocp" when
// this run's server engine is the completion port) and waits until it says it serves (one byte
// on a pipe). True then, and the pipe is watched for a failure the copy reports later (see
// TServerCopyWatch), which aClient is told of; false when it ended first (its error is on our
// shared output) or did not answer in time (it is ended): that is said, and the run has failed.
// The copy reads no input, writes to our output, and is ended with us: by the kernel should we
// die, by StopServerCopy otherwise.
bool StartServerCopy(const std::string& aMode, const std::string& aURL, TvrnLoadrun_WSClient* aClient) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) RaiseLastOSError();
  // The copy's end of the pipe is the only descriptor it inherits.
  int childEnd = fcntl(ready[1], F_DUPFD, 3);
  std::string exe = ProgramPath();
  std::vector<std::string> args = {exe, "-t", aMode, "-nowait", "-u", aURL};
  if (UseCompletionPortServer()) args.push_back("-iocp");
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
    // Its input is nothing, and no other descriptor of it is left open.
    int null = open("/dev/null", O_RDONLY);
    if (null > 0) {
      dup2(null, 0);
      close(null);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(childEnd);
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    RaiseLastOSError();
  }
  GServerCopy = pid;
  // One byte when it serves; the end of the pipe when it ended without serving. A copy found
  // stopped meanwhile will not serve until it is continued: it is not waited for.
  bool serving = false;
  bool answered = false;
  bool stopped = false;
  const uint64_t start = GetTickCount64();
  pollfd p{ready[0], POLLIN, 0};
  for (uint64_t waited = 0; waited < static_cast<uint64_t>(cServerCopyStartTimeout);
       waited = GetTickCount64() - start) {
    const int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(cServerCopyStartTimeout - waited, 100)));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      char b = 0;
      ssize_t n;
      do n = read(ready[0], &b, 1);
      while (n < 0 && errno == EINTR);
      answered = true;
      serving = n == 1;
      break;
    }
    if (r < 0 || (stopped = CopyStopped(pid))) break;
  }
  if (serving) {
    GServerCopyWatch.Start(ready[0], aClient);
    return true;
  }
  close(ready[0]);
  GServerCopy = -1;
  int status = 0;
  // It ended its pipe: it is ending, with its own error said.
  const TCopyState state = answered ? WaitForCopy(pid, cServerCopyStopTimeout, status) : csRunning;
  if (state == csEnded) {
    Report(Format(RSCopyFailed, {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}));
    return false;
  }
  // Stopped, silent, or not ending: said, and ended.
  if (stopped || state == csStopped) Report(RSCopyStoppedAtStart);
  else if (!answered) Report(Format(RSCopyNoAnswer, {cServerCopyStartTimeout}));
  else Report(Format(RSCopyNoEnd, {cServerCopyStopTimeout}));
  EndServerCopy(pid, status);
  return false;
}

// Waits for the server copy to end: for a while when it was told "exit", else it is ended at
// once (EndServerCopy). One that was stopped, or told "exit" and did not stop, is said to be
// ended, and the run has failed. Nothing of it is left listening when the program returns, and
// nothing of it holds the program without a bound.
void StopServerCopy(bool aToldToExit) {
  if (GServerCopy <= 0) return;
  pid_t pid = GServerCopy;
  GServerCopy = -1;
  int status = 0;
  switch (WaitForCopy(pid, aToldToExit ? cServerCopyStopTimeout : 0, status)) {
    case csEnded: return;
    case csStopped: Report(RSCopyStopped); break;
    case csRunning:
      if (aToldToExit) Report(Format(RSCopyNoStop, {cServerCopyStopTimeout}));
      break;
  }
  EndServerCopy(pid, status);
}

void RunClient(const TClientSwitches& aSwitches) {
  TvrnLoadrun_WSClient* client = LoadrunClient();
  client->ReplyTimeout = aSwitches.ReplyTimeout;
  client->Initialize(aSwitches.Method, aSwitches.URL.URL, aSwitches.Instances, aSwitches.Number);
  client->WaitWhileActive();
}

// A server mode's method: echo and all serve; text and binary are the client's and start
// nothing; anything else is refused.
void CheckServerMethod(const std::string& aMethod) {
  if (aMethod != "echo" && aMethod != "all" && aMethod != "text" && aMethod != "binary")
    throw EArgumentException(Format(RSUnknownServerMethod, {aMethod}));
}

void LoadrunMain() {
  if (ParamCount() >= 1 && ParamStr(1) == "-h") {
    ShowHelp();
    return;
  }
  std::string t = SwitchValue("t", "both");
  std::string mode = LowerCase(t);
  if (mode == "client") {
    RunClient(ReadClientSwitches(scNone));
  } else if (mode == "server" || mode == "server.sys") {
    std::string u = SwitchValue("u", "ws://127.0.0.1:5450");
    std::string m = SwitchValue("m", "all");
    CheckServerMethod(m);
    u = DecodeLoadrunURL(u).URL;
    TvrnLoadrun_EchoServer* server = mode == "server" ? static_cast<TvrnLoadrun_EchoServer*>(LoadrunServer())
                                                      : static_cast<TvrnLoadrun_EchoServer*>(LoadrunHTTPAPIServer());
    server->Initialize(m, u, !FindCmdLineSwitch("nowait"));
    server->WaitWhileActive();
  } else {
    // "both.sys", and "both" for any other type: a server copy of the program serves what the
    // clients are given, and only once it says so do they start.
    const TClientSwitches switches = ReadClientSwitches(mode == "both.sys" ? scServerSys : scServer);
    // Made before the copy starts: the copy's report may come before the first round.
    TvrnLoadrun_WSClient* client = LoadrunClient();
    if (!StartServerCopy(mode == "both.sys" ? "server.sys" : "server", switches.URL.ServerURL(), client)) return;
    RunClient(switches);
  }
}

}  // namespace

}  // namespace vrn

int main(int argc, char** argv) {
  using namespace vrn;
  InitProcess(argc, argv);
  // Read before the server says it serves, which takes the variable away.
  const bool serverCopy = std::getenv(cvrnReadyFdVariable) != nullptr;
  try {
    LoadrunMain();
  } catch (const std::exception& e) {
    Report(ExceptionText(e));
  }
  // The copy's watch first: an abort it is making uses the client runner.
  GServerCopyWatch.Stop();
  // Runner threads end before the process does: clients disconnect, servers stop.
  try {
    FreeRunners();
  } catch (const std::exception& e) {
    Report(ExceptionText(e));
  }
  StopServerCopy(LoadrunClientSentExit());
  ReportOutputFailure(serverCopy);
  return RunFailed() ? 1 : 0;
}
