// The HTTP Server API server on a loopback port of its own, with handlers that record what
// they saw: an echo of every text and binary message, and plain requests answered as the test
// says.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "common/event_recorder.h"
#include "common/loopback_ports.h"
#include "common/wait_until.h"
#include "httpapi/ws_server_httpapi.h"

namespace vrn::test {

struct THttpApiServerFixture {
  explicit THttpApiServerFixture(const std::function<void(TvrnWebSocketServer_HTTPAPI&)>& aSetup = nullptr,
                                 bool aStart = true)
      : Port(FreePort()) {
    Server.reset(Make<TvrnWebSocketServer_HTTPAPI>(nullptr));
    Server->SetPort(Port);
    Server->OnStartup = [this](TObject*) { ++Startups; };
    Server->OnShutdown = [this](TObject*) { ++Shutdowns; };
    Server->OnConnect = [this](TvrnWSConnection*) { ++Connects; };
    Server->OnDisconnect = [this](TvrnWSConnection*, Integer) { ++Disconnects; };
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnBinary = [](TvrnWSConnection* c, TMemoryStream& d) {
      d.SetPosition(0);
      c->WriteData(&d);
    };
    if (aSetup) aSetup(*Server);
    if (aStart) Start();
  }
  // Active := true, and the receive loop's start-up report.
  void Start() {
    const int before = Startups;
    Server->SetActive(true);
    WaitUntil([&] { return Startups > before; }, 10000);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port); }
  std::string URL(const std::string& aPath = "/") const { return "ws://127.0.0.1:" + std::to_string(Port) + aPath; }

  int Port;
  TOwned<TvrnWebSocketServer_HTTPAPI> Server;
  std::atomic<int> Startups{0};
  std::atomic<int> Shutdowns{0};
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
};

}  // namespace vrn::test
