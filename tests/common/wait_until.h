// Bounded waits for tests: poll a condition, running the main thread's queued calls meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn::test {

// True as soon as Done() holds; false after TimeoutMs. On the main thread it keeps running
// queued and synchronised calls while it waits.
inline bool WaitUntil(const std::function<bool()>& Done, uint32_t TimeoutMs = 5000) {
  uint64_t start = GetTickCount64();
  while (!Done()) {
    if (GetTickCount64() - start > TimeoutMs) return false;
    if (IsMainThread()) CheckSynchronize(5);
    else Sleep(1);
  }
  return true;
}

// Runs the main thread's queued calls for about Ms milliseconds.
inline void PumpFor(uint32_t Ms) {
  uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < Ms) CheckSynchronize(5);
}

}  // namespace vrn::test
