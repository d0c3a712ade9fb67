// Outside programs run to their end: the whole output and the exit code, and curl with the
// options every test wants.
#pragma once

#include <string>
#include <vector>

#include "common/peer_process.h"

namespace vrn::test {

// A program's whole output (stdout and stderr, the last line ends cut off) and its exit code.
inline std::string RunProgram(const std::vector<std::string>& aArgs, int* aExit = nullptr,
                              uint32_t aTimeoutMs = 60000) {
  TPeerProcess p(aArgs);
  const int code = p.Wait(aTimeoutMs);
  if (aExit) *aExit = code;
  std::string out = p.AllOutput(1000);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// curl with a time limit; "-s" and "-g" always.
inline std::string Curl(std::vector<std::string> aArgs, int* aExit = nullptr) {
  aArgs.insert(aArgs.begin(), {"curl", "-s", "-g", "--max-time", "30"});
  return RunProgram(aArgs, aExit);
}

}  // namespace vrn::test
