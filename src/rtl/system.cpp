#include "rtl/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn {

namespace {

std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}

std::mutex& ConsoleLock() {
  static std::mutex lock;
  return lock;
}

// Text to standard output, flushed; under the console lock. A write that fails (a closed output,
// a full disk) raises EInOutError and leaves the stream usable for the next try.
void WriteOutput(std::string_view aText) {
  errno = 0;
  bool written = std::fwrite(aText.data(), 1, aText.size(), stdout) == aText.size();
  written = std::fflush(stdout) == 0 && written;
  if (written) return;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  throw EInOutError(Format(SOutputError, {SysErrorMessage(static_cast<uint32_t>(error))}), static_cast<uint32_t>(error));
}

void LoadArgsFromProc() {
  auto& args = Args();
  if (!args.empty()) return;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(f, arg, '\0')) args.push_back(arg);
}

}  // namespace

void InitProcess(int argc, char** argv) {
  SetMainThread();
  auto& args = Args();
  args.assign(argv, argv + argc);
  std::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor the process was started without stays unusable: left free, the first
  // socket would take its number, and console lines would go to a peer or input come from one.
  // /dev/null opened for reading gives no input and refuses output, as the closed one did.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int stand = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stand >= 0 && stand != fd) {
      dup3(stand, fd, O_CLOEXEC);
      close(stand);
    }
  }
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int ParamCount() {
  LoadArgsFromProc();
  return static_cast<int>(Args().size()) - 1;
}

std::string ParamStr(int Index) {
  LoadArgsFromProc();
  if (Index == 0) return ProgramPath();
  if (Index < 0 || Index >= static_cast<int>(Args().size())) return {};
  return Args()[Index];
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  LoadArgsFromProc();
  return Args().empty() ? std::string() : Args()[0];
}

bool FindCmdLineSwitch(std::string_view Switch, std::string_view Chars, bool IgnoreCase) {
  for (int i = 1; i <= ParamCount(); ++i) {
    std::string s = ParamStr(i);
    if (s.empty() || Chars.find(s[0]) == std::string_view::npos) continue;
    std::string_view name = std::string_view(s).substr(1);
    if (IgnoreCase ? SameText(name, Switch) : name == Switch) return true;
  }
  return false;
}

bool FindCmdLineSwitch(std::string_view Switch, std::string& Value, bool IgnoreCase,
                       TCmdLineSwitchTypes SwitchTypes) {
  auto same = [&](std::string_view a) { return IgnoreCase ? SameText(a, Switch) : a == Switch; };
  for (int i = 1; i <= ParamCount(); ++i) {
    std::string s = ParamStr(i);
    if (s.size() < 2 || (s[0] != '-' && s[0] != '/')) continue;
    std::string_view body = std::string_view(s).substr(1);
    if (body.size() < Switch.size() || !same(body.substr(0, Switch.size()))) continue;
    if (body.size() == Switch.size()) {
      Value.clear();
      if (SwitchTypes.Contains(clstValueNextParam) && i < ParamCount()) {
        std::string next = ParamStr(i + 1);
        if (next.empty() || (next[0] != '-' && next[0] != '/')) Value = next;
      }
      return true;
    }
    // Longer than the name: the rest is the value ("-tclient", "-t:client"), so "-nowait"
    // also answers for the switch "n".
    if (!SwitchTypes.Contains(clstValueAppended)) continue;
    std::string_view rest = body.substr(Switch.size());
    if (rest[0] == ':') rest.remove_prefix(1);
    Value = std::string(rest);
    return true;
  }
  return false;
}

void WriteLn(std::string_view Text) {
  std::string line(Text);
  line += '\n';
  std::lock_guard<std::mutex> g(ConsoleLock());
  WriteOutput(line);
}

void Write(std::string_view Text) {
  std::lock_guard<std::mutex> g(ConsoleLock());
  WriteOutput(Text);
}

void WriteErrLn(std::string_view Text) {
  std::string line(Text);
  line += '\n';
  std::lock_guard<std::mutex> g(ConsoleLock());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool ReadLn(std::string& Line) {
  if (!std::getline(std::cin, Line)) return false;
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

}  // namespace vrn
