// Outside programs the interoperability tests talk to: the Python websockets and Node ws peers
// under tests/peers. A peer runs as a child process whose output (stdout and stderr) the test
// reads line by line; the peer servers also end when their standard input closes, so none
// outlives a test process that dies.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/sysutils.h"

extern char** environ;

namespace vrn::test {

// Folder of the peer scripts.
inline std::string PeersDir() { return std::string(VRN_TESTS_DIR) + "/peers"; }

// Debian's interpreter, which has python3-websockets (a python3 earlier on PATH may not).
inline std::vector<std::string> PythonPeer(const std::string& aScript, std::vector<std::string> aArgs = {}) {
  aArgs.insert(aArgs.begin(), {"/usr/bin/python3", PeersDir() + "/" + aScript});
  return aArgs;
}

inline std::vector<std::string> NodePeer(const std::string& aScript, std::vector<std::string> aArgs = {}) {
  aArgs.insert(aArgs.begin(), {"node", PeersDir() + "/node/" + aScript});
  return aArgs;
}

class TPeerProcess {
 public:
  // Starts aArgs[0] (searched on PATH) with the rest as its arguments. Raises when it cannot start.
  explicit TPeerProcess(const std::vector<std::string>& aArgs) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    FOut = out[0];
    FIn = in[1];
    if (rc != 0) {
      Close();
      throw std::runtime_error("cannot start " + aArgs[0]);
    }
  }
  ~TPeerProcess() {
    if (FPid > 0 && FStatus < 0) {
      CloseInput();
      if (Wait(2000) < 0) {
        kill(FPid, SIGKILL);
        Wait(5000);
      }
    }
    Close();
  }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // The next line of output (without its line end) within aTimeoutMs, or nothing at the end of
  // the output or on time-out.
  std::optional<std::string> ReadLine(uint32_t aTimeoutMs) {
    uint64_t deadline = GetTickCount64() + aTimeoutMs;
    for (;;) {
      size_t eol = FPending.find('\n');
      if (eol != std::string::npos) {
        std::string line = FPending.substr(0, eol);
        FPending.erase(0, eol + 1);
        FOutput += line + "\n";
        return line;
      }
      uint64_t now = GetTickCount64();
      if (FOut < 0 || now >= deadline) return std::nullopt;
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) {
        close(FOut);
        FOut = -1;
        if (!FPending.empty()) FPending += '\n';
        continue;
      }
      FPending.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads lines until one begins with aPrefix and returns what follows the prefix.
  std::optional<std::string> WaitForLine(const std::string& aPrefix, uint32_t aTimeoutMs) {
    uint64_t deadline = GetTickCount64() + aTimeoutMs;
    for (;;) {
      uint64_t now = GetTickCount64();
      if (now >= deadline) return std::nullopt;
      std::optional<std::string> line = ReadLine(static_cast<uint32_t>(deadline - now));
      if (!line) return std::nullopt;
      if (line->compare(0, aPrefix.size(), aPrefix) == 0) return line->substr(aPrefix.size());
    }
  }

  // The port a peer server printed ("PORT <n>"), or 0.
  int Port(uint32_t aTimeoutMs = 20000) {
    std::optional<std::string> p = WaitForLine("PORT ", aTimeoutMs);
    return p ? std::stoi(*p) : 0;
  }

  // Writes aText to the peer's standard input.
  void WriteInput(const std::string& aText) {
    size_t done = 0;
    while (FIn >= 0 && done < aText.size()) {
      ssize_t n = write(FIn, aText.data() + done, aText.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  // Closes the peer's standard input (the peer servers end then).
  void CloseInput() {
    if (FIn >= 0) close(FIn);
    FIn = -1;
  }

  // The exit code once the process ended (128 + signal when killed), or -1 after aTimeoutMs.
  int Wait(uint32_t aTimeoutMs) {
    uint64_t deadline = GetTickCount64() + aTimeoutMs;
    while (FStatus < 0) {
      int status = 0;
      pid_t r = waitpid(FPid, &status, WNOHANG);
      if (r == FPid) {
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // What it wrote just before it ended is still in the pipe: Output() must hold it.
        while (ReadLine(100)) {
        }
        break;
      }
      if (GetTickCount64() >= deadline) return -1;
      // Drain the output meanwhile, so a chatty peer never blocks on a full pipe (with the
      // pipe at its end, the wait looks again every 10 ms instead of spinning).
      if (FOut >= 0) ReadLine(10);
      else poll(nullptr, 0, 10);
    }
    return FStatus;
  }

  pid_t Pid() const { return FPid; }

  // Everything read so far, line by line.
  const std::string& Output() const { return FOutput; }
  // Reads what is left of the output (until the end or aTimeoutMs) and returns all of it.
  const std::string& AllOutput(uint32_t aTimeoutMs = 5000) {
    while (ReadLine(aTimeoutMs)) {
    }
    return FOutput;
  }

 private:
  void Close() {
    CloseInput();
    if (FOut >= 0) close(FOut);
    FOut = -1;
  }

  pid_t FPid = -1;
  int FStatus = -1;
  int FOut = -1;
  int FIn = -1;
  std::string FPending;
  std::string FOutput;
};

}  // namespace vrn::test
