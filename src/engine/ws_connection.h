// The WebSocket connection and the two layers under it that every transport binding shares.
//
// - TvrnWSConnection: one WebSocket connection (or one of a fallback transport: raw TCP,
//   server-sent events, HTTP/2) on a server or a client: options, events, the three outgoing
//   queue levels, channel subscriptions and the public write, ping, close and disconnect calls.
// - TvrnWSConnection_Abstract: the seven transport primitives, the only way the framing layer
//   (ws_connection_net.h) reaches the transport.
// - TvrnWSConnection_Base_HTTP2: the layer where a server connection speaks HTTP/2 once its
//   transport is trpHTTP2; the HTTP/2 session fills it in, and until then its operations are
//   never reached (only the session's start switches a connection to trpHTTP2).
//
// Servers and clients create connections with MakeShared<T>() and hold them by shared_ptr (see
// connection_base.h). One thread at a time reads a connection and raises its events; any
// thread may write, ping, close or disconnect.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/connection_base.h"
#include "engine/extensions.h"
#include "engine/options.h"
#include "engine/queues.h"
#include "rtl/datetime.h"
#include "rtl/strings.h"

namespace vrn {

class TvrnWSConnection;

// Events of a connection, raised on the thread that reads it. A stream handed to an event is
// the connection's own and is cleared after the call: handlers copy what they keep.
using TvrnWSMessageEvent = std::function<void(TvrnWSConnection* Connection, const std::string& Text)>;
using TvrnWSBinaryEvent = std::function<void(TvrnWSConnection* Connection, TMemoryStream& Data)>;
// OpCode is the message's (opText or opBinary, also for continuation frames); Continuation is
// true while more fragments follow.
using TvrnWSFragmentedEvent = std::function<void(TvrnWSConnection* Connection, TMemoryStream& Data,
                                                 TOpcode OpCode, bool Continuation)>;
// Headers are the extra lines of the handshake reply; the handler may change them.
using TvrnWSHandshakeEvent = std::function<void(TvrnWSConnection* Connection, TStringList& Headers)>;
using TvrnWSSubscriptionEvent =
    std::function<void(TvrnWSConnection* Connection, const std::string& Subscription)>;
using TvrnWSUpdateEvent = std::function<void(TvrnWSConnection* Connection, Integer aType)>;
// One HTTP/2 request to answer.
using TvrnWSHTTP2RequestEvent =
    std::function<void(TvrnWSConnection* Connection, TStringList* aHeaders, const TIdBytes& aBytes,
                       Integer aStreamIdentifierRequest, Integer aStreamIdentifierPush, TStream* aPostStream)>;

// HTTP/2 error codes (RFC 7540 values); the HTTP/2 types define the values.
enum Th2ErrorCodes : uint8_t;

// Number of outgoing queue levels (qmLevel0..qmLevel2).
constexpr int cvrnQueueLevels = 3;

class TvrnWSConnection : public TvrnTCPConnection {
 public:
  TvrnWSConnection();
  ~TvrnWSConnection() override;
  VRN_CLASSNAME(TvrnWSConnection)

  // -- Options (copied from the owning component before the connection is bound) -------------

  // The negotiated compression extensions; the setter copies with Assign.
  TvrnWSExtensions* Extensions() const { return FExtensions.get(); }
  virtual void SetExtensions(const TvrnWSExtensions* aValue);
  // Outgoing queue levels of text, binary and ping messages; the setter copies with Assign.
  TvrnWSQueueOptions* QueueOptions() const { return FQueueOptions.get(); }
  void SetQueueOptions(const TvrnWSQueueOptions* aValue);
  // The messages waiting in queue level aIndex (0..2); the owning component sends them.
  TvrnQueueList* QueueLevel(Integer aIndex);

  TwsSpecification Specification = spRFC6455;
  // Outgoing frames carry a mask key (clients); received frames must then be unmasked.
  bool Masked = false;
  // Received text is checked for well-formed UTF-8.
  bool ValidateUTF8 = false;
  // Protocol and disconnect errors are raised to the caller of the read or close.
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  // A close frame is sent before the transport is dropped.
  bool CleanDisconnect = true;
  // The largest message the connection accepts, after decompression (0: no limit); a larger
  // one closes the connection with 1009.
  Int64 MaxMessageSize = DefaultWSMaxMessageSize;
  // Whether the owning component raises its connect and disconnect events for it.
  bool ConnectNotification = true;
  bool DisconnectNotification = true;

  // The negotiated subprotocol.
  std::string Protocol;
  // The resource the connection was opened for.
  virtual std::string URL() = 0;

  // -- State ---------------------------------------------------------------------------------

  // The close code and reason received from the peer.
  Integer CloseCode() const { return FCloseCode.load(std::memory_order_acquire); }
  std::string CloseReason();
  // The error text handed to the component's error path.
  std::string MsgError();
  void SetMsgError(const std::string& aValue);

  // Closed or closing. Every assignment made while the connection is not yet disconnected
  // first discards the messages waiting in the queue levels.
  bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
  void SetDisconnected(bool aValue);
  // The handshake is complete: frames may be read and written.
  bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }

  // When the first and last pings were sent and the last pong arrived: wall-clock times to
  // show, and the same moments on the monotonic clock (ms, 0 = never) for time-outs.
  TDateTime FirstPing() const { return FFirstPing.load(); }
  TDateTime LastPing() const { return FLastPing.load(); }
  TDateTime LastPong() const { return FLastPong.load(); }
  UInt64 FirstPingTicks() const { return FFirstPingTicks.load(); }
  UInt64 LastPingTicks() const { return FLastPingTicks.load(); }
  UInt64 LastPongTicks() const { return FLastPongTicks.load(); }
  // Forgets the first unanswered ping once a ping was answered (heartbeat check).
  void ResetFirstPing() {
    FFirstPing.store(0);
    FFirstPingTicks.store(0);
  }
  // Payload of the last pong that answered a ping of ours.
  std::string PongText();

  // Extra header lines of the handshake reply, offered to the handshake event.
  TStringList* HeadersResponse() const { return FHeadersResponse.get(); }

  // -- Channels ------------------------------------------------------------------------------

  // The channels the connection is subscribed to; hold EnterCS(0) while using it.
  TStringList* Subscriptions() const { return FSubscriptions.get(); }
  // Last channel subscribed and unsubscribed (the servers set them).
  std::string LastSubscription;
  std::string LastUnSubscription;
  // aChannels is split at commas only (spaces stay part of a name). Each channel not yet held
  // (names compared without case) is added and OnSubscription raised for it, outside the lock.
  void DoSubscribe(const std::string& aChannels);
  // Each channel held is removed and OnUnSubscription raised for it.
  void DoUnSubscribe(const std::string& aChannels);
  // True for an empty text, else when any of the comma-separated channels is held.
  bool Subscribed(const std::string& aChannel);

  // -- Writing, pings, closing ---------------------------------------------------------------

  // Sends a text message, or queues it when QueueOptions.Text names a level. aSize 0 sends one
  // frame; a positive aSize cuts the message into frames of that many payload bytes.
  // aStreaming makes the call one piece of a message the caller sends in several calls.
  void WriteData(const std::string& aText, Integer aSize = 0, TwsStreaming aStreaming = stmNone);
  // The same for a binary message (the stream's whole content); a queued message keeps a copy.
  void WriteData(TStream* aStream, Integer aSize = 0, TwsStreaming aStreaming = stmNone);
  // Sends a ping, or queues it when QueueOptions.Ping names a level.
  void Ping(const std::string& aText);
  // Pings and waits up to aTimeOut ms for the pong that answers this ping (its payload equals
  // aText and it arrived after the ping was handed over); false at once for aTimeOut <= 0.
  bool Ping(const std::string& aText, Integer aTimeOut);
  // Clears MsgReceived, sends aText and waits up to aTimeOut ms for MsgReceived to be filled
  // (the owning component stores every received text there); empty on time-out.
  std::string WriteAndWaitData(const std::string& aText, Integer aTimeOut);

  // Here they only mark the connection disconnected; the framing layer sends and drops.
  virtual void Disconnect();
  virtual void Disconnect(Integer aCloseCode);
  virtual void DoClose(Integer aCloseCode);
  virtual void Close();
  virtual void Close(Integer aCloseCode);
  // Appends a ping to the queue level QueueOptions.Ping names.
  virtual void EnqueuePing(const std::string& aText);
  // Sends a ping at once; nothing at this level.
  virtual void SendPing(const std::string& aText);
  // The unqueued writes of a text and a binary message (the framing layer).
  virtual void DoWriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) = 0;

  // -- Events (assigned by the owning server or client) ---------------------------------------

  TvrnWSUpdateEvent OnUpdate;
  TvrnWSMessageEvent OnMessage;
  TvrnWSBinaryEvent OnBinary;
  TvrnWSFragmentedEvent OnFragmented;
  TvrnWSHandshakeEvent OnHandshake;
  TvrnWSSubscriptionEvent OnSubscription;
  TvrnWSSubscriptionEvent OnUnSubscription;

 protected:
  void SetEnabled(bool aValue) { FEnabled.store(aValue, std::memory_order_release); }
  void SetCloseCode(Integer aValue) { FCloseCode.store(aValue, std::memory_order_release); }
  void SetCloseReason(const std::string& aValue);
  // Records that a ping is being sent now.
  void PingSent();
  // Records a pong; aText is its payload and aAnswered whether it answered a ping of ours.
  void PongReceived(const std::string& aText, bool aAnswered);

 private:
  struct TPongWait {
    std::string Text;
    bool Arrived = false;
  };
  TvrnQueueList* QueueFor(TwsQueueMsgLevels aLevel);
  void ChangeSubscriptions(const std::string& aChannels, bool aAdd);
  // Appends a queue object to the level aLevel names.
  void Enqueue(TwsQueueMsgLevels aLevel, TOpcode aOpCode, const std::string& aText, TStream* aStream, Integer aSize,
               TwsStreaming aStreaming);

  TOwned<TvrnWSExtensions> FExtensions;
  TOwned<TvrnWSQueueOptions> FQueueOptions;
  TOwned<TvrnQueueList> FQueueLevels[cvrnQueueLevels];
  TOwned<TStringList> FSubscriptions;
  TOwned<TStringList> FHeadersResponse;

  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FEnabled{false};
  std::atomic<Integer> FCloseCode{0};
  std::atomic<TDateTime> FFirstPing{0};
  std::atomic<TDateTime> FLastPing{0};
  std::atomic<TDateTime> FLastPong{0};
  std::atomic<UInt64> FFirstPingTicks{0};
  std::atomic<UInt64> FLastPingTicks{0};
  std::atomic<UInt64> FLastPongTicks{0};
  // Under FStateLock:
  std::string FCloseReason;
  std::string FMsgError;
  std::string FPongText;
  std::list<TPongWait*> FPongWaits;
};

// The transport primitives of a connection: the framing layer reads and writes through these
// alone. A frame is written as BeginWrite, one WriteBytes, FlushWrite, EndWrite.
class TvrnWSConnection_Abstract : public TvrnWSConnection {
 public:
  VRN_CLASSNAME(TvrnWSConnection_Abstract)

  // Bytes received and not yet read.
  virtual Integer BytesAvailable() = 0;
  // Appends up to aCount received bytes to aBuffer (-1: all of them); never waits for more
  // than what has arrived.
  virtual void ReadBytes(TIdBytes& aBuffer, Integer aCount) = 0;
  virtual void WriteBytes(const TIdBytes& aBytes) = 0;
  // aText and a line end.
  virtual void WriteLine(const std::string& aText) = 0;
  // Open, send and close the write buffer that gathers one frame or reply into one send.
  virtual void BeginWrite() = 0;
  virtual void FlushWrite() = 0;
  virtual void EndWrite() = 0;

  // Runs aWrite inside one write buffer (BeginWrite, aWrite, FlushWrite), closing the buffer
  // with EndWrite also when it fails.
  template <class F>
  void WriteInOneBuffer(F aWrite) {
    BeginWrite();
    try {
      aWrite();
      FlushWrite();
    } catch (...) {
      try {
        EndWrite();
      } catch (...) {
        // The write's own failure is the one that leaves.
      }
      throw;
    }
    EndWrite();
  }
  // aBytes in one send, as WriteInOneBuffer around one WriteBytes sends them; a binding that
  // can send them straight from aBytes overrides it.
  virtual void WriteInOneSend(const TIdBytes& aBytes) {
    WriteInOneBuffer([&] { WriteBytes(aBytes); });
  }
  // aBytes as one buffered write under the connection's main lock.
  void WriteBuffered(const TIdBytes& aBytes) {
    TvrnConnectionLock lock(*this);
    WriteInOneSend(aBytes);
  }
};

// The HTTP/2 layer of a server connection. The HTTP/2 session supplies the frame reader and
// writer and the behaviour of these operations; here they raise ENotSupportedException, except
// the write of a frame's bytes, which needs only the transport primitives.
class TvrnWSConnection_Base_HTTP2 : public TvrnWSConnection_Abstract {
 public:
  VRN_CLASSNAME(TvrnWSConnection_Base_HTTP2)

  // One request to answer, raised on the read thread.
  TvrnWSHTTP2RequestEvent OnHTTP2Request;

  // Writes frame bytes as one buffered transport write, under the connection's main lock.
  virtual void OnHTTP2WriteBytesEvent(const TIdBytes& aBytes);
  virtual void SendHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);
  virtual void StartHTTP2Session();
  virtual void DoSendHTTP2ResponseText(const std::string& aText, const std::string& aContentType,
                                       TStrings* aCustomHeaders, Integer aStreamIdentifier);
  virtual void DoSendHTTP2ResponseRedirect(const std::string& aLocation);
  virtual void DoSendHTTP2ResponseStream(TStream* aStream, const std::string& aContentType,
                                         TStrings* aCustomHeaders, Integer aStreamIdentifier);
  virtual void DoSendHTTP2ResponseCode(Integer aCode, const std::string& aText);
  virtual void DoSendHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority);
  virtual void DoHTTP2PushPromiseRequest(Integer aStreamIdentifier);
  // A PING frame without ACK (SendPing on trpHTTP2).
  virtual void DoSendHTTP2Ping(const std::string& aText);
  // One read pass: every buffered byte goes to the HTTP/2 frame reader.
  virtual void DoReadHTTP2();
  // Raises the requests of pushed streams that are still pending.
  virtual void SendHTTP2PendingPushPromises();

 protected:
  bool FSettingsReceived = false;
  bool FSettingsSent = false;
  bool FHTTP2PushPromiseSending = false;
  // Decimal identifiers of pushed streams whose request has not been raised yet.
  TStringList* HTTP2PushPromisePendingRequests();

 private:
  TOwned<TStringList> FHTTP2PushPromisePendingRequests;
};

}  // namespace vrn
