/*
 * Links a server to its load balancer through a WebSocket client. Outgoing calls fill a message
 * object, pack it as text or binary and pass it to SendOnLink; incoming events unpack one and call
 * the broadcast handler when its Guid is empty, else the handler for a single connection. Four
 * message objects, one per direction and format, are made on first use and reused, so each is
 * cleared and used under its own indexed lock. A hook on the client's thread also limits how long
 * a connection may take to become enabled.
 */
#include "server/load_balancer_client.h"

#include "engine/pack_helpers.h"

namespace vrn {

namespace {

// Lock indexes: one per message object.
constexpr Integer cLockWriteText = 0;
constexpr Integer cLockWriteBinary = 1;
constexpr Integer cLockReadBinary = 2;
constexpr Integer cLockReadText = 3;
// A connect attempt of the link may not hold up the server or the watchdog for longer.
constexpr Integer cLinkConnectTimeOut = 10000;

// Holds one of the component's indexed locks for a scope.
class TIndexedLock {
 public:
  TIndexedLock(TvrnWSLoadBalancerClient& aClient, Integer aIndex) : FClient(aClient), FIndex(aIndex) {
    FClient.EnterCS(FIndex);
  }
  ~TIndexedLock() { FClient.LeaveCS(FIndex); }
  // A copy would leave the lock a second time, so the class cannot be copied.
  TIndexedLock(const TIndexedLock&) = delete;
  TIndexedLock& operator=(const TIndexedLock&) = delete;

 private:
  TvrnWSLoadBalancerClient& FClient;
  Integer FIndex;
};

// Made on first use under aLock.
template <class T>
T* FirstUse(std::mutex& aLock, TOwned<T>& aObject) {
  // This mutex covers only the creation. The returned object is used after its release, so callers
  // must already hold the indexed lock that belongs to that message. The component stays the
  // owner.
  std::lock_guard<std::mutex> g(aLock);
  if (!aObject) aObject = MakeOwned<T>(nullptr);
  return aObject.get();
}

}  // namespace

TvrnWSLoadBalancerClient::TvrnWSLoadBalancerClient(TComponent* AOwner) : TvrnWSClient(AOwner) {
  SetNotifyEvents(neNoSync);
  Options()->SetParameters(cvrnLoadBalancerClientPath);
  // OnClientThread uses this value as the upgrade deadline as well, so changing it moves both
  // limits; zero or less switches that deadline off.
  ConnectTimeout = cLinkConnectTimeOut;
}

TvrnWSLoadBalancerMessage* TvrnWSLoadBalancerClient::MessageWriteText() {
  return FirstUse(FMessagesLock, FMessageWriteText);
}
TvrnWSLoadBalancerMessage* TvrnWSLoadBalancerClient::MessageReadText() {
  return FirstUse(FMessagesLock, FMessageReadText);
}
TvrnWSLoadBalancerBinary* TvrnWSLoadBalancerClient::MessageWriteBinary() {
  return FirstUse(FMessagesLock, FMessageWriteBinary);
}
TvrnWSLoadBalancerBinary* TvrnWSLoadBalancerClient::MessageReadBinary() {
  return FirstUse(FMessagesLock, FMessageReadBinary);
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

bool TvrnWSLoadBalancerClient::SendOnLink(const std::function<void(TvrnWSConnectionClient&)>& aWrite) {
  TvrnWSConnectionClientPtr connection = Connection();
  // Nothing is queued for later: without an enabled connection the message is dropped and the
  // caller learns it from false.
  if (!connection || !connection->Enabled()) return false;
  try {
    aWrite(*connection);
    return true;
  } catch (...) {
    // A failed write is reported through DoError and becomes false, so errors of this kind do not
    // reach the caller as exceptions.
    HandleCurrentException([&](Exception& e) { DoError(connection, e.Message()); });
  }
  return false;
}

bool TvrnWSLoadBalancerClient::SendText(const std::string& aText) {
  return SendOnLink([&](TvrnWSConnectionClient& c) { c.WriteData(aText, 0, stmNone); });
}

bool TvrnWSLoadBalancerClient::SendBinary(TStream* aData) {
  return SendOnLink([&](TvrnWSConnectionClient& c) {
    aData->SetPosition(0);
    c.WriteData(aData, 0, stmNone);
  });
}

std::string TvrnWSLoadBalancerClient::PackText(const std::function<void(TvrnWSLoadBalancerMessage&)>& aFill) {
  TIndexedLock lock(*this, cLockWriteText);
  TvrnWSLoadBalancerMessage* message = MessageWriteText();
  // The object still holds the last call's fields, and callers set only their own. Without this a
  // Guid set by WriteData would travel with the next Broadcast.
  message->Clear();
  aFill(*message);
  // The packed text is returned by value, so the lock is free again before SendText starts.
  // SendPackedBinary, in contrast, holds its lock until the send is over.
  return message->Write();
}

bool TvrnWSLoadBalancerClient::SendPackedBinary(TStream* aStream,
                                                const std::function<void(TvrnWSLoadBalancerBinary&)>& aFill) {
  TIndexedLock lock(*this, cLockWriteBinary);
  TvrnWSLoadBalancerBinary* message = MessageWriteBinary();
  message->Clear();
  aFill(*message);
  // The caller's stream stays as it was: the message is packed into a copy.
  TMemoryStream packed;
  // A null stream is allowed; the message then carries its fields without data.
  if (aStream) packed.CopyFrom(aStream, 0);
  message->Write(packed);
  return SendBinary(&packed);
}

bool TvrnWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
  // Guid is left unset, which is how ReadText, too, tells a broadcast from a message for one
  // connection.
  return SendText(PackText([&](TvrnWSLoadBalancerMessage& m) {
    m.Text = aMessage;
    m.Channel = aChannel;
    m.Protocol = aProtocol;
    m.Exclude = Exclude;
    m.Include = Include;
  }));
}

bool TvrnWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
  return SendText(PackText([&](TvrnWSLoadBalancerMessage& m) {
    m.Guid = aGuid;
    m.Text = aMessage;
  }));
}

bool TvrnWSLoadBalancerClient::Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                                         const std::string& Exclude, const std::string& Include, Integer aSize,
                                         TwsStreaming aStreaming) {
  return SendPackedBinary(aStream, [&](TvrnWSLoadBalancerBinary& m) {
    m.Channel = aChannel;
    m.Protocol = aProtocol;
    m.Exclude = Exclude;
    m.Include = Include;
    m.Size = aSize;
    m.Streaming = aStreaming;
  });
}

bool TvrnWSLoadBalancerClient::WriteData(const std::string& aGuid, TStream* aStream, Integer aSize,
                                         TwsStreaming aStreaming) {
  return SendPackedBinary(aStream, [&](TvrnWSLoadBalancerBinary& m) {
    m.Guid = aGuid;
    m.Size = aSize;
    m.Streaming = aStreaming;
  });
}

// ---------------------------------------------------------------------------------------------
// Upgrade deadline (on the read thread)
// ---------------------------------------------------------------------------------------------

void TvrnWSLoadBalancerClient::OnClientThread(TvrnWSCustomClient* aClient) {
  TvrnWSClient::OnClientThread(aClient);
  // A call for a client that is no longer the current one must not disturb the timing of its
  // successor.
  if (IsDestroying() || TCPClient() != aClient) return;
  TvrnWSConnectionClientPtr connection = Connection();
  // Only a connection that is neither enabled nor disconnected is still upgrading; in any other
  // state the timing is forgotten.
  if (!connection || connection->Enabled() || connection->Disconnected()) {
    FUpgrading.clear();
    return;
  }
  const uint64_t now = GetTickCount64();
  // A Guid not seen before starts the clock, so a reconnect gets the full time and does not
  // inherit what its predecessor used up.
  if (FUpgrading != connection->Guid()) {
    FUpgrading = connection->Guid();
    FUpgradingSince = now;
    return;
  }
  // With 10000 ms and a start at 5000, calls up to 14999 return here and the first one from 15000
  // on reports the time-out.
  if (ConnectTimeout <= 0 || now - FUpgradingSince < static_cast<uint64_t>(ConnectTimeout)) return;
  // Cleared before reporting, so a connection still upgrading at the next call is timed afresh
  // instead of being reported again at once.
  FUpgrading.clear();
  DoException(connection, RSLBHandshakeTimeOut, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Receiving (on the read thread)
// ---------------------------------------------------------------------------------------------

void TvrnWSLoadBalancerClient::ReadText(const std::string& aText) {
  // Held while the handler runs too, since the handler is given the shared message's fields; a
  // slow handler therefore delays the next text message.
  TIndexedLock lock(*this, cLockReadText);
  TvrnWSLoadBalancerMessage* message = MessageReadText();
  message->Clear();
  message->Read(aText);
  if (message->Guid.empty()) {
    if (OnBroadCastText)
      OnBroadCastText(message->Text, message->Channel, message->Protocol, message->Exclude, message->Include);
  } else if (OnWriteDataText) {
    OnWriteDataText(message->Guid, message->Text);
  }
}

void TvrnWSLoadBalancerClient::ReadBinary(TStream& aData) {
  TIndexedLock lock(*this, cLockReadBinary);
  // Handlers get a stream of their own, freed afterwards: they copy what they keep.
  TMemoryStream stream;
  stream.CopyFrom(&aData, 0);
  // Copying leaves the position at the end, so unpacking needs the rewind.
  stream.SetPosition(0);
  TvrnWSLoadBalancerBinary* message = MessageReadBinary();
  message->Clear();
  message->Read(stream);
  if (message->Guid.empty()) {
    if (OnBroadCastBinary)
      OnBroadCastBinary(&stream, message->Channel, message->Protocol, message->Exclude, message->Include, message->Size,
                        message->Streaming);
  } else if (OnWriteDataBinary) {
    OnWriteDataBinary(message->Guid, &stream);
  }
}

// A message the balancer got wrong is reported (OnException) and dropped; the link stays.
void TvrnWSLoadBalancerClient::OnClientMessageEvent(TvrnWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  try {
    ReadText(aText);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { ReportException(SharedConnection(aConnection), e.Message(), &e); });
  }
}

void TvrnWSLoadBalancerClient::OnClientBinaryEvent(TvrnWSConnection* aConnection, TMemoryStream& aData) {
  if (IsDestroying()) return;
  try {
    ReadBinary(aData);
  } catch (...) {
    HandleCurrentException([&](Exception& e) { ReportException(SharedConnection(aConnection), e.Message(), &e); });
  }
}

void TvrnWSLoadBalancerClient::OnClientFragmentedEvent(TvrnWSConnection* aConnection, TMemoryStream& aData,
                                                       TOpcode aOpCode, bool aContinuation) {
  (void)aContinuation;
  // Fragmented data joins the same paths as whole messages, text after decoding from UTF-8. Other
  // opcodes are ignored.
  if (aOpCode == opText) OnClientMessageEvent(aConnection, UTF8StreamToString(&aData));
  else if (aOpCode == opBinary) OnClientBinaryEvent(aConnection, aData);
}

}  // namespace vrn
