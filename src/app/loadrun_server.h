// The server side of the load test: an echo server that sends every text and binary message
// back on the connection it came from and stops when a client sends the text "exit" (or, when
// started without "-nowait", when the operator types it). TvrnLoadrun_WSServer runs the
// WebSocket server on the TCP transport ("server" mode), TvrnLoadrun_HTTPAPI_Server the server
// on the HTTP Server API ("server.sys" mode).
//
// Threads: the message handlers run on the server's connection threads and touch only their
// own connection and the Active flag; the console loop runs on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "loadrun_base.h"
#include "loadrun_limits.h"
#include "rtl/sysutils.h"

namespace vrn {

class TvrnWebSocketServer;
class TvrnWebSocketServer_HTTPAPI;
class TvrnWSConnection;
class TMemoryStream;

// The lines a server's listener says of its shortages, written on a thread of their own: the
// thread that reports a shortage (on server.sys the only I/O loop that accepts, under its URL
// group's lock) never waits for an output that does not take them. Where that thread could not
// be made (it is made once the server serves), a line is written on the reporting thread.
class TvrnLoadrun_ListenerLines {
 public:
  ~TvrnLoadrun_ListenerLines() { Finish(); }
  // Makes the writing thread; false when it could not be made.
  bool Start();
  // aLine to the error output, or to the copy's starter when aToStarter (falling back to the
  // error output when the starter cannot be told).
  void Add(const std::string& aLine, bool aToStarter);
  // Writes what is left and ends the thread.
  void Finish();

 private:
  struct TLine {
    std::string Text;
    bool ToStarter;
  };
  static void Write(const TLine& aLine);
  void Run();

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TLine> FLines;
  bool FEnding = false;
  std::thread FThread;
};

// What both server runners share: the method, the console wait and the echo handlers.
class TvrnLoadrun_EchoServer : public TvrnLoadrun_Base {
 public:
  explicit TvrnLoadrun_EchoServer(TComponent* AOwner = nullptr) : TvrnLoadrun_Base(AOwner) {}
  VRN_CLASSNAME(TvrnLoadrun_EchoServer)

  // Starts the echo server for "echo" or "all" (compared exactly); any other method starts
  // nothing. aWait: serve until the operator types "exit".
  void Initialize(const std::string& aMethod, const std::string& aURL, bool aWait);

 protected:
  virtual void ApplyURL(const std::string& aURL) = 0;
  virtual void StartEcho(const std::string& aURL);
  // Starts the server, then (with the wait) reads console lines until "exit".
  void ServeUntilExit();
  // Active := true on the server component.
  virtual void ActivateServer() = 0;
  // "[host:port]" the server serves.
  virtual std::string BindingText() = 0;
  // What the server, as it is set, takes besides its connections.
  virtual TvrnServerDemand Demand() = 0;

  // The echo handlers, the start-up and shutdown lines (aName " startup [host:port]") and
  // handlers that keep the errors of single connections out of the load test.
  template <class TServer>
  void BindHandlers(TServer& aServer, const std::string& aName) {
    aServer.OnMessage = [this](TvrnWSConnection* c, const std::string& t) { WSServerMessage(c, t); };
    aServer.OnBinary = [this](TvrnWSConnection* c, TMemoryStream& d) { WSServerBinary(c, d); };
    aServer.OnStartup = [this, aName](TObject*) {
      FStarted.store(true);
      Log(aName + " startup " + BindingText());
    };
    // A start that failed (a port taken) ends with the server's shutdown event too: only a
    // server that started says it shuts down.
    aServer.OnShutdown = [this, aName](TObject*) {
      if (FStarted.exchange(false)) Log(aName + " shutdown " + BindingText());
    };
    aServer.OnConnect = [](TvrnWSConnection*) {};
    aServer.OnDisconnect = [](TvrnWSConnection*, Integer) {};
    aServer.OnError = [](TvrnWSConnection*, const std::string&) {};
    // Of the server itself (no connection): a listener that cannot accept is said.
    aServer.OnException = [this, aName](TvrnWSConnection* c, Exception& e) {
      if (!c) WSServerListenerFailure(aName, e);
    };
  }
  // The listener could not accept for want of descriptors or memory (EIdSocketError 10024 or
  // 10055, EIdOutOfMemory), or a connection it accepted got no thread (EThread) or no memory
  // (EIdOutOfMemory): one line on the error output when the shortage begins and one when another
  // cause first comes, then one a minute at most while it lasts with every cause met and what it
  // cost (EIdAcceptShortage), and one as it stops with what it cost since; the run has failed. In
  // a server copy of the "both" modes the line goes to its starter instead, which ends the run
  // with it. Any other failure of the server itself is not the load test's. The lines are
  // written by FListenerLines.
  void WSServerListenerFailure(const std::string& aName, Exception& E);
  void WSServerMessage(TvrnWSConnection* Connection, const std::string& Text);
  void WSServerBinary(TvrnWSConnection* Connection, TMemoryStream& Data);

  // Words for a start that failed, after its text and address: why, and what to do.
  std::string StartFailureHint(const Exception& e);

  // The wss:// server's certificate file must be there to be read: raises EFOpenError, naming
  // the file and the reason, when it cannot be opened.
  void CheckCertificateFile();
  // Whether a line of the certificate file holds aMarker ("PRIVATE KEY-----").
  bool CertificateFileHolds(const std::string& aMarker);

  TvrnLrunServerMethods FMethod = lrwsEcho;
  bool FWait = false;
  // The server said it started (and has not said it shut down); written by its start-up and
  // shutdown events, which the activating and deactivating threads run one after the other.
  std::atomic<bool> FStarted{false};
  // The file a wss:// server loads its certificate, key and root from ('' without TLS).
  std::string FCertificateFile;
  // Writes the listener's lines (see WSServerListenerFailure); finished once the server stopped.
  TvrnLoadrun_ListenerLines FListenerLines;
  // The URL it serves.
  std::string FURL;
};

// The file, in the working folder, that a wss:// server reads its certificate, key and root from.
constexpr const char* cvrnCertificateFile = "vrn.pem";

class TvrnLoadrun_WSServer : public TvrnLoadrun_EchoServer {
 public:
  explicit TvrnLoadrun_WSServer(TComponent* AOwner = nullptr) : TvrnLoadrun_EchoServer(AOwner) {}
  VRN_CLASSNAME(TvrnLoadrun_WSServer)

  // Created on first read; freed (and so stopped) by the runner.
  TvrnWebSocketServer* WSServer();

 protected:
  void BeforeDestruction() override;
  void ApplyURL(const std::string& aURL) override;
  void ActivateServer() override;

 private:
  void FreeServer();
  // Of the first binding.
  std::string BindingText() override;
  TvrnServerDemand Demand() override;

  TvrnWebSocketServer* FWSServer = nullptr;
};

// The "server.sys" mode: the echo server on the HTTP Server API server.
class TvrnLoadrun_HTTPAPI_Server : public TvrnLoadrun_EchoServer {
 public:
  explicit TvrnLoadrun_HTTPAPI_Server(TComponent* AOwner = nullptr) : TvrnLoadrun_EchoServer(AOwner) {}
  VRN_CLASSNAME(TvrnLoadrun_HTTPAPI_Server)

  // Created on first read; freed (and so stopped) by the runner.
  TvrnWebSocketServer_HTTPAPI* WSServer();

 protected:
  void BeforeDestruction() override;
  // Host, Port and SSL from the URL (no certificate: an https start needs a bound thumbprint).
  void ApplyURL(const std::string& aURL) override;
  void ActivateServer() override;

 private:
  void FreeServer();
  std::string BindingText() override;
  TvrnServerDemand Demand() override;

  TvrnWebSocketServer_HTTPAPI* FWSServer = nullptr;
};

// The process-wide server runners, made on first use.
TvrnLoadrun_WSServer* LoadrunServer();
TvrnLoadrun_HTTPAPI_Server* LoadrunHTTPAPIServer();
void FreeLoadrunServers();

// Set in the environment of a server copy started by the "both" modes: the descriptor on which
// the copy reports, with one byte, that its server listens; afterwards, with a line, a failure
// that ends the run (its listener cannot accept for want of descriptors).
constexpr const char* cvrnReadyFdVariable = "VRN_LOADRUN_READY_FD";

// The server runs on the completion-port engine (IOHandlerType iohIOCP) when the command line
// has the switch -iocp or this variable is "iocp"; a server copy of the "both" modes inherits
// the variable and is given the switch.
constexpr const char* cvrnIOHandlerVariable = "VRN_LOADRUN_IOHANDLER";
bool UseCompletionPortServer();

// What the server of a server copy takes besides its connections, on this machine: the
// "server.sys" mode's when aServerSys, else the "server" mode's (on the completion port when
// aCompletionPort), with the settings the runner gives it.
TvrnServerDemand ServerCopyDemand(bool aServerSys, bool aCompletionPort);

}  // namespace vrn
