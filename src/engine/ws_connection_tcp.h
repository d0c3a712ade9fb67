// TvrnWSConnection_Net: a WebSocket connection bound to one TCP connection of the transport. It
// implements the framing layer's transport primitives over the TCP connection's I/O handler,
// runs the read loop that the server's connection thread or the client's read thread drives,
// and drops the transport. The server and client connections derive from it and supply the
// handshake. The TCP connection is not owned: the server's context or the client owns it, and
// frees it only after unbinding it (SetTCPConnection(nullptr)), which waits until no other
// thread is inside a call that uses it.
//
// Threads: one thread reads (WaitForData, WaitForMoreData, DoRead, ReadPass), holding the input
// lock while it does, except while the application's code runs in its events (TEventScope);
// writers on any thread serialise on the main lock. Closing and dropping (Close, Disconnect, DisconnectPeer, ClearInputBuffer)
// may come from any thread and end in bounded time even when a writer is stuck in a send to a
// peer that does not read: a drop closes the socket before it takes the main lock, and a close
// frame that cannot go out within CloseTimeOut is given up the same way. They leave the input
// buffer to the reader while it is inside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "engine/read_gate.h"
#include "engine/ws_connection_net.h"
#include "transport/tcp/tcp_connection.h"

namespace vrn {

// How long a close frame may wait for a stuck writer and for its own send, by default (ms).
constexpr Integer cvrnCloseTimeOutDefault = 2000;
// The close code of a connection whose transport ended without a close frame (RFC 6455 7.1.5).
constexpr Integer cvrnCloseAbnormal = 1006;
// A reader that has seen no input for cvrnIdleAfterMs waits cvrnIdleWaitMs at a time on its
// socket alone (see WaitWhileIdle). The wait stays below the 100 ms after which an unbinding
// thread closes the socket of a reader that holds the transport.
constexpr uint64_t cvrnIdleAfterMs = 1000;
constexpr Integer cvrnIdleWaitMs = 50;

class TvrnWSConnection_Net : public TvrnWSConnection_Base_Net {
 public:
  TvrnWSConnection_Net() = default;
  // Forgets the TCP connection; it is not freed here.
  ~TvrnWSConnection_Net() override;
  VRN_CLASSNAME(TvrnWSConnection_Net)

  // The main lock. The reading thread never simply waits for it: a writer that holds it may be
  // blocked on a peer whose own reader waits for the same reason (each answering a ping while
  // the other sends a long message), so while it waits the reader goes on moving the peer's
  // bytes from the socket into the input buffer, which lets the peer's writer and so ours go on.
  using TvrnWSConnection_Base_Net::EnterCS;
  using TvrnWSConnection_Base_Net::LeaveCS;
  void EnterCS() override;
  void LeaveCS() override;
  bool TryEnterCS() override { return FMainLock.TryAcquire(); }

  // -- Binding -------------------------------------------------------------------------------

  // Binds the connection (nullptr unbinds) and reads the peer's address at once, so that it
  // stays known after the socket closes. Servers and clients call it right after creating the
  // connection and copying their options into it. Replacing a connection waits until the calls
  // of other threads that use it have left (after 100 ms its socket is closed to wake calls
  // blocked on it), so the owner may free it as soon as this returns.
  void SetTCPConnection(TIdTCPConnection* aConnection);
  TIdTCPConnection* GetTCPConnection() const { return FTCPConnection.load(std::memory_order_acquire); }
  // Final: the read loop's checks call it directly.
  bool IsBound() final { return GetTCPConnection() != nullptr; }
  // The TCP connection's Connected, which only looks at the socket and so never takes input
  // from the reader; false while unbound, without I/O handler or when it raises.
  bool Active() override;
  // The socket binding's addresses, read once and kept (ports while still 0).
  std::string IP() override;
  std::string LocalIP() override;
  Integer Port() override;
  Integer LocalPort() override;
  TwsIPVersion GetIPVersion() override;

  // -- Transport primitives ------------------------------------------------------------------

  // The size of the I/O handler's input buffer (0 while unbound).
  Integer BytesAvailable() override;
  // Up to aCount buffered bytes (-1: all of them) appended to aBuffer; never waits.
  void ReadBytes(TIdBytes& aBuffer, Integer aCount) override;
  // What aMeasure finds at the head of the input buffer, seen in place; never waits.
  Integer ReadMeasured(TIdBytes& aBuffer, TvrnMeasureInput aMeasure) override;
  // The input buffer in place while this thread holds it (nullptr otherwise, or over a tunnel).
  const Byte* InputInPlace(Integer& aSize) override;
  void TakeInPlace(Integer aCount) override;
  // Raises EIdNotConnected "Not Connected" while unbound; the handler's errors pass through.
  void WriteBytes(const TIdBytes& aBytes) override;
  void WriteLine(const std::string& aText) override;
  // DoBeginWrite, then the handler's write buffer is opened; FlushWrite sends it; EndWrite
  // closes it, then DoEndWrite (also when the close fails).
  void BeginWrite() override;
  void FlushWrite() override;
  void EndWrite() override;
  // The I/O handler's own input, beneath an RFC 8441 tunnel (which the primitives above serve
  // while one is up).
  Integer RawBytesAvailable() override;
  void RawReadBytes(TIdBytes& aBuffer, Integer aCount) override;

  // -- Reading -------------------------------------------------------------------------------

  // How long the read loop waits for the rest of a request head or of a frame that has only
  // partly arrived (ms), so that one split over TCP segments is finished in the same call.
  Integer ReadTimeOut = 10;
  // Until Enabled runs the handshake; then reads what is buffered, frame by frame. Frames that
  // came in with the handshake are read in the same call. When a head or a frame has only
  // partly arrived, it reads the socket for the rest, waiting up to ReadTimeOut each time,
  // and returns when nothing more comes (the next call goes on from there); after a complete
  // frame it returns without waiting. Protocol errors end the connection (see
  // DoCloseConnection); exceptions of event handlers pass through.
  void DoRead(bool aMaskRequired) override;
  // Waits up to aTimeOut ms (0 polls, -1 the handler's ReadTimeout) for input when none is
  // buffered; true when input is buffered. The reading thread fills the buffer only through it,
  // WaitForMoreData (or under a TInputLock).
  bool WaitForData(Integer aTimeOut);
  // Reads the socket for input beyond what is buffered, waiting up to aTimeOut ms (0 polls, -1
  // the handler's ReadTimeout); true when more arrived, false on time-out or when the peer has
  // gone. For a head or frame that is not all there yet (a server collecting a request head
  // under a TInputLock calls it to wait for the rest).
  bool WaitForMoreData(Integer aTimeOut);
  // For the thread that reads, before its wait for data: once no input has come for
  // cvrnIdleAfterMs, waits up to cvrnIdleWaitMs on the socket alone, outside the input lock
  // (a close or shutdown of the socket ends the wait), so that a thread per idle connection
  // does not wake a hundred times a second for nothing: a thousand of them would keep two
  // cores busy. Returns at once while input keeps coming. True when it waited the whole time
  // and nothing came (the wait for data that follows then need not wait again).
  bool WaitWhileIdle() {
    // Inline: a connection that keeps receiving is never quiet, and every pass asks.
    return FQuietSince.load(std::memory_order_relaxed) != 0 && WaitWhileQuiet();
  }
  // Called by the reader after each look for input. The quiet time starts at the first look that
  // finds nothing and ends with the first that finds some, so a connection that keeps receiving
  // never reads the clock for it.
  void NoteInput(bool aArrived) {
    const uint64_t since = FQuietSince.load(std::memory_order_relaxed);
    if (aArrived) {
      if (since != 0) FQuietSince.store(0, std::memory_order_relaxed);
    } else if (since == 0) {
      FQuietSince.store(std::max<uint64_t>(GetTickCount64(), 1), std::memory_order_relaxed);
    }
  }
  // One pass of the thread that reads the connection: WaitForData(aTimeOut) (WaitForMoreData
  // when the last call stopped inside a head or frame), DoRead when input is there, and, when
  // the peer has ended the TCP connection without a close frame, the end of this connection too
  // (CloseCode 1006, transport dropped), also when it ended inside a head or frame. False once
  // the connection is over (disconnected, told to stop, unbound or its peer gone): the owner
  // then drops it. The pass makes no liveness probe of its own: its read sees the peer's end,
  // and an end that comes after it is seen by the next pass.
  bool ReadPass(bool aMaskRequired, Integer aTimeOut);
  // Discards unread input. Safe from any thread: while the reader is inside the input buffer,
  // it drops the input itself when it leaves; on the completion port a thread other than the
  // connection's worker leaves it to the next pass.
  void ClearInputBuffer() override;

  // Holds the bound TCP connection for one call: unbinding waits until it is let go (by other
  // threads; a thread that unbinds does not wait for its own uses).
  class TTransportUse {
   public:
    explicit TTransportUse(const TvrnWSConnection_Net& aConnection);
    ~TTransportUse();
    TTransportUse(const TTransportUse&) = delete;
    TTransportUse& operator=(const TTransportUse&) = delete;
    TIdTCPConnection* Connection() const { return FTCPConnection; }
    // The connection's I/O handler, or nullptr.
    TIdIOHandler* IOHandler() const { return FTCPConnection ? FTCPConnection->IOHandler() : nullptr; }

   private:
    const TvrnWSConnection_Net& FConnection;
    TIdTCPConnection* FTCPConnection;
    // Inside a use of the same connection on the same thread: not counted again.
    bool FNested = false;
  };

  // Holds the input buffer (and the transport) for code that reads the I/O handler's input
  // buffer directly (a server collecting a request head); input discarded meanwhile goes when
  // it is let go. Inside another TInputLock of the same thread it costs next to nothing: the
  // outer one already holds both (the read loop holds one for a whole pass).
  class TInputLock {
   public:
    explicit TInputLock(TvrnWSConnection_Net& aConnection) : FConnection(aConnection) {
      // Only the thread itself can find its own id there: it wrote it, and clears it on
      // leaving. The outer lock holds the transport (see TTransportUse); the pointer is read
      // afresh in case this thread has unbound it meanwhile.
      if (aConnection.FInputOwner.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
        FTCPConnection = aConnection.FTCPConnection.load();
        aConnection.DiscardCurrentInputIfAsked();
      } else {
        Take();
      }
    }
    ~TInputLock() {
      FConnection.DiscardCurrentInputIfAsked();
      if (FUse) Give();
    }
    TInputLock(const TInputLock&) = delete;
    TInputLock& operator=(const TInputLock&) = delete;
    TIdIOHandler* IOHandler() const { return FTCPConnection ? FTCPConnection->IOHandler() : nullptr; }
    // The handler's input buffer, or nullptr.
    TIdBuffer* InputBuffer() const { return IOHandler() ? IOHandler()->InputBuffer() : nullptr; }

   private:
    // The outermost lock of the thread: the transport and the input lock are taken and let go.
    void Take();
    void Give();

    TvrnWSConnection_Net& FConnection;
    std::optional<TTransportUse> FUse;  // the outermost lock of the thread only
    TIdTCPConnection* FTCPConnection = nullptr;
  };
  // WaitForData inside aHeld, this thread's hold of the input (no second hold is made).
  bool WaitForData(Integer aTimeOut, const TInputLock& aHeld);

  // -- Closing and dropping ------------------------------------------------------------------

  // How long the close frame may wait for the main lock and for its own send (ms); past it the
  // transport is shut down. 0 or less: no limit.
  Integer CloseTimeOut = cvrnCloseTimeOutDefault;
  // The frame in one send straight from aBytes, between the log hooks, instead of through the
  // I/O handler's write buffer.
  void WriteInOneSend(const TIdBytes& aBytes) override;
  void WriteFrameBytes(const uint8_t* aData, size_t aSize) override;
  // The close frame, bounded by CloseTimeOut (a writer stuck on a peer that does not read
  // holds the main lock, and such a peer never takes the frame either).
  void DoClose(Integer aCloseCode) override;
  // Nothing while unbound or without I/O handler; otherwise wakes a blocked reader or writer,
  // marks the connection disconnected, frees the queued messages, drops the write buffer and
  // the unread input and disconnects the TCP connection without notifying the peer (an
  // EIdSilentException is swallowed). The TCP connection stays allocated.
  void DisconnectPeer() override;
  // Closes the socket without any lock: calls blocked on it return with an error, and the
  // socket number is released only when the last of them has left.
  void ShutdownTransport() override;
  // ShutdownTransport for a writer whose send time-out has run out (FinishWriteAtPeerEnd): the
  // write it cuts fails as a time-out (TIdSocketHandle::CloseForSendTimeOut).
  void ShutdownTransportForWriteTimeOut();
  // Marks the bound socket for a drained close (transport/socket/socket_drain.h).
  void DrainTransportOnClose() override;
  // For the thread that ends the connection once its peer has ended its sending side: when the
  // I/O handler kept its socket for writing (TIdIOHandler::SetKeepTransportAtPeerEnd), sends
  // what the queues hold and waits until no writer holds the main lock, so that a message
  // another thread is writing goes out whole before the connection ends. A writer stuck on a peer that does not read is woken
  // (the socket shut down) once the socket's send time-out has passed; without one nothing is
  // waited for.
  void FinishWriteAtPeerEnd();
  // For the thread that waits for the peer's answer to our close frame (RFC 6455), with the
  // connection disconnected and its reader done: the peer's frames are taken from the input and
  // dropped up to its close frame, the answer; what has not all arrived of a frame is taken by
  // a later call. True once that answer was read (the connection ends now: CloseHandshakeDone)
  // or the peer ended its sending side without one. Without a close frame of ours, or on
  // another transport, the input is dropped (ClearInputBuffer) and it answers false.
  bool ReadCloseAnswer();

  // The calling thread is inside this connection's read (DoRead).
  bool ReadingOnThisThread() const { return FReadingThread.load(std::memory_order_relaxed) == GetCurrentThreadId(); }
  // The message buffers go once no thread is inside DoRead: a reader still delivering a message
  // (a tunnelled WebSocket closed from another thread, or from its own event handler, ends and
  // lets go of its connection while the reader is inside) frees them itself as it leaves.
  void ReleaseBuffers() override;

 protected:
  // The reader's hold of the input (its outermost TInputLock) is let go of for an event and
  // taken back afterwards; input discarded meanwhile goes at either step.
  bool LetGoOfInputForEvent() override;
  void TakeInputBackAfterEvent() override;

  // Log intercept hooks (ws_log.h): clear and set the client log's sent-data flag around a
  // buffered write.
  virtual void DoBeginWrite();
  virtual void DoEndWrite();
  // End of every read-loop pass: HTTP/2 push promises still pending are sent.
  virtual void DoAfterRead();
  // On the completion port, a pass that sends the queues; a connection's own thread sends
  // them in its next pass (within ReadTimeOut) anyway.
  void MessageQueued() override;
  bool MayLogReceived() override;
  bool MayLogSent() override;
  void DoLogRecvMessage(TOpcode aOpCode, TStream* aStream) override;
  void DoLogSendText(TOpcode aOpCode, const std::string& aText, bool aFragmented) override;
  void DoLogSendStream(TOpcode aOpCode, TStream* aStream, bool aFragmented) override;

 private:
  static TIdSocketHandle* SocketBinding(TIdTCPConnection* aConnection);
  // Closes aConnection's socket (see ShutdownTransport).
  static void CloseSocketOf(TIdTCPConnection* aConnection);
  // Once the close handshake is done (CloseHandshakeDone) and before the socket closes, ends
  // our sending the transport's orderly way, once: a blocking TLS handler sends its close
  // notice behind the close frames (the completion-port handler's close sends its own).
  void EndSendingAfterHandshake(TIdTCPConnection* aConnection);
  // Returns once no other thread uses aOld.
  void WaitForTransportUsers(TIdTCPConnection* aOld);
  // Reads the binding's addresses that are still unknown; under FAddressLock.
  void ReadAddresses();
  // Discards the input when asked to; under FInputLock. The check is inline: it runs several
  // times per message and is almost never true.
  void DiscardInputIfAsked(TIdIOHandler* aIOHandler) {
    if (FDiscardInput.load(std::memory_order_relaxed)) DiscardAskedInput(aIOHandler);
  }
  void DiscardAskedInput(TIdIOHandler* aIOHandler);
  // The same for the bound connection's input, looked up only when a discard was asked for.
  void DiscardCurrentInputIfAsked() {
    if (FDiscardInput.load(std::memory_order_relaxed)) DiscardAskedInputOf(FTCPConnection.load());
  }
  void DiscardAskedInputOf(TIdTCPConnection* aConnection);
  bool ReadOn();
  // WaitWhileIdle once the reader has found no input.
  bool WaitWhileQuiet();
  // The buffers' release itself (the framing layer's), swallowing any failure.
  void ReleaseBuffersNow();
  // The I/O handler is open and has not seen the peer's end; no system call.
  bool SourceOpen();
  // One step of the reader's wait for the main lock: what has arrived goes into the input buffer.
  void KeepReading();

  std::atomic<TIdTCPConnection*> FTCPConnection{nullptr};
  // Calls under way that hold a TTransportUse.
  mutable std::atomic<int> FTransportUsers{0};
  // Serialises drops of the TCP connection, which takes no lock of its own.
  std::recursive_mutex FDropLock;
  TvrnCriticalSection FMainLock;
  // Keeps the message buffers until no thread is inside DoRead (see ReleaseBuffers).
  TvrnReadGate FReadGate;
  // The thread inside DoRead (0: none); the innermost one when reads nest.
  std::atomic<TThreadID> FReadingThread{0};
  // DoRead's scope as the connection's reader: counted in the read gate (a release running as
  // it comes in is waited out) and named the reading thread; the last reader out frees the
  // buffers when that was asked for meanwhile.
  class TReadScope {
   public:
    explicit TReadScope(TvrnWSConnection_Net& aConnection)
        : FConnection(aConnection), FOuterThread(aConnection.FReadingThread.load(std::memory_order_relaxed)) {
      if (!FConnection.FReadGate.Enter()) FConnection.FReadGate.WaitOutRelease();
      FConnection.FReadingThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }
    ~TReadScope() {
      FConnection.FReadingThread.store(FOuterThread, std::memory_order_relaxed);
      FConnection.FReadGate.Leave([this] { FConnection.ReleaseBuffersNow(); });
    }
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

   private:
    TvrnWSConnection_Net& FConnection;
    const TThreadID FOuterThread;
  };
  std::mutex FAddressLock;
  // Held by the reader while it uses the input buffer, and the thread holding it (0: none). It
  // is never taken twice by one thread: a thread that holds it (FInputOwner) takes nothing more.
  TLightMutex FInputLock;
  std::atomic<TThreadID> FInputOwner{0};
  std::atomic<bool> FDiscardInput{false};
  // Reader only: the last DoRead stopped inside a head or frame that needs more bytes.
  bool FAwaitingMore = false;
  // ReadCloseAnswer's place: payload octets of a dropped frame still to come.
  uint64_t FAnswerSkip = 0;
  // EndSendingAfterHandshake ran.
  std::atomic<bool> FOrderlyEndSent{false};
  // Since when the reader has found no input (ticks, never 0), 0 while input keeps coming; a new
  // connection is quiet since its creation.
  std::atomic<uint64_t> FQuietSince{std::max<uint64_t>(GetTickCount64(), 1)};
};

}  // namespace vrn
