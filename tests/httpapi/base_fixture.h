// The transport-neutral server base over an in-memory transport: a connection whose request
// head the test sets and whose replies and frames land in a byte string, and a server that
// keeps its live list in a reader/writer-locked list, as the HTTP Server API server does.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "common/wait_until.h"
#include "httpapi/srw_locks.h"
#include "httpapi/ws_server_base.h"

namespace vrn::test {

class TTestConnection : public TvrnWSConnectionServer_Base {
 public:
  VRN_CLASSNAME(TTestConnection)

  // The request head, one line per element (no empty line).
  void SetHead(const std::vector<std::string>& aLines) {
    HeadersRequest()->Clear();
    for (const std::string& line : aLines) HeadersRequest()->Add(line);
  }
  std::string Output() {
    std::lock_guard<std::mutex> g(FLock);
    return FOut;
  }
  // Called from DisconnectPeer, as a transport that reports the peer's end at once would.
  std::function<void(TTestConnection&)> OnDropped;
  std::atomic<int> Drops{0};
  std::atomic<int> Unauthorized{0};

  TvrnWSHandShakeServer_Base* HandShake() override {
    if (!FHandshake) FHandshake = MakeOwned<TvrnWSHandShakeServer_Base>(HeadersRequest());
    return FHandshake.get();
  }
  void SendBasicUnauthorized() override { ++Unauthorized; }
  bool Active() override { return FBound.load(); }
  bool IsBound() override { return FBound.load(); }
  void DisconnectPeer() override {
    if (!FBound.exchange(false)) return;
    ++Drops;
    SetDisconnected(true);
    if (OnDropped) OnDropped(*this);
  }
  void ClearInputBuffer() override {}
  // The handshake, its reply lines sent as the descendant sends them.
  void DoRead(bool) override {
    if (Enabled()) return;
    DoHandshake();
    for (int i = 0; i < HeadersResponse()->Count(); ++i) WriteLine(HeadersResponse()->Get(i));
    WriteLine("");
    SetEnabled(true);
  }
  Integer BytesAvailable() override { return 0; }
  void ReadBytes(TIdBytes&, Integer) override {}
  void WriteBytes(const TIdBytes& aBytes) override {
    std::lock_guard<std::mutex> g(FLock);
    FOut.append(aBytes.begin(), aBytes.end());
  }
  void WriteLine(const std::string& aText) override {
    std::lock_guard<std::mutex> g(FLock);
    FOut += aText + "\r\n";
  }
  void BeginWrite() override {}
  void FlushWrite() override {}
  void EndWrite() override {}

 private:
  std::mutex FLock;
  std::string FOut;
  std::atomic<bool> FBound{true};
  TOwned<TvrnWSHandShakeServer_Base> FHandshake;
};
using TTestConnectionPtr = std::shared_ptr<TTestConnection>;

class TTestServer : public TvrnWSServer_Base {
 public:
  explicit TTestServer(TComponent* AOwner = nullptr) : TvrnWSServer_Base(AOwner) {}
  VRN_CLASSNAME(TTestServer)

  std::string Host() override { return "127.0.0.1"; }
  void SetHost(const std::string&) override {}
  Integer Port() override { return 80; }
  void SetPort(Integer) override {}
  TConnections* LockConnections() override { return FList.LockList(); }
  void UnLockConnections() override { FList.UnLockList(); }
  TConnections* ShareConnections() override { return FList.ShareList(); }
  void UnShareConnections() override { FList.UnShareList(); }

  // A new connection as the descendant makes one: the server's options and handlers copied in,
  // its end reported to the server.
  TTestConnectionPtr NewConnection(const std::vector<std::string>& aHead) {
    TTestConnectionPtr c = MakeShared<TTestConnection>();
    c->ServerOriginsAllowed = SecurityOptions()->OriginsAllowed;
    c->Protocol = GetProtocolsCommaText();
    BindServerConnectionEvents(*c);
    if (Authentication()->Enabled)
      c->OnAuthentication = [this](TvrnWSConnection* a, const std::string& u, const std::string& p, bool& ok) {
        OnServerAuthenticationEvent(a, u, p, ok);
      };
    c->OnDropped = [this](TTestConnection& d) {
      OnServerDisconnectEvent(std::static_pointer_cast<TvrnWSConnectionServer_Base>(d.shared_from_this()));
    };
    c->SetHead(aHead);
    return c;
  }
  // Classifies; an upgrade is listed and its handshake run, as the descendant does.
  Integer Serve(const TTestConnectionPtr& aConnection) {
    const Integer result = ClassifyRequest(aConnection);
    if (result == cvrnClassifyUpgrade) {
      AddConnection(aConnection);
      aConnection->DoRead(true);
      if (aConnection->OnUpdate) aConnection->OnUpdate(aConnection.get(), 1);
    } else if (result == cvrnClassifyAnswered && aConnection->Transport() == trpSSE) {
      AddConnection(aConnection);
    }
    return result;
  }

 protected:
  void ServerStarting() override {
    TvrnWSServer_Base::ServerStarting();
    SetActiveFlag(true);
  }
  void ServerStopping() override {
    TvrnWSServer_Base::ServerStopping();
    SetActiveFlag(false);
  }

 private:
  TvrnSRWLockListOf<TvrnWSConnectionServer_BasePtr> FList;
};

// A server made and freed the component way.
struct TBaseFixture {
  TBaseFixture() : Server(Make<TTestServer>(nullptr)) {}
  ~TBaseFixture() { Server->Free(); }
  TTestServer* Server;
};

inline std::vector<std::string> Upgrade(const std::string& aPath, const std::vector<std::string>& aExtra = {}) {
  std::vector<std::string> head = {"GET " + aPath + " HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket",
                                   "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                   "Sec-WebSocket-Version: 13"};
  head.insert(head.end(), aExtra.begin(), aExtra.end());
  return head;
}

}  // namespace vrn::test
