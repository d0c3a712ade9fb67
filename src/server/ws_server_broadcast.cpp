// Reaching many connections or one: broadcast (by channel, subprotocol and Guid lists),
// writes by Guid and pings; and keeping the server alive: the heartbeat pings, the heartbeat
// time-out that drops silent peers, and the watchdog that starts a stopped server again and can
// test a running one by connecting to itself.
//
// Walks take the live connections under the context-list lock and visit them after it, so a
// write that waits for a slow peer never holds up connects, disconnects or other walks, and a
// handler called during the walk may use the server freely.
#include "client/ws_client.h"
#include "engine/pack_helpers.h"
#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "server/ws_server.h"

namespace vrn {

namespace {
// The heartbeat's ping text: the local time to the millisecond.
constexpr const char* cPingTimeFormat = "yyyymmddhhnnsszzz";
}  // namespace

std::vector<TvrnWSConnectionServerPtr> TvrnWSServer_Net_Base::LiveConnections() {
  std::vector<TvrnWSConnectionServerPtr> connections;
  TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
  connections.reserve(static_cast<size_t>(contexts->Count()));
  for (int i = 0; i < contexts->Count(); ++i)
    if (TvrnWSConnectionServerPtr connection = ContextConnection((*contexts)[i])) connections.push_back(connection);
  return connections;
}

// ---------------------------------------------------------------------------------------------
// Broadcast and writes by Guid
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                      const std::string& aProtocol, const std::string& Exclude,
                                      const std::string& Include) {
  // Through the balancer, which sends it back to every server; here at once while the link is down.
  std::shared_ptr<TvrnWSLoadBalancerClient> link = LoadBalancer()->Enabled ? ExistingLoadBalancer() : nullptr;
  if (link && link->Broadcast(aMessage, aChannel, aProtocol, Exclude, Include)) return;
  DoBroadcast(aMessage, nullptr, opText, aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TvrnWSServer_Net_Base::Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                                      const std::string& Exclude, const std::string& Include, Integer aSize,
                                      TwsStreaming aStreaming) {
  std::shared_ptr<TvrnWSLoadBalancerClient> link = LoadBalancer()->Enabled ? ExistingLoadBalancer() : nullptr;
  if (link && link->Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming)) return;
  DoBroadcast("", aStream, opBinary, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

void TvrnWSServer_Net_Base::DoBroadcast(const std::string& aMessage, TStream* aStream, TOpcode aOpCode,
                                        const std::string& aChannel, const std::string& aProtocol,
                                        const std::string& Exclude, const std::string& Include, Integer aSize,
                                        TwsStreaming aStreaming) {
  // Guid lists compare without case (the lists' own comparison).
  TvrnDelimitedStringList excluded, included;
  if (!Exclude.empty()) excluded.SetDelimitedText(Exclude);
  if (!Include.empty()) included.SetDelimitedText(Include);
  const std::string protocol = UpperCase(aProtocol);

  auto visit = [&](const TvrnWSConnectionPtr& aConnection, bool aChannelMatched) {
    if (!aConnection) return;
    try {
      if (!aConnection->Enabled()) return;
      // A ping also goes to a connection that is closing: its answer tells whether it is there.
      if (aOpCode != opPing && aConnection->Disconnected()) return;
      if (excluded.Count() > 0 || !Include.empty()) {
        const std::string guid = aConnection->Guid();
        if (excluded.Count() > 0 && excluded.IndexOf(guid) >= 0) return;
        if (!Include.empty() && included.IndexOf(guid) < 0) return;
      }
      if (aOpCode == opPing) {
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, aConnection.get(), handled);
        if (auto* server = dynamic_cast<TvrnWSConnectionServer*>(aConnection.get())) server->CustomHeartBeat = handled;
        if (!handled) aConnection->Ping(aMessage);
        return;
      }
      if (aConnection->Transport() == trpHTTP2) return;
      if (UpperCase(aConnection->Protocol) != protocol) return;
      if (!aChannelMatched && !aConnection->Subscribed(aChannel)) return;
      if (aOpCode == opText) aConnection->WriteData(aMessage);
      else aConnection->WriteData(aStream, aSize, aStreaming);
    } catch (Exception& e) {
      // Reported for this connection (which is dropped); the others still get theirs.
      DoException(aConnection, e.Message(), &e);
    }
  };

  if (!aChannel.empty() && Optimizations()->Channels()->Enabled) {
    std::vector<TvrnWSConnectionPtr> members;
    ChannelRegistry()->GetConnections(aChannel, members);
    for (const TvrnWSConnectionPtr& connection : members) visit(connection, true);
    return;
  }
  std::vector<TvrnWSConnectionServerPtr> connections = LiveConnections();
  for (auto it = connections.rbegin(); it != connections.rend(); ++it) visit(*it, false);
}

bool TvrnWSServer_Net_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TvrnWSConnectionServerPtr connection = GetConnectionByGuid(aGuid);
  if (!connection) {
    // Held by another server behind the balancer: true only when a live link took it.
    std::shared_ptr<TvrnWSLoadBalancerClient> link = LoadBalancer()->Enabled ? ExistingLoadBalancer() : nullptr;
    return link && link->WriteData(aGuid, aMessage);
  }
  if (!connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aMessage);
  } catch (Exception& e) {
    DoError(connection, e.Message());
    return false;
  }
  return true;
}

bool TvrnWSServer_Net_Base::WriteData(const std::string& aGuid, TStream* aStream, Integer aSize,
                                      TwsStreaming aStreaming) {
  TvrnWSConnectionServerPtr connection = GetConnectionByGuid(aGuid);
  if (!connection) {
    std::shared_ptr<TvrnWSLoadBalancerClient> link = LoadBalancer()->Enabled ? ExistingLoadBalancer() : nullptr;
    return link && link->WriteData(aGuid, aStream, aSize, aStreaming);
  }
  if (!connection->Enabled() || connection->Disconnected()) return false;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (Exception& e) {
    DoError(connection, e.Message());
    return false;
  }
  return true;
}

void TvrnWSServer_Net_Base::DoPing(const std::string& aText) {
  DoBroadcast(aText.empty() ? FormatDateTime(cPingTimeFormat, Now()) : aText, nullptr, opPing, "", "", "", "", 0,
              stmNone);
}

// ---------------------------------------------------------------------------------------------
// Heartbeat
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::OnHeartBeatEvent(TObject*) {
  TTimerHandlerUse use(*this);
  if (!use.Entered) return;
  DoPing("");
  StartHeartBeatTimeout();
}

void TvrnWSServer_Net_Base::OnHeartBeatTimeoutEvent(TObject*) {
  TTimerHandlerUse use(*this);
  if (!use.Entered) return;
  for (const TvrnWSConnectionServerPtr& connection : LiveConnections()) {
    // A connection whose heartbeat the application answers itself is not timed here.
    if (connection->CustomHeartBeat) continue;
    // Reports "HeartBeat Timeout exceeded." and drops the connection when its pongs stopped.
    CheckHeartBeatTimeout(connection);
  }
}

// ---------------------------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::OnWatchDogEvent(TObject* Sender) {
  TTimerHandlerUse use(*this);
  if (!use.Entered) return;
  // Runs on the timer's thread with neNoSync, else on the main thread (the timer hands it over).
  if (!Active()) Start();
  else if (WatchDog()->Monitor()->Enabled && !WatchDogSelfTest()) ReStart();
  // Counts the tick; the watchdog stops once Attempts (above 0) ticks have run.
  TvrnWSComponent_Server::OnWatchDogEvent(Sender);
}

bool TvrnWSServer_Net_Base::WatchDogSelfTest() {
  // Only between startup and shutdown: the secret is what lets the test skip authentication.
  const std::string secret = WatchDogMonitorSecret();
  if (secret.empty()) return true;
  // The secret stays on this host where the binding allows (loopback for a wildcard one).
  const std::string host = WatchDogMonitorHost();
  Integer port = Port();
  TIdSocketHandles* bindings = Bindings();
  // The port the first binding listens on (the kernel's choice when it was given 0).
  if (bindings->Count() > 0 && bindings->Items(0)->Port() > 0) port = bindings->Items(0)->Port();
  if (FSSL && FSSLOptions->Port > 0) port = FSSLOptions->Port;
  const Integer timeOut = std::max<Integer>(SecondsToMs(WatchDog()->Monitor()->TimeOut), 1);

  TOwned<TvrnWSClient> client(Make<TvrnWSClient>(nullptr));
  client->SetNotifyEvents(neNoSync);
  client->Host = host;
  client->Port = port;
  client->IPVersion = host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
  client->TLS = FSSL;
  client->TLSOptions()->OpenSSL_Options()->APIVersion = FSSLOptions->OpenSSL_Options()->APIVersion;
  client->TLSOptions()->Version = FSSLOptions->Version;
  // Every step of the test is bounded by the monitor's time: the TCP connect, the reads, the
  // wait for the handshake.
  client->ConnectTimeout = timeOut;
  client->ReadTimeout = timeOut;
  client->WriteTimeout = timeOut;
  client->Options()->SetParameters("/" + secret);
  const bool connected = client->Connect(timeOut);
  client->Disconnect(timeOut);
  return connected;
}

}  // namespace vrn
