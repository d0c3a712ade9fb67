// The completion-port I/O handler and its work units. The handler never waits for data:
// asking for data posts one overlapped receive; when it completes on the connection's worker
// the bytes join the input buffer and the connection's task runs one execution pass, in which
// protocol code consumes what is buffered. A connection always has at most one receive
// outstanding; after every pass the handler posts the next one itself (unless the connection
// is over or its sends are backed up), so a peer's data, its close and its reset are all seen.
//
// Writes leave on the writer's thread in chunks of at most 16384 bytes as long as the socket
// takes them and the writer's turn lasts (TvrnIOCPTurn, iocp_engine.h); what the socket cannot
// take at once, or what is past the turn, is finished by the port and the worker, in order, and
// the writer does not wait for it. Likewise a pass takes further receives in only while its
// turn lasts: a large message goes in turns with the worker's other connections. While more
// than cIOCPSendBacklog bytes wait to be sent, no receive is posted, so a peer that sends
// without reading is not buffered without bound; a send that waits longer than the socket's
// send time-out ends the connection (reset). What one connection may hold waiting to be sent
// is bounded (SetMaxQueuedOutput): a write past the bound, behind bytes already waiting, ends
// the connection at once, as one whose peer stopped reading, with EvrnOutputQueueFull (a single
// write larger than the bound with nothing waiting before it goes).
//
// A close goes behind the bytes already accepted for sending: the handler stops reading at once
// (what still arrives is dropped) but closes its socket only when its send queue is empty, so
// that a peer that reads gets every byte; for one that does not, the send time-out ends the
// wait. A reply body written from a stream (WriteBody) is read from its source as the socket
// takes it, a chunk whenever the send queue runs low; a close waits for its end too.
//
// A peer's orderly end (its FIN, or TLS's close notice) ends its sending side only: nothing more
// is read, but what it sent before is input still, and what was accepted for sending (a reply
// body being written included) still goes out, passes and all; the connection ends once a pass
// leaves nothing more to send. For a peer that does not read, the send time-out ends it.
//
// A pass never waits for the socket: what has not arrived comes with a later pass, so a
// connection whose peer is slow or silent holds no worker.
//
// Outgoing connections: the connect step connects on the calling thread (blocking, within
// ConnectTimeout) and queues a wait-connected unit, which joins the socket to the port and runs
// the connection's first pass on its worker; from there it is served as an accepted one.
//
// Threads: receives, passes and the end of the connection run on the connection's worker;
// writes may come from any thread (serialised by the caller, the WebSocket connection's lock).
// A connection that a foreign thread finds over is only marked; its worker ends it (frees the
// yarn) after the unit it is processing, never under a writer's frames. The handler is freed
// on that worker, or by the listener before its connection ever ran.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "rtl/streams.h"
#include "transport/io/io_handler_socket.h"
#include "transport/iocp/iocp_engine.h"

namespace vrn {

constexpr const char* RSFallThroughError = "Fall through error in ";
constexpr const char* RSMaxLineLengthExceded = "MaxLineLength exceded";
constexpr Integer cIOCPReceiveBufferSize = 16384;
constexpr Integer cIOCPSendChunkSize = 16384;
// Writes up to this size go through the connection's spare send unit, which keeps its buffer.
constexpr Integer cIOCPSpareWriteMax = 65536;
// Bytes waiting to be sent above which the connection's receives pause.
constexpr size_t cIOCPSendBacklog = 1024 * 1024;
// A reply body from a stream (WriteBody) is read in chunks of this size, the next one whenever
// fewer than cIOCPBodyLowWater bytes wait to be sent (less when the connection's bound on what
// waits to be sent is low: a quarter of it).
constexpr Integer cIOCPBodyChunk = 64 * 1024;
constexpr size_t cIOCPBodyLowWater = 256 * 1024;

// A write would take what waits to be sent on the connection past its bound
// (SetMaxQueuedOutput): the connection has been ended, as one whose peer stopped reading.
class EvrnOutputQueueFull : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
  std::string ClassName() const override { return "EvrnOutputQueueFull"; }
  [[noreturn]] void Raise() const override { throw *this; }
};
// Its message, around the bound in bytes.
constexpr const char* RSOutputQueueFull = "The peer does not read: more than ";
constexpr const char* RSOutputQueueFullEnd = " bytes would wait to be sent to it (MaxQueuedOutput)";
// The send time-out of accepted sockets when the application sets none (ms): a peer that
// stops reading is ended after it.
constexpr Integer cIOCPSendTimeOutDefault = 30000;

class TvrnNet_IOHandler_IOCP;

// A unit that posts a receive (one buffer of 16384 bytes, owned) and takes what arrives.
class TvrnIdWorkOpUnitRead : public TvrnIdWorkOpUnit {
 public:
  VRN_CLASSNAME(TvrnIdWorkOpUnitRead)
  // The received bytes reach DataReceived; a zero-byte or failed receive (the peer has gone)
  // completes the unit.
  void Process() override;
  // Posts the receive; raises the socket error when the call fails at once (the unit is idle
  // again then).
  void Read();
  // Read for the unit's own handler, known to the caller.
  void ReadOn(TvrnNet_IOHandler_IOCP& AHandler);
  bool IsReceive() const override { return true; }
  TvrnIdWorkOpUnitRead* AsRead() override { return this; }
  // The bytes of the completed receive into the handler's input buffer, decoded as the handler
  // says (a pass that waits for them takes them this way): whether input came of them.
  bool TakeReceived();

 protected:
  void Initiate() override { Read(); }
  // ACount bytes of AData (from its start) arrived, decoded.
  virtual void DataReceived(const TIdBytes& AData, Integer ACount) = 0;
  // Appends to the handler's input buffer (through its intercepts).
  void AppendToInput(const TIdBytes& AData, Integer ACount);
  void AppendToInputOf(TvrnNet_IOHandler_IOCP& AHandler, const TIdBytes& AData, Integer ACount);
  // The received bytes as the handler decodes them: AData and ACount are set to what the
  // protocol gets; false when the stream ended with them (what came before the end is set).
  bool Decode(const TIdBytes*& AData, Integer& ACount);

  TIdBytes FReceiveBuffer;

 private:
  // What a decoding handler made of the last receive (kept for its capacity).
  TIdBytes FDecoded;
};

class TvrnIdWorkOpUnitReadAvailable : public TvrnIdWorkOpUnitRead {
 public:
  VRN_CLASSNAME(TvrnIdWorkOpUnitReadAvailable)
  TvrnIdWorkOpUnitReadAvailable* AsReadAvailable() override { return this; }
  void Process() override;

 protected:
  void DataReceived(const TIdBytes& AData, Integer ACount) override;
};

class TvrnIdWorkOpUnitReadSized : public TvrnIdWorkOpUnitRead {
 public:
  explicit TvrnIdWorkOpUnitReadSized(Integer ASize) : FSize(ASize) {}
  VRN_CLASSNAME(TvrnIdWorkOpUnitReadSized)
  Integer Size() const { return FSize; }

 protected:
  void DataReceived(const TIdBytes& AData, Integer ACount) override;

 private:
  Integer FSize;
};

class TvrnIdWorkOpUnitReadLn : public TvrnIdWorkOpUnitRead {
 public:
  TvrnIdWorkOpUnitReadLn(const std::string& ATerminator, Integer AMaxLength)
      : FTerminator(ATerminator), FMaxLength(AMaxLength) {}
  VRN_CLASSNAME(TvrnIdWorkOpUnitReadLn)

 protected:
  void DataReceived(const TIdBytes& AData, Integer ACount) override;

 private:
  std::string FTerminator;
  Integer FMaxLength;
  Integer FLastPos = 1;
};

class TvrnIdWorkOpUnitStreamBaseRead : public TvrnIdWorkOpUnitRead {
 public:
  explicit TvrnIdWorkOpUnitStreamBaseRead(TStream* AStream) : FStream(AStream) {}
  VRN_CLASSNAME(TvrnIdWorkOpUnitStreamBaseRead)

 protected:
  TStream* FStream;  // not owned
};

class TvrnIdWorkOpUnitReadSizedStream : public TvrnIdWorkOpUnitStreamBaseRead {
 public:
  TvrnIdWorkOpUnitReadSizedStream(TStream* AStream, Int64 ASize) : TvrnIdWorkOpUnitStreamBaseRead(AStream), FSize(ASize) {}
  VRN_CLASSNAME(TvrnIdWorkOpUnitReadSizedStream)

 protected:
  void DataReceived(const TIdBytes& AData, Integer ACount) override;

 private:
  Int64 FSize;
};

class TvrnIdWorkOpUnitReadUntilDisconnect : public TvrnIdWorkOpUnitStreamBaseRead {
 public:
  using TvrnIdWorkOpUnitStreamBaseRead::TvrnIdWorkOpUnitStreamBaseRead;
  VRN_CLASSNAME(TvrnIdWorkOpUnitReadUntilDisconnect)
  void Process() override;

 protected:
  void DataReceived(const TIdBytes& AData, Integer ACount) override;
};

// Completes at once: runs one execution pass on the worker.
class TvrnIdWorkOpUnitExecuteTask : public TvrnIdWorkOpUnit {
 public:
  VRN_CLASSNAME(TvrnIdWorkOpUnitExecuteTask)
  void Process() override {}

 protected:
  void Initiate() override { Complete(); }
};

// An outgoing connection has connected: the engine joins its socket to the port when it is
// queued, and its completion runs the connection's first pass.
class TvrnIdWorkOpUnitWaitConnected : public TvrnIdWorkOpUnitExecuteTask {
 public:
  VRN_CLASSNAME(TvrnIdWorkOpUnitWaitConnected)
  bool JoinsPort() const override { return true; }
};

class TvrnIdWorkOpUnitWrite : public TvrnIdWorkOpUnit {
 public:
  VRN_CLASSNAME(TvrnIdWorkOpUnitWrite)
  TvrnIdWorkOpUnitWrite* AsWrite() override { return this; }
  // The rest of a send the port finished: DataSent with its count, then Complete once the
  // unit is done or failed (not while a further chunk or turn of it is outstanding).
  void Process() override;
  Integer BytesWrite() const { return FBytesWrite; }
  // Bytes still to send.
  virtual Integer Remaining() const { return 0; }
  // Set when the send queue starts the unit (it is started once).
  bool SendStarted = false;

 protected:
  virtual void DataSent(Integer ACount) { FBytesWrite += ACount; }
  void ResetWrite() {
    FBytesWrite = 0;
    SendStarted = false;
  }

 private:
  Integer FBytesWrite = 0;
};

// Sends its own copy of a range of bytes in chunks of at most 16384. Each chunk the socket
// takes at once is followed by the next while the turn lasts; a chunk that has to wait leaves
// the unit in flight, and one past the turn queues the unit to its worker again. Completed once
// every byte has gone.
class TvrnIdWorkOpUnitWriteBuffer : public TvrnIdWorkOpUnitWrite {
 public:
  TvrnIdWorkOpUnitWriteBuffer(const uint8_t* AData, Integer ASize, bool AFreeBuffer);
  VRN_CLASSNAME(TvrnIdWorkOpUnitWriteBuffer)
  TvrnIdWorkOpUnitWriteBuffer* AsWriteBuffer() override { return this; }
  Integer Remaining() const override { return FSize; }
  // A finished, idle unit made ready to send a new range (its buffer's memory is reused).
  void Refill(const uint8_t* AData, Integer ASize);
  // The buffer stays when the unit is done (a unit kept for reuse).
  bool KeepsBuffer() const { return !FFreeBuffer; }

 protected:
  void Initiate() override;
  // Sends chunks while the socket takes them and the turn lasts, then goes on in a later turn.
  // Raises the socket error when a chunk fails at once.
  void DataSent(Integer ACount) override;

 private:
  // Queues the unit to its connection's worker as if the port had returned it with nothing.
  void NextTurn();
  TIdBytes FBytes;
  Integer FSize;
  Integer FOffset = 0;
  bool FFreeBuffer;
};

class TvrnIdWorkOpUnitWriteFile : public TvrnIdWorkOpUnitWrite {
 public:
  explicit TvrnIdWorkOpUnitWriteFile(const std::string& AFileName) : FFileName(AFileName) {}
  VRN_CLASSNAME(TvrnIdWorkOpUnitWriteFile)

 protected:
  void Initiate() override {}

 private:
  std::string FFileName;
};

// Reads a connection's completed receives on its worker without an execution pass: the
// protocol above the handler sets one once its connection does nothing in a pass but read
// what has arrived, and so saves the pass's machinery on every message.
class IvrnIOCPDirectReader {
 public:
  virtual ~IvrnIOCPDirectReader() = default;
  // What a completed receive brought is in the handler's input buffer: true when it was read,
  // false (nothing taken) when the connection needs its execution pass for it. On the
  // connection's worker (AHandler is the connection's handler); what it raises is the pass's
  // failure.
  virtual bool ReadReceived(TvrnNet_IOHandler_IOCP& AHandler) = 0;
};

class TvrnNet_IOHandler_IOCP : public TIdIOHandlerSocket, public IvrnIOCPHandler {
 public:
  // Joins aYarn's connection (its yarn is a TIdYarnOfIOCP) to the engine.
  TvrnNet_IOHandler_IOCP(TComponent* AOwner, TvrnNet_IOCP_Engine* aIOCPEngine, TIdYarn* aYarn);
  ~TvrnNet_IOHandler_IOCP() override;
  VRN_CLASSNAME(TvrnNet_IOHandler_IOCP)
  TvrnNet_IOHandler_IOCP* CompletionPortHandler() override { return this; }
  // Gives its units back to the engine and leaves the connection, then closes.
  void BeforeDestruction() override;

  // False: receives are posted on the calling thread; true: by the worker from a unit (on the
  // worker itself they are posted at once either way). They complete on the worker.
  bool ReadAsync() const { return FReadAsync.load(); }
  void SetReadAsync(bool AValue) { FReadAsync.store(AValue); }
  // False: writes start on the writer's thread; true: on the worker, and a finished write
  // also runs an execution pass.
  bool WriteAsync() const { return FWriteAsync.load(); }
  void SetWriteAsync(bool AValue) { FWriteAsync.store(AValue); }

  // IvrnIOCPHandler.
  bool Disconnected() final { return FDisconnected.load(); }
  bool ConnectionOver() final;
  void WorkOpCompleted(TvrnIdWorkOpUnit* AUnit) override;
  // WorkOpCompleted for a receive unit (its bytes are in the input buffer already).
  void ReceiveCompleted(TvrnIdWorkOpUnitRead* AUnit);
  TIdBuffer* ReceiveBuffer() override { return InputBuffer(); }
  void DiscardWorkOp(TvrnIdWorkOpUnit* AUnit) override;

  // Joins the socket to the port (the first pass comes when the scheduler starts the yarn).
  void AfterAccept() override;
  // Closed gracefully: closes the socket; either way Disconnected says whether a socket is
  // left. Raises EIdConnClosedGracefully when disconnected, asked to and (AIgnoreBuffer or
  // nothing is buffered). It never ends the connection itself (see the header comment).
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  // Posts a receive when none is outstanding and never waits (ATimeout is not used). Inside a
  // pass (on the connection's worker) a receive the port has returned already is taken into
  // the input buffer: true when input came of it. Protocol code that needs more than is
  // buffered leaves the pass and goes on in the one the next receive brings.
  bool CheckForDataOnSource(Integer ATimeout = 0) override;
  // One execution pass after AMilliseconds, for time limits of a connection that may receive
  // nothing.
  void RequestPassAfter(Integer AMilliseconds);
  // For output the protocol holds back to send in a pass (messages it queued), from any thread:
  // asks for one execution pass unless one is due already. The peer's end waits for that pass,
  // as for a writer's rest.
  void PassForOutput();
  // The calling thread serves a unit of this connection (its worker): the only thread besides
  // the engine's that may touch its input.
  bool OnConnectionWorker() const;
  bool Readable(Integer AMSec = IdTimeoutDefault) override;
  // Closes the connection behind what was accepted for sending (see the header comment): it
  // reads nothing more from now on, and its socket closes once the send queue is empty (a
  // reply body still being written first goes out whole). When the connection's worker is not
  // the one that closes the socket it is told, so that it ends the connection even with no
  // operation outstanding. A handler being freed closes at once.
  void Close() override;
  // For a subclass's Close, before anything it sends on closing: true when a reply body is still
  // being written, and the whole close (the subclass's Close again) comes after its end.
  bool CloseWaitsForBody();
  // Writes ASize bytes of AStream from its position (owned from here when AOwned) as the socket
  // takes them: through the handler's own write path (encoded as its other writes are), a chunk
  // whenever the send queue runs low, on the connection's worker, so the body is never held in
  // memory whole. Nothing else may be written meanwhile: the writer waits for BodyPending to
  // clear (the connection's next pass comes after the body's end). On the connection's worker.
  // A body that ends early (its stream gives less) ends the connection.
  void WriteBody(TStream* AStream, Int64 ASize, bool AOwned);
  bool BodyPending() const { return FBodyPending.load(); }
  // For a writer that hands the socket no more than it takes (an HTTP/2 session's DATA): asks
  // for one execution pass as soon as fewer than AMark bytes wait to be sent, as a reply body's
  // next chunk is asked for. True when that is so already (nothing is asked: the writer goes on
  // at once); false while a reply body is written (its end runs the next pass).
  bool PassWhenSendsBelow(size_t AMark);
  // The most bytes the connection may hold waiting to be sent (0: no bound): a write that would
  // take it past that, behind bytes already waiting, fails with EvrnOutputQueueFull, and the
  // connection is ended at once (its socket reset, nothing more sent). A single write larger than
  // the bound with nothing waiting before it goes.
  void SetMaxQueuedOutput(Int64 ABytes) { FMaxQueuedOutput.store(ABytes > 0 ? static_cast<size_t>(ABytes) : 0); }
  size_t MaxQueuedOutput() const { return FMaxQueuedOutput.load(); }
  // AByteCount buffered bytes, or nothing (and a receive for the rest); never waits.
  void ReadBytes(TIdBytes& VBuffer, Integer AByteCount, bool AAppend = true) override;
  // What is buffered goes to AStream at once; the rest is read by units as it arrives.
  void ReadStream(TStream* AStream, Int64 AByteCount = -1, bool AReadUntilDisconnect = false) override;
  // A line that is complete in the input buffer; otherwise "" with ReadLnTimedout set and a
  // receive for more (the next pass tries again). A line past AMaxLineLength raises
  // EIdReadLnMaxLineLengthExceeded "MaxLineLength exceded" with MaxLineAction maException.
  std::string ReadLn(const std::string& ATerminator, Integer ATimeout, Integer AMaxLineLength = -1,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr) override;
  using TIdIOHandler::ReadLn;
  // Sends the file through the write path in order with the other writes (no transfer past
  // the handler); 0 for a missing file.
  Int64 WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;
  // Raises EIdException "Fall through error in " and the class name: there is no blocking read.
  [[noreturn]] void ReadFromSource();

  // Queues the connection's first (and any extra) execution pass on its worker.
  void QueueExecutePass();
  // Completed receives go to AReader instead of an execution pass (nullptr: passes again).
  // Set and used on the connection's worker only; the caller clears it before AReader goes.
  void SetDirectReader(IvrnIOCPDirectReader* AReader) { FDirectReader = AReader; }
  IvrnIOCPDirectReader* DirectReader() const { return FDirectReader; }
  TvrnNet_IOCP_Engine* Engine() const { return FEngine; }
  const TvrnIOCPConnectionPtr& Connection() const { return FConnection; }
  // Receives outstanding (0 or 1).
  Integer PendingReads() const { return FPendingReads.load(); }
  // Bytes written and not yet sent.
  size_t PendingSendBytes();

  // What a completed receive's bytes are to the protocol. A handler that carries its stream in
  // some encoding (TLS) decodes ACount bytes of AData into VData and answers rdDecoded (VData
  // may stay empty: nothing whole yet), or rdEnded when the stream ended or broke with them
  // (VData holds what came before; the handler has marked its connection closed, or at the
  // peer's orderly end only its input ended, EndOfInput). The plain handler answers
  // rdAsReceived. On the connection's worker only; raises nothing.
  enum TReceiveDecoding { rdAsReceived, rdDecoded, rdEnded };
  virtual TReceiveDecoding DecodeReceived(const TIdBytes& AData, Integer ACount, TIdBytes& VData) {
    (void)AData;
    (void)ACount;
    (void)VData;
    return rdAsReceived;
  }
  // The handler takes received bytes as they are (the plain handler's own class, whose
  // DecodeReceived needs no call); on the connection's worker.
  bool ReceivesAsIs();

  // Used by the units: post a receive or a send on the socket, holding its number for the call.
  int PostReceive(TWSABuf* ABuffer, TOverlapped* AOverlapped);
  int PostSend(TWSABuf* ABuffer, TOverlapped* AOverlapped, uint32_t& VSent);
  // What the socket takes now of ALength bytes at AData (VSent), never waiting.
  int PostSendNow(const uint8_t* AData, uint32_t ALength, uint32_t& VSent);

 protected:
  // Nothing arrives through the blocking read path: an inherited read sees a time-out, never
  // bytes that were not received.
  Integer ReadDataFromSource(TIdBytes& VBuffer) override;
  Integer ReadDataFromSourceWithin(TIdBytes& VBuffer, Integer ATimeout) override;
  // Queues the range for sending and returns ALength; -1 (the socket error set) when sending
  // failed at once.
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;
  // The plain handler sends what it is given as it is: a frame goes out from where it was
  // built, through WriteFrom, with no copy into a byte vector first.
  bool SendsStraight() override;
  // A write refused for the bound (SetMaxQueuedOutput) raises EvrnOutputQueueFull.
  Integer CheckIOResult(Integer ALastResult) override;
  Integer SendStraight(const uint8_t* AData, Integer ALength) override;
  bool Destroying() const { return FDestroying.load(); }
  // The peer has ended its sending side; what it sent before is input still, for the pass that
  // follows. Nothing more is read, and the connection is over after that pass when it leaves
  // nothing to send, else once what waits has gone.
  void EndOfInput();
  // After the peer's end, nothing waits to be sent: the connection ends now (marked closed
  // gracefully). On the connection's worker.
  virtual void EndAfterInput() { CloseGracefully(); }
  // Bytes wait to be sent, or a reply body or a writer waits to send more.
  bool OutputPending();
  // Nothing more comes in: the peer's end was seen, or the connection is closed.
  bool InputOver() const { return ClosedGracefully() || FInputEnded.load(std::memory_order_relaxed); }
  // The bind half, then Host resolved (in the handler's IP version), connected on the calling
  // thread (within ConnectTimeout when it is above 0: EIdConnectTimeout "Connect timed out."
  // and the handler closed when it runs out) and a wait-connected unit queued. Proxies are not
  // consulted.
  void EstablishConnection() override;

 private:
  // WriteDataToTarget for ALength bytes at AData.
  Integer WriteFrom(const uint8_t* AData, Integer ALength);
  // The rest of a write that the socket did not take at once (or all of it, when a send runs
  // or writes go through the worker) queued in a unit: ALength, or -1 with the socket error
  // set. AClaimed: the caller has set FSending for it.
  Integer QueueWrite(const uint8_t* AData, Integer ALength, bool AClaimed);
  // WriteFrom's immediate send failed: the stream is broken (-1, the socket error set).
  Integer SendNowFailed();
  // PostReceive and PostSendNow when the socket's place is not held (yet, or any more): found
  // through the binding's socket.
  int PostReceiveFound(TWSABuf* ABuffer, TOverlapped* AOverlapped);
  int PostSendNowFound(const uint8_t* AData, uint32_t ALength, uint32_t& VSent);
  // ASendClaimed: the caller has set FSending for this write already.
  void QueueWorkOp(TvrnIdWorkOpUnit* AUnit, bool ASendClaimed = false);
  // Posts a ReadAvailable when no receive is outstanding and the connection may read.
  void RequestReceive();
  // The connection may post a receive (open, not closing or over).
  bool CanRequestReceive();
  // Posts AUnit (the receive just completed, made idle) again on the worker when the
  // connection reads on: false (nothing done) when it does not, or a receive is outstanding.
  bool RepostReceive(TvrnIdWorkOpUnitReadAvailable* AUnit);
  // One execution pass; after the peer's end (EndOfInput) the connection is over with it when
  // nothing more waits to be sent.
  void RunPass();
  // The input a completed receive brought, read by the direct reader: false when a pass has
  // to read it.
  bool ReadDirect();
  // Sends queued units in order on the calling thread until one has to wait or none is left.
  // AFirst: the caller's own unit is first, and its immediate failure is raised. AFront: the
  // queue's first unit when the caller knows it (else it is looked up).
  void RunSends(bool AFirst, TvrnIdWorkOpUnitWrite* AFront = nullptr);
  // The stream is broken: every queued send is given back and the connection marked over.
  void FailSends();
  // Closes the socket when a close waits for the sends and none is queued or running.
  void CloseIfSent();
  // After the peer's end, once nothing waits to be sent: one more pass, behind any asked for
  // already, in which the protocol may write what it still has; the connection ends after it
  // when nothing more was written (RunPass). Asked once until that pass has run.
  void PassAfterInputEnd();
  // The next close of the socket resets the connection (its peer never took what was sent).
  void ResetOnClose();
  // On the worker: writes chunks of the body while few bytes wait to be sent and the turn lasts,
  // then asks for the next round (a later turn, or the send queue running low); at the body's
  // end the connection's next pass runs, or the close that waited for it.
  // AInPass: called by WriteBody inside the writer's pass, which gets a failure raised and
  // runs no further pass.
  void PullBody(bool AInPass);
  // The body's end (or failure): its source goes; then the close that waited for it, or (with
  // ANextPass) the connection's next pass.
  void EndBody(bool ANextPass);

  TvrnNet_IOCP_Engine* FEngine;
  TvrnIOCPConnectionPtr FConnection;
  std::atomic<bool> FReadAsync{false};
  std::atomic<bool> FWriteAsync{false};
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FDestroying{false};
  std::atomic<Integer> FPendingReads{0};
  // The last finished available-data receive, kept for the next one with its buffer (worker
  // only): a message costs no allocation of a receive buffer.
  TvrnIdWorkOpUnitReadAvailable* FSpareRead = nullptr;
  // See ReceivesAsIs: -1 until asked (worker only).
  int8_t FReceivesAsIs = -1;
  // See SetDirectReader (worker only).
  IvrnIOCPDirectReader* FDirectReader = nullptr;
  // Receives paused while sends are backed up.
  std::atomic<bool> FReceiveHeld{false};
  std::mutex FSendLock;
  std::deque<TvrnIdWorkOpUnitWrite*> FSendQueue;
  // The last finished small write, kept for the next one (put back under FSendLock, taken by
  // the writer without it).
  std::atomic<TvrnIdWorkOpUnitWriteBuffer*> FSpareWrite{nullptr};
  // A send runs (set under FSendLock, or claimed without it by a writer that found none
  // running: the queue is empty then).
  std::atomic<bool> FSending{false};
  // The socket's place on the port, for the socket number it was taken for: receives (on the
  // worker) and sends (one sender at a time) each keep their own, so that a call finds its
  // socket without the process-wide table.
  struct TSocketHold {
    TIocpSocketHold Hold;
    TSocket Socket = Id_INVALID_SOCKET;
    // ACall through the hold of AHandle (taken anew when the socket changed or closed);
    // without a hold (a socket on no port) APlain says why.
    template <class TCall, class TPlain>
    int Call(TSocket AHandle, TCall ACall, TPlain APlain);
    // ACall through the hold already taken, without looking at the binding's socket: false
    // when there is none or its socket has closed since (Call finds the current one then).
    template <class TCall>
    bool CallHeld(TCall ACall, int& VResult);
  };
  TSocketHold FReceiveHold;
  TSocketHold FSendHold;
  // Changed under FSendLock; read without it (each receive asks).
  std::atomic<size_t> FSendBytes{0};
  // See SetMaxQueuedOutput.
  std::atomic<size_t> FMaxQueuedOutput{0};
  // A write went past it: the connection was ended for that.
  std::atomic<bool> FOutputOverBound{false};
  // A close was asked: what arrives is dropped, and the peer's orderly end no longer ends the
  // sends (it may still read).
  std::atomic<bool> FCloseRequested{false};
  // The socket's close waits for the send queue to empty.
  std::atomic<bool> FCloseWhenSent{false};
  // The peer ended its sending side (EndOfInput), and the pass after it is queued.
  std::atomic<bool> FInputEnded{false};
  std::atomic<bool> FInputEndPass{false};
  // The reply body being written (WriteBody; its source and what is left of it are the
  // worker's), and a close that waits for its end.
  std::atomic<bool> FBodyPending{false};
  std::atomic<bool> FCloseAfterBody{false};
  // The body, or a writer (PassWhenSendsBelow), waits for the send queue to run low: a completed
  // send asks for the next chunk, or the pass.
  std::atomic<bool> FBodyWaitsForSends{false};
  // The sends ran low under such a writer and its pass is queued: the peer's end met meanwhile
  // must not end the connection before it writes its rest.
  std::atomic<bool> FWriterPassDue{false};
  TStream* FBody = nullptr;
  bool FBodyOwned = false;
  Int64 FBodyLeft = 0;
  TIdBytes FBodyChunk;
  // Below this many bytes waiting to be sent the body's next chunk (of FBodyChunkSize) is read:
  // cIOCPBodyLowWater and cIOCPBodyChunk, less under a low bound (or the pass PassWhenSendsBelow
  // asked for runs).
  std::atomic<size_t> FBodyLowWater{cIOCPBodyLowWater};
  Integer FBodyChunkSize = cIOCPBodyChunk;
};

}  // namespace vrn
