// The framing layer of a connection: RFC 6455 frames (with permessage-deflate and deflate-frame
// compression), the Hixie-76, raw TCP, server-sent-events and RFC 8441 transports, the close
// sequence, pings and pongs, and the HTTP replies a server writes before or instead of frames.
// It reaches the transport only through the seven primitives of TvrnWSConnection_Abstract (and
// ReadMeasured below, for a binding that can show its input in place); a binding (TCP
// connection, HTTP server API request stream, an in-memory pipe in tests) implements them and
// the abstract operations below, and runs the read loop.
//
// Threads: one thread at a time reads (DoRead, DoReadStep and the readers below) and raises the
// connection's events. Every writer, from any thread, serialises on the connection's main lock;
// a frame is compressed and sent inside that one critical section, so the peer inflates
// messages in the order they entered the compressor.
//
// Writer side in frame_writer.cpp, reader side in frame_reader.cpp, replies in handshake.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/ws_connection.h"
#include "engine/ws_forward.h"
#include "transport/text/header_list.h"

namespace vrn {

// Raised by the writer for a control payload over 125 bytes, and the reader's close text for a
// control frame with a longer length.
constexpr const char* RSControlFrameTooBig =
    "Control frames are only allowed to have payload up to and including 125 octets";

// Buffers a connection keeps between messages up to this size; larger ones are given back.
constexpr size_t cKeptBufferSize = 64 * 1024;

// The code RFC 6455 7.4.1 keeps for "no status code": it never goes on the wire, so DoClose
// sends a close frame without a code for it.
constexpr Integer cvrnCloseNoStatus = 1005;

// The whole content of a stream from its start: read in place from a memory stream, copied
// from any other. Valid while the stream is unchanged.
struct TvrnStreamBytes {
  explicit TvrnStreamBytes(TStream* aStream);
  const uint8_t* Data = nullptr;
  size_t Size = 0;

 private:
  TIdBytes FCopy;
};

// Where the RFC 6455 reader stands in the frame it reads (TvrnWSMsg::State): at the first header
// byte, the length byte, the extended length, the mask key, or the payload.
enum TvrnFrameReadState : uint8_t { rsFrameStart, rsLength, rsExtendedLength, rsMaskKey, rsPayload };

// Says how many bytes at the head of the buffered input, seen in place, make the unit a reader
// takes next (0: not all of it has arrived). It only looks: it must not call the connection.
using TvrnMeasureInput = Integer (*)(const Byte* aData, Integer aSize);

// The reading state of one message (or control frame) of a connection.
class TvrnWSMsg : public TObject {
 public:
  TvrnWSMsg() { Clear(); }
  VRN_CLASSNAME(TvrnWSMsg)

  // Back to idle: an empty stream, opNone, state 0, nothing buffered.
  void Clear();
  // Empties the stream.
  void ClearStream() {
    if (FStream) EmptyStream();
  }
  void ClearReadBuffer() { ReadBuffer.clear(); }
  // Back to idle, keeping no buffer at all (the connection has ended).
  void Release();
  // The message payload, created empty on first use.
  TBytesStream* Stream();
  bool HasStream() const { return FStream != nullptr; }
  Int64 StreamSize() const { return FStream ? FStream->Size() : 0; }

  // The message's opcode; a continuation frame keeps the opcode of the message it continues.
  TOpcode OpCode = opNone;
  // The last frame read had FIN clear: more frames follow.
  bool Fragmented = false;
  // The frame being read is a continuation frame.
  bool Continuation = false;
  TvrnFrameReadState State = rsFrameStart;
  TPayload PayLoad = pa7bits;
  // Index of the next extended-length byte.
  Integer PLState = 0;
  // The frame's declared payload length.
  UInt64 PayLoadLength = 0;
  bool ReadMasked = false;
  Byte MaskKey[4] = {};
  Integer MaskIndex = 0;
  // Payload bytes of the current frame received so far (the raw TCP reader's accumulation).
  TIdBytes ReadBuffer;
  // The stream holds the message decompressed already.
  bool Inflated = false;

 private:
  void EmptyStream();

  TOwned<TBytesStream> FStream;
};

// A ping sent and not yet answered.
class TvrnPing : public TObject {
 public:
  VRN_CLASSNAME(TvrnPing)
  TDateTime Date = 0;
  std::string Text;
};

// Pings a connection keeps waiting for their pong, at most: a peer that never answers does not
// make the list grow without end.
constexpr int cvrnMaxPendingPings = 64;

// The pings a connection waits a pong for, oldest first; owns them.
class TvrnThreadListQueuePings : public TvrnThreadListOf<TvrnPing> {
 public:
  ~TvrnThreadListQueuePings() override;
  VRN_CLASSNAME(TvrnThreadListQueuePings)
  // Frees and removes every ping.
  void Clear() override;
  // Appends aPing (owned from now on); when cvrnMaxPendingPings are waiting already, the oldest
  // goes first (its pong, should it still come, is taken as unasked).
  void AddPending(TvrnPing* aPing);
};

class TvrnWSConnection_Base_Net : public TvrnWSConnection_Base_HTTP2 {
 public:
  TvrnWSConnection_Base_Net();
  ~TvrnWSConnection_Base_Net() override;
  VRN_CLASSNAME(TvrnWSConnection_Base_Net)

  // -- What a transport binding supplies ------------------------------------------------------

  // A transport is attached.
  virtual bool IsBound() = 0;
  // Drops the transport at once (no close frame); the close sequence calls it under the main
  // lock. Runs on any thread.
  virtual void DisconnectPeer() = 0;
  // Discards unread input. Called on the thread that closes, which may not be the reader: the
  // binding makes it safe against a concurrent read.
  virtual void ClearInputBuffer() = 0;
  // Wakes a reader and a writer blocked on the transport without taking any lock (a writer
  // stuck in a send to a peer that does not read holds the main lock); the close sequence runs
  // it before it takes the main lock to drop the transport. Nothing here.
  virtual void ShutdownTransport() {}
  // Takes the unit aMeasure finds at the head of the input (a frame's header, and a small
  // payload with it) in one read, appending it to aBuffer; its size, or 0 when it is not all
  // buffered yet or the binding cannot show its input in place, and then nothing is taken (the
  // reader goes part by part). Reader only. Here: 0.
  virtual Integer ReadMeasured(TIdBytes& /*aBuffer*/, TvrnMeasureInput /*aMeasure*/) { return 0; }
  // The input the reader holds, seen in place: the buffered bytes from their head (aSize of
  // them), or nullptr when the binding cannot show them so. TakeInPlace then takes aCount of
  // them as read, as ReadMeasured would. Reader only, while it holds the input. Here: nullptr.
  virtual const Byte* InputInPlace(Integer& aSize) {
    aSize = 0;
    return nullptr;
  }
  virtual void TakeInPlace(Integer /*aCount*/) {}
  // The opening handshake (servers and clients); sets Enabled when it succeeds.
  virtual void DoHandshake() = 0;
  // The reader's buffers and, when no writer holds the main lock, the writer's frame buffer
  // and the compression states (a writer that still comes finds them gone and fails).
  void ReleaseBuffers() override;

  // The application's code that the reading thread runs (the connection's events: a message,
  // a fragment, the handshake's events, the close a frame brings) runs outside the binding's
  // input lock, which the reader holds for its read: a handler may then take the component's
  // lock, write, disconnect or connect again like any other thread (see engine/locks.h for
  // the order). The reader still delivers one event after the other, so the events of a
  // connection keep their order. Around an event:
  //   TEventScope scope(*this);
  //   if (OnMessage) OnMessage(this, text);
  // Elsewhere than in the reader's read the scope does nothing.
  class TEventScope {
   public:
    explicit TEventScope(TvrnWSConnection_Base_Net& aConnection)
        : FConnection(aConnection), FReleased(aConnection.LetGoOfInputForEvent()) {}
    ~TEventScope() {
      if (FReleased) FConnection.TakeInputBackAfterEvent();
    }
    TEventScope(const TEventScope&) = delete;
    TEventScope& operator=(const TEventScope&) = delete;

   private:
    TvrnWSConnection_Base_Net& FConnection;
    bool FReleased;
  };
  // The read loop's entry: consumes what has arrived. aMaskRequired: the peer is a client,
  // whose frames must be masked (servers pass true); otherwise frames must not be masked.
  // Until Enabled only the handshake runs.
  virtual void DoRead(bool aMaskRequired) = 0;

  // -- Reading (frame_reader.cpp) -------------------------------------------------------------

  // One reader step for the connection's transport and Specification setting (aMaskRequired as
  // for DoRead): the read loop calls it while input is buffered and the connection is neither
  // disconnected nor told to stop (MustDisconnect). It takes what is buffered of one frame at
  // most (RFC 6455: a header that is all buffered in one read and one pass, with a small payload;
  // otherwise each header part as it comes, then the payload), so a frame may take many steps
  // when its bytes arrive in pieces. True when it took input; false when nothing it
  // could use was buffered. Whether the frame it is in is finished, ReadingFrame says. Protocol
  // errors end the connection through DoCloseConnection, which raises TvrnWSException when
  // RaiseDisconnectExceptions is on; exceptions of event handlers pass through.
  bool DoReadStep(bool aMaskRequired);
  // One step of each transport's reader; true when it took input.
  bool DoReadRFC6455(bool aMaskRequired);
  // The steps of DoReadStep and DoReadRFC6455 past their common case, kept out of line so the
  // common case is entered without their set-up.
  bool DoReadOtherStep(bool aMaskRequired);
  bool DoReadRFC6455Parts(TvrnWSMsg* aMsg, bool aMaskRequired);
  bool DoReadHixie76();
  bool DoReadTCP();
  bool DoReadRFC8441();
  // A frame has begun and is not complete (RFC 6455 and Hixie-76; on raw TCP a message waiting
  // for its end marker): the bytes that finish it are still to come. A read loop waits for more
  // input only then, never after a complete frame.
  bool ReadingFrame();
  // Restarts the Hixie-76 reader (after the handshake).
  void ResetHixie76Reader();

  // The message the reader is filling (nullptr once disconnected without one).
  TvrnWSMsg* GetWSMSG();
  virtual UInt64 GetPayLoadLength();
  // The payload as text, closing with 1007 "Invalid UTF8 message" when it is not UTF-8.
  virtual std::string DecodeUTF8Stream(TStream* aStream);
  // Well-formed UTF-8 (RFC 3629), or ValidateUTF8 off, or empty.
  bool IsValidUTF8(TStream* aStream);
  static bool IsValidUTF8(const uint8_t* aData, size_t aSize);
  // aSize bytes from aSource to aDest, masked with aKey on the way (nullptr: copied as they
  // are); true when every byte written is plain ASCII.
  static bool MaskCopy(uint8_t* aDest, const uint8_t* aSource, size_t aSize, const Byte* aKey);

  // Stops the read loop at its next test.
  bool MustDisconnect() const { return FMustDisconnect.load(std::memory_order_acquire); }
  void SetMustDisconnect(bool aValue) { FMustDisconnect.store(aValue, std::memory_order_release); }
  // Largest number of payload bytes taken from the input in one read.
  Integer ReadBufferSize = 16384;

  // -- Writing (frame_writer.cpp) -------------------------------------------------------------

  // Unqueued writes by transport, Specification setting and streaming mode; nothing while not Enabled.
  void DoWriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) override;
  void DoWriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) override;
  // One frame. Data frames are compressed when an extension is active (see the .cpp for which
  // ones); a control payload over 125 bytes raises TvrnWSException. A write error is raised as
  // TvrnWSException "Error writing message %s."; a data frame after the close frame as
  // RSvrnWriteAfterClose (a control frame then is not sent, and raises nothing).
  virtual void DoWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented);
  virtual void DoWriteStream(TStream* aStream, TOpcode aOpCode, bool aFragmented);
  // One message cut into frames of aSize payload bytes; aContinue: it continues a message
  // begun earlier, so every frame is a continuation frame. Written under the main lock as a
  // whole, so no other message can come between its frames.
  virtual void DoWriteTextFragmented(const std::string& aText, TOpcode aOpCode, Integer aSize, bool aContinue);
  virtual void DoWriteStreamFragmented(TStream* aStream, TOpcode aOpCode, Integer aSize, bool aContinue);
  // The other transports' writers, each one buffered write under the main lock.
  virtual void DoWriteHixie76(const std::string& aText, TOpcode aOpCode);
  void DoWriteTCPText(const std::string& aText);
  void DoWriteTCPStream(TStream* aStream);
  void DoWriteSSE(const std::string& aText);

  static Byte GetFrameHeader(TOpcode aOpCode, bool aFragmented);
  // The length field (without the mask bit): 1, 3 or 9 bytes.
  static TIdBytes GetPayloadLengthBytes(Int64 aLength);
  // Four bytes from the kernel's random source, each 0..254.
  static TIdBytes GetMaskKey();
  // aPayload masked with the last four bytes of aHeader (its mask key).
  static TIdBytes MaskPayload(const TIdBytes& aHeader, const TIdBytes& aPayload);
  // XORs aData in place with aKey, byte i with aKey[i mod 4] (masking and unmasking alike).
  static void MaskBytes(uint8_t* aData, size_t aSize, const Byte aKey[4]);
  static bool IsControlOpCode(TOpcode aOpCode) { return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong; }

  // -- Closing and pings ------------------------------------------------------------------------

  // Marks the connection disconnected, discards unread input and, on the frame transports,
  // sends a close frame with aCloseCode (1005, 1006 and 1015, which never go on the wire: a close
  // frame without a code). One close frame per connection: nothing is written after it (a
  // text or binary message then raises RSvrnWriteAfterClose).
  void DoClose(Integer aCloseCode) override;
  // The close sequence, run at most once: send what is queued and mark disconnected in one write
  // turn, send a close frame when CleanDisconnect (without it the queues are dropped), drop the
  // transport, and raise TvrnWSException aMessage when it is not empty and
  // RaiseDisconnectExceptions is on.
  virtual void DoCloseConnection(const std::string& aMessage, Integer aCloseCode);
  // The close sequence for a close frame the peer sent: the answering close frame goes out
  // whatever CleanDisconnect says (1000 to a close with a code, none to one without), then the
  // transport is dropped.
  virtual void CloseReceived();
  // Drops the transport without a close frame after an error the component reported.
  void DisconnectOnError() override;
  // RFC 6455: sends what is queued (EndQueuesForClose), then a close frame, and leaves the
  // transport open for the peer's answer (the owner drops it); HTTP/2: GOAWAY; other
  // transports: the close sequence.
  void Close() override;
  void Close(Integer aCloseCode) override;
  // The close sequence with aCloseCode (1000 without one).
  void Disconnect() override;
  void Disconnect(Integer aCloseCode) override;
  // Both close frames have crossed: ours went out and the peer's was read (before ours or after
  // it). The TCP connection ends now, the transport's orderly way (over TLS, with our close
  // notice).
  bool CloseHandshakeDone() const {
    return FCloseSent.load(std::memory_order_acquire) && FPeerCloseRead.load(std::memory_order_acquire);
  }
  // Sends a ping now (a frame transport records it until its pong arrives).
  void SendPing(const std::string& aText) override;
  TvrnThreadListQueuePings* GetQueuePingList() { return FQueuePings.get(); }
  void ClearQueuePings() { FQueuePings->Clear(); }

  // -- HTTP replies (handshake.cpp) ---------------------------------------------------------

  // "HTTP/1.1 <code> <text>" and an empty line.
  virtual void DoSendResponseCode(Integer aCode, const std::string& aText);
  // A 302 reply to aLocation.
  virtual void DoSendResponseRedirect(const std::string& aLocation);
  // A 200 reply whose body is aStream's whole content (HTTP/2: on stream aStreamIdentifier).
  virtual void DoSendResponseHTTP(TStream* aStream, const std::string& aContentType, TStrings* aCustomHeaders,
                                  Integer aStreamIdentifier);
  void DoSendResponseHTTP(const std::string& aText, const std::string& aContentType, TStrings* aCustomHeaders,
                          Integer aStreamIdentifier);
  // A reply with status aCode and reason aText, the "Name: value" lines of aHeaders (nothing is
  // added but the server line, the body's type and its length) and aBody. HTTP/1 closes the
  // connection after it ("Connection: close"); HTTP/2 answers on stream aStreamIdentifier.
  virtual void DoSendResponse(Integer aCode, const std::string& aText, TStrings* aHeaders, const std::string& aBody,
                              const std::string& aContentType, Integer aStreamIdentifier);

  // The handshake request's header lines.
  TIdHeaderList* HeadersRequest() const { return FHeadersRequest.get(); }
  // A complete header line written into HTTP replies when not empty (an Alt-Svc line).
  std::string AltSvc;
  // The HTTP forwarding settings of a server connection; created on first use, owned.
  TvrnWSServerForwardHTTP* Forward_HTTP() {
    std::lock_guard<std::mutex> g(FStateLock);
    if (!FForward_HTTP) FForward_HTTP = MakeOwned<TvrnWSServerForwardHTTP>();
    return FForward_HTTP.get();
  }

 protected:
  // Over an RFC 8441 tunnel the turn takes the session's write lock before the main lock, as
  // every write there does.
  void RunInWriteTurn(const std::function<void()>& aWork) override;
  // TEventScope's two halves: a binding whose reader holds its input lets go of it (true) and
  // takes it back afterwards. Nothing here.
  virtual bool LetGoOfInputForEvent() { return false; }
  virtual void TakeInputBackAfterEvent() {}

  // Log hooks of the traffic log; nothing here.
  // A received message may go to a log (DoLogRecvMessage then needs its stream); here never.
  virtual bool MayLogReceived() { return false; }
  virtual void DoLogRecvMessage(TOpcode /*aOpCode*/, TStream* /*aStream*/) {}
  virtual void DoLogSendText(TOpcode /*aOpCode*/, const std::string& /*aText*/, bool /*aFragmented*/) {}
  virtual void DoLogSendStream(TOpcode /*aOpCode*/, TStream* /*aStream*/, bool /*aFragmented*/) {}
  // A sent frame may go to a log (the fragmented writers then log each piece); here never.
  virtual bool MayLogSent() { return false; }

  // A frame's payload is complete: buffer it, deliver it as a fragment or dispatch the message.
  virtual void DoFrameComplete();
  void DoFragment();
  void DoDispatchMessage();

  // Our close frame went out.
  bool CloseFrameSent() const { return FCloseSent.load(std::memory_order_acquire); }
  // A binding read the peer's close frame after our close (the reader no longer reads then).
  void NotePeerCloseRead() { FPeerCloseRead.store(true, std::memory_order_release); }

 private:
  // Reader helpers.
  bool ReadByte(Byte& aByte);
  // Ends the connection for a protocol error; the caller returns from the step afterwards.
  void ProtocolError(const std::string& aMessage, Integer aCloseCode);
  // A whole unfragmented text frame that lies in the input: parsed there and delivered; false
  // (nothing taken) for anything else, which the general reader then takes.
  bool ReadWholeTextFrame(bool aMaskRequired);
  // The text of a message handed to OnMessage.
  void DeliverText(const std::string& aText);
  // The connection's text buffer for one delivery, or a string of its own inside another one;
  // the buffer's room is kept for the next message unless it grew large.
  class TTextBuffer {
   public:
    explicit TTextBuffer(TvrnWSConnection_Base_Net& aConnection)
        : FConnection(aConnection), FLent(!aConnection.FTextLent.load(std::memory_order_relaxed)) {
      if (FLent) FConnection.FTextLent.store(true, std::memory_order_relaxed);
      else FOwn.emplace();
    }
    [[gnu::always_inline]] ~TTextBuffer() {
      if (!FLent) return;
      if (FConnection.FText.capacity() > cKeptBufferSize) DropLargeText();
      FConnection.FTextLent.store(false, std::memory_order_relaxed);
    }
    TTextBuffer(const TTextBuffer&) = delete;
    TTextBuffer& operator=(const TTextBuffer&) = delete;
    std::string& Text() { return FLent ? FConnection.FText : *FOwn; }

   private:
    void DropLargeText();

    TvrnWSConnection_Base_Net& FConnection;
    bool FLent;
    // Inside another delivery only: a lent buffer's scope makes and ends no string of its own.
    std::optional<std::string> FOwn;
  };
  // A frame whose header (and small payload) ReadMeasured took whole, parsed in one pass.
  void ReadFrameInOnePass(const TIdBytes& aBytes, bool aMaskRequired);
  // The header's bytes, one at a time, as they come.
  void ReadFrameHeader(Byte b);
  void ReadLengthByte(Byte b, bool aMaskRequired);
  void ReadExtendedLength(Byte b);
  void ReadMaskKey(Byte b);
  // As much of the payload as is buffered; false when none was.
  bool ReadPayload();
  // Completes the frame once its whole payload is in.
  void PayloadTaken();
  // Delivers or gathers one read of raw TCP input.
  void DoReadTCPInput(TIdBytes& aInput);
  void LengthKnown();
  // The declared length is allowed (its top bit clear, the message within MaxMessageSize);
  // otherwise the connection is closed and false returned.
  bool LengthAllowed(const TvrnWSMsg& aMsg);
  void FramePayloadComplete(TvrnWSMsg& aMsg, TIdBytes& aPayload);
  bool DataFramePayload(TvrnWSMsg& aMsg, TIdBytes& aPayload);
  bool CloseFramePayload(const TIdBytes& aPayload);
  bool InflateMessage(TvrnWSMsg& aMsg);
  // Decompresses aStream in place when the extension says it is compressed; false (and the
  // connection closed: 1009 past aMaxSize, else 1002) when that fails.
  bool Inflate(TStream& aStream, Int64 aMaxSize);
  void HandlePong(TvrnWSMsg& aMsg);
  bool PerMessageCompressed() const;
  // A text message's payload as text; false (and the connection closed with 1007) when it is
  // not UTF-8, with or without ValidateUTF8.
  bool DecodeText(const uint8_t* aData, size_t aSize, std::string& aText);
  // The same for a text already in aText (emptied when it fails).
  bool AcceptText(std::string& aText);
  // Hands the raw TCP message in aMsg's stream to OnBinary and clears the stream.
  void DeliverRaw(TvrnWSMsg& aMsg);
  bool WithinMaxSize(UInt64 aSize) const;

  // Writer helpers (frame_writer.cpp); the *Locked ones run under the main lock.
  void WriteDataFrame(TOpcode aOpCode, bool aFragmented, const uint8_t* aData, size_t aSize);
  void WritePiecesLocked(TOpcode aOpCode, const uint8_t* aData, size_t aSize, Integer aPieceSize, bool aContinue);
  void WriteFrameLocked(TOpcode aOpCode, bool aFin, bool aRSV1, const uint8_t* aData, size_t aSize);
  // The log lines of a message the fragmented writers cut into pieces of aPieceSize bytes: one
  // per piece (DoLogSendText for aText, else DoLogSendStream), as its frame went out.
  void LogSentPieces(TOpcode aOpCode, const uint8_t* aData, size_t aSize, Integer aPieceSize, bool aContinue,
                     bool aText);
  void CompressLocked(const uint8_t* aData, size_t aSize, TIdBytes& aOut);
  // Runs aWrite under the main lock; its error leaves as "Error writing message %s.", and a
  // failed compression also ends the connection.
  template <class F>
  void WriteUnderLock(F aWrite);
  // The write error text, and the close of the connection when the compressor failed.
  [[noreturn]] void RaiseWriteError(const std::exception_ptr& aError, bool aCompressionBroken);
  void RunDisconnectPeer();
  // The end of a WebSocket whose tunnel ends only its stream: the stream ends, OnUpdate tells of
  // it (cvrnUpdateTunnelEnded) and the connection goes on as the HTTP/2 connection it was.
  void EndTunnelledWebSocket();
  // The close sequence, with or without a close frame.
  void RunCloseSequence(const std::string& aMessage, Integer aCloseCode, bool aSendClose);

  TOwned<TvrnWSMsg> FDataMsg;
  TOwned<TvrnWSMsg> FControlMsg;
  TvrnWSMsg* FCurrentMsg = nullptr;
  TOwned<TBytesStream> FHixie76Stream;
  Integer FHixie76State = 0;
  TIdBytes FScratch;
  // Reused between frames: the frame being sent (under the main lock) and the text of the
  // message being delivered (reader only).
  TIdBytes FFrame;
  std::string FText;
  // FText is lent to a delivery under way (reader only; a message delivered from inside its
  // handler uses a string of its own).
  std::atomic<bool> FTextLent{false};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FMustDisconnect{false};
  // A close frame went out (set under the main lock); no frame follows it.
  std::atomic<bool> FCloseSent{false};
  // The peer's close frame was read (by the reader, or after our close by ReadCloseAnswer).
  std::atomic<bool> FPeerCloseRead{false};
  // Under the main lock: the compressor failed (set by CompressLocked).
  bool FCompressionBroken = false;
  TOwned<TvrnThreadListQueuePings> FQueuePings;
  TOwned<TIdHeaderList> FHeadersRequest;
  TOwned<TvrnWSServerForwardHTTP> FForward_HTTP;  // under FStateLock
};

}  // namespace vrn
