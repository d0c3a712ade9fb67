// TServerThreadOf<TServer>: the start/stop thread of a server, one change of Active off the
// calling thread ("start", "stop" or "restart"). It frees itself. It reaches its server only
// through the server's gate, which the server closes (waiting for every thread inside) before it
// goes, so a pending thread never touches a freed server.
//
// TServer supplies ServerThreadGate(), Active(), SetActive(bool), EnterCS()/LeaveCS() (the
// change runs under the component's main lock) and ReStartTimeOut (ms a restart waits for its
// stop). Both WebSocket servers use it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn {

template <class TServer>
class TServerThreadOf : public TThread {
 public:
  // Shared by a server and its start/stop threads.
  struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    TServer* Server = nullptr;
    int Users = 0;
    int Threads = 0;
  };
  using TGatePtr = std::shared_ptr<TGate>;

  // Each starts a thread for "start", "stop" or "restart".
  static void Start(TServer* aServer) { Make<TServerThreadOf>("start", aServer); }
  static void Stop(TServer* aServer) { Make<TServerThreadOf>("stop", aServer); }
  static void ReStart(TServer* aServer) { Make<TServerThreadOf>("restart", aServer); }
  // Stores both and starts at once.
  TServerThreadOf(const std::string& aMethod, TServer* aServer)
      : TThread(false), FGate(aServer ? aServer->ServerThreadGate() : nullptr), FMethod(aMethod) {
    SetFreeOnTerminate(true);
    if (FGate) {
      std::lock_guard<std::mutex> g(FGate->Lock);
      ++FGate->Threads;
    }
  }
  VRN_CLASSNAME(TServerThread)

  // Closes aGate to new threads and waits until none is inside (the server's end).
  static void CloseGate(TGate& aGate) {
    std::unique_lock<std::mutex> lock(aGate.Lock);
    aGate.Server = nullptr;
    aGate.Changed.wait(lock, [&] { return aGate.Users == 0; });
  }
  // Threads of aGate that have not ended.
  static int Pending(TGate& aGate) {
    std::lock_guard<std::mutex> g(aGate.Lock);
    return aGate.Threads;
  }

 protected:
  void Execute() override {
    if (!FGate) return;
    try {
      if (FMethod == "start") SetActive(true);
      else if (FMethod == "stop") SetActive(false);
      else if (FMethod == "restart") ReStartServer();
    } catch (...) {
      // A failed change is not reported; the watchdog tries again at its next tick.
    }
    std::lock_guard<std::mutex> g(FGate->Lock);
    --FGate->Threads;
    FGate->Changed.notify_all();
  }

 private:
  // Runs aUse with the server while it has not begun to go; false when it has.
  bool WithServer(const std::function<void(TServer&)>& aUse) {
    TServer* server;
    {
      std::lock_guard<std::mutex> g(FGate->Lock);
      server = FGate->Server;
      if (!server) return false;
      ++FGate->Users;
    }
    auto release = [this] {
      std::lock_guard<std::mutex> g(FGate->Lock);
      --FGate->Users;
      FGate->Changed.notify_all();
    };
    try {
      aUse(*server);
    } catch (...) {
      release();
      throw;
    }
    release();
    return true;
  }

  void SetActive(bool aValue) {
    WithServer([aValue](TServer& aServer) {
      aServer.EnterCS();
      try {
        aServer.SetActive(aValue);
      } catch (...) {
        aServer.LeaveCS();
        throw;
      }
      aServer.LeaveCS();
    });
  }

  void ReStartServer() {
    Integer timeOut = 0;
    if (!WithServer([&](TServer& aServer) {
          timeOut = aServer.ReStartTimeOut;
          if (aServer.Active()) Stop(&aServer);
        }))
      return;
    // Between the polls the server is not held, so it may go meanwhile; a stop that never
    // completes ends the restart instead of keeping this thread for ever.
    const uint64_t start = GetTickCount64();
    for (;;) {
      bool inactive = false;
      if (!WithServer([&](TServer& aServer) { inactive = !aServer.Active(); })) return;
      if (inactive) break;
      if (GetTickCount64() - start >= static_cast<uint64_t>(std::max<Integer>(timeOut, 0))) return;
      Sleep(1);
    }
    WithServer([](TServer& aServer) { Start(&aServer); });
  }

  TGatePtr FGate;
  std::string FMethod;
};

}  // namespace vrn
