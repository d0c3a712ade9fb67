// The server's side of the load-balancer link: the link's creation and life with the server,
// the control messages that announce the server, its bindings and its connections, and what
// the balancer asks of the server (ws_server.h).
#include "engine/pack_helpers.h"
#include "server/ws_server.h"

namespace vrn {

// Makes the link on the first call and returns the same one afterwards. The raw pointer is
// borrowed: FClientLoadBalancer owns the link, so the pointer must not be kept past
// FreeLoadBalancer. The methods that send go through ExistingLoadBalancer instead, so sending
// never creates a link.
TvrnWSLoadBalancerClient* TvrnWSServer_Net_Base::ClientLoadBalancer() {
  std::lock_guard<std::mutex> g(FLoadBalancerLock);
  if (FClientLoadBalancer) return FClientLoadBalancer.get();
  std::shared_ptr<TvrnWSLoadBalancerClient> link = MakeShared<TvrnWSLoadBalancerClient>(nullptr);
  link->Host = LoadBalancer()->Host;
  link->Port = LoadBalancer()->Port;
  // Zero or a negative value leaves the watchdog as the link was built. With 30, the interval
  // becomes 30 and the watchdog is enabled. This is read when the link is made, whereas
  // StartLoadBalancer copies host and port again at each start.
  if (LoadBalancer()->AutoRestart > 0) {
    link->WatchDog()->Interval = LoadBalancer()->AutoRestart;
    link->WatchDog()->Enabled = true;
  }
  link->OnConnect = [this](TvrnWSConnection* c) { OnLoadBalancerConnectEvent(c); };
  link->OnDisconnect = [this](TvrnWSConnection* c, Integer code) { OnLoadBalancerDisconnectEvent(c, code); };
  link->OnError = [this](TvrnWSConnection* c, const std::string& e) { OnLoadBalancerErrorEvent(c, e); };
  link->OnException = [this](TvrnWSConnection* c, Exception& e) { OnLoadBalancerExceptionEvent(c, e); };
  link->OnWriteDataText = [this](const std::string& guid, const std::string& t) {
    OnLoadBalancerWriteDataTextEvent(guid, t);
  };
  link->OnWriteDataBinary = [this](const std::string& guid, TStream* s) {
    OnLoadBalancerWriteDataBinaryEvent(guid, s);
  };
  link->OnBroadCastText = [this](const std::string& t, const std::string& c, const std::string& p, const std::string& x,
                                 const std::string& i) { OnLoadBalancerBroadCastTextEvent(t, c, p, x, i); };
  link->OnBroadCastBinary = [this](TStream* s, const std::string& c, const std::string& p, const std::string& x,
                                   const std::string& i, Integer size, TwsStreaming streaming) {
    OnLoadBalancerBroadCastBinaryEvent(s, c, p, x, i, size, streaming);
  };
  // Stored only once its events are set, so another thread cannot find a half-prepared link. If
  // something above throws, the field stays empty and the next call begins afresh.
  FClientLoadBalancer = std::move(link);
  return FClientLoadBalancer.get();
}

// Hands out a shared copy, or null when there is no link. The lock covers only the copy: the
// caller sends without holding it, and its copy keeps the link alive even if FreeLoadBalancer runs
// meanwhile.
std::shared_ptr<TvrnWSLoadBalancerClient> TvrnWSServer_Net_Base::ExistingLoadBalancer() {
  std::lock_guard<std::mutex> g(FLoadBalancerLock);
  return FClientLoadBalancer;
}

void TvrnWSServer_Net_Base::FreeLoadBalancer() {
  StopLoadBalancer();
  std::shared_ptr<TvrnWSLoadBalancerClient> link;
  {
    std::lock_guard<std::mutex> g(FLoadBalancerLock);
    // The move empties the field, so from here ExistingLoadBalancer returns null while the object
    // itself lives on in the local pointer.
    link = std::move(FClientLoadBalancer);
  }
  // Outside the lock: the link's read thread may be inside one of its events, about to look
  // for the link (it finds none and sends nothing), and the link waits for that thread. A
  // thread still sending through the link holds it until it is done; the last holder frees it.
  link.reset();
}

// With the option disabled it returns before a link is made, so every sender then finds none
// unless an earlier start created one.
void TvrnWSServer_Net_Base::StartLoadBalancer() {
  if (!LoadBalancer()->Enabled) return;
  TvrnWSLoadBalancerClient* link = ClientLoadBalancer();
  // The options may have changed since the link was made.
  link->Host = LoadBalancer()->Host;
  link->Port = LoadBalancer()->Port;
  link->Start();
}

void TvrnWSServer_Net_Base::StopLoadBalancer() {
  std::shared_ptr<TvrnWSLoadBalancerClient> link = ExistingLoadBalancer();
  if (!link) return;
  // No reconnect may follow the stop.
  link->StopWatchDog();
  link->Disconnect(link->DisconnectWaitTimeOut);
  // Stopped a second time to cover a watchdog that was switched on again while the disconnect was
  // waiting.
  link->StopWatchDog();
}

// Turns the first binding into an address that a connection from this same machine can be made to,
// falling back to IPv4 loopback when there are no bindings.
std::string TvrnWSServer_Net_Base::WatchDogMonitorHost() {
  TIdSocketHandles* bindings = Bindings();
  if (bindings->Count() == 0) return "127.0.0.1";
  const TIdSocketHandle* binding = bindings->Items(0);
  const std::string ip = binding->IP();
  const bool v6 = binding->IPVersion() == Id_IPv6;
  // The comparison is on text, so both the short and the written-out IPv6 forms are listed. An
  // empty address counts as listening on all interfaces.
  const bool any = ip.empty() || ip == "0.0.0.0" || ip == "::" || ip == "0:0:0:0:0:0:0:0";
  const bool loopback = StartsWithNoCase(ip, "127.") || ip == "::1" || ip == "0:0:0:0:0:0:0:1";
  if (any || loopback) return v6 ? "::1" : (loopback ? ip : "127.0.0.1");
  return ip;
}

// ---------------------------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------------------------

std::string TvrnWSServer_Net_Base::GetLoadBalancerConnectionMessage(TvrnWSConnection& aConnection, bool aActive) {
  TvrnWSLoadBalancerClientConnection message(nullptr);
  message.Active = aActive;
  message.Guid = aConnection.Guid();
  message.IP = aConnection.IP();
  message.Protocol = aConnection.Protocol;
  // Held so that the subscriptions stay the same between Count and Strings. The catch releases it
  // when building the text throws, and Write runs after it is released.
  aConnection.EnterCS(0);
  try {
    // Each channel ends with a line break, the last one too: "news" and "chat" give
    // "news\r\nchat\r\n".
    for (int i = 0; i < aConnection.Subscriptions()->Count(); ++i)
      message.Channel += aConnection.Subscriptions()->Strings(i) + "\r\n";
  } catch (...) {
    aConnection.LeaveCS(0);
    throw;
  }
  aConnection.LeaveCS(0);
  return message.Write();
}

void TvrnWSServer_Net_Base::SendLoadBalancerServerData() {
  std::shared_ptr<TvrnWSLoadBalancerClient> link = ExistingLoadBalancer();
  if (!link) return;
  TvrnWSLoadBalancerServerData message(nullptr);
  message.Guid = LoadBalancer()->Guid;
  link->SendText(message.Write());
}

// Sends one message per address from two sources: the sockets actually bound, if
// AutoRegisterBindings is set, then the lines configured by hand. An address present in both is
// sent twice.
void TvrnWSServer_Net_Base::SendLoadBalancerBindings() {
  std::shared_ptr<TvrnWSLoadBalancerClient> link = ExistingLoadBalancer();
  if (!link) return;
  TvrnWSLoadBalancerServerBinding message(nullptr);
  if (LoadBalancer()->AutoRegisterBindings) {
    TIdSocketHandles* bindings = Bindings();
    for (int i = 0; i < bindings->Count(); ++i) {
      const TIdSocketHandle* binding = bindings->Items(i);
      // One message object serves all addresses, so it is cleared to keep values of the previous
      // one out of the next.
      message.Clear();
      message.Host = binding->IP();
      message.Port = binding->Port();
      // TLS where the server speaks it on that port (not merely where the port number matches
      // an unused setting).
      bool ssl = false;
      if (SSL()) OnServerQuerySSLPortEvent(binding->Port(), ssl);
      message.SSL = ssl;
      link->SendText(message.Write());
    }
  }
  TStringList* lines = LoadBalancer()->Bindings();
  for (int i = 0; i < lines->Count(); ++i) {
    message.Clear();
    try {
      // A line that does not parse is skipped and the remaining lines are still sent.
      if (!ParseURLHostPort(lines->Strings(i), message.Host, message.Port, message.SSL)) continue;
    } catch (const Exception&) {
      continue;  // a port that is no number: not an address
    }
    link->SendText(message.Write());
  }
}

void TvrnWSServer_Net_Base::SendLoadBalancerConnections() {
  std::shared_ptr<TvrnWSLoadBalancerClient> link = ExistingLoadBalancer();
  if (!link) return;
  std::vector<TvrnWSConnectionServerPtr> connections;
  {
    // The context list is locked only while the connections are collected. Sending happens
    // afterwards, so a slow link does not hold up the list, and the shared pointers keep the
    // connections alive until then.
    TIdListLock<TIdContext> contexts(GetTCPServer()->Contexts());
    for (int i = 0; i < contexts->Count(); ++i)
      if (TvrnWSConnectionServerPtr c = ContextConnection((*contexts)[i])) connections.push_back(std::move(c));
  }
  for (const TvrnWSConnectionServerPtr& connection : connections) {
    if (connection->Internal) continue;
    // Caught per connection: one that fails is reported and the loop goes on to the next.
    try {
      link->SendText(GetLoadBalancerConnectionMessage(*connection, true));
    } catch (Exception& e) {
      DoException(connection, e.Message(), &e);
    }
  }
}

void TvrnWSServer_Net_Base::SendLoadBalancerReady() {
  if (std::shared_ptr<TvrnWSLoadBalancerClient> link = ExistingLoadBalancer()) link->SendText(cvrnLBServerReady);
}

void TvrnWSServer_Net_Base::HandleConnect(const TvrnWSConnectionPtr& Connection) {
  // The base handler runs first, and a failure to tell the balancer is reported rather than
  // thrown, so it does not undo the connect.
  TvrnWSComponent_Server::HandleConnect(Connection);
  if (!Connection || Connection->Internal || !LoadBalancer()->Enabled || IsDestroying()) return;
  std::shared_ptr<TvrnWSLoadBalancerClient> link = ExistingLoadBalancer();
  if (!link) return;
  try {
    link->SendText(GetLoadBalancerConnectionMessage(*Connection, true));
  } catch (Exception& e) {
    ReportException(Connection, e.Message(), &e);
  }
}

void TvrnWSServer_Net_Base::HandleDisconnect(const TvrnWSConnectionPtr& Connection) {
  // Connection is tested first because it may be null, and the later conditions rely on that.
  std::shared_ptr<TvrnWSLoadBalancerClient> link =
      Connection && !Connection->Internal && LoadBalancer()->Enabled && !IsDestroying() ? ExistingLoadBalancer()
                                                                                        : nullptr;
  if (link) {
    try {
      // Sent before the base handler, the reverse of HandleConnect, so the message describes the
      // connection as it was before that handler ran.
      link->SendText(GetLoadBalancerConnectionMessage(*Connection, false));
    } catch (Exception& e) {
      ReportException(Connection, e.Message(), &e);
    }
  }
  TvrnWSComponent_Server::HandleDisconnect(Connection);
}

// ---------------------------------------------------------------------------------------------
// The link's events (on its read thread)
// ---------------------------------------------------------------------------------------------

void TvrnWSServer_Net_Base::OnLoadBalancerConnectEvent(TvrnWSConnection*) {
  if (IsDestroying()) return;
  // The application's handler comes before the announcement, so binding lines it adds here are
  // already included.
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(this);
  // The order is identity, bindings, current connections, then ready, so the ready message closes
  // the announcement. Each step looks up the link again and sends nothing if it has gone. The
  // whole state is repeated on every connect.
  SendLoadBalancerServerData();
  SendLoadBalancerBindings();
  SendLoadBalancerConnections();
  SendLoadBalancerReady();
}

void TvrnWSServer_Net_Base::OnLoadBalancerDisconnectEvent(TvrnWSConnection*, Integer) {
  if (!IsDestroying() && OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(this);
}

void TvrnWSServer_Net_Base::OnLoadBalancerErrorEvent(TvrnWSConnection*, const std::string& aError) {
  if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, aError);
}

void TvrnWSServer_Net_Base::OnLoadBalancerExceptionEvent(TvrnWSConnection*, Exception& E) {
  // Exceptions reach the application through the same event as errors, as message text only.
  if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, E.Message());
}

namespace {

// The local connection aGuid when it can take a message.
TvrnWSConnectionServerPtr WritableConnection(TvrnWSServer_Net_Base& aServer, const std::string& aGuid) {
  TvrnWSConnectionServerPtr connection = aServer.GetConnectionByGuid(aGuid);
  // True only at this moment: the connection may still close before the write, which is why the
  // callers catch. For null they drop the message without an error.
  if (connection && connection->Enabled() && !connection->Disconnected()) return connection;
  return nullptr;
}

}  // namespace

void TvrnWSServer_Net_Base::OnLoadBalancerWriteDataTextEvent(const std::string& aGuid, const std::string& aMessage) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = WritableConnection(*this, aGuid);
  if (!connection) return;
  try {
    connection->WriteData(aMessage);
  } catch (Exception& e) {
    // Reported against the local connection, so a failed write does not pass into the link's read
    // thread.
    DoError(connection, e.Message());
  }
}

void TvrnWSServer_Net_Base::OnLoadBalancerWriteDataBinaryEvent(const std::string& aGuid, TStream* aStream) {
  if (IsDestroying()) return;
  TvrnWSConnectionServerPtr connection = WritableConnection(*this, aGuid);
  if (!connection) return;
  try {
    // Rewound so that the write starts at the beginning, wherever the stream was left.
    aStream->SetPosition(0);
    connection->WriteData(aStream, 0, stmNone);
  } catch (Exception& e) {
    DoError(connection, e.Message());
  }
}

void TvrnWSServer_Net_Base::OnLoadBalancerBroadCastTextEvent(const std::string& aText, const std::string& aChannel,
                                                             const std::string& aProtocol, const std::string& aExclude,
                                                             const std::string& aInclude) {
  if (IsDestroying()) return;
  // Text travels as the string with a null stream. The binary counterpart passes an empty string
  // and the stream, along with the size and streaming state it received.
  DoBroadcast(aText, nullptr, opText, aChannel, aProtocol, aExclude, aInclude, 0, stmNone);
}

void TvrnWSServer_Net_Base::OnLoadBalancerBroadCastBinaryEvent(TStream* aStream, const std::string& aChannel,
                                                               const std::string& aProtocol,
                                                               const std::string& aExclude, const std::string& aInclude,
                                                               Integer aSize, TwsStreaming aStreaming) {
  if (IsDestroying()) return;
  DoBroadcast("", aStream, opBinary, aChannel, aProtocol, aExclude, aInclude, aSize, aStreaming);
}

}  // namespace vrn
