// Doubles for the component tests: a WebSocket connection without a transport that records
// what the component sends, pings and drops, and a server and a client that supply the
// abstract operations of the component bases over a plain list of such connections.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ws_server_client_base.h"

namespace vrn::test {

class TTestWSConnection : public TvrnWSConnection {
 public:
  VRN_CLASSNAME(TTestWSConnection)

  std::string URL() override { return "/test"; }
  bool Active() override { return true; }

  void DoWriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) override {
    (void)aSize;
    (void)aStreaming;
    Record("T:" + aText);
  }
  void DoWriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) override {
    (void)aSize;
    (void)aStreaming;
    std::string data(static_cast<size_t>(aStream->Size()), '\0');
    aStream->SetPosition(0);
    aStream->ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    Record("B:" + data);
  }
  // A ping goes out at once; a peer that answers sends the pong back straight away.
  void SendPing(const std::string& aText) override {
    PingSent();
    PingCount.fetch_add(1);
    Record("P:" + aText);
    if (AnswerPings.load()) PongReceived(aText, true);
  }
  void DisconnectOnError() override { DropCount.fetch_add(1); }

  void Enable() { SetEnabled(true); }
  void SetCode(Integer aCode) { SetCloseCode(aCode); }

  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> g(FWritesLock);
    return FWrites;
  }

  // Sends fail with this text once the count of successful sends reaches FailAfter (-1: never).
  int FailAfter = -1;
  std::atomic<bool> AnswerPings{false};
  std::atomic<int> PingCount{0};
  std::atomic<int> DropCount{0};

 private:
  void Record(const std::string& aEntry) {
    std::lock_guard<std::mutex> g(FWritesLock);
    if (FailAfter >= 0 && static_cast<int>(FWrites.size()) >= FailAfter) throw TvrnWSException("send failed");
    FWrites.push_back(aEntry);
  }
  std::mutex FWritesLock;
  std::vector<std::string> FWrites;
};

using TTestWSConnectionPtr = std::shared_ptr<TTestWSConnection>;

inline TTestWSConnectionPtr NewTestConnection(TwsTransport aTransport = trpRFC6455) {
  TTestWSConnectionPtr connection = MakeShared<TTestWSConnection>();
  connection->SetTransport(aTransport);
  return connection;
}

// A server over a list of test connections: the heartbeat pings each and the time-out check
// drops the silent ones; timer exceptions go to the component's exception path.
class TTestServer : public TvrnWSComponent_Server {
 public:
  using TvrnWSComponent_Server::TvrnWSComponent_Server;
  VRN_CLASSNAME(TTestServer)

  void Add(const TvrnWSConnectionPtr& aConnection) {
    std::lock_guard<std::mutex> g(FLock);
    FConnections.push_back(aConnection);
  }

  void Broadcast(const std::string& aMessage, const std::string&, const std::string&, const std::string&,
                 const std::string&) override {
    for (const TvrnWSConnectionPtr& c : Snapshot()) c->WriteData(aMessage);
  }
  void Broadcast(TStream* aStream, const std::string&, const std::string&, const std::string&, const std::string&,
                 Integer aSize, TwsStreaming aStreaming) override {
    for (const TvrnWSConnectionPtr& c : Snapshot()) c->WriteData(aStream, aSize, aStreaming);
  }
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override {
    TvrnWSConnectionPtr c = ConnectionRegistry()->GetConnection(aGuid);
    if (!c) return false;
    c->WriteData(aMessage);
    return true;
  }
  bool WriteData(const std::string& aGuid, TStream* aStream, Integer aSize, TwsStreaming aStreaming) override {
    TvrnWSConnectionPtr c = ConnectionRegistry()->GetConnection(aGuid);
    if (!c) return false;
    c->WriteData(aStream, aSize, aStreaming);
    return true;
  }
  TList<TObject*>* LockList() override {
    FListLock.lock();
    FList.Clear();
    for (const TvrnWSConnectionPtr& c : Snapshot()) FList.Add(c.get());
    return &FList;
  }
  void UnLockList() override { FListLock.unlock(); }

  // One tick of the connections-free timer, run here.
  void Tick() { OnConnectionsFreeEvent(this); }

  std::atomic<int> HeartBeats{0};
  std::atomic<int> WatchDogFirings{0};
  // Runs first in every heartbeat.
  std::function<void()> DuringHeartBeat;

 protected:
  void OnHeartBeatEvent(TObject*) override {
    if (DuringHeartBeat) DuringHeartBeat();
    HeartBeats.fetch_add(1);
    for (const TvrnWSConnectionPtr& c : Snapshot()) c->Ping("hb");
    StartHeartBeatTimeout();
  }
  void OnHeartBeatTimeoutEvent(TObject*) override {
    for (const TvrnWSConnectionPtr& c : Snapshot()) CheckHeartBeatTimeout(c);
  }
  void OnHeartBeatExceptionEvent(TObject*, Exception& E) override { HandleComponentException(E.Message(), &E); }
  void OnHeartBeatTimeoutExceptionEvent(TObject*, Exception& E) override {
    HandleComponentException(E.Message(), &E);
  }
  void OnWatchDogEvent(TObject* Sender) override {
    WatchDogFirings.fetch_add(1);
    TvrnWSComponent_Server::OnWatchDogEvent(Sender);
  }
  void OnWatchDogExceptionEvent(TObject*, Exception& E) override { HandleComponentException(E.Message(), &E); }

 private:
  std::vector<TvrnWSConnectionPtr> Snapshot() {
    std::lock_guard<std::mutex> g(FLock);
    return FConnections;
  }
  std::mutex FLock;
  std::vector<TvrnWSConnectionPtr> FConnections;
  std::recursive_mutex FListLock;
  TList<TObject*> FList;
};

// A client whose sends and URL are only recorded.
class TTestClient : public TvrnWSComponent_WSClient {
 public:
  using TvrnWSComponent_WSClient::TvrnWSComponent_WSClient;
  VRN_CLASSNAME(TTestClient)

  void WriteData(const std::string&, Integer, TwsStreaming) override {}
  void WriteData(TStream*, Integer, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, Integer) override { return {}; }
  void SetURL(const std::string& aValue) override { URL = aValue; }
  bool Active() override { return FActive; }
  void SetActive(bool aValue) override {
    TvrnWSComponent_WSClient::SetActive(aValue);
    FActive = aValue;
  }
  // Lets the tests raise the base's connect event directly.
  void Connected(const TvrnWSConnectionPtr& aConnection) { DoConnectEvent(aConnection); }

  std::string URL;

 protected:
  void OnHeartBeatEvent(TObject*) override {}
  void OnHeartBeatTimeoutEvent(TObject*) override {}
  void OnHeartBeatExceptionEvent(TObject*, Exception&) override {}
  void OnHeartBeatTimeoutExceptionEvent(TObject*, Exception&) override {}
  void OnWatchDogExceptionEvent(TObject*, Exception&) override {}

 private:
  bool FActive = false;
};

}  // namespace vrn::test
