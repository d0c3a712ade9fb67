#include "loadrun_client.h"

#include <cerrno>
#include <cstring>

#include "client/client_connection.h"
#include "client/ws_client.h"
#include "loadrun_limits.h"
#include "platform/socket_errors.h"
#include "rtl/streams.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"
#include "transport/socket/stack.h"

namespace vrn {

namespace {

constexpr const char* cDateFormat = "yyyy-mm-dd hh:nn:ss";
// What the runner prints for a connection that failed without an error of its own.
constexpr const char* RSvrnNoHandshakeReply = "Handshake Error: no reply within %d ms";
constexpr const char* RSvrnConnectFailed = "Connect failed before the upgrade";
constexpr const char* RSvrnEndedEarly = "Connection ended before its messages were done (close code %d)";
constexpr const char* RSvrnNoReply = "No reply within %d ms";
constexpr const char* RSvrnRoundFailures = "#Failed: %d of %d connections";
// What a failed round prints in place of its figures: a script reading them finds no number.
constexpr const char* RSvrnRoundFailed = "failed (%d of %d connections finished)";
constexpr const char* RSvrnNotTried =
    "%d of %d connections %s not tried: the process could not create more (the error above)";
constexpr const char* RSvrnNoCounter = "Invalid reply: no message counter";
constexpr const char* RSvrnWrongCounter = "Invalid reply: counter %d where %d was sent";
constexpr const char* RSvrnCannotConnect = "Cannot connect to %s:%d: %s";
constexpr Integer cAllRequests = 100000;

TvrnLoadrun_WSClient* GClient = nullptr;
std::atomic<bool> GExitSent{false};

uint64_t TickNow() { return GetTickCount64(); }

// A connect failed for want of what every connection needs: a thread, an open file, memory.
bool IsResourceFailure(Exception& E) {
  if (dynamic_cast<EThread*>(&E)) return true;
  if (auto* socket = dynamic_cast<EIdSocketError*>(&E)) {
    const Integer code = socket->LastError();
    return code == WSAEMFILE || code == WSAENOBUFS || code == EMFILE || code == ENFILE || code == ENOMEM;
  }
  return E.Message() == "std::bad_alloc";
}

// The echo counter's decimal text, written into this thread's kept string (cut or grown to its
// length): no string is made and freed for every message. The text lives until the thread's
// next counter, so it is passed on at once.
const std::string& CounterText(Integer aCounter) {
  thread_local std::string text;
  if (aCounter < 0) return text = IntToStr(aCounter);
  // The digits are counted first and then written straight into the kept string.
  const uint32_t value = static_cast<uint32_t>(aCounter);
  const size_t count = DecimalDigitCount(value);
  text.resize(count);
  DecimalDigitsBefore(text.data() + count, value);
  return text;
}

// Whether aText is aKept; a short one (a counter) is compared without a call.
[[gnu::always_inline]] inline bool SameText(const std::string& aText, const std::string& aKept) {
  const size_t size = aText.size();
  if (size != aKept.size() || size == 0) return false;
  const char* a = aText.data();
  const char* b = aKept.data();
  if (size < 4) return a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1];
  if (size > 8) return std::memcmp(a, b, size) == 0;
  // Two words that overlap in the middle.
  uint32_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 4);
  std::memcpy(&b0, b, 4);
  std::memcpy(&a1, a + size - 4, 4);
  std::memcpy(&b1, b + size - 4, 4);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// aText, the decimal text of a positive number, becomes the next number's.
[[gnu::always_inline]] inline void CountUp(std::string& aText) {
  size_t i = aText.size();
  while (i > 0 && aText[i - 1] == '9') aText[--i] = '0';
  if (i == 0) aText.insert(aText.begin(), '1');
  else ++aText[i - 1];
}

// Words after an error before the upgrade was answered that a scheme the server does not
// speak may explain: a TLS handshake a ws:// server cannot answer, a TLS server that drops a
// plain upgrade request (or a server with no thread or descriptor for the connection).
std::string SchemeHint(bool aTLS, const std::string& aText) {
  if (aTLS && aText.rfind("Error connecting with SSL.", 0) == 0)
    return " (the server did not answer the TLS handshake: if it serves ws://, use ws://)";
  // Several causes fit: each is named, as the server's own output may say which it was.
  if (!aTLS && aText == "Connection Closed Gracefully.")
    return " (the server closed the connection before answering the upgrade: it may serve only wss:// (then use "
           "wss://), or have no thread or open file left for it)";
  return "";
}

std::string MethodPrefix(TvrnLrunWSClientMethods aMethod) {
  switch (aMethod) {
    case lrwcText: return "Benchmark [TEXT]: ";
    case lrwcBinary: return "Benchmark [BINA]: ";
    default: return "Benchmark [ECHO]: ";
  }
}

}  // namespace

TvrnLoadrun_WSClient* LoadrunClient() {
  if (!GClient) GClient = Make<TvrnLoadrun_WSClient>(nullptr);
  return GClient;
}

bool LoadrunClientSentExit() { return GExitSent.load(); }

void FreeLoadrunClient() {
  if (!GClient) return;
  TvrnLoadrun_WSClient* c = GClient;
  GClient = nullptr;
  c->Free();
}

TvrnLoadrun_WSClient::TvrnLoadrun_WSClient(TComponent* AOwner) : TvrnLoadrun_Base(AOwner) {}

TvrnLoadrun_WSClient::~TvrnLoadrun_WSClient() = default;

void TvrnLoadrun_WSClient::BeforeDestruction() {
  // No round starts from here on, a connect loop under way gives up, and a round being set up
  // is waited for: the clients' handlers use this runner, so they are freed (their read threads
  // end with them) while it is whole.
  Stop(true);
  { std::lock_guard<std::recursive_mutex> g(FRoundLock); }
  DestroyComponents();
  TvrnLoadrun_Base::BeforeDestruction();
}

std::string TvrnLoadrun_WSClient::BuildMessage(Integer aCounter) {
  std::string s = Format("%.10d", {aCounter});
  if (aCounter > 0) s.append(static_cast<size_t>(aCounter), '0');
  return s;
}

bool TvrnLoadrun_WSClient::ReadCounter(const std::string& aText, Integer& aCounter) {
  return TryStrToInt(Copy(aText, 1, 10), aCounter);
}

void TvrnLoadrun_WSClient::Initialize(const std::string& aMethod, const std::string& aURL, Integer aInstances,
                                      Integer aNumber) {
  FIterations = aNumber;
  FInstances = aInstances;
  FURL = aURL;
  FAll = false;
  if (aMethod == "echo") {
    RunEcho();
  } else if (aMethod == "text") {
    RunText();
  } else if (aMethod == "binary") {
    RunBinary();
  } else if (aMethod == "all") {
    FAll = true;
    FAllTest = 0;
    RunEcho();
  }
}

void TvrnLoadrun_WSClient::RunEcho() { Run(lrwcEcho); }
void TvrnLoadrun_WSClient::RunText() { Run(lrwcText); }
void TvrnLoadrun_WSClient::RunBinary() { Run(lrwcBinary); }

void TvrnLoadrun_WSClient::Run(TvrnLrunWSClientMethods aMethod) {
  // Messages per connection, computed in floating point as the count has always been: no
  // connections is a division by zero, and a negative count would leave a round that never
  // ends.
  if (FInstances == 0) throw EZeroDivide(SZeroDivide);
  if (FInstances < 0) throw EConvertError(Format("'%d' is not a valid number of instances", {FInstances}));
  SetActive(true);
  FMethod = aMethod;
  FIterations = static_cast<Integer>(static_cast<double>(FIterations) / static_cast<double>(FInstances));
  CreateClients();
  StartRound();
}

void TvrnLoadrun_WSClient::CreateClients() {
  FParts.clear();
  for (Integer i = 0; i < FInstances; ++i) {
    TvrnWebSocketClient* client = Make<TvrnWebSocketClient>(this);
    TvrnLrunWSClientPart* part;
    {
      std::lock_guard<std::mutex> g(FRecordsLock);
      FAllParts.push_back(std::make_unique<TvrnLrunWSClientPart>(client));
      part = FAllParts.back().get();
    }
    client->Options()->CleanDisconnect = true;
    client->SetNotifyEvents(neNoSync);
    // The TCP connect is bounded as the handshake is.
    client->ConnectTimeout = cvrnConnectTimeout;
    client->SetURL(FURL);
    client->OnConnect = [this, part](TvrnWSConnection* c) { WSClientConnect(part, c); };
    client->OnDisconnect = [this, part](TvrnWSConnection* c, Integer code) { WSClientDisconnect(part, c, code); };
    client->OnError = [this, part](TvrnWSConnection* c, const std::string& e) { WSClientError(part, c, e); };
    client->OnException = [this, part](TvrnWSConnection* c, Exception& e) { WSClientException(part, c, e); };
    client->OnMessage = [this, part](TvrnWSConnection* c, const std::string& t) { WSClientMessage(part, c, t); };
    client->OnBinary = [this, part](TvrnWSConnection* c, TMemoryStream& d) { WSClientBinary(part, c, d); };
    FClients.push_back(client);
    FParts.push_back(part);
  }
}

void TvrnLoadrun_WSClient::StartRound() {
  FFailures.store(0);
  {
    std::lock_guard<std::mutex> g(FRecordsLock);
    FWatched = FParts;
  }
  // One hold of the round's own until its start is done: parts that end meanwhile (failed
  // connects) cannot end it before it began.
  FCount.store(static_cast<Integer>(FParts.size()) + 1);
  // Once one connection could not be made for want of threads, files or memory, the next ones
  // would fail alike, one after the other: the round gives them up and fails.
  Integer notTried = 0;
  {
    struct TConnecting {
      std::atomic<TvrnLrunWSClientPart*>& Part;
      ~TConnecting() { Part.store(nullptr); }
    } connecting{FConnectingPart};
    for (TvrnLrunWSClientPart* part : FParts) {
      // Noted before the abandon is looked at: an abort that comes meanwhile ends this connect.
      FConnectingPart.store(part);
      const bool giveUp = FAbandoned.load() || FOutOfResources.load();
      if (giveUp && !FAbandoned.load()) ++notTried;
      if (giveUp || !part->Client->Connect(cvrnConnectTimeout)) FailBeforeConnect(part);
    }
  }
  if (notTried > 0) {
    LogError(Format(RSvrnNotTried, {notTried, static_cast<Integer>(FParts.size()), notTried == 1 ? "was" : "were"}));
    FStopRequested.store(true);
  }
  FStartTime = Now();
  FStartTick = TickNow();
  if (!FAll && !FAborted.load()) Log("#started: " + FormatDateTime(cDateFormat, FStartTime));
  // A client without a connection ignores its write.
  for (TvrnLrunWSClientPart* part : FParts) Send(part, nullptr, 1);
  EndPart();
}

void TvrnLoadrun_WSClient::FailBeforeConnect(TvrnLrunWSClientPart* aPart) {
  uint8_t pending = TvrnLrunWSClientPart::psPending;
  // Its connect event came after all: it is open.
  if (!aPart->State.compare_exchange_strong(pending, TvrnLrunWSClientPart::psEnded)) return;
  // Its own error was shown when its connect failed; without one it is still waiting for the
  // reply to its upgrade (or still connecting).
  if (aPart->ErrorShown.load()) MarkRunFailed();
  else if (!FAbandoned.load() && !FOutOfResources.load())
    LogError(aPart->Client->Connection() ? Format(RSvrnNoHandshakeReply, {cvrnConnectTimeout})
                                         : std::string(RSvrnConnectFailed));
  // Nothing of it may come late: a connect that goes on would open a connection nobody counts.
  // What its end raises now is no news (see AddError).
  aPart->Client->Disconnect(0);
  FFailures.fetch_add(1);
  EndPart();
}

// Inline, as are EchoText and Answer: a handler's reply passes through all three.
[[gnu::always_inline]] inline void TvrnLoadrun_WSClient::Send(TvrnLrunWSClientPart* aPart,
                                                              TvrnWSConnection* aConnection, Integer aCounter) {
  // Noted first: the reply watch counts from when the message goes.
  aPart->Sent.store(aCounter, std::memory_order_relaxed);
  if (FMethod != lrwcEcho) {
    SendBuilt(aPart, aConnection, aCounter);
    return;
  }
  if (aConnection) aConnection->WriteData(EchoText(aPart, aCounter));
  else aPart->Client->WriteData(CounterText(aCounter));
}

void TvrnLoadrun_WSClient::SendBuilt(TvrnLrunWSClientPart* aPart, TvrnWSConnection* aConnection, Integer aCounter) {
  switch (FMethod) {
    case lrwcEcho: break;
    case lrwcText: {
      const std::string text = BuildMessage(aCounter);
      if (aConnection) aConnection->WriteData(text);
      else aPart->Client->WriteData(text);
      break;
    }
    case lrwcBinary: {
      TStringStream stream(BuildMessage(aCounter));
      stream.SetPosition(0);
      if (aConnection) aConnection->WriteData(&stream);
      else aPart->Client->WriteData(&stream);
      break;
    }
  }
}

[[gnu::always_inline]] inline const std::string& TvrnLoadrun_WSClient::EchoText(TvrnLrunWSClientPart* aPart,
                                                                                Integer aCounter) {
  std::string& text = aPart->EchoText;
  if (aPart->EchoCounter > 0 && static_cast<int64_t>(aCounter) == static_cast<int64_t>(aPart->EchoCounter) + 1)
    CountUp(text);
  else text = CounterText(aCounter);
  aPart->EchoCounter = aCounter;
  return text;
}

TvrnLrunWSClientData* TvrnLoadrun_WSClient::Record(TvrnWSConnection* Connection) {
  return Connection ? dynamic_cast<TvrnLrunWSClientData*>(Connection->Data) : nullptr;
}

void TvrnLoadrun_WSClient::WSClientConnect(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection) {
  auto record = std::make_unique<TvrnLrunWSClientData>();
  record->StartTime = Now();
  record->StartTick = TickNow();
  TvrnLrunWSClientData* data = record.get();
  {
    std::lock_guard<std::mutex> g(FRecordsLock);
    FRecords.push_back(std::move(record));
  }
  // Hung on before the part is open: whoever sees it open finds the record.
  Connection->Data = data;
  uint8_t pending = TvrnLrunWSClientPart::psPending;
  if (!aPart->State.compare_exchange_strong(pending, TvrnLrunWSClientPart::psOpen)) {
    // The round gave up on it before it opened (and reported that): it is not counted.
    Connection->Data = nullptr;
    Connection->Disconnect();
    return;
  }
  if (!FAll) Log("  +Thread [" + PadNumber(GetCurrentThreadId(), 6) + "] Start");
}

[[gnu::always_inline]] inline void TvrnLoadrun_WSClient::Answer(TvrnLrunWSClientPart* aPart,
                                                                TvrnWSConnection* Connection, bool aParsed,
                                                                Integer aCounter) {
  if (!aParsed) {
    NoCounter(aPart, Connection);
    return;
  }
  Send(aPart, Connection, aCounter + 1);
  if (aCounter < FIterations) return;
  aPart->Done.store(true, std::memory_order_relaxed);
  Connection->Disconnect();
}

void TvrnLoadrun_WSClient::NoCounter(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection) {
  // A reply without its counter cannot continue the count; ending the connection keeps the
  // round from waiting for it for ever.
  AddError(aPart, Connection, RSvrnNoCounter);
  Connection->Disconnect();
}

void TvrnLoadrun_WSClient::WrongCounter(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection,
                                        Integer aCounter) {
  // An echo server answers the message it got: a reply with another counter (one it made up,
  // one it repeated) would end the count early or never, with figures for work not done.
  AddError(aPart, Connection, Format(RSvrnWrongCounter, {aCounter, aPart->Sent.load(std::memory_order_relaxed)}));
  Connection->Disconnect();
}

void TvrnLoadrun_WSClient::WSClientMessage(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection,
                                           const std::string& Text) {
  if (FMethod == lrwcEcho && SameText(Text, aPart->EchoText)) {
    // The echo of the last message: its counter is known, and is the one sent.
    Answer(aPart, Connection, true, aPart->EchoCounter);
    return;
  }
  if (FMethod == lrwcBinary) return;  // binary replies come through WSClientBinary
  Integer n = 0;
  const bool parsed = FMethod == lrwcEcho ? TryStrToInt(Text, n) : ReadCounter(Text, n);
  if (parsed && n != aPart->Sent.load(std::memory_order_relaxed)) [[unlikely]] {
    WrongCounter(aPart, Connection, n);
    return;
  }
  Answer(aPart, Connection, parsed, n);
}

void TvrnLoadrun_WSClient::WSClientBinary(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection,
                                          TMemoryStream& Data) {
  if (FMethod != lrwcBinary) return;
  // Only the counter of the reply matters: its first ten bytes, one character each.
  size_t size = static_cast<size_t>(Data.Size());
  std::string head(reinterpret_cast<const char*>(Data.Memory()), size < 10 ? size : 10);
  Integer n = 0;
  bool parsed = ReadCounter(head, n);
  if (parsed && n != aPart->Sent.load(std::memory_order_relaxed)) [[unlikely]] {
    WrongCounter(aPart, Connection, n);
    return;
  }
  Answer(aPart, Connection, parsed, n);
}

void TvrnLoadrun_WSClient::AddError(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, const std::string& aText,
                                    bool aAddressed) {
  {
    std::lock_guard<std::mutex> g(FRecordsLock);
    TvrnLrunWSClientData* record = Record(Connection);
    if (record && !record->Ended) {
      record->Error += aText;
      return;
    }
  }
  // A part given up before it opened has had its error shown; stopping it may raise more.
  if (aPart && Connection && !Record(Connection) && aPart->State.load() == TvrnLrunWSClientPart::psEnded) return;
  // What the run's abort ends says nothing new.
  if (aPart && FAborted.load()) return;
  // Before the connection opened (a handshake refused, say), after its end was reported, or
  // without a connection at all: nothing to time, so the error is shown at once.
  if (aPart) aPart->ErrorShown.store(true);
  const std::string hint = aPart && aPart->State.load() == TvrnLrunWSClientPart::psPending
                               ? SchemeHint(aPart->Client->TLS, aText)
                               : std::string();
  if (!Connection && aPart && !aAddressed) {
    // Its connect failed: the socket's word ("Socket Error # 10061 Connection refused.") names
    // no address, so the address it was made to goes before it.
    LogError(Format(RSvrnCannotConnect, {aPart->Client->Host, aPart->Client->Port, aText}) + hint);
  } else {
    LogError(aText + hint);
  }
  // Without a connection (a connect refused) the run ends once this round has: its open
  // connections do their messages and the round prints its end.
  if (!Connection) {
    if (aPart) FStopRequested.store(true);
    else Stop(false);
  }
}

void TvrnLoadrun_WSClient::WSClientError(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection,
                                         const std::string& Error) {
  AddError(aPart, Connection, Error);
}

void TvrnLoadrun_WSClient::WSClientException(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection,
                                             Exception& E) {
  if (aPart && aPart->State.load() == TvrnLrunWSClientPart::psPending && IsResourceFailure(E)) {
    FOutOfResources.store(true);
    // Its words ("Thread creation error: Resource temporarily unavailable") name neither the
    // connection nor the limit: the address it was made to, what ran out and what to do, as a
    // server's start says them.
    if (const int error = ShortageError(E); error != 0) {
      const TvrnShortageWords words = ShortageWords(error);
      const std::string& host = aPart->Client->Host;
      AddError(aPart, Connection,
               E.Message() + " [" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   IntToStr(aPart->Client->Port) + "]: " + words.Cause + ": " + words.Remedy +
                   " or use fewer connections (-i)",
               true);
      return;
    }
  }
  AddError(aPart, Connection, E.Message());
}

void TvrnLoadrun_WSClient::WSClientDisconnect(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection,
                                              Integer Code) {
  TvrnLrunWSClientData* record = Record(Connection);
  // Only connections that opened were counted into the round.
  if (!record) return;
  uint8_t open = TvrnLrunWSClientPart::psOpen;
  if (!aPart->State.compare_exchange_strong(open, TvrnLrunWSClientPart::psEnded)) return;
  record->EndTime = Now();
  record->EndTick = TickNow();
  std::string error;
  {
    std::lock_guard<std::mutex> g(FRecordsLock);
    error = record->Error;
    record->Ended = true;
  }
  // A connection that ended before its last message went out failed, with or without a
  // reported error.
  if (error.empty() && !aPart->Done.load()) error = Format(RSvrnEndedEarly, {Code});
  if (!error.empty()) {
    // Ended by the run's abort: the abort's line says why.
    if (FAborted.load()) MarkRunFailed();
    else LogError(error);
    FFailures.fetch_add(1);
  } else if (!FAll) {
    Log("  -Thread [" + PadNumber(GetCurrentThreadId(), 6) + "] End [" +
        IntToStr(static_cast<int64_t>(record->EndTick - record->StartTick)) + " ms]");
  }
  EndPart();
}

void TvrnLoadrun_WSClient::EndPart() {
  if (FCount.fetch_sub(1) - 1 <= 0) EndRound();
}

void TvrnLoadrun_WSClient::EndRound() {
  FEndTime = Now();
  int64_t elapsed = static_cast<int64_t>(TickNow() - FStartTick);
  int64_t total = static_cast<int64_t>(FIterations) * FInstances;
  const Integer failures = FFailures.load();
  const std::string failed = failures > 0 ? Format(RSvrnRoundFailed, {FInstances - failures, FInstances}) : "";
  if (FAll) {
    Log(MethodPrefix(FMethod) + "Instances [" + IntToStr(FInstances) + "] Iterations: [" + IntToStr(total) +
        "] Elapsed: [" + (failures > 0 ? failed : IntToStr(elapsed) + " ms") + "]");
  } else {
    Log("#end: " + FormatDateTime(cDateFormat, FEndTime));
    Log("#Elapsed: " + (failures > 0 ? failed : IntToStr(elapsed) + " ms"));
    Log("#Iterations: " + (failures > 0 ? failed : IntToStr(total)));
  }
  if (failures > 0) LogError(Format(RSvrnRoundFailures, {failures, FInstances}));
  if (FAll) {
    // Decided under the round lock: the runner's end never meets a round being set up.
    std::lock_guard<std::recursive_mutex> g(FRoundLock);
    if (!StopRequested()) {
      NextAllTest();
      return;
    }
  }
  SetActive(false);
}

void TvrnLoadrun_WSClient::Stop(bool aAbandon) {
  if (aAbandon) FAbandoned.store(true);
  FStopRequested.store(true);
  SetActive(false);
}

void TvrnLoadrun_WSClient::OutputFailed() { Stop(true); }

bool TvrnLoadrun_WSClient::AbortRun(const std::string& aCause, const std::function<void()>& aBeforeEnding) {
  if (FAborted.exchange(true)) return false;
  LogError(aCause);
  // A connect loop under way connects no more, and no round follows this one.
  FAbandoned.store(true);
  FStopRequested.store(true);
  if (aBeforeEnding) aBeforeEnding();
  auto clientsIn = [this](uint8_t aState) {
    std::vector<TvrnWebSocketClient*> clients;
    std::lock_guard<std::mutex> g(FRecordsLock);
    for (const std::unique_ptr<TvrnLrunWSClientPart>& part : FAllParts)
      if (part->State.load() == aState) clients.push_back(part->Client);
    return clients;
  };
  // First the clients still to open: the one connecting stops waiting for its upgrade's answer.
  for (TvrnWebSocketClient* client : clientsIn(TvrnLrunWSClientPart::psPending)) client->Disconnect(0);
  // A connect begun as the abandon was set may have begun after its client was told to end:
  // it is told again until the connect loop has moved past it.
  while (TvrnLrunWSClientPart* part = FConnectingPart.load()) {
    if (part->State.load() == TvrnLrunWSClientPart::psPending) part->Client->Disconnect(0);
    Sleep(10);
  }
  for (TvrnWebSocketClient* client : clientsIn(TvrnLrunWSClientPart::psOpen)) client->Disconnect(0);
  SetActive(false);
  return true;
}

void TvrnLoadrun_WSClient::WaitPass() {
  if (ReplyTimeout <= 0) return;
  const uint64_t now = TickNow();
  std::vector<TvrnLrunWSClientPart*> late;
  {
    std::lock_guard<std::mutex> g(FRecordsLock);
    for (TvrnLrunWSClientPart* part : FWatched) {
      if (part->State.load() != TvrnLrunWSClientPart::psOpen || part->Done.load() || part->TimedOut) continue;
      const Integer sent = part->Sent.load(std::memory_order_relaxed);
      if (sent == 0) continue;
      if (sent != part->SeenSent) {
        part->SeenSent = sent;
        part->SeenTick = now;
      } else if (now - part->SeenTick >= static_cast<uint64_t>(ReplyTimeout)) {
        part->TimedOut = true;
        late.push_back(part);
      }
    }
  }
  for (TvrnLrunWSClientPart* part : late) {
    if (TvrnWSConnectionClientPtr connection = part->Client->Connection()) {
      AddError(part, connection.get(), Format(RSvrnNoReply, {ReplyTimeout}));
      connection->Disconnect();
    }
  }
}

void TvrnLoadrun_WSClient::NextAllTest() {
  FClients.clear();
  FIterations = cAllRequests;
  Integer step = FAllTest++;
  if (step >= 0 && step < static_cast<Integer>(std::size(cvrnAllSeriesInstances))) {
    FInstances = cvrnAllSeriesInstances[step];
    RunEcho();
    return;
  }
  // The series is over: one more client tells the server to stop.
  TvrnWebSocketClient* client = Make<TvrnWebSocketClient>(nullptr);
  try {
    client->SetURL(FURL);
    if (client->Connect(cvrnConnectTimeout)) {
      client->WriteData("exit");
      GExitSent.store(true);
    }
  } catch (...) {
    client->Free();
    SetActive(false);
    throw;
  }
  client->Free();
  SetActive(false);
}

}  // namespace vrn
