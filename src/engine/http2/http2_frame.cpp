// HTTP/2 frame reader and writer: framing, stream bookkeeping and both directions of flow
// control.
#include "engine/http2/http2_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/http2/hpack.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

[[noreturn]] void ConnectionError(Th2ErrorCodes aCode, const std::string& aMessage) {
  RaiseHTTP2Error(aCode, aMessage, h2errGO_AWAY, 0);
}

[[noreturn]] void StreamError(Th2ErrorCodes aCode, const std::string& aMessage, Integer aStream) {
  RaiseHTTP2Error(aCode, aMessage, h2errRST_STREAM, aStream);
}

const char* const RSIdleStream = "Idle Stream only accepts HEADERS, PUSHPROMISE or PRIORITY frames.";
const char* const RSHalfClosedRemote = "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";

// How many identifiers of streams we reset are remembered for dropping late frames.
constexpr size_t cResetMemory = 1024;
// How many ranges of identifiers a peer skipped are remembered (older ones count as used).
constexpr size_t cSkippedMemory = 64;

// Whether aId is of the kind the peer opens: odd from a client, even from a server.
bool PeerOpens(Th2FrameRole aRole, Integer aId) {
  return aRole == h2frServerRead ? (aId % 2) == 1 : (aId % 2) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------------------------

TvrnHTTP2Request* TvrnHTTP2_StreamResponse::Request() {
  if (!FRequest) FRequest = MakeOwned<TvrnHTTP2Request>();
  return FRequest.get();
}

TvrnHTTP2_StreamResponsePtr TvrnHTTP2_StreamResponses::GetStream(Integer aStreamIdentifier) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto it = FStreams.find(aStreamIdentifier);
  return it == FStreams.end() ? nullptr : it->second;
}

TvrnHTTP2_StreamResponsePtr TvrnHTTP2_StreamResponses::Add(Integer aStreamIdentifier) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto& slot = FStreams[aStreamIdentifier];
  if (!slot) slot = std::make_shared<TvrnHTTP2_StreamResponse>(aStreamIdentifier);
  return slot;
}

TvrnHTTP2_StreamResponsePtr TvrnHTTP2_StreamResponses::AddRequest(Integer aStreamIdentifier,
                                                                  const TvrnHTTP2Request* aRequest) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  TvrnHTTP2_StreamResponsePtr entry = GetStream(aStreamIdentifier);
  if (entry) return entry;
  entry = Add(aStreamIdentifier);
  entry->StreamState = h2ssOpen;
  // A pushed stream carries nothing from the peer (RFC 7540 8.2).
  entry->RemoteClosed = true;
  if (aRequest) entry->Request()->Assign(aRequest);
  return entry;
}

void TvrnHTTP2_StreamResponses::Remove(Integer aStreamIdentifier) {
  TvrnHTTP2_StreamResponsePtr gone;  // freed outside the lock
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto it = FStreams.find(aStreamIdentifier);
  if (it == FStreams.end()) return;
  gone = std::move(it->second);
  FStreams.erase(it);
  gone->StreamState = h2ssClosed;
  FHighestClosed = std::max(FHighestClosed, aStreamIdentifier);
  if (gone->Held) {
    // Nobody waits for its answer now: it goes with its stream.
    gone->Held = false;
    auto held = std::find(FHeld.begin(), FHeld.end(), gone);
    if (held != FHeld.end()) FHeld.erase(held);
    FHeldCount.store(FHeld.size(), std::memory_order_relaxed);
  }
  if (gone->HeaderBytes != 0) {
    FHeaderBytes.store(FHeaderBytes.load(std::memory_order_relaxed) - gone->HeaderBytes, std::memory_order_relaxed);
    gone->HeaderBytes = 0;
  }
}

void TvrnHTTP2_StreamResponses::CloseLocal(Integer aStreamIdentifier) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  TvrnHTTP2_StreamResponsePtr entry = GetStream(aStreamIdentifier);
  if (!entry) return;
  entry->LocalClosed = true;
  if (entry->RemoteClosed) Remove(aStreamIdentifier);
  else entry->StreamState = h2ssHalfClosedLocal;
}

void TvrnHTTP2_StreamResponses::CloseRemote(Integer aStreamIdentifier) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  TvrnHTTP2_StreamResponsePtr entry = GetStream(aStreamIdentifier);
  if (!entry) return;
  entry->RemoteClosed = true;
  if (entry->LocalClosed) Remove(aStreamIdentifier);
  else entry->StreamState = h2ssHalfClosedRemote;
}

Integer TvrnHTTP2_StreamResponses::ConcurrentStreams() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  Integer n = 0;
  for (const auto& kv : FStreams)
    if (kv.second->PeerInitiated && !kv.second->LocalClosed) ++n;
  return n;
}

Integer TvrnHTTP2_StreamResponses::Count() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return static_cast<Integer>(FStreams.size());
}

Integer TvrnHTTP2_StreamResponses::HighestClosed() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FHighestClosed;
}

void TvrnHTTP2_StreamResponses::Clear() {
  std::unordered_map<Integer, TvrnHTTP2_StreamResponsePtr> gone;  // freed outside the lock
  std::deque<TvrnHTTP2_StreamResponsePtr> held;
  std::lock_guard<std::recursive_mutex> g(FLock);
  gone.swap(FStreams);
  held.swap(FHeld);
  for (auto& kv : gone) {
    FHighestClosed = std::max(FHighestClosed, kv.first);
    kv.second->Held = false;
    kv.second->HeaderBytes = 0;
  }
  FHeldCount.store(0, std::memory_order_relaxed);
  FHeaderBytes.store(0, std::memory_order_relaxed);
}

void TvrnHTTP2_StreamResponses::ChargeHeaders(TvrnHTTP2_StreamResponse& aStream, Int64 aBytes) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  // One reset (or the connection's end) on another thread meanwhile has taken its share already.
  auto it = FStreams.find(aStream.StreamIdentifier);
  if (it == FStreams.end() || it->second.get() != &aStream) return;
  aStream.HeaderBytes += aBytes;
  FHeaderBytes.store(FHeaderBytes.load(std::memory_order_relaxed) + aBytes, std::memory_order_relaxed);
}

void TvrnHTTP2_StreamResponses::ReleaseHeaders(TvrnHTTP2_StreamResponse& aStream) {
  TOwned<TStringList> trailers;  // freed outside the lock
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (aStream.Frame_Headers) aStream.Frame_Headers->Headers()->Clear();
  trailers.swap(aStream.Trailers);
  FHeaderBytes.store(FHeaderBytes.load(std::memory_order_relaxed) - aStream.HeaderBytes, std::memory_order_relaxed);
  aStream.HeaderBytes = 0;
}

void TvrnHTTP2_StreamResponses::Hold(const TvrnHTTP2_StreamResponsePtr& aStream) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  // Reset meanwhile on another thread: nobody waits for it.
  auto it = FStreams.find(aStream->StreamIdentifier);
  if (it == FStreams.end() || it->second != aStream) return;
  aStream->Held = true;
  FHeld.push_back(aStream);
  FHeldCount.store(FHeld.size(), std::memory_order_relaxed);
}

TvrnHTTP2_StreamResponsePtr TvrnHTTP2_StreamResponses::TakeHeld() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (FHeld.empty()) return nullptr;
  TvrnHTTP2_StreamResponsePtr stream = std::move(FHeld.front());
  FHeld.pop_front();
  FHeldCount.store(FHeld.size(), std::memory_order_relaxed);
  stream->Held = false;
  return stream;
}

void TvrnHTTP2_StreamResponses::ForEach(const std::function<void(TvrnHTTP2_StreamResponse&)>& aFn) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (auto& kv : FStreams) aFn(*kv.second);
}

// ---------------------------------------------------------------------------------------------
// Send-side flow control
// ---------------------------------------------------------------------------------------------

TvrnHTTP2_Write_Data_Frames::TvrnHTTP2_Write_Data_Frames() : FOwn(MakeOwned<TvrnHTTP2_StreamResponses>()) {}

TvrnHTTP2_Write_Data_Frames::~TvrnHTTP2_Write_Data_Frames() = default;

Int64 TvrnHTTP2_Write_Data_Frames::ConnectionWindowSize() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FConnectionWindowSize;
}

Integer TvrnHTTP2_Write_Data_Frames::Count() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return static_cast<Integer>(FItems.size());
}

TvrnHTTP2_StreamResponse* TvrnHTTP2_Write_Data_Frames::SendEntry(TvrnHTTP2_StreamResponse& aEntry) {
  if (!aEntry.SendWindowSet) {
    aEntry.SendWindowSize = FInitialWindowSize;
    aEntry.SendWindowSet = true;
  }
  return &aEntry;
}

void TvrnHTTP2_Write_Data_Frames::SetInitialWindowSize(Integer aValue) {
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    const Int64 delta = Int64(aValue) - FInitialWindowSize;
    bool overflow = false;
    Streams()->ForEach([&](TvrnHTTP2_StreamResponse& e) {
      if (!e.SendWindowSet) return;
      // RFC 7540 6.9.2: the change applies as a difference, and may leave a window negative.
      e.SendWindowSize += delta;
      if (e.SendWindowSize > cvrnHTTP2MaxWindowSize) overflow = true;
    });
    FInitialWindowSize = aValue;
    if (overflow) ConnectionError(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
  }
  SendPending();
}

void TvrnHTTP2_Write_Data_Frames::AddFrame(TvrnHTTP2_Frame_Data& aFrame) {
  Int64 heldBefore = 0;
  const bool paced = aFrame.Paced;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    heldBefore = FUnpaced;
    TItem item;
    item.Frame = MakeOwned<TvrnHTTP2_Frame_Data>(aFrame.FrameRole());
    TvrnHTTP2_Frame_Data& copy = *item.Frame;
    copy.StreamIdentifier = aFrame.StreamIdentifier;
    copy.StreamIdentifierRequest = aFrame.StreamIdentifierRequest;
    copy.EndStream = aFrame.EndStream;
    copy.Paced = paced;
    copy.Data().swap(aFrame.Data());
    aFrame.MoveSourceTo(copy);
    copy.OnWriteBytes = aFrame.OnWriteBytes;
    Hold(item, static_cast<Int64>(copy.Data().size()));
    FItems.push_back(std::move(item));
  }
  SendPending();
  // Only a body queued behind others of its kind can take what is held past the bound; a paced
  // reply never does (the reader holds the requests back instead).
  if (MaxHeld > 0 && !paced && heldBefore > 0) CheckHeld();
}

void TvrnHTTP2_Write_Data_Frames::CheckHeld() {
  // What the peer has not taken yet of what no request paced, the body just queued with it.
  Int64 held = 0;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    held = FUnpaced;
  }
  if (held > 0 && OnOverBound && held + (TransportPending ? TransportPending() : 0) > MaxHeld) OnOverBound(MaxHeld);
}

namespace {

bool Holds(const std::vector<Integer>& aStreams, Integer aStream) {
  return std::find(aStreams.begin(), aStreams.end(), aStream) != aStreams.end();
}

}  // namespace

std::deque<TvrnHTTP2_Write_Data_Frames::TItem>::iterator TvrnHTTP2_Write_Data_Frames::Forget(
    std::deque<TItem>::iterator aAt) {
  Hold(*aAt, -aAt->Held);
  return FItems.erase(aAt);
}

Int64& TvrnHTTP2_Write_Data_Frames::TurnUsed(Integer aStream) {
  for (auto& turn : FTurns)
    if (turn.first == aStream) return turn.second;
  return FTurns.emplace_back(aStream, 0).second;
}

bool TvrnHTTP2_Write_Data_Frames::TransportFull() {
  if (TransportPending() < TransportLowMark) return false;
  // Marked before the owner is asked: the pass its transport's drain brings may come before this
  // one is over, and must find the mark (it then waits for the queue's lock and goes on).
  FTransportHeld.store(true, std::memory_order_release);
  if (!OnTransportFull || OnTransportFull()) return true;
  // It took enough meanwhile: the pass goes on.
  FTransportHeld.store(false, std::memory_order_release);
  return false;
}

void TvrnHTTP2_Write_Data_Frames::SendPending() {
  SendPass();
  if (OnRequestsMayGo && HoldRequestsAt > 0) RequestsMayGo();
}

void TvrnHTTP2_Write_Data_Frames::RequestsMayGo() {
  if (Streams()->HeldCount() > 0 && !HoldsRequests()) OnRequestsMayGo();
}

void TvrnHTTP2_Write_Data_Frames::SendPass() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (FSending) return;
  FSending = true;
  struct TClear {
    bool& Flag;
    ~TClear() { Flag = false; }
  } clear{FSending};
  std::vector<Integer> failed;
  FServed.clear();
  FTransportHeld.store(false, std::memory_order_release);
  // Turns matter only between items: a lone one (a tunnel's message) goes without the count.
  const bool several = !FItems.empty() && &FItems.front() != &FItems.back();
  // Octets went out: the connection's window was open during this pass.
  bool wrote = false;
  // An item waits on the connection's window alone (its stream's would take more).
  bool connectionHeld = false;
  // The transport holds what it can for now: the pass stops.
  bool transportHeld = false;
  bool progress = true;
  while (progress && !FItems.empty()) {
    progress = false;
    connectionHeld = false;
    FWaiting.clear();
    FTurns.clear();
    for (auto it = FItems.begin(); it != FItems.end();) {
      TvrnHTTP2_Frame_Data& frame = *it->Frame;
      const Integer stream = frame.StreamIdentifier;
      // A stream's bodies go out in the order they came, one turn of them a round: none passes
      // one still waiting, and none goes once its stream's turn is over.
      if (!FWaiting.empty() && Holds(FWaiting, stream)) {
        ++it;
        continue;
      }
      TvrnHTTP2_StreamResponsePtr entry = Streams()->GetStream(stream);
      if (!entry) {
        // Reset or never known: nothing may be sent on it.
        it = Forget(it);
        continue;
      }
      // What the stream's turn has used in this round (a lone item's turn is always whole).
      Int64* used = nullptr;
      Int64 turn = cvrnHTTP2SendTurn;
      if (several) {
        used = &TurnUsed(stream);
        turn -= *used;
      }
      Int64 budget = 0;
      if (frame.Remaining() + frame.SourceLeft() > 0) {
        {
          std::lock_guard<std::recursive_mutex> s(Streams()->Lock());
          const Int64 window = SendEntry(*entry)->SendWindowSize;
          budget = std::min({window, FConnectionWindowSize, turn});
          if (budget <= 0) {
            // Only its own stream's window is the peer holding this body; the connection's is
            // timed for the whole connection. The clock is read once, when it stops.
            if (window > 0) {
              it->StalledSince = 0;
              connectionHeld = true;
            } else if (it->StalledSince == 0) {
              it->StalledSince = std::max<uint64_t>(GetTickCount64(), 1);
            }
            FWaiting.push_back(stream);
            ++it;
            continue;
          }
        }
        if (TransportPending && TransportFull()) {
          transportHeld = true;
          progress = false;
          break;
        }
      }
      if (frame.Remaining() == 0 && frame.SourceLeft() > 0) {
        // The next turn of the body comes from its source now, and no more of it than goes out.
        try {
          frame.ReadPiece(budget);
          Hold(*it, static_cast<Int64>(frame.Data().size()));
        } catch (const std::exception&) {
          failed.push_back(stream);
          it = Forget(it);
          continue;
        }
      }
      Int64 written = 0;
      // An empty remainder still goes out as one frame carrying END_STREAM.
      const Int64 left = frame.WriteDataChunks(budget, written) + frame.SourceLeft();
      {
        std::lock_guard<std::recursive_mutex> s(Streams()->Lock());
        entry->SendWindowSize -= written;
      }
      FConnectionWindowSize -= written;
      // A piece of a source that has all gone is needed no more; a body given as bytes is kept,
      // and counted, whole until it has all gone.
      if (frame.Remaining() == 0 && frame.SourceLeft() > 0) Hold(*it, -it->Held);
      if (written > 0) wrote = true;
      it->StalledSince = 0;
      progress = true;
      if (several) {
        *used += written;
        if (!Holds(FServed, stream)) FServed.push_back(stream);
        // A stream whose turn is used up sends its next body in the next round.
        if (left == 0 && *used >= cvrnHTTP2SendTurn) FWaiting.push_back(stream);
      }
      if (left > 0) {
        // Its turn is over: the rest waits for the next round.
        FWaiting.push_back(stream);
        ++it;
        continue;
      }
      const bool end = frame.EndStream;
      Hold(*it, -it->Held);
      it = FItems.erase(it);
      if (end && OnStreamEndWritten) OnStreamEndWritten(stream);
    }
  }
  // The connection's window counts as held from the last pass that found it shut after it had
  // let octets through: a window the peer keeps opening is never held for long. While the
  // transport holds what went out, the socket holds the bodies back, not the peer's window.
  if (transportHeld || !connectionHeld) FConnectionStalledSince = 0;
  else if (wrote || FConnectionStalledSince == 0) FConnectionStalledSince = std::max<uint64_t>(GetTickCount64(), 1);
  if (!FServed.empty()) TakeTurns();
  if (OnStreamFailed)
    for (Integer stream : failed) OnStreamFailed(stream);
}

void TvrnHTTP2_Write_Data_Frames::TakeTurns() {
  if (FServed.empty() || FItems.size() < 2) return;
  const auto waited = [this](const TItem& aItem) { return !Holds(FServed, aItem.Frame->StreamIdentifier); };
  // Streams that sent nothing this pass go first at the next grant; each stream's items keep
  // their order.
  if (std::none_of(FItems.begin(), FItems.end(), waited)) return;
  std::stable_partition(FItems.begin(), FItems.end(), waited);
}

bool TvrnHTTP2_Write_Data_Frames::AddWindowSize(Integer aStreamIdentifier, Int64 aIncrement) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (aStreamIdentifier == 0) {
    FConnectionWindowSize += aIncrement;
    if (FConnectionWindowSize > cvrnHTTP2MaxWindowSize)
      ConnectionError(h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^31-1.");
    return true;
  }
  TvrnHTTP2_StreamResponsePtr entry = Streams()->GetStream(aStreamIdentifier);
  if (!entry) return false;
  std::lock_guard<std::recursive_mutex> s(Streams()->Lock());
  SendEntry(*entry)->SendWindowSize += aIncrement;
  if (entry->SendWindowSize > cvrnHTTP2MaxWindowSize)
    StreamError(h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^31-1.",
                aStreamIdentifier);
  return true;
}

void TvrnHTTP2_Write_Data_Frames::DropStream(Integer aStreamIdentifier) {
  bool dropped = false;
  {
    std::deque<TItem> gone;  // freed outside the lock
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (auto it = FItems.begin(); it != FItems.end();) {
      if (it->Frame->StreamIdentifier == aStreamIdentifier) {
        Hold(*it, -it->Held);
        gone.push_back(std::move(*it));
        it = FItems.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
    if (FItems.empty()) FConnectionStalledSince = 0;
  }
  // What it held may have been what kept the requests waiting.
  if (dropped && OnRequestsMayGo && HoldRequestsAt > 0) RequestsMayGo();
}

void TvrnHTTP2_Write_Data_Frames::Clear() {
  std::deque<TItem> gone;
  std::lock_guard<std::recursive_mutex> g(FLock);
  gone.swap(FItems);
  FHeld.store(0, std::memory_order_relaxed);
  FUnpaced = 0;
  FConnectionStalledSince = 0;
  FTransportHeld.store(false, std::memory_order_release);
}

Int64 TvrnHTTP2_Write_Data_Frames::BufferedBytes() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FHeld.load(std::memory_order_relaxed);
}

uint64_t TvrnHTTP2_Write_Data_Frames::StalledSince() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  uint64_t since = FConnectionStalledSince;
  for (const TItem& item : FItems)
    if (item.StalledSince != 0 && (since == 0 || item.StalledSince < since)) since = item.StalledSince;
  return since;
}

bool TvrnHTTP2_Write_Data_Frames::HoldsGrants() {
  // Without the queue's lock: the reader asks it, and must not wait for a writer stuck on the
  // socket (its peer may be waiting for the very grant).
  return HoldGrantsAt > 0 && FHeld.load(std::memory_order_relaxed) >= HoldGrantsAt;
}

bool TvrnHTTP2_Write_Data_Frames::HoldsRequests() {
  if (HoldRequestsAt <= 0) return false;
  // Without the queue's lock, as HoldsGrants.
  const Int64 queued = FHeld.load(std::memory_order_relaxed);
  if (queued >= HoldRequestsAt) return true;
  if (!TransportPending || queued + TransportPending() < HoldRequestsAt) return false;
  // The transport's share keeps them: its drain must bring the pass that hands them on (unless
  // it has drained meanwhile, and they go now).
  return !OnTransportFull || OnTransportFull();
}

bool TvrnHTTP2_Write_Data_Frames::ConnectionHeld() {
  if (FConnectionWindowSize > 0) return false;
  std::lock_guard<std::recursive_mutex> s(Streams()->Lock());
  for (const TItem& item : FItems) {
    if (item.Frame->Remaining() + item.Frame->SourceLeft() <= 0) continue;
    TvrnHTTP2_StreamResponsePtr entry = Streams()->GetStream(item.Frame->StreamIdentifier);
    if (entry && SendEntry(*entry)->SendWindowSize > 0) return true;
  }
  return false;
}

void TvrnHTTP2_Write_Data_Frames::TakeStalled(uint64_t aSince, std::vector<Integer>& aStreams, bool& aConnection) {
  std::deque<TItem> gone;
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (auto it = FItems.begin(); it != FItems.end();) {
    if (it->StalledSince == 0 || it->StalledSince > aSince) {
      ++it;
      continue;
    }
    TvrnHTTP2_StreamResponsePtr entry = Streams()->GetStream(it->Frame->StreamIdentifier);
    Int64 window = 0;
    if (entry) {
      std::lock_guard<std::recursive_mutex> s(Streams()->Lock());
      window = SendEntry(*entry)->SendWindowSize;
    }
    if (entry && window > 0) {
      // Its stream's window has opened since: it is no longer held by it.
      it->StalledSince = 0;
      ++it;
      continue;
    }
    // A stream that is gone already needs no reset.
    if (entry) aStreams.push_back(it->Frame->StreamIdentifier);
    Hold(*it, -it->Held);
    gone.push_back(std::move(*it));
    it = FItems.erase(it);
  }
  if (FConnectionStalledSince != 0 && FConnectionStalledSince <= aSince) {
    // Only while a body still waits on it (the one that did may have been reset meanwhile).
    if (ConnectionHeld()) aConnection = true;
    else FConnectionStalledSince = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// The frame object
// ---------------------------------------------------------------------------------------------

TvrnHTTP2_Frame::TvrnHTTP2_Frame(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}

TvrnHTTP2_Frame::~TvrnHTTP2_Frame() {
  // The queue refers to the stream list; it goes first.
  FWriteDataFrames.reset();
}

template <class T>
T* TvrnHTTP2_Frame::Bind(TOwned<T>& aSlot, TOwned<T> aNew) {
  aSlot = std::move(aNew);
  aSlot->OnWriteBytes = [this](TObject* Sender, const TIdBytes& aBytes) { OnWriteBytesEvent(Sender, aBytes); };
  return aSlot.get();
}

TvrnHTTP2_StreamIdentifierCounter* TvrnHTTP2_Frame::StreamIdentifierCounter() {
  if (!FCounter) FCounter = MakeOwned<TvrnHTTP2_StreamIdentifierCounter>(FFrameRole);
  return FCounter.get();
}

TvrnHTTP2_HPACK* TvrnHTTP2_Frame::HPACK() {
  if (!FHPACK) FHPACK = MakeOwned<TvrnHTTP2_HPACK>();
  return FHPACK.get();
}

TvrnHTTP2_Frame_Data* TvrnHTTP2_Frame::Frame_Data() {
  if (!FData) {
    Bind(FData, MakeOwned<TvrnHTTP2_Frame_Data>(FFrameRole));
    FData->OnWriteDataFrame = [this](TObject* Sender) { OnWriteDataFrameEvent(Sender); };
  }
  return FData.get();
}

TvrnHTTP2_Frame_Headers* TvrnHTTP2_Frame::Frame_Headers() {
  if (!FHeaders) Bind(FHeaders, MakeOwned<TvrnHTTP2_Frame_Headers>(HPACK(), StreamIdentifierCounter(), FFrameRole));
  return FHeaders.get();
}

TvrnHTTP2_Frame_Priority* TvrnHTTP2_Frame::Frame_Priority() {
  if (!FPriority) Bind(FPriority, MakeOwned<TvrnHTTP2_Frame_Priority>(FFrameRole));
  return FPriority.get();
}

TvrnHTTP2_Frame_RSTStream* TvrnHTTP2_Frame::Frame_RSTStream() {
  if (!FRSTStream) Bind(FRSTStream, MakeOwned<TvrnHTTP2_Frame_RSTStream>(FFrameRole));
  return FRSTStream.get();
}

TvrnHTTP2_Frame_Settings* TvrnHTTP2_Frame::Frame_Settings() {
  if (!FSettings) Bind(FSettings, MakeOwned<TvrnHTTP2_Frame_Settings>(FFrameRole));
  return FSettings.get();
}

TvrnHTTP2_Frame_PushPromise* TvrnHTTP2_Frame::Frame_PushPromise() {
  if (!FPushPromise)
    Bind(FPushPromise, MakeOwned<TvrnHTTP2_Frame_PushPromise>(HPACK(), StreamIdentifierCounter(), FFrameRole));
  return FPushPromise.get();
}

TvrnHTTP2_Frame_Ping* TvrnHTTP2_Frame::Frame_Ping() {
  if (!FPing) Bind(FPing, MakeOwned<TvrnHTTP2_Frame_Ping>(FFrameRole));
  return FPing.get();
}

TvrnHTTP2_Frame_GoAway* TvrnHTTP2_Frame::Frame_GoAway() {
  if (!FGoAway) Bind(FGoAway, MakeOwned<TvrnHTTP2_Frame_GoAway>(FFrameRole));
  return FGoAway.get();
}

TvrnHTTP2_Frame_WindowUpdate* TvrnHTTP2_Frame::Frame_WindowUpdate() {
  if (!FWindowUpdate) Bind(FWindowUpdate, MakeOwned<TvrnHTTP2_Frame_WindowUpdate>(FFrameRole));
  return FWindowUpdate.get();
}

TvrnHTTP2_Frame_Continuation* TvrnHTTP2_Frame::Frame_Continuation() {
  if (!FContinuation) Bind(FContinuation, MakeOwned<TvrnHTTP2_Frame_Continuation>(FFrameRole));
  return FContinuation.get();
}

TvrnHTTP2_StreamResponses* TvrnHTTP2_Frame::Streams() {
  if (!FStreams) FStreams = MakeOwned<TvrnHTTP2_StreamResponses>();
  return FStreams.get();
}

TvrnHTTP2_Write_Data_Frames* TvrnHTTP2_Frame::WriteDataFrames() {
  if (!FWriteDataFrames) {
    FWriteDataFrames = MakeOwned<TvrnHTTP2_Write_Data_Frames>();
    FWriteDataFrames->SetStreams(Streams());
    FWriteDataFrames->OnStreamEndWritten = [this](Integer aStream) { FWriteDataFrames->Streams()->CloseLocal(aStream); };
  }
  return FWriteDataFrames.get();
}

void TvrnHTTP2_Frame::OnWriteBytesEvent(TObject*, const TIdBytes& aBytes) {
  if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

void TvrnHTTP2_Frame::OnWriteDataFrameEvent(TObject* Sender) {
  if (auto* frame = dynamic_cast<TvrnHTTP2_Frame_Data*>(Sender)) WriteDataFrames()->AddFrame(*frame);
}

void TvrnHTTP2_Frame::WriteBytes() {
  switch (FrameType) {
    case h2ftHEADERS: Frame_Headers()->WriteBytes(); break;
    case h2ftRST_STREAM: Frame_RSTStream()->WriteBytes(); break;
    case h2ftPING: Frame_Ping()->WriteBytes(); break;
    case h2ftGOAWAY: Frame_GoAway()->WriteBytes(); break;
    default: break;
  }
}

TvrnHTTP2_StreamResponsePtr TvrnHTTP2_Frame::AddStreamRequest(Integer aStreamIdentifier,
                                                              const TvrnHTTP2Request* aRequest) {
  FHighestLocal = std::max(FHighestLocal, aStreamIdentifier);
  return Streams()->AddRequest(aStreamIdentifier, aRequest);
}

TvrnHTTP2_StreamResponse* TvrnHTTP2_Frame::GetStreamResponse(Integer aStreamIdentifier) {
  return Streams()->GetStream(aStreamIdentifier).get();
}

void TvrnHTTP2_Frame::DeleteStreamRequest(Integer aStreamIdentifier) {
  if (aStreamIdentifier != 0) Streams()->Remove(aStreamIdentifier);
}

bool TvrnHTTP2_Frame::IsClosedStream(Integer aStreamIdentifier) {
  if (aStreamIdentifier <= 0 || Streams()->GetStream(aStreamIdentifier)) return false;
  // Each side's identifiers only by what that side opened: nothing the other closed meanwhile
  // changes the answer.
  if (!PeerOpens(FFrameRole, aStreamIdentifier)) return aStreamIdentifier <= FHighestLocal;
  return aStreamIdentifier <= FLastStreamIdentifierRecv && !PeerSkipped(aStreamIdentifier);
}

void TvrnHTTP2_Frame::NotePeerStream(Integer aStreamIdentifier) {
  const Integer next = FLastStreamIdentifierRecv == 0 ? (FFrameRole == h2frServerRead ? 1 : 2)
                                                      : FLastStreamIdentifierRecv + 2;
  if (aStreamIdentifier > next) {
    FSkipped.emplace_back(next, aStreamIdentifier - 2);
    if (FSkipped.size() > cSkippedMemory) FSkipped.pop_front();
  }
  FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, aStreamIdentifier);
  ++FPeerStreamsOpened;
}

bool TvrnHTTP2_Frame::PeerSkipped(Integer aStreamIdentifier) const {
  for (const auto& range : FSkipped)
    if (aStreamIdentifier >= range.first && aStreamIdentifier <= range.second) return true;
  return false;
}

void TvrnHTTP2_Frame::SetWriteDataFramesWindowSize(Integer aStreamIdentifier, Integer aWindowSizeIncrement) {
  if (WriteDataFrames()->AddWindowSize(aStreamIdentifier, aWindowSizeIncrement)) WriteDataFrames()->SendPending();
}

TvrnHTTP2_StreamResponsePtr TvrnHTTP2_Frame::OpenLocalStream(Integer aStreamIdentifier) {
  FHighestLocal = std::max(FHighestLocal, aStreamIdentifier);
  TvrnHTTP2_StreamResponsePtr entry = Streams()->Add(aStreamIdentifier);
  entry->StreamState = h2ssOpen;
  return entry;
}

void TvrnHTTP2_Frame::StreamResetByUs(Integer aStreamIdentifier) {
  if (aStreamIdentifier <= 0) return;
  {
    std::lock_guard<std::recursive_mutex> g(Streams()->Lock());
    FResetByUs.insert(aStreamIdentifier);
    while (FResetByUs.size() > cResetMemory) FResetByUs.erase(FResetByUs.begin());
  }
  Streams()->Remove(aStreamIdentifier);
  if (TvrnHTTP2_Write_Data_Frames* queue = DropQueue()) queue->DropStream(aStreamIdentifier);
}

bool TvrnHTTP2_Frame::ResetByUs(Integer aStreamIdentifier) {
  std::lock_guard<std::recursive_mutex> g(Streams()->Lock());
  return FResetByUs.count(aStreamIdentifier) != 0;
}

void TvrnHTTP2_Frame::CountPeerReset() {
  if (ResetAllowance <= 0) return;
  const uint64_t now = GetTickCount64();
  if (FResetCreditAt == 0) {
    FResetCredit = ResetAllowance;
    FResetCreditAt = now;
  } else if (ResetRegainMs > 0) {
    const uint64_t regained = (now - FResetCreditAt) / static_cast<uint64_t>(ResetRegainMs);
    if (regained > 0) {
      FResetCredit = std::min<Int64>(ResetAllowance, FResetCredit + static_cast<Int64>(regained));
      FResetCreditAt += regained * static_cast<uint64_t>(ResetRegainMs);
    }
  }
  if (--FResetCredit < 0) ConnectionError(h2erENHANCE_YOUR_CALM, "RST_STREAM FRAME: too many streams cancelled.");
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_Frame::ReadBytes(const TIdBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }

void TvrnHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aSize) {
  if (FReadPos > 0 && FReadPos == FReadBuffer.size()) {
    FReadBuffer.clear();
    FReadPos = 0;
  } else if (FReadPos > 65536 && FReadPos * 2 > FReadBuffer.size()) {
    FReadBuffer.erase(FReadBuffer.begin(), FReadBuffer.begin() + static_cast<std::ptrdiff_t>(FReadPos));
    FReadPos = 0;
  }
  FReadBuffer.insert(FReadBuffer.end(), aData, aData + aSize);
  try {
    while (DoReadBytes()) {
    }
  } catch (const TvrnHTTP2Exception& e) {
    // A stream we reset for the peer's error costs it as one it cancels would: a peer that
    // keeps erring (reopening streams that are refused, sending on closed ones) is ended.
    if (e.ErrorResponse == h2errRST_STREAM) CountPeerReset();
    throw;
  }
  if (FReadPos == FReadBuffer.size()) {
    FReadBuffer.clear();
    FReadPos = 0;
  }
}

bool TvrnHTTP2_Frame::DoReadBytes() {
  const size_t available = FReadBuffer.size() - FReadPos;
  if (FReadState == h2rsHeader || FReadState == h2rsHeaderWait) {
    if (available < static_cast<size_t>(cvrnHTTP2FrameHeaderSize)) {
      FReadState = h2rsHeaderWait;
      return false;
    }
    const uint8_t* header = FReadBuffer.data() + FReadPos;
    FReadPos += cvrnHTTP2FrameHeaderSize;
    ReadFrameHeader(header);
    FReadState = h2rsPayload;
    if (OnReadFrameHeader) OnReadFrameHeader(this, FrameType);
    return true;
  }
  if (available < static_cast<size_t>(FrameLength)) {
    FReadState = h2rsPayloadWait;
    return false;
  }
  const size_t at = FReadPos;
  FReadPos += static_cast<size_t>(FrameLength);
  // The frame's bytes are consumed before it is processed: whatever it raises, the next call
  // starts at the next frame header.
  FReadState = h2rsHeader;
  ReadFramePayload(FReadBuffer.data() + at, static_cast<size_t>(FrameLength));
  return true;
}

void TvrnHTTP2_Frame::ReadFrameHeader(const uint8_t* aHeader) {
  FrameLength = static_cast<Integer>((uint32_t(aHeader[0]) << 16) | (uint32_t(aHeader[1]) << 8) | aHeader[2]);
  FrameType = aHeader[3] <= 9 ? static_cast<Th2FrameType>(aHeader[3]) : h2ftUNKNOWN;
  FFlags = aHeader[4];
  StreamIdentifier = static_cast<Integer>(ReadUInt32BE(aHeader + 5) & 0x7FFFFFFFu);
  // Checked before the payload is waited for: a peer must not make us buffer more.
  if (FrameLength > MaxFrameSize)
    ConnectionError(h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize));
  if (FrameType == h2ftPING && FrameLength != 8) ConnectionError(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
}

void TvrnHTTP2_Frame::ReadFramePayload(const uint8_t* aData, size_t aSize) {
  const Integer id = StreamIdentifier;
  // Header blocks are contiguous (RFC 7540 6.2, 6.10).
  if (FrameType == h2ftUNKNOWN) {
    if (FBlock.Active) ConnectionError(h2erPROTOCOL_ERROR, "UNKNOWN frame must be preceded by Frame with no EndHeaders.");
    return;
  }
  if (FBlock.Active && (FrameType != h2ftCONTINUATION || id != FBlock.Stream))
    ConnectionError(h2erPROTOCOL_ERROR, FrameType == h2ftCONTINUATION
                                            ? "CONTINUATION frame must be preceded by Frame with no EndHeaders."
                                            : "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
  if (!FBlock.Active && FrameType == h2ftCONTINUATION)
    ConnectionError(h2erPROTOCOL_ERROR, "CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  switch (FrameType) {
    case h2ftDATA:
      if (id == 0) ConnectionError(h2erPROTOCOL_ERROR, "DATA FRAME: Stream Identifier can not be zero.");
      DoReadData(aData, aSize);
      break;
    case h2ftHEADERS:
      if (id == 0) ConnectionError(h2erPROTOCOL_ERROR, "HEADER FRAME: Stream Identifier can not be zero.");
      DoReadHeaders(aData, aSize);
      break;
    case h2ftPRIORITY: {
      if (id == 0) ConnectionError(h2erPROTOCOL_ERROR, "PRIORITY FRAME: Stream Identifier can not be zero.");
      // Accepted in every state, idle included, and creates no state (RFC 7540 5.1, 5.3).
      TvrnHTTP2_Frame_Priority* frame = Frame_Priority();
      frame->StreamIdentifier = id;
      frame->FrameLength = FrameLength;
      frame->ReadPayload(aData, aSize);
      Fire(OnReadFramePriority, frame);
      break;
    }
    case h2ftRST_STREAM:
      if (id == 0) ConnectionError(h2erPROTOCOL_ERROR, "RST_STREAM FRAME: Stream Identifier can not be zero.");
      DoReadRSTStream(aData, aSize);
      break;
    case h2ftSETTINGS: {
      if (id != 0) ConnectionError(h2erPROTOCOL_ERROR, "SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      TvrnHTTP2_Frame_Settings* frame = Frame_Settings();
      frame->ReadFlags(FFlags);
      frame->FrameLength = FrameLength;
      frame->ReadPayload(aData, aSize);
      Fire(OnReadFrameSettings, frame);
      break;
    }
    case h2ftPUSH_PROMISE:
      if (id == 0) ConnectionError(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      // A client never pushes, and a server only to a client that enabled it (RFC 7540 8.2).
      if (FFrameRole != h2frClientRead || !EnablePush)
        ConnectionError(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: push was not enabled.");
      DoReadPushPromise(aData, aSize);
      break;
    case h2ftPING: {
      if (id != 0) ConnectionError(h2erPROTOCOL_ERROR, "PING FRAME: Stream Identifier can not be greater than zero.");
      TvrnHTTP2_Frame_Ping* frame = Frame_Ping();
      frame->ReadFlags(FFlags);
      frame->ReadPayload(aData, aSize);
      Fire(OnReadFramePing, frame);
      break;
    }
    case h2ftGOAWAY: {
      if (id != 0) ConnectionError(h2erPROTOCOL_ERROR, "GO AWAY: Stream Identifier can not be greater than zero.");
      TvrnHTTP2_Frame_GoAway* frame = Frame_GoAway();
      frame->ReadPayload(aData, aSize);
      Fire(OnReadFrameGoAway, frame);
      break;
    }
    case h2ftWINDOW_UPDATE: DoReadWindowUpdate(aData, aSize); break;
    case h2ftCONTINUATION: DoReadContinuation(aData, aSize); break;
    default: break;
  }
}

void TvrnHTTP2_Frame::DoReadData(const uint8_t* aData, size_t aSize) {
  const Integer id = StreamIdentifier;
  TvrnHTTP2_Frame_Data* frame = Frame_Data();
  frame->ReadFlags(FFlags);
  frame->StreamIdentifier = id;
  frame->FrameLength = FrameLength;
  frame->ReadPayload(aData, aSize);
  const bool endStream = frame->EndStream;
  TvrnHTTP2_StreamResponsePtr entry = Streams()->GetStream(id);
  if (!entry) {
    // The connection window counts every DATA frame, whatever becomes of it (RFC 7540 6.9).
    UpdateReadWindows(nullptr, static_cast<Int64>(aSize), true);
    if (ResetByUs(id)) return;
    // A stream never opened takes no DATA (RFC 7540 5.1, idle); one that was, none after it
    // closed.
    if (!IsClosedStream(id)) ConnectionError(h2erPROTOCOL_ERROR, RSIdleStream);
    ConnectionError(h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
  }
  if (entry->RemoteClosed) {
    UpdateReadWindows(nullptr, static_cast<Int64>(aSize), true);
    StreamError(h2erSTREAM_CLOSED, RSHalfClosedRemote, id);
  }
  if (!entry->Frame_Headers) ConnectionError(h2erPROTOCOL_ERROR, RSIdleStream);
  UpdateReadWindows(entry.get(), static_cast<Int64>(aSize), endStream);
  TIdBytes& data = frame->Data();
  if (entry->Tunnel) {
    if (OnReadStreamResponseFragment) OnReadStreamResponseFragment(this, entry.get(), data);
    if (endStream) StreamEnded(entry);
    return;
  }
  if (!data.empty()) {
    if (entry->Post_Stream) entry->Post_Stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    else if (FragmentedData != h2fdOnlyFragmented) entry->Body.insert(entry->Body.end(), data.begin(), data.end());
  }
  if (FragmentedData != h2fdOnlyBuffer && OnReadStreamResponseFragment) OnReadStreamResponseFragment(this, entry.get(), data);
  if (endStream) StreamEnded(entry);
}

void TvrnHTTP2_Frame::UpdateReadWindows(TvrnHTTP2_StreamResponse* aStream, Int64 aLength, bool aEndStream) {
  if (aLength <= 0) return;
  FConnectionConsumed += aLength;
  if (FConnectionConsumed > ConnectionWindowSize)
    ConnectionError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: connection flow-control window exceeded.");
  if (aStream) {
    aStream->ReadTotal += aLength;
    aStream->ReadConsumed += aLength;
    if (aStream->ReadConsumed > InitialWindowSize)
      StreamError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: stream flow-control window exceeded.", aStream->StreamIdentifier);
  }
  // Half of a window consumed is granted back; a stream that has ended gets nothing more.
  const bool connectionDue = 2 * FConnectionConsumed >= ConnectionWindowSize;
  const bool streamDue = aStream && !aEndStream && 2 * aStream->ReadConsumed >= InitialWindowSize;
  if (!connectionDue && !streamDue) return;
  // While the writer holds much for the peer (what it sent us, echoed), the peer gets no more
  // window: it sends on once what it was sent has gone out (GrantWithheld).
  if (SendQueue && SendQueue->HoldsGrants()) {
    FGrantsWithheld = true;
    return;
  }
  if (connectionDue) {
    WriteWindowUpdate(0, FConnectionConsumed);
    FConnectionConsumed = 0;
  }
  if (streamDue) {
    WriteWindowUpdate(aStream->StreamIdentifier, aStream->ReadConsumed);
    aStream->ReadConsumed = 0;
  }
}

void TvrnHTTP2_Frame::GrantWithheld() {
  if (!FGrantsWithheld || (SendQueue && SendQueue->HoldsGrants())) return;
  FGrantsWithheld = false;
  if (2 * FConnectionConsumed >= ConnectionWindowSize) {
    WriteWindowUpdate(0, FConnectionConsumed);
    FConnectionConsumed = 0;
  }
  // Taken under the stream list's lock, written without it.
  std::vector<std::pair<Integer, Int64>> grants;
  Streams()->ForEach([&](TvrnHTTP2_StreamResponse& aStream) {
    if (aStream.RemoteClosed || 2 * aStream.ReadConsumed < InitialWindowSize) return;
    grants.emplace_back(aStream.StreamIdentifier, aStream.ReadConsumed);
    aStream.ReadConsumed = 0;
  });
  for (const auto& [stream, increment] : grants) WriteWindowUpdate(stream, increment);
}

void TvrnHTTP2_Frame::WriteWindowUpdate(Integer aStreamIdentifier, Int64 aIncrement) {
  if (!OnWriteBytes) return;
  TvrnHTTP2_Frame_WindowUpdate* frame = Frame_WindowUpdate();
  frame->StreamIdentifier = aStreamIdentifier;
  frame->WindowSizeIncrement = static_cast<Integer>(aIncrement);
  frame->WriteBytes();
}

void TvrnHTTP2_Frame::DoReadHeaders(const uint8_t* aData, size_t aSize) {
  const Integer id = StreamIdentifier;
  auto frame = std::make_shared<TvrnHTTP2_Frame_Headers>(HPACK(), StreamIdentifierCounter(), FFrameRole);
  frame->OnWriteBytes = [this](TObject* Sender, const TIdBytes& aBytes) { OnWriteBytesEvent(Sender, aBytes); };
  frame->ReadFlags(FFlags);
  frame->StreamIdentifier = id;
  frame->FrameLength = FrameLength;
  frame->ReadPayload(aData, aSize);
  FBlock.Active = true;
  FBlock.Stream = id;
  FBlock.EndStream = frame->EndStream;
  FBlock.Bytes = frame->Fragment();
  FBlock.Frame = frame;
  if (frame->EndHeaders) HeaderBlockComplete();
}

void TvrnHTTP2_Frame::DoReadContinuation(const uint8_t* aData, size_t aSize) {
  TvrnHTTP2_Frame_Continuation* frame = Frame_Continuation();
  frame->ReadFlags(FFlags);
  frame->StreamIdentifier = StreamIdentifier;
  frame->ReadPayload(aData, aSize);
  if (FBlock.Bytes.size() + aSize > MaxHeaderBlockSize)
    ConnectionError(h2erENHANCE_YOUR_CALM, "HEADER block too large.");
  FBlock.Bytes.insert(FBlock.Bytes.end(), aData, aData + aSize);
  Fire(OnReadFrameContinuation, frame);
  if (frame->EndHeaders()) HeaderBlockComplete();
}

namespace {

// Checks a received header list; a malformed one fails its stream (RFC 7540 8.1.2.6).
void ValidateStreamHeaders(TvrnHTTP2_Frame_Headers& aFrame, TvrnHTTP2HeaderKind aKind, Integer aStream) {
  try {
    aFrame.ValidateHeaders(aKind);
  } catch (const TvrnHTTP2Exception& e) {
    if (e.ErrorCode != h2erPROTOCOL_ERROR) throw;
    StreamError(h2erPROTOCOL_ERROR, e.Message(), aStream);
  }
}

}  // namespace

void TvrnHTTP2_Frame::HeaderBlockComplete() {
  TPendingBlock block = std::move(FBlock);
  FBlock = TPendingBlock();
  const Integer id = block.Stream;
  if (block.Promise) {
    // Every block is decoded, even one that is then refused: the peer's table has taken it in.
    block.Promise->DecodeHeaderBlock(block.Bytes);
    block.Promise->EndHeaders = true;
    PushPromiseComplete(id, block.Promise);
    return;
  }
  TvrnHTTP2_Frame_Headers& frame = *block.Frame;
  // Decoded whatever becomes of it (the peer's table has taken it in), but held only as far as
  // the budget takes it.
  const Int64 room = HeaderRoom();
  const Int64 listSize = frame.DecodeHeaderBlock(block.Bytes, room);
  const bool refused = listSize > room;
  frame.EndHeaders = true;
  TvrnHTTP2_StreamResponsePtr entry = Streams()->GetStream(id);
  if (!entry) {
    if (ResetByUs(id)) return;
    if (!PeerOpens(FFrameRole, id)) ConnectionError(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.");
    // Below the last stream the peer opened: one it used is closed; one it skipped can never
    // be opened now (RFC 7540 5.1, 5.1.1).
    if (id <= FLastStreamIdentifierRecv) {
      if (PeerSkipped(id)) ConnectionError(h2erPROTOCOL_ERROR, "StreamIdentifier is lower than LAST Stream Received.");
      ConnectionError(h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.");
    }
    // Only a client's requests open streams here: a server opens its own with PUSH_PROMISE.
    if (FFrameRole != h2frServerRead) ConnectionError(h2erPROTOCOL_ERROR, "StreamIdentifier is Unexpected.");
    NotePeerStream(id);
    if (refused) RefuseOverBudget(id);
    frame.EnableConnectProtocol = EnableConnectProtocol;
    ValidateStreamHeaders(frame, h2hkRequest, id);
    if (MaxConcurrentStreams != 2147483647 && Streams()->ConcurrentStreams() >= MaxConcurrentStreams) {
      // RFC 7540 5.1.2: a stream error, the connection goes on.
      StreamResetByUs(id);
      StreamError(h2erREFUSED_STREAM, "CONCURRENT STREAM limit has been exceeded.", id);
    }
    entry = Streams()->Add(id);
    entry->PeerInitiated = true;
    entry->StreamState = h2ssOpen;
  } else if (entry->RemoteClosed) {
    StreamError(h2erSTREAM_CLOSED, RSHalfClosedRemote, id);
  } else if (entry->Frame_Headers) {
    // A second block is a trailer block, which ends the stream (RFC 7540 8.1).
    if (!block.EndStream) ConnectionError(h2erPROTOCOL_ERROR, "HEADER Frame cannot be received after receive EndHeaders = True.");
    if (refused) RefuseOverBudget(id);
    ValidateStreamHeaders(frame, h2hkTrailers, id);
    entry->Trailers = MakeOwned<TStringList>();
    entry->Trailers->Assign(frame.Headers());
    Streams()->ChargeHeaders(*entry, listSize);
    Fire(OnReadFrameHeaders, &frame);
    StreamEnded(entry);
    return;
  } else {
    // The answer to a stream we opened, or to one the peer promised.
    if (refused) RefuseOverBudget(id);
    ValidateStreamHeaders(frame, FFrameRole == h2frServerRead ? h2hkRequest : h2hkResponse, id);
    if (entry->StreamState == h2ssReservedRemote) entry->StreamState = h2ssHalfClosedLocal;
  }
  entry->Frame_Headers = block.Frame;
  Streams()->ChargeHeaders(*entry, listSize);
  Fire(OnReadFrameHeaders, &frame);
  if (FFrameRole == h2frServerRead && frame.Method() == "CONNECT") {
    // Raised at once, whatever follows: an announced extended CONNECT without END_STREAM carries
    // an RFC 8441 tunnel from now on; any other CONNECT (a plain one, or one that ends its
    // stream) can carry nothing here, and the session answers and resets it.
    entry->Connect = true;
    entry->Tunnel = !block.EndStream && EnableConnectProtocol && !frame.HeaderValue(":protocol").empty();
    if (block.EndStream) {
      entry->RemoteClosed = true;
      entry->StreamState = h2ssHalfClosedRemote;
    }
    if (OnReadStreamResponse) OnReadStreamResponse(this, entry.get());
    if (block.EndStream) Streams()->CloseRemote(id);
  } else if (block.EndStream) {
    StreamEnded(entry);
  } else if (OnReadCreatePostStream && frame.Method() == "POST") {
    TStream* stream = nullptr;
    OnReadCreatePostStream(this, frame.Headers(), stream);
    entry->Post_Stream = stream;
  }
}

void TvrnHTTP2_Frame::DoReadPushPromise(const uint8_t* aData, size_t aSize) {
  const Integer id = StreamIdentifier;
  auto frame = std::make_shared<TvrnHTTP2_Frame_PushPromise>(HPACK(), StreamIdentifierCounter(), FFrameRole);
  frame->ReadFlags(FFlags);
  frame->StreamIdentifier = id;
  frame->FrameLength = FrameLength;
  frame->ReadPayload(aData, aSize);
  FBlock.Active = true;
  FBlock.Stream = id;
  FBlock.EndStream = false;
  FBlock.Bytes = frame->Fragment();
  FBlock.Promise = frame;
  if (frame->EndHeaders) HeaderBlockComplete();
}

void TvrnHTTP2_Frame::PushPromiseComplete(Integer aStream, const std::shared_ptr<TvrnHTTP2_Frame_PushPromise>& aPromise) {
  const Integer promised = aPromise->PromisedStreamid();
  // Promised on a request of ours that is still open on the peer's side (RFC 7540 8.2.1), a new
  // stream of the peer's kind.
  TvrnHTTP2_StreamResponsePtr request = Streams()->GetStream(aStream);
  if (!request || request->PeerInitiated || request->RemoteClosed)
    ConnectionError(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: not on an open request of ours.");
  if (promised == 0 || !PeerOpens(FFrameRole, promised))
    ConnectionError(h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd.");
  if (promised <= FLastStreamIdentifierRecv || Streams()->GetStream(promised))
    ConnectionError(h2erPROTOCOL_ERROR, "StreamIdentifier is lower than LAST Stream Received.");
  NotePeerStream(promised);
  TvrnHTTP2_StreamResponsePtr entry = Streams()->Add(promised);
  entry->StreamState = h2ssReservedRemote;
  entry->PeerInitiated = true;
  // Nothing of ours goes on a pushed stream.
  entry->LocalClosed = true;
  entry->Frame_PushPromise = aPromise;
  Fire(OnReadFramePushPromise, aPromise.get());
}

void TvrnHTTP2_Frame::StreamEnded(const TvrnHTTP2_StreamResponsePtr& aStream) {
  aStream->StreamState = aStream->LocalClosed ? h2ssClosed : h2ssHalfClosedRemote;
  aStream->RemoteClosed = true;
  if (FragmentedData != h2fdOnlyFragmented && !aStream->Tunnel) {
    auto data = std::make_shared<TvrnHTTP2_Frame_Data>(FFrameRole);
    data->StreamIdentifier = aStream->StreamIdentifier;
    data->EndStream = true;
    data->Data().swap(aStream->Body);
    aStream->Frame_Data = data;
    Fire(OnReadFrameData, data.get());
    CheckContentLength(aStream.get());
    if (HoldsRequest()) {
      const Integer id = aStream->StreamIdentifier;
      if (Streams()->HeldCount() >= static_cast<size_t>(std::max<Integer>(MaxHeldRequests, 0))) {
        StreamResetByUs(id);
        StreamError(h2erREFUSED_STREAM, "Too many requests wait to be answered.", id);
      }
      // Raised later, in its turn; its stream stays open on our side until it is answered, and
      // a reset of it either way takes it off the list.
      Streams()->Hold(aStream);
      Streams()->CloseRemote(id);
      return;
    }
    RaiseRequest(aStream);
  } else if (aStream->Post_Stream && OnReadDonePostStream && aStream->Frame_Headers) {
    OnReadDonePostStream(this, aStream->Frame_Headers->Headers(), aStream->Post_Stream);
  }
  Streams()->CloseRemote(aStream->StreamIdentifier);
}

void TvrnHTTP2_Frame::RaiseRequest(const TvrnHTTP2_StreamResponsePtr& aStream) {
  if (OnReadStreamResponse) OnReadStreamResponse(this, aStream.get());
  if (aStream->Post_Stream && OnReadDonePostStream && aStream->Frame_Headers)
    OnReadDonePostStream(this, aStream->Frame_Headers->Headers(), aStream->Post_Stream);
  // Handed on: nothing reads its lists again, and they count no more against the budget.
  Streams()->ReleaseHeaders(*aStream);
}

void TvrnHTTP2_Frame::RefuseOverBudget(Integer aStreamIdentifier) {
  // What the connection's open streams and waiting requests hold already leaves no room for its
  // list: refused as a stream over the concurrency cap is (RFC 7540 5.1.2), nothing of it done.
  StreamResetByUs(aStreamIdentifier);
  StreamError(h2erREFUSED_STREAM, "HEADER lists of the connection exceed its budget.", aStreamIdentifier);
}

Int64 TvrnHTTP2_Frame::HeaderRoom() {
  if (HeaderListBudget <= 0) return INT64_MAX;
  return std::max<Int64>(HeaderListBudget - Streams()->HeaderBytes(), 0);
}

bool TvrnHTTP2_Frame::HoldsRequest() {
  if (FFrameRole != h2frServerRead || !SendQueue) return false;
  // Behind those that wait already, whatever is held now: requests are raised in order.
  return Streams()->HeldCount() > 0 || SendQueue->HoldsRequests();
}

void TvrnHTTP2_Frame::RaiseHeldRequests(const std::function<bool()>& aGoOn) {
  if (FRaisingHeld) return;
  FRaisingHeld = true;
  struct TClear {
    bool& Flag;
    ~TClear() { Flag = false; }
  } clear{FRaisingHeld};
  while (Streams()->HeldCount() > 0 && (!aGoOn || aGoOn()) && !SendQueue->HoldsRequests()) {
    // A request reset meanwhile (either way) is no longer on the list.
    const TvrnHTTP2_StreamResponsePtr stream = Streams()->TakeHeld();
    if (!stream) break;
    RaiseRequest(stream);
  }
}

void TvrnHTTP2_Frame::CheckContentLength(TvrnHTTP2_StreamResponse* aStream) {
  if (!aStream->Frame_Headers) return;
  TStringList* headers = aStream->Frame_Headers->Headers();
  for (int i = 0; i < headers->Count(); ++i) {
    const std::string line = headers->Get(i);
    if (line.compare(0, 15, "content-length=") != 0) continue;
    const std::string text = Trim(line.substr(15));
    Int64 expected = 0;
    bool valid = !text.empty() && text.size() <= 18;
    for (char c : text) {
      if (c < '0' || c > '9') valid = false;
      else expected = expected * 10 + (c - '0');
    }
    Int64 actual = aStream->ReadTotal;
    if (aStream->Post_Stream) actual = aStream->Post_Stream->Size();
    else if (aStream->Frame_Data) actual = static_cast<Int64>(aStream->Frame_Data->Data().size());
    // RFC 7540 8.1.2.6: a malformed request is a stream error.
    if (!valid || expected != actual)
      StreamError(h2erPROTOCOL_ERROR, "CONTENT-LENGTH is not equal the DATA frame payload length",
                  aStream->StreamIdentifier);
    return;
  }
}

void TvrnHTTP2_Frame::DoReadRSTStream(const uint8_t* aData, size_t aSize) {
  const Integer id = StreamIdentifier;
  TvrnHTTP2_Frame_RSTStream* frame = Frame_RSTStream();
  frame->StreamIdentifier = id;
  frame->ReadPayload(aData, aSize);
  frame->StreamIdentifier = id;
  if (!Streams()->GetStream(id) && !IsClosedStream(id) && !ResetByUs(id))
    ConnectionError(h2erPROTOCOL_ERROR, RSIdleStream);
  Streams()->Remove(id);
  if (TvrnHTTP2_Write_Data_Frames* queue = DropQueue()) queue->DropStream(id);
  Fire(OnReadFrameRSTStream, frame);
  CountPeerReset();
}

void TvrnHTTP2_Frame::DoReadWindowUpdate(const uint8_t* aData, size_t aSize) {
  const Integer id = StreamIdentifier;
  TvrnHTTP2_Frame_WindowUpdate* frame = Frame_WindowUpdate();
  frame->StreamIdentifier = id;
  frame->ReadPayload(aData, aSize);
  if (id != 0 && !Streams()->GetStream(id) && !IsClosedStream(id) && !ResetByUs(id))
    ConnectionError(h2erPROTOCOL_ERROR, RSIdleStream);
  Fire(OnReadFrameWindowUpdate, frame);
}

}  // namespace vrn
