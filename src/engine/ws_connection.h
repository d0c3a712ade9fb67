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
#include <mutex>
#include <memory>
#include <string>

#include "engine/connection_base.h"
#include "engine/extensions.h"
#include "engine/http2/http2_types.h"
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
// OnUpdate's types: the connection became enabled; the WebSocket an RFC 8441 tunnel carried
// ended while its HTTP/2 connection goes on.
constexpr Integer cvrnUpdateEnabled = 1;
constexpr Integer cvrnUpdateTunnelEnded = 2;
// One HTTP/2 request to answer.
using TvrnWSHTTP2RequestEvent =
    std::function<void(TvrnWSConnection* Connection, TStringList* aHeaders, const TIdBytes& aBytes,
                       Integer aStreamIdentifierRequest, Integer aStreamIdentifierPush, TStream* aPostStream)>;


// Number of outgoing queue levels (qmLevel0..qmLevel2).
constexpr int cvrnQueueLevels = 3;

// A text or binary message written once the connection is closed (its close frame has gone, or
// a close ended its queues) does not go: the write raises TvrnWSException with this text, or,
// when an error closed the connection (a protocol error of the peer's), with the second one
// naming that error ("Error writing message after the connection's close (Invalid payload
// length).").
constexpr const char* RSvrnWriteAfterClose = "Error writing message after the connection's close.";
constexpr const char* RSvrnWriteAfterCloseFor = "Error writing message after the connection's close (%s).";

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
  // Sends the queued messages, level 0 to 2, each in order (nothing while not Enabled, nor once
  // Disconnected: what was queued before a close went out ahead of its close frame). One flush
  // at a time: a flush holds the connection's write turn (RunInWriteTurn) from taking the
  // messages out until the last has gone, so one that comes second (a pass, a close, the end
  // after a peer's half-close) waits and then sends what was queued meanwhile, and no frame of
  // another flush or of a close comes between. On a failed send the messages taken out and not
  // sent are freed and the exception is raised.
  void FlushQueues();

  TwsSpecification Specification = spRFC6455;
  // Outgoing frames carry a mask key (clients); received frames must then be unmasked.
  bool Masked = false;
  // Kept for its option groups: received text is always checked for well-formed UTF-8 and a
  // text that is not fails the connection with 1007, whether this is on or off.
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
  // A message was queued (on any thread): a connection whose owner sends its queues only in a
  // pass that input brings asks for one here. Nothing at this level.
  virtual void MessageQueued() {}
  // Runs aWork holding what every write of the connection holds (here its main lock), so no
  // other thread's frame comes out meanwhile and a write or flush of another thread waits for
  // it. A framing layer whose writes take more takes that too, in the same order. aWork may
  // write (the locks are re-entrant).
  virtual void RunInWriteTurn(const std::function<void()>& aWork);
  // The queued messages go out before the close frame that ends the connection (our reply
  // included); a failed send is no failure of the close.
  void FlushQueuesBeforeClose();
  // The error that closed the connection, for the writes that come after the close
  // (RaiseWriteAfterClose); the first one is kept.
  void SetCloseCause(const std::string& aError);
  // What a text or binary message written after the close raises (RSvrnWriteAfterClose).
  [[noreturn]] void RaiseWriteAfterClose();
  // The first step of a close: in one write turn, what is queued goes out (when aSend; a failed
  // send is no failure of the close) and the connection is marked disconnected, which ends the
  // queues: no flush sends anything after it, and a text or binary message queued afterwards
  // raises. With nothing queued it only marks the connection: the close frame's write waits for
  // a flush under way by itself.
  void EndQueuesForClose(bool aSend);

 private:
  struct TPongWait {
    std::string Text;
    bool Arrived = false;
  };
  TvrnQueueList* QueueFor(TwsQueueMsgLevels aLevel);
  void ChangeSubscriptions(const std::string& aChannels, bool aAdd);
  // Some queue level holds a message (a hint read without the levels' locks).
  bool AnyQueued() const;
  // Sends what the queue levels hold, under the write turn.
  void SendQueued();
  // Appends a queue object to the level aLevel names. A text or binary message of a connection
  // already disconnected raises TvrnWSException "Error writing message after the connection's
  // close." (a ping is dropped, as one written after the close frame is).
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
  std::string FCloseCause;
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
  // The same for aSize bytes at aData; a binding that can send them straight from there
  // overrides it.
  virtual void WriteFrameBytes(const uint8_t* aData, size_t aSize) { WriteInOneSend(TIdBytes(aData, aData + aSize)); }
  // aBytes as one buffered write under the connection's main lock.
  void WriteBuffered(const TIdBytes& aBytes) {
    TvrnConnectionLock lock(*this);
    WriteInOneSend(aBytes);
  }
};

// What an HTTP/2 response is made of. The engine does not know the HTTP server's response
// object; the server side implements this over it (server/http2_response.h) and hands it to
// DoWriteHTTP2Response.
class IvrnHTTP2Response {
 public:
  virtual ~IvrnHTTP2Response() = default;
  virtual Integer ResponseNo() = 0;
  // The response's header lines "Name: value", cookies as Set-Cookie lines.
  virtual void GetHeaderLines(TStrings& aLines) = 0;
  // The body, taken over by the writer: its bytes in aBody, or a stream (aSource, owned) the
  // writer reads aSize octets of, from its position, as the peer's windows open; false when the
  // response has none.
  virtual bool TakeContent(TIdBytes& aBody, TOwned<TStream>& aSource, Int64& aSize) = 0;
};

// The GOAWAY code for a WebSocket close code: a normal close or going away is NO_ERROR, a
// protocol error PROTOCOL_ERROR, anything else INTERNAL_ERROR.
inline Th2ErrorCodes HTTP2ErrorOfCloseCode(Integer aCloseCode) {
  if (aCloseCode == 1000 || aCloseCode == 1001) return h2erNO_ERROR;
  if (aCloseCode == 1002) return h2erPROTOCOL_ERROR;
  return h2erINTERNAL_ERROR;
}

class TvrnHTTP2_Frame;
class TvrnHTTP2_Frame_Base;
class TvrnHTTP2_Frame_Settings;
class TvrnHTTP2_StreamResponse;

// The HTTP/2 layer of a connection: a server connection whose transport is trpHTTP2 speaks
// HTTP/2 through it (the session: SETTINGS, PING, WINDOW_UPDATE answered, each completed request
// raised as OnHTTP2Request, responses written as HEADERS and DATA, protocol errors answered
// with GOAWAY or RST_STREAM), and an RFC 8441 connection carries its WebSocket frames in DATA
// frames of one stream through it (the tunnel).
//
// Threads: the reader is driven by the thread that reads the connection. Responses may be
// written from any thread: the writer's lock keeps header blocks in the order they were
// encoded, and every frame leaves as one buffered write under the connection's main lock.
class TvrnWSConnection_Base_HTTP2 : public TvrnWSConnection_Abstract {
 public:
  TvrnWSConnection_Base_HTTP2();
  ~TvrnWSConnection_Base_HTTP2() override;
  VRN_CLASSNAME(TvrnWSConnection_Base_HTTP2)

  // One request to answer, raised on the read thread. aHeaders holds name=value lines.
  TvrnWSHTTP2RequestEvent OnHTTP2Request;

  // The reader (server role, or client role on an RFC 8441 client) and the writer; created on
  // first use with their events bound to this connection.
  TvrnHTTP2_Frame* HTTP2FrameRead();
  TvrnHTTP2_Frame* HTTP2FrameWrite();
  // Our SETTINGS (the writer's), to fill before the session starts.
  TvrnHTTP2_Frame_Settings* HTTP2Settings();
  // The peer's SETTINGS as received so far (unlisted values keep their defaults).
  TvrnHTTP2_Frame_Settings* HTTP2PeerSettings();

  // Writes frame bytes as one buffered transport write, under the connection's main lock.
  virtual void OnHTTP2WriteBytesEvent(const TIdBytes& aBytes);
  // Writes GOAWAY (last stream: the highest the peer opened) and disconnects, with a drained
  // close of the transport (DrainTransportOnClose), so the peer reads the GOAWAY even when it is
  // still sending.
  virtual void SendHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);
  // Makes the transport's coming close one that lets the peer read what went out last (the
  // sending side ends first, and what the peer still sends is read and dropped for a bounded
  // time before the close). Nothing here: a binding with a socket of its own does it.
  virtual void DrainTransportOnClose() {}
  // Writes our SETTINGS, becomes Enabled and fires OnUpdate(1).
  virtual void StartHTTP2Session();
  // A complete response from the HTTP server's response object (headers, pushes, body).
  virtual void DoWriteHTTP2Response(IvrnHTTP2Response& aResponse, TStrings* aPushLinks, const std::string& aAuthority,
                                    Integer aStreamIdentifierRequest, Integer aStreamIdentifierPush);
  // A response with status aStatus, header lines "name: value" and aBody on aStreamIdentifier;
  // a bodiless one ends with its HEADERS.
  void DoSendHTTP2Response(Integer aStreamIdentifier, Integer aStatus, TStrings* aHeaders, TIdBytes aBody,
                           bool aEndStream = true);
  virtual void DoSendHTTP2ResponseText(const std::string& aText, const std::string& aContentType,
                                       TStrings* aCustomHeaders, Integer aStreamIdentifier);
  // On the stream whose request is being raised (none: a new stream, as before any request).
  virtual void DoSendHTTP2ResponseRedirect(const std::string& aLocation);
  virtual void DoSendHTTP2ResponseStream(TStream* aStream, const std::string& aContentType,
                                         TStrings* aCustomHeaders, Integer aStreamIdentifier);
  virtual void DoSendHTTP2ResponseCode(Integer aCode, const std::string& aText);
  void DoSendHTTP2ResponseCode(Integer aCode, Integer aStreamIdentifier);
  virtual void DoSendHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority);
  virtual void DoHTTP2PushPromiseRequest(Integer aStreamIdentifier);
  // A PING frame without ACK (SendPing on trpHTTP2).
  virtual void DoSendHTTP2Ping(const std::string& aText);
  // One read pass: every buffered byte goes to the HTTP/2 frame reader; protocol errors are
  // answered (GOAWAY and disconnect, or RST_STREAM).
  virtual void DoReadHTTP2();
  // Raises the requests of pushed streams that are still pending.
  virtual void SendHTTP2PendingPushPromises();
  // The stream whose request OnHTTP2Request is raising (0 outside it).
  Integer HTTP2CurrentStream() const { return FHTTP2CurrentStream; }

  // -- Time limits of a server session -----------------------------------------------------------

  // In ms, set before the session starts; 0 or less: none. With no stream open for
  // HTTP2IdleTimeOut the connection ends (GOAWAY NO_ERROR, then the close), as an idle HTTP/1.1
  // keep-alive connection does. A stream whose body the peer's window holds back for
  // HTTP2WindowTimeOut is reset (CANCEL); when the connection's window is the one held shut,
  // the connection ends (GOAWAY ENHANCE_YOUR_CALM).
  Integer HTTP2IdleTimeOut = -1;
  Integer HTTP2WindowTimeOut = 0;
  // Ends what the time limits end (CheckHTTP2WindowTimeOut, then CheckHTTP2IdleTimeOut); on the
  // thread that reads the connection, after its passes. Returns when the next limit is due
  // (GetTickCount64), 0 when none runs. Raises the transport's errors of the RST_STREAM frames
  // it writes.
  uint64_t CheckHTTP2TimeOuts();
  // For a transport whose passes come only with input: true when a pass must be asked for at
  // aDue (none is asked for by then yet); it then counts as asked for.
  bool HTTP2PassWanted(uint64_t aDue);
  // An ended connection's streams give back their bodies and sources at once.
  void ReleaseBuffers() override;

  // -- What waits to be sent ---------------------------------------------------------------------

  // The most octets the writer's DATA queue and the transport beneath together may hold for the
  // peer (the server's MaxQueuedOutput), set before the session starts; 0: no bound. While they
  // hold half of it the peer's complete requests wait, in order, to be raised as it reads (so
  // the replies to a peer that asks for more than it reads are paced as HTTP/1 pipelining is,
  // whatever its windows and however many streams it opens), and while the queue holds half of
  // it the peer is granted no window (it sends on once that has gone out: a tunnel's echoes held
  // back that way hold back its peer). A reply written while its request was raised is never
  // ended by the bound (the last request let through may take what is held past it); a peer
  // that does not read it is ended by the window time-out or the write time-out. What no request
  // paced (a tunnel's messages, a reply written after its request's event, from another thread)
  // and is queued past the bound (unless nothing of the kind was held before it) ends the
  // connection as one whose peer does not read (a tunnel's WebSocket first, as when its peer
  // resets its stream; then GOAWAY ENHANCE_YOUR_CALM and the close), and the write that queued
  // it raises EvrnOutputQueueFull with the reason.
  Int64 HTTP2MaxQueuedOutput = 0;
  // Goes on with the bodies that waited for the transport to send what it held (the pass that
  // the transport's drain brought), grants the window held back meanwhile once the queue holds
  // less, and raises the requests that waited while less is held (with the pushes they make);
  // nothing when none waits. On the thread that reads. Where what held the requests goes on
  // another thread, or in no pass of this one, the connection asks for a pass
  // (MessageQueued).
  void ResumeHTTP2Output();

  // -- RFC 8441 tunnel -------------------------------------------------------------------------

  // The stream that carries the WebSocket, 0 when none.
  Integer HTTP2TunnelStream() const { return FTunnelStream.load(std::memory_order_acquire); }
  // Server: accepts the extended CONNECT on aStreamIdentifier (200 HEADERS) and carries the
  // connection's WebSocket frames on it from now on (Transport becomes trpRFC8441).
  void AcceptHTTP2Tunnel(Integer aStreamIdentifier);
  // A tunnel ended on this connection before: it carries no second one.
  bool HTTP2TunnelEnded() const { return FTunnelEnded.load(std::memory_order_acquire); }
  // Server: whether the WebSocket of this connection rides a tunnel whose end ends only its
  // stream (the HTTP/2 connection goes on).
  bool TunnelEndsItsStreamOnly() const;
  // Server: ends the tunnel's stream (END_STREAM on our side unless the peer reset it) and makes
  // the connection the plain HTTP/2 connection it was (trpHTTP2); false when no tunnel was up
  // (another thread ended it).
  bool EndHTTP2Tunnel();
  // Answers a stream nobody took with 501 (when aAnswer) and resets it (NO_ERROR), so it keeps
  // nothing of ours.
  void RefuseHTTP2Stream(Integer aStreamIdentifier, bool aAnswer);
  // Resets aStreamIdentifier with aErrorCode: it is forgotten and its queued DATA dropped.
  void ResetHTTP2Stream(Integer aStreamIdentifier, Th2ErrorCodes aErrorCode);
  // Client: the preface, our SETTINGS (ENABLE_PUSH 0) and, once the server's SETTINGS allow
  // extended CONNECT, a HEADERS frame with aHeaders ("name: value") on stream 1.
  void StartHTTP2TunnelClient();
  void SendHTTP2TunnelConnect(TStrings* aHeaders);

 protected:
  // Handlers bound to the reader.
  virtual void OnHTTP2ReadFrameSettingsEvent(TvrnHTTP2_Frame_Base* aFrame);
  virtual void OnHTTP2ReadFramePingEvent(TvrnHTTP2_Frame_Base* aFrame);
  virtual void OnHTTP2ReadFrameWindowUpdateEvent(TvrnHTTP2_Frame_Base* aFrame);
  virtual void OnHTTP2ReadFrameRSTStreamEvent(TvrnHTTP2_Frame_Base* aFrame);
  virtual void OnHTTP2ReadFrameGoAwayEvent(TvrnHTTP2_Frame_Base* aFrame);
  virtual void OnHTTP2ReadStreamResponseEvent(TvrnHTTP2_StreamResponse* aStream);
  // Data of the tunnel stream arrived (appended to the tunnel input).
  virtual void OnHTTP2TunnelData(const TIdBytes& aBytes);
  virtual void OnHTTP2RequestPromisedStreamIdEvent(Integer& aStreamIdentifier);
  // Raises TvrnHTTP2Exception (NO_ERROR, GOAWAY) for a first frame that is not SETTINGS.
  void CheckHTTP2FirstFrame(Integer aFrameType);
  // Feeds aBytes to the reader and answers what it raises.
  void HTTP2ReadAndAnswer(const TIdBytes& aBytes);

  bool FSettingsReceived = false;
  bool FSettingsSent = false;
  bool FHTTP2PushPromiseSending = false;
  // Decimal identifiers of pushed streams whose request has not been raised yet.
  TStringList* HTTP2PushPromisePendingRequests();

  // Tunnel plumbing for the transport binding: while a tunnel is up, the framing layer reads
  // the tunnel's input instead of the transport's, and each write of a frame becomes one DATA
  // frame on the tunnel stream.
  // Inline: every primitive asks it, and no tunnel is up almost always.
  bool TunnelActive() const { return HTTP2TunnelStream() != 0 && !InRawTunnelScope(); }
  // This thread reads the transport beneath the tunnel.
  static bool InRawTunnelScope();
  Integer TunnelBytesAvailable();
  void TunnelReadBytes(TIdBytes& aBuffer, Integer aCount);
  // Reads the transport into the HTTP/2 reader (the tunnel's DATA collects in its input).
  void TunnelPump();
  // Drops what the tunnel's input holds.
  void TunnelClearInput();
  void TunnelBeginWrite();
  void TunnelWriteBytes(const TIdBytes& aBytes);
  void TunnelFlushWrite();
  void TunnelEndWrite();
  // The raw transport primitives beneath the tunnel (the binding's own).
  virtual Integer RawBytesAvailable() { return BytesAvailable(); }
  virtual void RawReadBytes(TIdBytes& aBuffer, Integer aCount) { ReadBytes(aBuffer, aCount); }

 private:
  // The two limits of CheckHTTP2TimeOuts, at aNow. Each returns false when it ended the
  // connection, and sets aDue to when it is due next (left alone when it does not run).
  // HTTP2WindowTimeOut: streams held that long by their own window are reset, a connection held
  // that long by its own ends.
  bool CheckHTTP2WindowTimeOut(uint64_t aNow, uint64_t& aDue);
  // HTTP2IdleTimeOut: a connection with no stream open that long ends.
  bool CheckHTTP2IdleTimeOut(uint64_t aNow, uint64_t& aDue);
  // Raises the requests that waited, while less is held for the peer and the session goes on,
  // answering their errors as a read's, then the requests of the pushes they made. On the
  // thread that reads.
  void RaiseHeldHTTP2Requests();
  void BindReader(TvrnHTTP2_Frame& aReader);
  // A body took what is held for the peer past HTTP2MaxQueuedOutput (aBound): the connection
  // ends, and EvrnOutputQueueFull is raised.
  [[noreturn]] void EndHTTP2OutputOverBound(Int64 aBound);
  // Header lines "name: value" for HEADERS: connection-specific fields dropped (RFC 7540 8.1.2.2).
  static void AddResponseLine(TStrings& aHeaders, const std::string& aLine);

  TOwned<TStringList> FHTTP2PushPromisePendingRequests;
  TOwned<TvrnHTTP2_Frame> FHTTP2FrameRead;
  TOwned<TvrnHTTP2_Frame> FHTTP2FrameWrite;
  TOwned<TvrnHTTP2_Frame_Settings> FPeerSettings;
  Integer FHTTP2CurrentStream = 0;
  // The idle limit's count: streams the peer had opened at the last look, and since when none
  // has been open (0: some is).
  UInt64 FIdleStreamsSeen = 0;
  uint64_t FIdleSince = 0;
  // When the pass last asked for is due.
  uint64_t FHTTP2PassDue = 0;
  std::atomic<Integer> FTunnelStream{0};
  std::mutex FTunnelLock;
  TIdBytes FTunnelIn;
  size_t FTunnelInPos = 0;
  TIdBytes FTunnelOut;
  bool FTunnelPeerEnded = false;
  std::atomic<bool> FTunnelEnded{false};
  // The connection was ended for what it held past HTTP2MaxQueuedOutput.
  std::atomic<bool> FOutputOverBound{false};
};

}  // namespace vrn
