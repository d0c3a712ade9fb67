// TvrnWSClient's message path: the read thread's events, the message events, writing and pings,
// heartbeat and watchdog. Per message: the read (OnClientRead) and the message events run here
// on the read thread.
#include "client/ws_client.h"

#include "engine/pack_helpers.h"

namespace vrn {

namespace {

// The connection whose read (OnClientRead) runs on this thread: its message events use that hold
// instead of looking the connection up again.
thread_local const TvrnWSConnectionPtr* tlReadingConnection = nullptr;

struct TReadingConnection {
  explicit TReadingConnection(const TvrnWSConnectionPtr& aConnection) : Previous(tlReadingConnection) {
    tlReadingConnection = &aConnection;
  }
  ~TReadingConnection() { tlReadingConnection = Previous; }
  TReadingConnection(const TReadingConnection&) = delete;
  TReadingConnection& operator=(const TReadingConnection&) = delete;
  const TvrnWSConnectionPtr* Previous;
};

// The text of a ping sent without one: the local time.
constexpr const char* cClientPingTimeFormat = "yyyymmddhhnnsszzz";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The read thread's events
// ---------------------------------------------------------------------------------------------

[[gnu::always_inline]] inline const TvrnWSConnectionPtr& TvrnWSClient::ReaderConnection(
    TvrnWSCustomClient* aClient, const TvrnWSConnectionPtr* aHeld, TvrnWSConnectionPtr& aOther) {
  const TvrnWSConnection* live = FLiveConnection.load(std::memory_order_acquire);
  if (aHeld) {
    if (*aHeld && aHeld->get() == live) return *aHeld;
  } else if (std::shared_ptr<TvrnWSConnection_Net> own = aClient->WSConnection(); own && own.get() == live) {
    aOther = std::move(own);
    return aOther;
  }
  aOther = Connection();
  return aOther;
}

void TvrnWSClient::OnClientThread(TvrnWSCustomClient* aClient) {
  if (FUpgradeDeadline.load(std::memory_order_relaxed) != 0) CheckUpgradeDeadline(aClient);
  if (FQueueOptions->NoneQueued()) return;
  FlushReadThreadQueues(aClient);
}

void TvrnWSClient::CheckUpgradeDeadline(TvrnWSCustomClient* aClient) {
  const uint64_t deadline = FUpgradeDeadline.load();
  if (deadline == 0 || GetTickCount64() < deadline || FConnectWaiters.load() > 0 || IsDestroying() ||
      !IsCurrentClient(aClient))
    return;
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection || connection->Enabled() || !FUpgradeDeadline.exchange(0)) return;
  // The pass ends with it: the read exception's report says why and drops the connection.
  throw TvrnWSException(UpgradeTimeOutText(connection));
}

std::string TvrnWSClient::UpgradeTimeOutText(const TvrnWSConnectionClientPtr& aConnection) {
  return NoAnswerText(aConnection->Host(), aConnection->Port(), FConnectLimit);
}

void TvrnWSClient::FlushReadThreadQueues(TvrnWSCustomClient* aClient) {
  if (IsDestroying() || !IsCurrentClient(aClient)) return;
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return;
  try {
    FlushQueues(connection);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

void TvrnWSClient::OnClientRead(TvrnWSCustomClient* aClient) {
  if (IsDestroying() || !IsCurrentClient(aClient)) return;
  // The connection the wait holds the input of is used where the read thread keeps it rather
  // than looked up again (the thread keeps it past the hold).
  TvrnTCPReadThread* thread = aClient->ReadThread();
  if (thread && !thread->IsOwnThread()) thread = nullptr;
  TvrnWSConnectionPtr other;
  const TvrnWSConnectionPtr& connection = ReaderConnection(aClient, thread ? thread->HeldConnection() : nullptr, other);
  struct THoldEnd {
    TvrnTCPReadThread* Thread;
    void End() {
      if (Thread) Thread->EndInputHold();
    }
    ~THoldEnd() { End(); }
  } holdEnd{thread};
  if (!connection || connection->Disconnected()) {
    // Nobody reads it: left there, it would wake the read thread again at once.
    aClient->ClearInputBuffer();
    return;
  }
  std::exception_ptr error;
  try {
    const TReadingConnection reading(connection);
    static_cast<TvrnWSConnectionClient*>(connection.get())->DoRead(false);
  } catch (...) {
    error = std::current_exception();
  }
  // The wait's hold of the input covered the read; what is reported below runs outside it.
  holdEnd.End();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      HandleCurrentException([&](Exception& e) { DoException(connection, e.Message(), &e); });
    }
  }
  // An end the read came upon is reported after the read's error (whose report drops the
  // connection, which reports it already).
  static_cast<TvrnWSConnectionClient*>(connection.get())->ReportTransportDown();
}

void TvrnWSClient::OnClientReadException(TvrnWSCustomClient* aClient, Exception& E) {
  if (IsDestroying() || !IsCurrentClient(aClient)) return;
  TvrnWSConnectionClientPtr connection = Connection();
  // The connection was dropped and reported already: a reset that reaches its socket afterwards
  // (the peer answering the close we sent) is nobody's event.
  if (!connection) return;
  bool silent = dynamic_cast<EIdSilentException*>(&E) != nullptr;
  if (!silent || FOptions->RaiseDisconnectExceptions) DoException(connection, E.Message(), &E);
  aClient->ClearInputBuffer();
  if (TLS && TLSOptions()->IOHandler == iohOpenSSL)
    if (TIdIOHandler* io = aClient->IOHandler(); io && io->Opened()) io->Close();
  if (E.ClassName() != "EIdClosedSocket")
    if (TvrnWSConnectionClientPtr taken = TakeConnection()) HandleDisconnect(taken);
}

// ---------------------------------------------------------------------------------------------
// Message events
// ---------------------------------------------------------------------------------------------

void TvrnWSClient::OnClientMessageEvent(TvrnWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  // The connection this thread reads is held already; any other is looked up.
  TvrnWSConnectionPtr other;
  const TvrnWSConnectionPtr* reading = tlReadingConnection;
  const TvrnWSConnectionPtr& connection =
      reading && reading->get() == aConnection ? *reading : (other = SharedConnection(aConnection));
  try {
    connection->SetMsgReceived(aText);
    HandleMessage(connection, aText);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

void TvrnWSClient::OnClientBinaryEvent(TvrnWSConnection* aConnection, TMemoryStream& aData) {
  if (IsDestroying()) return;
  TvrnWSConnectionPtr connection = SharedConnection(aConnection);
  try {
    TMemoryStream* received = connection->MsgBinaryReceived();
    received->Clear();
    received->CopyFrom(&aData, 0);
    received->SetPosition(0);
    HandleBinary(connection);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

void TvrnWSClient::OnClientFragmentedEvent(TvrnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                                           bool aContinuation) {
  if (IsDestroying()) return;
  TvrnWSConnectionPtr connection = SharedConnection(aConnection);
  try {
    HandleFragmented(connection, aData, aOpCode, aContinuation);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

void TvrnWSClient::OnClientHandshakeEvent(TvrnWSConnection* aConnection, TStringList& aHeaders) {
  (void)aHeaders;
  if (IsDestroying()) return;
  TvrnWSConnectionPtr connection = SharedConnection(aConnection);
  try {
    HandleHandshake(connection);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

// ---------------------------------------------------------------------------------------------
// Writing and pings
// ---------------------------------------------------------------------------------------------

void TvrnWSClient::WriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) {
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return;
  try {
    connection->WriteData(aText, aSize, aStreaming);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
    ReportDroppedAfterWrite(connection);
  }
}

void TvrnWSClient::WriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) {
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
    ReportDroppedAfterWrite(connection);
  }
}

void TvrnWSClient::ReportDroppedAfterWrite(const TvrnWSConnectionClientPtr& aConnection) {
  // The reader reports what happens on its own thread; a connection someone reported already is
  // no longer the live one.
  TvrnWSCustomClient* current = FTCPClient.load();
  if (IsDestroying() || !current || TvrnIdTCPClient::ReadingOnThisThread() == current) return;
  TvrnWSConnectionClientPtr taken;
  {
    std::lock_guard<std::mutex> g(FConnectionLock);
    if (FWSConnection != aConnection) return;
    taken = std::exchange(FWSConnection, nullptr);
    NoteLiveConnection();
  }
  try {
    HandleDisconnect(taken);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(taken, e.Message()); });
  }
}

std::string TvrnWSClient::WriteAndWaitData(const std::string& aText, Integer aTimeOut) {
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return {};
  try {
    return connection->WriteAndWaitData(aText, aTimeOut);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
  return {};
}

void TvrnWSClient::Ping(const std::string& aText) {
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return;
  try {
    DoPing(aText);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
}

bool TvrnWSClient::Ping(Integer aTimeout, const std::string& aText) {
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return false;
  try {
    return DoPingWait(aTimeout, aText);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
  return false;
}

void TvrnWSClient::DoPing(const std::string& aText) {
  if (TvrnWSConnectionClientPtr connection = Connection())
    connection->Ping(aText.empty() ? FormatDateTime(cClientPingTimeFormat, Now()) : aText);
}

bool TvrnWSClient::DoPingWait(Integer aTimeout, const std::string& aText) {
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return false;
  return connection->Ping(aText.empty() ? FormatDateTime(cClientPingTimeFormat, Now()) : aText, aTimeout);
}

// ---------------------------------------------------------------------------------------------
// Heartbeat and watchdog
// ---------------------------------------------------------------------------------------------

void TvrnWSClient::RestartWatchDog() {
  if (!WatchDogEnabled.load()) return;
  // Attempts counts the watchdog's tries since the last connect; a failed try must not restart
  // a watchdog that has used them up.
  Integer attempts = WatchDog()->Attempts;
  if (attempts > 0 && WatchDogAttempts() >= attempts) return;
  StartWatchDog();
}

void TvrnWSClient::DoDisconnectEvent(const TvrnWSConnectionPtr& Connection, Integer Code) {
  if (IsDestroying()) return;
  StopHeartBeatTimeout();
  StopHeartBeat();
  TvrnWSComponent_Client_Net::DoDisconnectEvent(Connection, Code);
  RestartWatchDog();
}

bool TvrnWSClient::ProtocolHeartBeat(const TvrnWSConnectionClientPtr& aConnection) {
  // Subprotocol objects have no keep-alive of their own; the API object of plain connections
  // may.
  if (!aConnection->Protocol.empty()) return false;
  auto* api = dynamic_cast<TvrnWSAPI_client*>(API());
  return api && api->DoHeartBeat();
}

void TvrnWSClient::OnHeartBeatEvent(TObject* Sender) {
  (void)Sender;
  if (IsDestroying()) return;
  TvrnWSConnectionClientPtr connection = Connection();
  // The timer runs from the TCP connect on; until the upgrade reply is read there is no
  // WebSocket to ping, and the read thread is still writing the agreed subprotocol.
  if (!connection || connection->Disconnected() || !connection->Enabled()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, connection.get(), handled);
    if (handled) return;
    if (!ProtocolHeartBeat(connection)) DoPing("");
    StartHeartBeatTimeout();
  } catch (...) {
    HandleCurrentException([&](Exception& e) { DoException(connection, e.Message(), &e); });
  }
}

void TvrnWSClient::OnHeartBeatExceptionEvent(TObject* Sender, Exception& E) {
  (void)Sender;
  DoException(Connection(), E.Message(), &E);
}

void TvrnWSClient::OnHeartBeatTimeoutEvent(TObject* Sender) {
  (void)Sender;
  if (IsDestroying()) return;
  TvrnWSConnectionClientPtr connection = Connection();
  if (!connection) return;
  // Reports "HeartBeat Timeout exceeded." (the connection is dropped) when the pongs stopped.
  if (CheckHeartBeatTimeout(connection)) StopHeartBeatTimeout();
}

void TvrnWSClient::OnHeartBeatTimeoutExceptionEvent(TObject* Sender, Exception& E) {
  (void)Sender;
  DoException(Connection(), E.Message(), &E);
}

void TvrnWSClient::OnWatchDogEvent(TObject* Sender) {
  if (IsDestroying()) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  // The attempt is counted before it starts: a connect that succeeds at once then clears a
  // count that already holds it (counted afterwards, it would survive the clearing).
  TvrnWSComponent_Client_Net::OnWatchDogEvent(Sender);
  if (handled) return;
  if (NotifyEvents() != neNoSync && !FThreadStart.load() && !Active()) {
    QueueToMain([this] { SetActive(true); });
  } else if (!Connection()) {
    Start();
  }
}

void TvrnWSClient::OnWatchDogExceptionEvent(TObject* Sender, Exception& E) {
  (void)Sender;
  DoException(Connection(), E.Message(), &E);
}

}  // namespace vrn
