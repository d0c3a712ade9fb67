// The server side of the load test: an echo server that sends every text and binary message
// back on the connection it came from and stops when a client sends the text "exit" (or, when
// started without "-nowait", when the operator types it). TvrnLoadrun_WSServer runs the
// WebSocket server on the TCP transport ("server" mode); TvrnLoadrun_HTTPAPI_Server stands for
// the "server.sys" mode, which this build does not have.
//
// Threads: the message handlers run on the server's connection threads and touch only their
// own connection and the Active flag; the console loop runs on the main thread.
#pragma once

#include <string>

#include "loadrun_base.h"

namespace vrn {

class TvrnWebSocketServer;
class TvrnWSConnection;
class TMemoryStream;

class TvrnLoadrun_WSServer : public TvrnLoadrun_Base {
 public:
  explicit TvrnLoadrun_WSServer(TComponent* AOwner = nullptr) : TvrnLoadrun_Base(AOwner) {}
  VRN_CLASSNAME(TvrnLoadrun_WSServer)

  // Starts the echo server for "echo" or "all" (compared exactly); any other method starts
  // nothing. aWait: serve until the operator types "exit".
  void Initialize(const std::string& aMethod, const std::string& aURL, bool aWait);

  // Created on first read; freed (and so stopped) by the runner.
  TvrnWebSocketServer* WSServer();

 protected:
  void BeforeDestruction() override;
  virtual void ApplyURL(const std::string& aURL);
  virtual void StartEcho(const std::string& aURL);
  void ServeUntilExit();

 private:
  void FreeServer();
  void WSServerMessage(TvrnWSConnection* Connection, const std::string& Text);
  void WSServerBinary(TvrnWSConnection* Connection, TMemoryStream& Data);
  void WSServerStartup();
  void WSServerShutdown();
  // "[host:port]" of the first binding.
  std::string BindingText();

  TvrnWebSocketServer* FWSServer = nullptr;
  TvrnLrunServerMethods FMethod = lrwsEcho;
  bool FWait = false;
};

class TvrnLoadrun_HTTPAPI_Server : public TvrnLoadrun_Base {
 public:
  explicit TvrnLoadrun_HTTPAPI_Server(TComponent* AOwner = nullptr) : TvrnLoadrun_Base(AOwner) {}
  VRN_CLASSNAME(TvrnLoadrun_HTTPAPI_Server)

  // Raises ENotSupportedException: the server on the HTTP Server API is not part of this build.
  void Initialize(const std::string& aMethod, const std::string& aURL, bool aWait);
};

// The process-wide server runners, made on first use.
TvrnLoadrun_WSServer* LoadrunServer();
TvrnLoadrun_HTTPAPI_Server* LoadrunHTTPAPIServer();
void FreeLoadrunServers();

// Set in the environment of a server copy started by the "both" modes: the descriptor on which
// the copy reports, with one byte, that its server listens.
constexpr const char* cvrnReadyFdVariable = "VRN_LOADRUN_READY_FD";

// The server runs on the completion-port engine (IOHandlerType iohIOCP) when the command line
// has the switch -iocp or this variable is "iocp"; a server copy of the "both" modes inherits
// the variable and is given the switch.
constexpr const char* cvrnIOHandlerVariable = "VRN_LOADRUN_IOHANDLER";
bool UseCompletionPortServer();

}  // namespace vrn
