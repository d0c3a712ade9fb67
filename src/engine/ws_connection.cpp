#include "engine/ws_connection.h"

#include <chrono>
#include <vector>

#include "engine/pack_helpers.h"

namespace vrn {

namespace {
}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnWSConnection
// ---------------------------------------------------------------------------------------------

// Everything several threads may reach is made here, not on first use.
TvrnWSConnection::TvrnWSConnection()
    : FExtensions(MakeOwned<TvrnWSExtensions>()),
      FQueueOptions(MakeOwned<TvrnWSQueueOptions>()),
      FSubscriptions(MakeOwned<TStringList>()),
      FHeadersResponse(MakeOwned<TStringList>()) {
  for (auto& level : FQueueLevels) level = MakeOwned<TvrnQueueList>();
  SetTransport(trpUndefined);
  TCPEndOfFrameScanBuffer = eofScanNone;
}

TvrnWSConnection::~TvrnWSConnection() = default;

void TvrnWSConnection::SetExtensions(const TvrnWSExtensions* aValue) { FExtensions->Assign(aValue); }

void TvrnWSConnection::SetQueueOptions(const TvrnWSQueueOptions* aValue) { FQueueOptions->Assign(aValue); }

TvrnQueueList* TvrnWSConnection::QueueLevel(Integer aIndex) {
  Assert(aIndex >= 0 && aIndex < cvrnQueueLevels, "Queue level out of range");
  return FQueueLevels[aIndex].get();
}

bool TvrnWSConnection::AnyQueued() const {
  for (const auto& level : FQueueLevels)
    if (!level->IsEmpty()) return true;
  return false;
}

void TvrnWSConnection::FlushQueues() {
  if (AnyQueued()) RunInWriteTurn([this] { SendQueued(); });
}

void TvrnWSConnection::SendQueued() {
  for (Integer level = 0; level < cvrnQueueLevels; ++level) {
    TvrnQueueList* queue = QueueLevel(level);
    if (queue->IsEmpty() || !Enabled() || Disconnected()) continue;
    std::vector<TOwned<TvrnQueueObject>> items;
    {
      TvrnQueueList::TLocked list(*queue);
      for (TvrnQueueObject* item : list.Items()) items.emplace_back(item);
      list->Clear();
    }
    // Sent outside the level's lock (a writer may queue meanwhile); what is left after a failed
    // send is freed with items.
    for (TOwned<TvrnQueueObject>& item : items) {
      switch (item->OpCode) {
        case opText:
          DoWriteData(item->Text, item->Size, item->Streaming);
          break;
        case opBinary:
          DoWriteData(item->Stream(), item->Size, item->Streaming);
          break;
        case opPing:
          SendPing(item->Text);
          break;
        default:
          break;
      }
      item.reset();
    }
  }
}

void TvrnWSConnection::RunInWriteTurn(const std::function<void()>& aWork) {
  TvrnConnectionLock lock(*this);
  aWork();
}

void TvrnWSConnection::FlushQueuesBeforeClose() {
  if (Disconnected()) return;
  try {
    FlushQueues();
  } catch (...) {
    // The close goes on; what could not be sent is gone with the connection.
  }
}

void TvrnWSConnection::SetCloseCause(const std::string& aError) {
  std::lock_guard<std::mutex> g(FStateLock);
  if (FCloseCause.empty()) FCloseCause = aError;
}

void TvrnWSConnection::RaiseWriteAfterClose() {
  std::string cause;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    cause = FCloseCause;
  }
  // The writer hears why the connection closed, when an error closed it: often the news it
  // would otherwise get only from the reader's report.
  if (cause.empty()) throw TvrnWSException(RSvrnWriteAfterClose);
  throw TvrnWSException(Format(RSvrnWriteAfterCloseFor, {cause}));
}

void TvrnWSConnection::EndQueuesForClose(bool aSend) {
  // With nothing queued the turn is not waited for: the close frame's own write waits for a
  // flush under way all the same (its messages go first), and unlike the turn it is bounded by
  // the close's time-out when a writer is stuck on a peer that does not read.
  if (!aSend || !AnyQueued()) {
    SetDisconnected(true);
    return;
  }
  RunInWriteTurn([this] {
    FlushQueuesBeforeClose();
    SetDisconnected(true);
  });
}

TvrnQueueList* TvrnWSConnection::QueueFor(TwsQueueMsgLevels aLevel) {
  return QueueLevel(static_cast<Integer>(aLevel) - static_cast<Integer>(qmLevel0));
}

void TvrnWSConnection::Enqueue(TwsQueueMsgLevels aLevel, TOpcode aOpCode, const std::string& aText, TStream* aStream,
                               Integer aSize, TwsStreaming aStreaming) {
  // A close ended the queues: nothing queued now would go out. The application hears of its
  // message; a ping has nothing to ask any more.
  if (Disconnected()) {
    if (aOpCode == opPing) return;
    RaiseWriteAfterClose();
  }
  auto* item = Make<TvrnQueueObject>();
  try {
    item->OpCode = aOpCode;
    item->Text = aText;
    item->Size = aSize;
    item->Streaming = aStreaming;
    if (aStream) item->SetStream(aStream);
    QueueFor(aLevel)->Add(item);
  } catch (...) {
    item->Free();
    throw;
  }
  MessageQueued();
}

std::string TvrnWSConnection::CloseReason() {
  std::lock_guard<std::mutex> g(FStateLock);
  return FCloseReason;
}

void TvrnWSConnection::SetCloseReason(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FCloseReason = aValue;
}

std::string TvrnWSConnection::MsgError() {
  std::lock_guard<std::mutex> g(FStateLock);
  return FMsgError;
}

void TvrnWSConnection::SetMsgError(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FMsgError = aValue;
}

void TvrnWSConnection::SetDisconnected(bool aValue) {
  if (!Disconnected())
    for (auto& level : FQueueLevels) level->FreeObjects();
  FDisconnected.store(aValue, std::memory_order_release);
}

std::string TvrnWSConnection::PongText() {
  std::lock_guard<std::mutex> g(FStateLock);
  return FPongText;
}

void TvrnWSConnection::PingSent() {
  TDateTime now = Now();
  UInt64 ticks = GetTickCount64();
  TDateTime none = 0;
  FFirstPing.compare_exchange_strong(none, now);
  UInt64 noTicks = 0;
  FFirstPingTicks.compare_exchange_strong(noTicks, ticks);
  FLastPing.store(now);
  FLastPingTicks.store(ticks);
}

void TvrnWSConnection::PongReceived(const std::string& aText, bool aAnswered) {
  FLastPong.store(Now());
  FLastPongTicks.store(GetTickCount64());
  if (!aAnswered) return;
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FPongText = aText;
    for (TPongWait* wait : FPongWaits)
      if (wait->Text == aText) wait->Arrived = true;
  }
  FStateChanged.notify_all();
}

// -- Channels ----------------------------------------------------------------------------------

void TvrnWSConnection::DoSubscribe(const std::string& aChannels) { ChangeSubscriptions(aChannels, true); }

void TvrnWSConnection::DoUnSubscribe(const std::string& aChannels) { ChangeSubscriptions(aChannels, false); }

void TvrnWSConnection::ChangeSubscriptions(const std::string& aChannels, bool aAdd) {
  TvrnDelimitedStringList channels;
  channels.SetDelimitedText(aChannels);
  for (int i = 0; i < channels.Count(); ++i) {
    std::string channel = channels[i];
    bool changed = false;
    {
      // The test and the change are one step, or two threads could both add a channel.
      TvrnConnectionLock lock(*this, 0);
      int index = FSubscriptions->IndexOf(channel);
      if (aAdd && index < 0) {
        FSubscriptions->Add(channel);
        changed = true;
      } else if (!aAdd && index >= 0) {
        FSubscriptions->Delete(index);
        changed = true;
      }
    }
    const TvrnWSSubscriptionEvent& event = aAdd ? OnSubscription : OnUnSubscription;
    if (changed && event) event(this, channel);
  }
}

bool TvrnWSConnection::Subscribed(const std::string& aChannel) {
  if (aChannel.empty()) return true;
  TvrnDelimitedStringList channels;
  channels.SetDelimitedText(aChannel);
  TvrnConnectionLock lock(*this, 0);
  for (int i = 0; i < channels.Count(); ++i)
    if (FSubscriptions->IndexOf(channels[i]) >= 0) return true;
  return false;
}

// -- Writing, pings, closing -------------------------------------------------------------------

void TvrnWSConnection::WriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) {
  TwsQueueMsgLevels level = FQueueOptions->Text()->Level;
  if (level == qmNone) DoWriteData(aText, aSize, aStreaming);
  else Enqueue(level, opText, aText, nullptr, aSize, aStreaming);
}

// A queued message keeps its own copy of the stream's content.
void TvrnWSConnection::WriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) {
  TwsQueueMsgLevels level = FQueueOptions->Binary()->Level;
  if (level == qmNone) DoWriteData(aStream, aSize, aStreaming);
  else Enqueue(level, opBinary, "", aStream, aSize, aStreaming);
}

void TvrnWSConnection::Ping(const std::string& aText) {
  if (FQueueOptions->Ping()->Level != qmNone) EnqueuePing(aText);
  else SendPing(aText);
}

bool TvrnWSConnection::Ping(const std::string& aText, Integer aTimeOut) {
  if (aTimeOut <= 0) {
    Ping(aText);
    return false;
  }
  // Registered before the ping leaves, so that a quick pong is not missed, and matched only by
  // pongs that arrive afterwards: an earlier pong with the same text does not count.
  TPongWait wait{aText, false};
  std::unique_lock<std::mutex> lock(FStateLock);
  auto entry = FPongWaits.insert(FPongWaits.end(), &wait);
  lock.unlock();
  bool arrived = false;
  try {
    Ping(aText);
    lock.lock();
    arrived = FStateChanged.wait_for(lock, std::chrono::milliseconds(aTimeOut), [&] { return wait.Arrived; });
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    FPongWaits.erase(entry);
    throw;
  }
  FPongWaits.erase(entry);
  return arrived;
}

std::string TvrnWSConnection::WriteAndWaitData(const std::string& aText, Integer aTimeOut) {
  SetMsgReceived("");
  WriteData(aText, 0, stmNone);
  if (aTimeOut <= 0) return "";
  return WaitForMsgReceived(aTimeOut);
}

void TvrnWSConnection::Disconnect() { SetDisconnected(true); }

void TvrnWSConnection::Disconnect(Integer /*aCloseCode*/) { SetDisconnected(true); }

void TvrnWSConnection::DoClose(Integer /*aCloseCode*/) { SetDisconnected(true); }

void TvrnWSConnection::Close() { SetDisconnected(true); }

void TvrnWSConnection::Close(Integer /*aCloseCode*/) { SetDisconnected(true); }

void TvrnWSConnection::EnqueuePing(const std::string& aText) {
  Enqueue(FQueueOptions->Ping()->Level, opPing, aText, nullptr, 0, stmNone);
}

void TvrnWSConnection::SendPing(const std::string& /*aText*/) {}

}  // namespace vrn
