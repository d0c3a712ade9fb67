// Peers and recorders for the client tests, over loopback TCP with kernel-chosen ports:
// - TEchoServer: the transport's TCP server with the engine's connection and the smallest RFC
//   6455 server handshake (engine/tcp_link.h); it echoes every message and records how each
//   connection ended.
// - TRawServer: a listening socket that the test drives by hand, to answer the upgrade with
//   canned bytes and to see exactly what the client sent.
// - TClientEvents: what a TvrnWSClient reported, for waits and checks.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/ws_client.h"
#include "common/event_recorder.h"
#include "common/wait_until.h"
#include "engine/tcp_link.h"

namespace vrn::test {

// What a connect that should succeed may take: generous, since loaded machines and the
// sanitizers slow the handshake; a connect that succeeds returns at once.
constexpr int cConnectMs = 20000;

class TEchoServer {
 public:
  // aSetup runs on each new server connection before it is bound (after the echo handlers are
  // set, so it may replace them).
  explicit TEchoServer(std::function<void(TTCPTestConnection&)> aSetup = nullptr) : FSetup(std::move(aSetup)) {
    TIdStack::IncUsage();
    FServer.reset(Make<TIdTCPServer>(nullptr));
    TIdSocketHandle* binding = FServer->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    FServer->OnConnect = [this](TIdContext* AContext) {
      TTCPTestConnectionPtr connection = MakeShared<TTCPTestConnection>(true);
      connection->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
      connection->OnBinary = [](TvrnWSConnection* c, TMemoryStream& d) { c->WriteData(&d); };
      if (FSetup) FSetup(*connection);
      connection->SetTCPConnection(AContext->Connection());
      std::lock_guard<std::mutex> g(FLock);
      FConnections[AContext] = connection;
      FAll.push_back(connection);
      ++Accepted;
    };
    FServer->OnExecute = [this](TIdContext* AContext) {
      TTCPTestConnectionPtr connection = Of(AContext);
      try {
        if (!connection->ReadPass(true, 10)) FinishConnection(*connection);
      } catch (...) {
        connection->DisconnectPeer();
      }
    };
    FServer->OnDisconnect = [this](TIdContext* AContext) {
      TTCPTestConnectionPtr connection = Of(AContext);
      connection->SetTCPConnection(nullptr);
      std::lock_guard<std::mutex> g(FLock);
      FCloseCodes.push_back(connection->CloseCode());
      FConnections.erase(AContext);
      ++Ended;
    };
    FServer->SetActive(true);
    Port = FServer->Bindings()->Items(0)->Port();
  }
  ~TEchoServer() {
    FServer.reset();
    TIdStack::DecUsage();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(Port); }
  // The connections in the order they came, ended ones too.
  std::vector<TTCPTestConnectionPtr> Connections() {
    std::lock_guard<std::mutex> g(FLock);
    return FAll;
  }
  // The close code each ended connection received (0: none), in the order they ended.
  std::vector<Integer> CloseCodes() {
    std::lock_guard<std::mutex> g(FLock);
    return FCloseCodes;
  }

  Word Port = 0;
  std::atomic<int> Accepted{0};
  std::atomic<int> Ended{0};

 private:
  TTCPTestConnectionPtr Of(TIdContext* AContext) {
    std::lock_guard<std::mutex> g(FLock);
    return FConnections[AContext];
  }

  std::function<void(TTCPTestConnection&)> FSetup;
  TOwned<TIdTCPServer> FServer;
  std::mutex FLock;
  std::map<TIdContext*, TTCPTestConnectionPtr> FConnections;
  std::vector<TTCPTestConnectionPtr> FAll;
  std::vector<Integer> FCloseCodes;
};

// A listening socket on 127.0.0.1 and the one connection the test accepts from it.
class TRawServer {
 public:
  TRawServer() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(FListener, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &len);
    Port = ntohs(addr.sin_port);
  }
  ~TRawServer() {
    CloseClient();
    ::close(FListener);
  }
  TRawServer(const TRawServer&) = delete;
  TRawServer& operator=(const TRawServer&) = delete;

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(Port); }

  bool Accept(int aTimeoutMs = 5000) {
    if (!Wait(FListener, aTimeoutMs)) return false;
    CloseClient();
    FClient = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    FPending.clear();
    return FClient >= 0;
  }
  // The request head up to and with its empty line; "" when it did not come in time. The first
  // receive that brought part of it is kept in FirstReceive.
  std::string ReadHead(int aTimeoutMs = 5000) {
    uint64_t start = GetTickCount64();
    FirstReceive.clear();
    for (;;) {
      size_t end = FPending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = FPending.substr(0, end + 4);
        FPending.erase(0, end + 4);
        return head;
      }
      int left = aTimeoutMs - static_cast<int>(GetTickCount64() - start);
      if (left <= 0 || !Wait(FClient, left)) return {};
      char buf[65536];
      ssize_t n = ::recv(FClient, buf, sizeof buf, 0);
      if (n <= 0) return {};
      if (FirstReceive.empty()) FirstReceive.assign(buf, static_cast<size_t>(n));
      FPending.append(buf, static_cast<size_t>(n));
    }
  }
  // Up to aCount bytes (what is left over from the head first), fewer on time-out or close.
  std::string Receive(size_t aCount, int aTimeoutMs = 5000) {
    uint64_t start = GetTickCount64();
    while (FPending.size() < aCount) {
      int left = aTimeoutMs - static_cast<int>(GetTickCount64() - start);
      if (left <= 0 || !Wait(FClient, left)) break;
      char buf[65536];
      ssize_t n = ::recv(FClient, buf, sizeof buf, 0);
      if (n <= 0) break;
      FPending.append(buf, static_cast<size_t>(n));
    }
    std::string out = FPending.substr(0, std::min(aCount, FPending.size()));
    FPending.erase(0, out.size());
    return out;
  }
  bool Send(const std::string& aData) {
    size_t sent = 0;
    while (sent < aData.size()) {
      ssize_t n = ::send(FClient, aData.data() + sent, aData.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the client ends the connection within aTimeoutMs (what it sends is skipped).
  bool WaitClosed(int aTimeoutMs = 5000) {
    uint64_t start = GetTickCount64();
    for (;;) {
      int left = aTimeoutMs - static_cast<int>(GetTickCount64() - start);
      if (left <= 0 || !Wait(FClient, left)) return false;
      char buf[4096];
      ssize_t n = ::recv(FClient, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }
  void CloseClient() {
    if (FClient >= 0) ::close(FClient);
    FClient = -1;
  }
  // Ends the connection with a reset rather than an orderly close; false without one.
  bool Reset() {
    if (FClient < 0) return false;
    const linger abort{1, 0};
    ::setsockopt(FClient, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    CloseClient();
    return true;
  }

  // A 101 reply to aHead with the right accept value and aExtraLines after it.
  static std::string Reply101(const std::string& aHead, const std::string& aExtraLines = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           AcceptFor(aHead) + "\r\n" + aExtraLines + "\r\n";
  }
  static std::string AcceptFor(const std::string& aHead) {
    return TvrnWSHandshake::GetSecWebSocketAccept(HeaderValue(aHead, "Sec-WebSocket-Key"));
  }
  static std::string HeaderValue(const std::string& aHead, const std::string& aName) {
    size_t at = aHead.find("\r\n" + aName + ": ");
    if (at == std::string::npos) return {};
    size_t start = at + aName.size() + 4;
    return aHead.substr(start, aHead.find("\r\n", start) - start);
  }
  // An unmasked server frame.
  static std::string Frame(Byte aFirst, const std::string& aPayload) {
    std::string f(1, static_cast<char>(aFirst));
    if (aPayload.size() < 126) {
      f += static_cast<char>(aPayload.size());
    } else {
      f += static_cast<char>(126);
      f += static_cast<char>(aPayload.size() >> 8);
      f += static_cast<char>(aPayload.size() & 0xFF);
    }
    return f + aPayload;
  }

  Word Port = 0;
  std::string FirstReceive;

 private:
  static bool Wait(int aFd, int aTimeoutMs) {
    pollfd p{aFd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, aTimeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  int FListener = -1;
  int FClient = -1;
  std::string FPending;
};

// What one client reported, with counters for waits and the texts in a TEventRecorder.
struct TClientEvents {
  void Attach(TvrnWSClient& aClient) {
    aClient.OnConnect = [this](TvrnWSConnection*) { ++Connects; };
    aClient.OnDisconnect = [this](TvrnWSConnection*, Integer aCode) {
      FRecorded.Add("close", std::to_string(aCode));
      ++Disconnects;
    };
    aClient.OnError = [this](TvrnWSConnection*, const std::string& aError) {
      FRecorded.Add("error", aError);
      ++Errors;
    };
    aClient.OnException = [this](TvrnWSConnection* aConnection, Exception& E) {
      FRecorded.Add("exception", E.Message());
      FRecorded.Add("exception class", E.ClassName());
      if (!aConnection) ++ExceptionsWithoutConnection;
      ++Exceptions;
    };
    aClient.OnMessage = [this](TvrnWSConnection*, const std::string& aText) {
      FRecorded.Add("message", aText);
      ++Messages;
    };
    aClient.OnBinary = [this](TvrnWSConnection*, TMemoryStream& aData) {
      FRecorded.Add("binary",
                    std::string(reinterpret_cast<const char*>(aData.Memory()), static_cast<size_t>(aData.Size())));
      ++Binaries;
    };
  }
  std::vector<std::string> ExceptionTexts() const { return FRecorded.Get("exception"); }
  std::string LastException() const { return Last("exception"); }
  std::string LastExceptionClass() const { return Last("exception class"); }
  std::vector<std::string> ErrorTexts() const { return FRecorded.Get("error"); }
  std::vector<Integer> CloseCodes() const {
    std::vector<Integer> codes;
    for (const std::string& c : FRecorded.Get("close")) codes.push_back(std::stoi(c));
    return codes;
  }
  std::string Message(size_t aIndex) const { return FRecorded.At("message", aIndex); }
  std::string Binary(size_t aIndex) const { return FRecorded.At("binary", aIndex); }

  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> Errors{0};
  std::atomic<int> Exceptions{0};
  std::atomic<int> ExceptionsWithoutConnection{0};
  std::atomic<int> Messages{0};
  std::atomic<int> Binaries{0};

 private:
  std::string Last(const std::string& aKind) const {
    std::vector<std::string> all = FRecorded.Get(aKind);
    return all.empty() ? std::string() : all.back();
  }
  TEventRecorder FRecorded;
};

// A client made for one test and freed at its end.
inline TOwned<TvrnWebSocketClient> NewClient(const std::string& aURL, TClientEvents* aEvents = nullptr) {
  TOwned<TvrnWebSocketClient> client(Make<TvrnWebSocketClient>(nullptr));
  client->SetNotifyEvents(neNoSync);
  client->SetURL(aURL);
  if (aEvents) aEvents->Attach(*client);
  return client;
}

}  // namespace vrn::test
