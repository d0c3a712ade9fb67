// Entry of the load-test program: reads the command line and hands the work to the client
// runner, the server runner, or both (a second copy of the program serves while this one runs
// the clients). An exception that leaves the main routine is printed as "ClassName: message".
//
// Exit code: 0 when the run printed no error; 1 when it did (a bad switch, an exception, a
// connection that failed or ended early, a reply that did not come or was not the echo, a
// server copy that could not start or could not accept, was stopped, would not end, or ended by
// a signal or with a failure code of its own, a server that could not accept) or when standard
// output could not be written, which is then said on standard error. A "both" mode's run ended
// by SIGTERM, SIGINT or SIGHUP ends its server copy first and then ends by that signal.
//
// The switches are all read and checked before anything starts, so a bad one ends the run
// with its error and nothing half begun.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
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
constexpr const char* RSCopyEndedBySignal = "The server copy ended by signal %d (%s)";
constexpr const char* RSCopyEndedWithCode = "The server copy ended with exit code %d";

// The server copy while it is this run's to end (-1: none, or taken by whoever ends it: the run's
// end, the copy's watch, or a signal that ends the run). Taken with an exchange, so exactly one
// of them signals and reaps it: no other may signal a number that may have been given to
// another process meanwhile.
std::atomic<pid_t> GServerCopy{-1};
// The grace of EndServerCopy (read once: the signal handler may not read the environment).
int GCopyGraceMs = 5000;
// The run sent the copy SIGTERM, or SIGKILL: an end by that signal is the run's doing.
std::atomic<bool> GCopyTermSent{false};
std::atomic<bool> GCopyKillSent{false};
// The copy's end was judged (and said when it failed): once, by whoever saw it first.
std::atomic<bool> GCopyEndJudged{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler takes the copy and marks its end");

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

// What went to standard error because standard output failed (under its lock: the copy's watch
// reports too).
std::mutex GShownOnErrorLock;
std::vector<std::string> GShownOnError;

// A line of the program's own (an exception's text): on standard error when standard output
// fails. From any thread.
void Report(const std::string& aText) {
  MarkRunFailed();
  const std::string line = ConsoleLine(aText);
  try {
    WriteLn(line);
  } catch (const EInOutError& e) {
    NoteOutputFailure(ExceptionText(e));
    WriteErrLn(line);
    std::lock_guard<std::mutex> g(GShownOnErrorLock);
    GShownOnError.push_back(line);
  }
}

// The console's failure, on standard error unless it was said there already. A server copy of
// the "both" modes writes to its starter's output, whose failure the starter says.
void ReportOutputFailure(bool aServerCopy) {
  const std::string lost = ConsoleLine(OutputFailure());
  if (lost.empty() || aServerCopy) return;
  {
    std::lock_guard<std::mutex> g(GShownOnErrorLock);
    for (const std::string& shown : GShownOnError)
      if (shown == lost) return;
  }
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

// A signal's name ("SIGSEGV"), or "" for one this list does not have.
const char* SignalName(int aSignal) {
  switch (aSignal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return "";
  }
}

// How the copy ended: by a signal, or with an exit code.
struct TCopyEnd {
  bool Signalled = false;
  int Value = 0;
};
TCopyEnd CopyEndOf(int aStatus) {
  if (WIFSIGNALED(aStatus)) return {true, WTERMSIG(aStatus)};
  return {false, WIFEXITED(aStatus) ? WEXITSTATUS(aStatus) : 0};
}

// The copy's end, once it is known: one that this run did not cause and that is no success (a
// signal other than the run's own SIGTERM or SIGKILL, a non-zero exit code) is a failure of the
// run, said in one line (a failure code while the shared output failed is that failure); aAbort,
// when given, ends the rounds with that line instead. Only the first call for the copy judges.
void JudgeCopyEnd(const TCopyEnd& aEnd, TvrnLoadrun_WSClient* aAbort = nullptr) {
  if (GCopyEndJudged.exchange(true)) return;
  std::string line;
  if (aEnd.Signalled) {
    const bool ours =
        (aEnd.Value == SIGTERM && GCopyTermSent.load()) || (aEnd.Value == SIGKILL && GCopyKillSent.load());
    if (!ours) {
      const char* name = SignalName(aEnd.Value);
      line = Format(RSCopyEndedBySignal, {aEnd.Value, *name ? std::string(name) : "signal " + IntToStr(aEnd.Value)});
    }
  } else if (aEnd.Value != 0) {
    // A copy writes to the run's output: when that failed, its failure code is that same
    // failure, said once (on the error output, by the run), and the run has failed already.
    if (!OutputFailure().empty()) return;
    line = Format(RSCopyEndedWithCode, {aEnd.Value});
  }
  if (line.empty()) return;
  if (aAbort && aAbort->AbortRun(line)) return;
  if (aEnd.Signalled) {
    Report(line);
    return;
  }
  // So too when the output fails as the code is said (the copy's write failed first): the
  // output's failure is said, once, on the run's way out, and not this line besides.
  MarkRunFailed();
  try {
    WriteLn(ConsoleLine(line));
  } catch (const EInOutError& e) {
    NoteOutputFailure(ExceptionText(e));
  }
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

// Ends the copy aPid, which the caller took (GServerCopy): SIGTERM, and SIGCONT so that a stopped
// copy gets it; SIGKILL when it has not ended within the grace, which is said. Waits for it
// within bounds only: nothing can hold the run for ever (one left in the kernel's hands after
// SIGKILL too is left to it). VStatus: how it ended; false when it was not seen to end.
bool EndServerCopy(pid_t aPid, int& VStatus) {
  GCopyTermSent.store(true);
  kill(aPid, SIGTERM);
  kill(aPid, SIGCONT);
  const int grace = GCopyGraceMs;
  const uint64_t start = GetTickCount64();
  auto ended = [&] {
    for (;;) {
      const pid_t pid = waitpid(aPid, &VStatus, WNOHANG);
      if (pid == aPid || (pid < 0 && errno == ECHILD)) return true;
      if (GetTickCount64() - start >= static_cast<uint64_t>(grace)) return false;
      Sleep(10);
    }
  };
  if (ended()) return true;
  Report(Format(RSCopyKilled, {grace}));
  GCopyKillSent.store(true);
  kill(aPid, SIGKILL);
  const uint64_t killed = GetTickCount64();
  for (;;) {
    const pid_t pid = waitpid(aPid, &VStatus, WNOHANG);
    if (pid == aPid || (pid < 0 && errno == ECHILD)) return pid == aPid;
    if (GetTickCount64() - killed >= static_cast<uint64_t>(grace) + 1000) return false;
    Sleep(10);
  }
}

// Ends the copy and judges how it ended (a copy ended by the run's signals is no failure).
void EndAndJudgeServerCopy(pid_t aPid) {
  int status = 0;
  if (EndServerCopy(aPid, status)) JudgeCopyEnd(CopyEndOf(status));
}

// A signal that ends the run (SIGTERM, SIGINT, SIGHUP) ends its copy first, as the run's own end
// does: SIGTERM and SIGCONT, SIGKILL after the grace. Then the run ends by that signal, with the
// exit status its sender expects. Only what a signal handler may call.
void EndCopyAndRaise(int aSignal) {
  const pid_t pid = GServerCopy.exchange(-1);
  if (pid > 0) {
    auto now = [] {
      timespec t{};
      clock_gettime(CLOCK_MONOTONIC, &t);
      return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    auto reaped = [&](int64_t aWithin) {
      const int64_t start = now();
      for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (now() - start >= aWithin) return false;
        const timespec step{0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
      }
    };
    // The copy's end is the run's doing: the watch, should it see it, has nothing to say, nor
    // have the clients whose server goes: the run ends silent, as it would without a copy.
    GCopyEndJudged.store(true);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(null);
    }
    GCopyTermSent.store(true);
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    if (!reaped(GCopyGraceMs)) {
      GCopyKillSent.store(true);
      kill(pid, SIGKILL);
      reaped(GCopyGraceMs + 1000);
    }
  }
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  sigaction(aSignal, &original, nullptr);
  // Pending until the handler returns, and then it ends the process.
  raise(aSignal);
}

// From here on a signal that ends the run ends its copy first. A signal the run was started to
// ignore (SIGINT and SIGHUP of a background job, say) stays ignored.
void EndCopyWithTheRun() {
  GCopyGraceMs = CopyGrace();
  // The copy's end is read (its status, and its number is ours until then): a SIGCHLD the run
  // was started to ignore would have the system reap it unread.
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = EndCopyAndRaise;
    sigemptyset(&handler.sa_mask);
    for (const int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&handler.sa_mask, other);
    sigaction(signal, &handler, nullptr);
  }
}

// Watches the server copy for the whole run once it serves. A line on its pipe is a failure that
// ends the run (the copy cannot accept for want of descriptors), handed to the client runner at
// once. A copy found stopped (it serves nothing, and would hold the clients for as long as it
// stays so, whatever their reply time-out) is said, ended, and the rounds with it. The pipe's end
// is the copy's end: one by a signal or with a failure code is said, and the rounds end. Its
// thread ends then, or when stopped.
class TServerCopyWatch {
 public:
  // Takes the pipe's reading end.
  void Start(int aReports, pid_t aCopy, TvrnLoadrun_WSClient* aClient) {
    FReports = aReports;
    FCopy = aCopy;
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
  // How often the copy is looked at for a stop (ms).
  static constexpr int cLookEvery = 100;

  void Run() {
    std::string pending;
    for (;;) {
      pollfd p[2] = {{FReports, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      const int r = poll(p, 2, cLookEvery);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && p[1].revents != 0) return;
      if (r > 0 && p[0].revents != 0) {
        char buffer[512];
        const ssize_t n = read(FReports, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          CopyEnded();
          return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
          FClient->AbortRun(pending.substr(0, end));
        continue;
      }
      if (CopyStopped(FCopy)) {
        CopyFoundStopped();
        return;
      }
    }
  }

  // Said, and ended before the clients are told to end: a stopped server answers no close, and
  // each of them would wait its close time-out for it.
  void CopyFoundStopped() {
    // Ended by this thread from here: the run's end, or a signal, may have taken it already.
    const pid_t pid = GServerCopy.exchange(-1);
    if (pid <= 0) return;
    auto end = [pid] { EndAndJudgeServerCopy(pid); };
    if (!FClient->AbortRun(RSCopyStopped, end)) {
      Report(RSCopyStopped);
      end();
    }
  }

  // The copy closed its pipe as it ended: how it ended is read (it is left to the run's end to
  // reap), a moment after, once the system has it.
  void CopyEnded() {
    siginfo_t info{};
    const uint64_t start = GetTickCount64();
    for (;;) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(FCopy), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
      if (info.si_pid == FCopy) break;
      if (GetTickCount64() - start >= 2000) return;
      Sleep(10);
    }
    TCopyEnd end;
    end.Signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    end.Value = info.si_status;
    JudgeCopyEnd(end, FClient);
  }

  int FReports = -1;
  int FWake[2] = {-1, -1};
  pid_t FCopy = -1;
  TvrnLoadrun_WSClient* FClient = nullptr;
  std::thread FThread;
};

TServerCopyWatch GServerCopyWatch;

// Starts the server copy of this program with "-t <aMode> -nowait -u <aURL>" (and "-iocp" when
// this run's server engine is the completion port) and waits until it says it serves (one byte
// on a pipe). True then, and the copy is watched (see TServerCopyWatch), with aClient told of
// what ends the run; false when it ended first (its error is on our shared output) or did not
// answer in time (it is ended): that is said, and the run has failed. The copy reads no input,
// writes to our output, and never outlives the run: the kernel kills it (SIGKILL, which a
// stopped process cannot hold off) should this process die, and the run ends it in order
// otherwise (StopServerCopy), or on a signal that ends the run (EndCopyWithTheRun).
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
  EndCopyWithTheRun();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Not SIGTERM: a stopped copy would hold it, and outlive the run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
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
  // Noted at once, for a signal that ends the run meanwhile.
  if (pid > 0) GServerCopy.store(pid);
  close(childEnd);
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    RaiseLastOSError();
  }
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
    GServerCopyWatch.Start(ready[0], pid, aClient);
    return true;
  }
  close(ready[0]);
  // Ended here from now on (unless a signal that ends the run took it first).
  if (GServerCopy.exchange(-1) <= 0) return false;
  int status = 0;
  // It ended its pipe: it is ending, with its own error said.
  const TCopyState state = answered ? WaitForCopy(pid, cServerCopyStopTimeout, status) : csRunning;
  if (state == csEnded) {
    GCopyEndJudged.store(true);
    Report(Format(RSCopyFailed, {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}));
    return false;
  }
  // Stopped, silent, or not ending: said, and ended.
  if (stopped || state == csStopped) Report(RSCopyStoppedAtStart);
  else if (!answered) Report(Format(RSCopyNoAnswer, {cServerCopyStartTimeout}));
  else Report(Format(RSCopyNoEnd, {cServerCopyStopTimeout}));
  EndAndJudgeServerCopy(pid);
  return false;
}

// Waits for the server copy to end: for a while when it was told "exit", else it is ended at
// once (EndServerCopy). One that was stopped, or told "exit" and did not stop, is said to be
// ended, and the run has failed; so has one that ended by a signal or with a failure code of its
// own (JudgeCopyEnd). Nothing of it is left listening when the program returns, and nothing of
// it holds the program without a bound.
void StopServerCopy(bool aToldToExit) {
  const pid_t pid = GServerCopy.exchange(-1);
  if (pid <= 0) return;
  int status = 0;
  switch (WaitForCopy(pid, aToldToExit ? cServerCopyStopTimeout : 0, status)) {
    case csEnded: JudgeCopyEnd(CopyEndOf(status)); return;
    case csStopped: Report(RSCopyStopped); break;
    case csRunning:
      if (aToldToExit) Report(Format(RSCopyNoStop, {cServerCopyStopTimeout}));
      break;
  }
  EndAndJudgeServerCopy(pid);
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
