// TvrnHTTP2_Frame: one direction of one HTTP/2 connection (RFC 7540 framing). A reader
// (h2frServerRead, h2frClientRead) is fed the bytes that arrive, cuts them into frames, checks
// each, keeps the connection's streams and raises one event per frame and one per completed
// request or response (a server reader holds complete requests back while its connection holds
// much for the peer, see RaiseHeldRequests); a writer (h2frServerWrite, h2frClientWrite) holds one frame object per
// type and queues DATA under the peer's flow-control windows. Bytes leave through OnWriteBytes
// (a reader writes the WINDOW_UPDATE frames it grants); the object itself does no I/O.
//
// Also here: the stream entries of a connection (TvrnHTTP2_StreamResponse, in
// TvrnHTTP2_StreamResponses, keyed by integer id) and the send-side DATA queue
// (TvrnHTTP2_Write_Data_Frames). A stream entry lives while the stream is open on either side:
// it goes when both sides have sent END_STREAM, or on RST_STREAM either way; the highest closed
// identifier is kept for the STREAM_CLOSED checks. A request held back (RaiseHeldRequests) is
// such an entry too, and goes with it. What the peer's header lists cost once decoded is counted
// per entry, against the connection's HeaderListBudget.
//
// Threads: a reader is fed by one thread at a time. The stream list and the DATA queue have
// locks of their own; lock order: the writer's lock, then the DATA queue's, then the stream
// list's, then the connection's write lock (inside OnWriteBytes). Events are raised with no
// lock of this object held. Protocol errors are raised as TvrnHTTP2Exception from ReadBytes;
// the reader is then at the next frame header, so a stream error leaves it usable.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/http2/http2_frames.h"

namespace vrn {

class TvrnHTTP2_Frame;

// One stream of a connection.
class TvrnHTTP2_StreamResponse : public TObject {
 public:
  explicit TvrnHTTP2_StreamResponse(Integer aStreamIdentifier) : StreamIdentifier(aStreamIdentifier) {}
  VRN_CLASSNAME(TvrnHTTP2_StreamResponse)
  const Integer StreamIdentifier;
  Th2StreamState StreamState = h2ssIdle;
  // Opened by the peer's HEADERS (not by us: a push or a request of ours).
  bool PeerInitiated = false;
  // END_STREAM received (or nothing is expected from the peer) and sent.
  bool RemoteClosed = false;
  bool LocalClosed = false;
  // The stream's first header block (request or response headers).
  std::shared_ptr<TvrnHTTP2_Frame_Headers> Frame_Headers;
  // The promise that reserved the stream (a push the peer announced).
  std::shared_ptr<TvrnHTTP2_Frame_PushPromise> Frame_PushPromise;
  // Our response headers have gone out on it.
  bool HeadersSent = false;
  // Trailing header fields, when a trailer block came.
  TOwned<TStringList> Trailers;
  // The final DATA frame; its Data holds the whole body when the body was buffered.
  std::shared_ptr<TvrnHTTP2_Frame_Data> Frame_Data;
  // Body bytes received so far (padding stripped), unless they go to Post_Stream.
  TIdBytes Body;
  // Upload stream that takes the body instead of Body; not owned.
  TStream* Post_Stream = nullptr;
  // The request of a pushed stream; created on first use.
  TvrnHTTP2Request* Request();
  // Peer's window for what we send on this stream; set from the peer's INITIAL_WINDOW_SIZE
  // the first time the DATA queue looks at it.
  Int64 SendWindowSize = 0;
  bool SendWindowSet = false;
  // A CONNECT: raised as soon as its headers are complete (whatever its END_STREAM).
  bool Connect = false;
  // An RFC 8441 tunnel (an extended CONNECT, announced and without END_STREAM): its DATA goes to
  // the fragment event only. A CONNECT that is not one can carry nothing here.
  bool Tunnel = false;
  // Received DATA octets not yet granted back by a WINDOW_UPDATE.
  Int64 ReadConsumed = 0;
  // Total of received DATA octets (padding included).
  Int64 ReadTotal = 0;
  // What its decoded header lists (headers and trailers) count for against the connection's
  // HeaderListBudget (TvrnHTTP2_StreamResponses::ChargeHeaders); under the list's lock.
  Int64 HeaderBytes = 0;
  // A complete request waiting to be raised (on its list's held list); under the list's lock.
  bool Held = false;

 private:
  TOwned<TvrnHTTP2Request> FRequest;
};
using TvrnHTTP2_StreamResponsePtr = std::shared_ptr<TvrnHTTP2_StreamResponse>;

// The live streams of one connection.
class TvrnHTTP2_StreamResponses : public TObject {
 public:
  VRN_CLASSNAME(TvrnHTTP2_StreamResponses)
  std::recursive_mutex& Lock() { return FLock; }
  // The entry, or nullptr.
  TvrnHTTP2_StreamResponsePtr GetStream(Integer aStreamIdentifier);
  // The entry, created (idle) when missing.
  TvrnHTTP2_StreamResponsePtr Add(Integer aStreamIdentifier);
  // The entry of a stream we reserve for a push: created with a copy of aRequest, in state
  // open, nothing expected from the peer.
  TvrnHTTP2_StreamResponsePtr AddRequest(Integer aStreamIdentifier, const TvrnHTTP2Request* aRequest);
  // Frees the entry (and, when it waited to be raised, takes it off the held list) and remembers
  // its identifier as closed.
  void Remove(Integer aStreamIdentifier);
  // END_STREAM sent / received: the entry goes once both are.
  void CloseLocal(Integer aStreamIdentifier);
  void CloseRemote(Integer aStreamIdentifier);
  // Streams the peer opened that we have not finished (sent END_STREAM or reset).
  Integer ConcurrentStreams();
  Integer Count();
  Integer HighestClosed();
  // Runs aFn on every entry under the lock.
  void ForEach(const std::function<void(TvrnHTTP2_StreamResponse&)>& aFn);
  // Forgets every entry, held requests included (the connection has ended).
  void Clear();

  // Decoded header lists: aBytes more for aStream's (nothing once it is gone); ReleaseHeaders
  // frees its lists (a request handed on needs them no more) and what they counted. HeaderBytes:
  // what the live entries' lists count together (an entry that goes takes its share with it).
  void ChargeHeaders(TvrnHTTP2_StreamResponse& aStream, Int64 aBytes);
  void ReleaseHeaders(TvrnHTTP2_StreamResponse& aStream);
  Int64 HeaderBytes() const { return FHeaderBytes.load(std::memory_order_relaxed); }

  // Complete requests waiting to be raised, oldest first (TvrnHTTP2_Frame::RaiseHeldRequests).
  // Hold appends an entry (none that is gone already); TakeHeld takes the oldest off (nullptr
  // when none waits). An entry removed (a reset either way, the connection's end) leaves the
  // list at once, and its memory with it.
  void Hold(const TvrnHTTP2_StreamResponsePtr& aStream);
  TvrnHTTP2_StreamResponsePtr TakeHeld();
  size_t HeldCount() const { return FHeldCount.load(std::memory_order_relaxed); }

 private:
  std::recursive_mutex FLock;
  std::unordered_map<Integer, TvrnHTTP2_StreamResponsePtr> FStreams;
  Integer FHighestClosed = 0;
  std::deque<TvrnHTTP2_StreamResponsePtr> FHeld;
  // Read without the lock (the DATA queue asks on a writer's thread).
  std::atomic<size_t> FHeldCount{0};
  std::atomic<Int64> FHeaderBytes{0};
};

// The send-side flow-control queue of a writer: DATA waits here until the peer's windows allow
// it. The budget of an item is min(its stream's window, the connection's window). The streams
// with data take turns of at most cvrnHTTP2SendTurn octets each, one turn per stream and round,
// round after round while the windows allow, so a stalled stream blocks no other and a stream
// with many bodies queued gets no more of a round than one with a single body; the streams that
// sent nothing in a pass go first in the next one, so the connection's window, opened a little
// at a time, goes to each stream in turn and none starves. A stream's items go out in the order
// they were queued. Items of a stream that is gone (reset, or never known) are dropped.
//
// A body given with a source (TvrnHTTP2_Frame_Data::SetSource) is read from it only as the
// windows take it, a turn at a time: what the queue holds of it in memory is at most one turn,
// and nothing once the turn is written. A body given as bytes is held as given, whole until its
// last octet has gone (what went of it is not given back before). So that the
// owner can end what the peer keeps shut (TakeStalled), an item its own stream's window holds
// back is marked with the time it stalled, and the connection with the time its window last
// held back a body that its stream's window would take (a window that lets octets through
// between passes restarts that time: a body waiting while other streams use the connection's
// window is not held by its peer).
//
// Where the transport beneath does not wait for the socket (TransportPending set), nothing more
// goes to it while it holds TransportLowMark octets or more: a pass stops there, and the owner
// runs SendPending again once the socket has taken enough (OnTransportFull). So a peer that reads
// gets its bodies at the pace it reads them, whatever its windows, and no more of a source is in
// memory than the transport is about to send. What the queue holds in memory, with what the
// transport holds, tells the connection's reader when to hand its peer no new request
// (HoldsRequests): replies are paced that way, as the peer reads them. What no request paced (a
// tunnel's messages, a reply written outside its request) counts toward MaxHeld together with
// what the transport holds: such a body queued past it (unless nothing of the kind was held
// before it) is the owner's to refuse (OnOverBound).
class TvrnHTTP2_Write_Data_Frames : public TObject {
 public:
  TvrnHTTP2_Write_Data_Frames();
  ~TvrnHTTP2_Write_Data_Frames() override;
  VRN_CLASSNAME(TvrnHTTP2_Write_Data_Frames)

  // The stream list whose entries keep the per-stream send windows (the connection's reader's);
  // without one the queue keeps its own.
  void SetStreams(TvrnHTTP2_StreamResponses* aStreams) { FAttached = aStreams; }
  TvrnHTTP2_StreamResponses* Streams() { return FAttached ? FAttached : FOwn.get(); }

  // The peer's INITIAL_WINDOW_SIZE. A change moves every known stream window by the difference
  // (RFC 7540 6.9.2; FLOW_CONTROL_ERROR past 2^31-1) and resumes sending.
  Integer InitialWindowSize() const { return FInitialWindowSize; }
  void SetInitialWindowSize(Integer aValue);
  Int64 ConnectionWindowSize();
  // Queues a copy of aFrame's body (moved out of it, its source too) and sends what the windows
  // allow.
  void AddFrame(TvrnHTTP2_Frame_Data& aFrame);
  // Writes what the windows allow, a turn per stream and round.
  void SendPending();
  // A WINDOW_UPDATE: stream 0 raises the connection window, another stream its entry's window
  // (kept also when nothing is queued for it yet). FLOW_CONTROL_ERROR past 2^31-1 (a stream
  // error for a stream). False when the stream is unknown.
  bool AddWindowSize(Integer aStreamIdentifier, Int64 aIncrement);
  // Drops the items of a stream (reset); their bodies and sources go at once.
  void DropStream(Integer aStreamIdentifier);
  // Drops every item (the connection has ended).
  void Clear();
  Integer Count();
  // Body octets the queue holds in memory: the bodies given as bytes, whole until they have all
  // gone, and the piece of a source being written (the rest of a source is not counted: it is
  // read as the windows open).
  Int64 BufferedBytes();
  // The transport beneath, where its writes do not wait for the socket; unset where they do.
  // TransportPending: what it holds written and not sent yet. OnTransportFull, asked (under the
  // queue's lock) when that is TransportLowMark or more: true when the owner will run
  // SendPending once it holds less, false when it already does (the pass goes on then).
  std::function<Int64()> TransportPending;
  std::function<bool()> OnTransportFull;
  Int64 TransportLowMark = 256 * 1024;
  // The last pass stopped because the transport held TransportLowMark or more: the owner's next
  // SendPending goes on with it.
  bool WaitsForTransport() const { return FTransportHeld.load(std::memory_order_acquire); }
  // The most octets of bodies no request paced (TvrnHTTP2_Frame_Data::Paced unset) the queue (in
  // memory) and the transport together may hold for the peer; 0: no bound. Such a body queued
  // while some of the kind was held already that takes them past it is handed to OnOverBound
  // (with the bound), after the queue has sent what it could, outside its lock: the owner ends
  // the connection and raises. One queued when none is held goes whatever its size. Paced
  // replies never go to OnOverBound: their peer gets no new request while they hold much
  // (HoldsRequests), and one that does not read is ended by its stalled windows or its socket.
  Int64 MaxHeld = 0;
  std::function<void(Int64 aBound)> OnOverBound;
  // While the queue holds this many octets in memory or more, the connection's reader grants the
  // peer no window (0: it always grants), so a peer that sends more than it reads is held back
  // rather than ended.
  Int64 HoldGrantsAt = 0;
  bool HoldsGrants();
  // While the queue (in memory) and the transport together hold this many octets or more, the
  // connection's reader hands the peer's complete requests to nobody (0: it always does); they
  // wait, in order, until less is held (TvrnHTTP2_Frame::RaiseHeldRequests). Where the transport's
  // share is what keeps them, its drain is asked for a pass (OnTransportFull). Without the
  // queue's lock, on the reading thread.
  Int64 HoldRequestsAt = 0;
  bool HoldsRequests();
  // Fired, outside the queue's lock and on the thread whose pass let it happen, when a pass
  // leaves less held than HoldRequestsAt while requests wait in the stream list (Streams): the
  // owner sees that a pass of its reader raises them (a reader that waits for input gets none by
  // itself).
  std::function<void()> OnRequestsMayGo;
  // The earliest time (GetTickCount64) an item still waiting began to be held back by its
  // stream's window, or the connection's window began to hold one back; 0 when none is.
  uint64_t StalledSince();
  // What was held back since aSince or earlier: the items whose own stream's window is shut are
  // dropped and their streams appended to aStreams; aConnection is set when the connection's
  // window has held a body back since then.
  void TakeStalled(uint64_t aSince, std::vector<Integer>& aStreams, bool& aConnection);
  // Fired, under the queue's lock, when the last DATA of a stream with END_STREAM went out.
  std::function<void(Integer aStreamIdentifier)> OnStreamEndWritten;
  // Fired, under the queue's lock and after the queue's pass, for a stream whose body source
  // failed to read: its item is gone and the owner resets the stream.
  std::function<void(Integer aStreamIdentifier)> OnStreamFailed;

 private:
  struct TItem {
    TOwned<TvrnHTTP2_Frame_Data> Frame;
    // When its stream's window began to hold it back; 0 while it moves or waits on the
    // connection's window only.
    uint64_t StalledSince = 0;
    // What it counts for in FHeld: its body's octets in memory (the whole of one given as bytes
    // until it has all gone, the piece of a source until that piece has).
    Int64 Held = 0;
  };
  // aDelta octets of aItem's body more (or fewer) held in memory.
  void Hold(TItem& aItem, Int64 aDelta) {
    aItem.Held += aDelta;
    FHeld.store(FHeld.load(std::memory_order_relaxed) + aDelta, std::memory_order_relaxed);
    if (!aItem.Frame->Paced) FUnpaced += aDelta;
  }
  // The stream's window, set up from the initial window on first use; nullptr when unknown.
  TvrnHTTP2_StreamResponse* SendEntry(TvrnHTTP2_StreamResponse& aEntry);
  // After a pass: the items of the streams that sent in it go behind the others (in order).
  void TakeTurns();
  // A body waits on the connection's window alone.
  bool ConnectionHeld();
  // Removes the item at aAt (what it held no longer counts); the next item.
  std::deque<TItem>::iterator Forget(std::deque<TItem>::iterator aAt);
  // The octets of its turn aStream has used in this round (an entry made for it when it has
  // none).
  Int64& TurnUsed(Integer aStream);
  // After a body no request paced was queued behind others of its kind: OnOverBound when what
  // is held of them is past MaxHeld.
  [[gnu::noinline]] void CheckHeld();
  // The transport holds too much for more to go to it now (see TransportPending, which is set).
  bool TransportFull();
  // SendPending's pass, under the queue's lock.
  void SendPass();
  // OnRequestsMayGo, when requests wait and less than HoldRequestsAt is held.
  [[gnu::noinline]] void RequestsMayGo();

  std::recursive_mutex FLock;
  std::deque<TItem> FItems;
  TvrnHTTP2_StreamResponses* FAttached = nullptr;
  TOwned<TvrnHTTP2_StreamResponses> FOwn;
  Integer FInitialWindowSize = 65535;
  Int64 FConnectionWindowSize = 65535;
  // When the connection's window began to hold a body back; 0 when it holds none.
  uint64_t FConnectionStalledSince = 0;
  bool FSending = false;
  // Body octets the items hold in memory (the sum of their Held): changed under the queue's lock
  // (Hold), read without it too.
  std::atomic<Int64> FHeld{0};
  // Of them, those of bodies no request paced; under the queue's lock.
  Int64 FUnpaced = 0;
  std::atomic<bool> FTransportHeld{false};
  // Of the pass under way (kept to spare an allocation a pass): the streams whose next item
  // waits (their turn of the round is over), those that sent, and what each stream's turn has
  // used in the round.
  std::vector<Integer> FWaiting;
  std::vector<Integer> FServed;
  std::vector<std::pair<Integer, Int64>> FTurns;
};

// The most one stream writes in one turn of the queue (and so the most of a source read into
// memory at once).
constexpr Int64 cvrnHTTP2SendTurn = 65536;

enum TvrnHTTP2ReadState : uint8_t { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

using TvrnHTTP2ReadFrameEvent = std::function<void(TvrnHTTP2_Frame* Sender, TvrnHTTP2_Frame_Base* aFrame)>;
using TvrnHTTP2ReadResponseEvent = std::function<void(TvrnHTTP2_Frame* Sender, TvrnHTTP2_StreamResponse* aStream)>;
using TvrnHTTP2ReadResponseFragmentEvent =
    std::function<void(TvrnHTTP2_Frame* Sender, TvrnHTTP2_StreamResponse* aStream, const TIdBytes& aBytes)>;
using TvrnHTTP2ReadCreatePostStreamEvent =
    std::function<void(TvrnHTTP2_Frame* Sender, TStringList* aHeaders, TStream*& aStream)>;
using TvrnHTTP2ReadDonePostStreamEvent =
    std::function<void(TvrnHTTP2_Frame* Sender, TStringList* aHeaders, TStream* aStream)>;

class TvrnHTTP2_Frame : public TObject {
 public:
  explicit TvrnHTTP2_Frame(Th2FrameRole aFrameRole = h2frClientRead);
  ~TvrnHTTP2_Frame() override;
  VRN_CLASSNAME(TvrnHTTP2_Frame)

  Th2FrameRole FrameRole() const { return FFrameRole; }
  bool IsReader() const { return FFrameRole == h2frClientRead || FFrameRole == h2frServerRead; }
  // The header of the frame read last.
  Th2FrameType FrameType = h2ftUNKNOWN;
  Integer FrameLength = 0;
  Integer StreamIdentifier = 0;

  // Largest payload a reader accepts (ours: what we announced).
  Integer MaxFrameSize = cvrnHTTP2DefaultMaxFrameSize;
  // Streams the peer may have open at once; beyond it a new stream is refused with RST_STREAM
  // REFUSED_STREAM. 2147483647: no limit.
  Integer MaxConcurrentStreams = 2147483647;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // We announced SETTINGS_ENABLE_CONNECT_PROTOCOL: requests may carry ":protocol" (RFC 8441).
  bool EnableConnectProtocol = false;
  // The stream window we announced (INITIAL_WINDOW_SIZE) and the connection's (always 65535
  // at the start, RFC 7540 6.9.2): half of either consumed is granted back.
  Int64 InitialWindowSize = 65535;
  Int64 ConnectionWindowSize = 65535;
  // Largest header block (all its frames) a reader collects.
  size_t MaxHeaderBlockSize = 1048576;
  // A client reader whose side announced ENABLE_PUSH: the peer may promise streams. Otherwise a
  // PUSH_PROMISE is a connection error PROTOCOL_ERROR (always on a server reader).
  bool EnablePush = false;
  // Streams the peer cancels (RST_STREAM, the "rapid reset" of opening and cancelling at once,
  // which makes us build answers nobody waits for), and the streams we reset for the peer's
  // errors (every stream error the reader raises): ResetAllowance of them in a burst, one more
  // regained every ResetRegainMs; past that the connection is a connection error
  // ENHANCE_YOUR_CALM. 0: no limit.
  Integer ResetAllowance = 1000;
  Integer ResetRegainMs = 100;
  // The most octets (counted as a header list's size is: name, value and 32 a field) the decoded
  // header lists of the peer's open streams and waiting requests may take together; a new stream
  // (or a trailer block) whose list would take them past it is refused with RST_STREAM
  // REFUSED_STREAM, its block decoded only as far as it fits (the rest is counted, never held).
  // A request handed on gives its share back. 0: no bound.
  Int64 HeaderListBudget = 0;
  // The most requests that wait to be raised (RaiseHeldRequests) at once; one more is refused
  // with RST_STREAM REFUSED_STREAM. A waiting request counts among the open streams, so a finite
  // MaxConcurrentStreams bounds them first.
  Integer MaxHeldRequests = 1000;
  // The DATA queue of the connection's writer (not owned): a stream reset either way drops what
  // is queued for it at once, and while it holds much for the peer (HoldsGrants) the reader
  // grants no window. Without one, the reader's own queue, if any.
  TvrnHTTP2_Write_Data_Frames* SendQueue = nullptr;

  TvrnHTTP2_StreamIdentifierCounter* StreamIdentifierCounter();
  TvrnHTTP2_HPACK* HPACK();
  TvrnHTTP2_Frame_Data* Frame_Data();
  TvrnHTTP2_Frame_Headers* Frame_Headers();
  TvrnHTTP2_Frame_Priority* Frame_Priority();
  TvrnHTTP2_Frame_RSTStream* Frame_RSTStream();
  TvrnHTTP2_Frame_Settings* Frame_Settings();
  TvrnHTTP2_Frame_PushPromise* Frame_PushPromise();
  TvrnHTTP2_Frame_Ping* Frame_Ping();
  TvrnHTTP2_Frame_GoAway* Frame_GoAway();
  TvrnHTTP2_Frame_WindowUpdate* Frame_WindowUpdate();
  TvrnHTTP2_Frame_Continuation* Frame_Continuation();
  TvrnHTTP2_StreamResponses* Streams();
  TvrnHTTP2_Write_Data_Frames* WriteDataFrames();
  // Serialises writers of this object: HEADERS blocks must reach the wire in the order they
  // were encoded.
  std::recursive_mutex& WriteLock() { return FWriteLock; }

  // Appends aBytes to what is buffered and processes every complete frame. Raises the
  // protocol errors (TvrnHTTP2Exception); the reader then continues at the next frame.
  void ReadBytes(const TIdBytes& aBytes);
  void ReadBytes(const uint8_t* aData, size_t aSize);
  // Writes the frame object named by FrameType (HEADERS, RST_STREAM, PING, GOAWAY).
  void WriteBytes();

  TvrnHTTP2_StreamResponsePtr AddStreamRequest(Integer aStreamIdentifier, const TvrnHTTP2Request* aRequest);
  TvrnHTTP2_StreamResponse* GetStreamResponse(Integer aStreamIdentifier);
  void DeleteStreamRequest(Integer aStreamIdentifier);
  // A stream identifier that was used and is no longer live; one the peer skipped (a lower one
  // than it went on with) was never used.
  bool IsClosedStream(Integer aStreamIdentifier);
  // Highest stream the peer opened.
  Integer LastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }
  // How many streams the peer has opened (requests, promises) so far.
  UInt64 PeerStreamsOpened() const { return FPeerStreamsOpened; }
  // The peer's INITIAL_WINDOW_SIZE for the DATA queue.
  void SetWriteDataFramesInitialWindowSize(Integer aValue) { WriteDataFrames()->SetInitialWindowSize(aValue); }
  // A received window increment: applied, and sending resumes.
  void SetWriteDataFramesWindowSize(Integer aStreamIdentifier, Integer aWindowSizeIncrement);
  // Registers a stream we open ourselves (a client's request) in a reader, so that the peer's
  // answer on it is expected.
  TvrnHTTP2_StreamResponsePtr OpenLocalStream(Integer aStreamIdentifier);
  // A stream we reset: frames the peer sent before it saw the reset are dropped quietly.
  void StreamResetByUs(Integer aStreamIdentifier);
  // A reader: grants the windows it held back while SendQueue held much for the peer
  // (HoldsGrants), once it no longer does. On the reading thread.
  void GrantWithheld();
  // A server reader: a request that completes while SendQueue holds much for the peer
  // (HoldsRequests), or while others wait, is not raised (OnReadStreamResponse, then
  // OnReadDonePostStream) but waits, its content-length checked and its stream counted among
  // the open ones (so MaxConcurrentStreams, and MaxHeldRequests, bound how many wait). This
  // raises the waiting requests in order for as long as SendQueue does not hold much and aGoOn
  // (when given) says so before each; a waiting request is a stream, and one reset meanwhile
  // (either way) is gone from the list with its memory. So a peer that asks for more than it
  // reads is paced at the request, as an HTTP/1 peer that pipelines is, and the frames that let
  // it read (WINDOW_UPDATE, SETTINGS, PING, RST_STREAM) are still read. On the reading thread.
  void RaiseHeldRequests(const std::function<bool()>& aGoOn = nullptr);
  // Requests waiting to be raised.
  size_t HeldRequests() { return Streams()->HeldCount(); }

  TvrnHTTP2WriteBytesEvent OnWriteBytes;
  TvrnHTTP2ReadFrameEvent OnReadFrameData, OnReadFrameHeaders, OnReadFramePriority, OnReadFrameRSTStream,
      OnReadFrameSettings, OnReadFramePushPromise, OnReadFramePing, OnReadFrameGoAway, OnReadFrameWindowUpdate,
      OnReadFrameContinuation;
  TvrnHTTP2ReadResponseEvent OnReadStreamResponse;
  TvrnHTTP2ReadResponseFragmentEvent OnReadStreamResponseFragment;
  TvrnHTTP2ReadCreatePostStreamEvent OnReadCreatePostStream;
  TvrnHTTP2ReadDonePostStreamEvent OnReadDonePostStream;
  // Raised after each frame header is parsed, before its payload is processed.
  std::function<void(TvrnHTTP2_Frame* Sender, Th2FrameType aFrameType)> OnReadFrameHeader;

 protected:
  // One step of the read state machine; false when it needs more bytes.
  bool DoReadBytes();
  void ReadFrameHeader(const uint8_t* aHeader);
  void ReadFramePayload(const uint8_t* aData, size_t aSize);
  void DoReadData(const uint8_t* aData, size_t aSize);
  void DoReadHeaders(const uint8_t* aData, size_t aSize);
  void DoReadContinuation(const uint8_t* aData, size_t aSize);
  void DoReadPushPromise(const uint8_t* aData, size_t aSize);
  // A complete PUSH_PROMISE block: the promised stream is reserved for the peer's answer.
  void PushPromiseComplete(Integer aStream, const std::shared_ptr<TvrnHTTP2_Frame_PushPromise>& aPromise);
  // A stream of the peer's kind opened (a request, a promise): identifiers it skipped are
  // remembered as never used.
  void NotePeerStream(Integer aStreamIdentifier);
  // Whether the peer skipped aStreamIdentifier (of its kind, below the last it opened).
  bool PeerSkipped(Integer aStreamIdentifier) const;
  void DoReadRSTStream(const uint8_t* aData, size_t aSize);
  // A stream the peer cancelled, or one we reset for its error, against ResetAllowance.
  void CountPeerReset();
  // Whether we reset aStreamIdentifier (one of the last cResetMemory).
  bool ResetByUs(Integer aStreamIdentifier);
  // The queue a reset stream's DATA is dropped from.
  TvrnHTTP2_Write_Data_Frames* DropQueue() { return SendQueue ? SendQueue : FWriteDataFrames.get(); }
  void DoReadWindowUpdate(const uint8_t* aData, size_t aSize);
  // A complete header block of stream aStream.
  void HeaderBlockComplete();
  // END_STREAM received on aStream: the stream's request or response is complete.
  void StreamEnded(const TvrnHTTP2_StreamResponsePtr& aStream);
  // A complete request waits rather than being raised now (see RaiseHeldRequests).
  bool HoldsRequest();
  // Hands a complete request on (OnReadStreamResponse, then OnReadDonePostStream); its header
  // lists go after.
  void RaiseRequest(const TvrnHTTP2_StreamResponsePtr& aStream);
  // What is left of HeaderListBudget for one more list (INT64_MAX without one).
  Int64 HeaderRoom();
  // Resets aStreamIdentifier, whose list HeaderListBudget has no room for, and raises the stream
  // error REFUSED_STREAM.
  [[noreturn]] void RefuseOverBudget(Integer aStreamIdentifier);
  void CheckContentLength(TvrnHTTP2_StreamResponse* aStream);
  // Receive-side flow control for aLength octets of DATA.
  void UpdateReadWindows(TvrnHTTP2_StreamResponse* aStream, Int64 aLength, bool aEndStream);
  void WriteWindowUpdate(Integer aStreamIdentifier, Int64 aIncrement);
  void OnWriteBytesEvent(TObject* Sender, const TIdBytes& aBytes);
  void OnWriteDataFrameEvent(TObject* Sender);
  void Fire(const TvrnHTTP2ReadFrameEvent& aEvent, TvrnHTTP2_Frame_Base* aFrame) {
    if (aEvent) aEvent(this, aFrame);
  }
  template <class T>
  T* Bind(TOwned<T>& aSlot, TOwned<T> aNew);

 private:
  Th2FrameRole FFrameRole;
  TIdBytes FReadBuffer;
  size_t FReadPos = 0;
  TvrnHTTP2ReadState FReadState = h2rsHeader;
  Byte FFlags = 0;
  // The header block being collected (HEADERS or PUSH_PROMISE plus CONTINUATION).
  struct TPendingBlock {
    bool Active = false;
    Integer Stream = 0;
    bool EndStream = false;
    std::shared_ptr<TvrnHTTP2_Frame_Headers> Frame;
    // Set for a PUSH_PROMISE block.
    std::shared_ptr<TvrnHTTP2_Frame_PushPromise> Promise;
    TIdBytes Bytes;
  } FBlock;
  Integer FLastStreamIdentifierRecv = 0;
  // The highest stream of our kind we opened or promised.
  Integer FHighestLocal = 0;
  // Ranges of identifiers of the peer's kind it skipped, oldest first (a bounded number kept).
  std::deque<std::pair<Integer, Integer>> FSkipped;
  Int64 FConnectionConsumed = 0;
  // Grants were held back (see GrantWithheld).
  bool FGrantsWithheld = false;
  // RaiseHeldRequests under way.
  bool FRaisingHeld = false;
  UInt64 FPeerStreamsOpened = 0;
  Int64 FResetCredit = 0;
  uint64_t FResetCreditAt = 0;
  // Under the stream list's lock: streams may be reset from a writer's thread too.
  std::set<Integer> FResetByUs;

  TOwned<TvrnHTTP2_StreamIdentifierCounter> FCounter;
  TOwned<TvrnHTTP2_HPACK> FHPACK;
  TOwned<TvrnHTTP2_Frame_Data> FData;
  TOwned<TvrnHTTP2_Frame_Headers> FHeaders;
  TOwned<TvrnHTTP2_Frame_Priority> FPriority;
  TOwned<TvrnHTTP2_Frame_RSTStream> FRSTStream;
  TOwned<TvrnHTTP2_Frame_Settings> FSettings;
  TOwned<TvrnHTTP2_Frame_PushPromise> FPushPromise;
  TOwned<TvrnHTTP2_Frame_Ping> FPing;
  TOwned<TvrnHTTP2_Frame_GoAway> FGoAway;
  TOwned<TvrnHTTP2_Frame_WindowUpdate> FWindowUpdate;
  TOwned<TvrnHTTP2_Frame_Continuation> FContinuation;
  TOwned<TvrnHTTP2_StreamResponses> FStreams;
  TOwned<TvrnHTTP2_Write_Data_Frames> FWriteDataFrames;
  std::recursive_mutex FWriteLock;
};

}  // namespace vrn
