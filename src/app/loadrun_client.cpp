#include "loadrun_client.h"

#include "client/ws_client.h"
#include "rtl/streams.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/threads.h"

namespace vrn {

namespace {

constexpr const char* cDateFormat = "yyyy-mm-dd hh:nn:ss";
constexpr Integer cConnectTimeout = 10000;
// Connections of the "all" series' rounds after the first, each with 100000 messages.
constexpr Integer cAllInstances[] = {10, 100, 500, 1000};
constexpr Integer cAllRequests = 100000;

TvrnLoadrun_WSClient* GClient = nullptr;
std::atomic<bool> GExitSent{false};

uint64_t TickNow() { return GetTickCount64(); }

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
  // The clients' handlers use this runner: free them (their read threads end with them) while
  // the runner is still whole.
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
  for (Integer i = 0; i < FInstances; ++i) {
    TvrnWebSocketClient* client = Make<TvrnWebSocketClient>(this);
    client->Options()->CleanDisconnect = true;
    client->SetNotifyEvents(neNoSync);
    client->SetURL(FURL);
    client->OnConnect = [this](TvrnWSConnection* c) { WSClientConnect(c); };
    client->OnDisconnect = [this](TvrnWSConnection* c, Integer code) { WSClientDisconnect(c, code); };
    client->OnError = [this](TvrnWSConnection* c, const std::string& e) { WSClientError(c, e); };
    client->OnException = [this](TvrnWSConnection* c, Exception& e) { WSClientException(c, e); };
    client->OnMessage = [this](TvrnWSConnection* c, const std::string& t) { WSClientMessage(c, t); };
    client->OnBinary = [this](TvrnWSConnection* c, TMemoryStream& d) { WSClientBinary(c, d); };
    FClients.push_back(client);
  }
}

void TvrnLoadrun_WSClient::StartRound() {
  for (TvrnWebSocketClient* client : FClients)
    if (client->Connect(cConnectTimeout)) FCount.fetch_add(1);
  FStartTime = Now();
  FStartTick = TickNow();
  if (!FAll) Log("#started: " + FormatDateTime(cDateFormat, FStartTime));
  for (TvrnWebSocketClient* client : FClients) {
    switch (FMethod) {
      case lrwcEcho: client->WriteData("1"); break;
      case lrwcText: client->WriteData(BuildMessage(1)); break;
      case lrwcBinary: {
        TStringStream stream(BuildMessage(1));
        client->WriteData(&stream);
        break;
      }
    }
  }
}

TvrnLrunWSClientData* TvrnLoadrun_WSClient::Record(TvrnWSConnection* Connection) {
  return Connection ? dynamic_cast<TvrnLrunWSClientData*>(Connection->Data) : nullptr;
}

void TvrnLoadrun_WSClient::WSClientConnect(TvrnWSConnection* Connection) {
  auto record = std::make_unique<TvrnLrunWSClientData>();
  record->StartTime = Now();
  record->StartTick = TickNow();
  Connection->Data = record.get();
  {
    std::lock_guard<std::mutex> g(FRecordsLock);
    FRecords.push_back(std::move(record));
  }
  if (!FAll) Log("  +Thread [" + PadNumber(GetCurrentThreadId(), 6) + "] Start");
}

void TvrnLoadrun_WSClient::Answer(TvrnWSConnection* Connection, bool aParsed, Integer aCounter) {
  if (!aParsed) {
    // A reply without its counter cannot continue the count; ending the connection keeps the
    // round from waiting for it for ever.
    AddError(Connection, "Invalid reply: no message counter");
    Connection->Disconnect();
    return;
  }
  switch (FMethod) {
    case lrwcEcho: Connection->WriteData(IntToStr(static_cast<int64_t>(aCounter) + 1)); break;
    case lrwcText: Connection->WriteData(BuildMessage(aCounter + 1)); break;
    case lrwcBinary: {
      TStringStream stream(BuildMessage(aCounter + 1));
      stream.SetPosition(0);
      Connection->WriteData(&stream);
      break;
    }
  }
  if (aCounter >= FIterations) Connection->Disconnect();
}

void TvrnLoadrun_WSClient::WSClientMessage(TvrnWSConnection* Connection, const std::string& Text) {
  if (FMethod == lrwcBinary) return;  // binary replies come through WSClientBinary
  Integer n = 0;
  bool parsed = FMethod == lrwcEcho ? TryStrToInt(Text, n) : ReadCounter(Text, n);
  Answer(Connection, parsed, n);
}

void TvrnLoadrun_WSClient::WSClientBinary(TvrnWSConnection* Connection, TMemoryStream& Data) {
  if (FMethod != lrwcBinary) return;
  // Only the counter of the reply matters: its first ten bytes, one character each.
  size_t size = static_cast<size_t>(Data.Size());
  std::string head(reinterpret_cast<const char*>(Data.Memory()), size < 10 ? size : 10);
  Integer n = 0;
  bool parsed = ReadCounter(head, n);
  Answer(Connection, parsed, n);
}

void TvrnLoadrun_WSClient::AddError(TvrnWSConnection* Connection, const std::string& aText) {
  if (TvrnLrunWSClientData* record = Record(Connection)) {
    record->Error += aText;
    return;
  }
  if (Connection) {
    // Failed before its connect event (a handshake refused, say): nothing to time, so the
    // error is shown at once.
    Log(aText);
    return;
  }
  Log(aText);
  SetActive(false);
}

void TvrnLoadrun_WSClient::WSClientError(TvrnWSConnection* Connection, const std::string& Error) {
  AddError(Connection, Error);
}

void TvrnLoadrun_WSClient::WSClientException(TvrnWSConnection* Connection, Exception& E) {
  AddError(Connection, E.Message());
}

void TvrnLoadrun_WSClient::WSClientDisconnect(TvrnWSConnection* Connection, Integer /*Code*/) {
  TvrnLrunWSClientData* record = Record(Connection);
  // Only connections that opened were counted into the round.
  if (!record) return;
  record->EndTime = Now();
  record->EndTick = TickNow();
  if (!FAll) {
    if (!record->Error.empty())
      Log(record->Error);
    else
      Log("  -Thread [" + PadNumber(GetCurrentThreadId(), 6) + "] End [" +
          IntToStr(static_cast<int64_t>(record->EndTick - record->StartTick)) + " ms]");
  }
  if (FCount.fetch_sub(1) - 1 <= 0) EndRound();
}

void TvrnLoadrun_WSClient::EndRound() {
  FEndTime = Now();
  int64_t elapsed = static_cast<int64_t>(TickNow() - FStartTick);
  int64_t total = static_cast<int64_t>(FIterations) * FInstances;
  if (FAll) {
    Log(MethodPrefix(FMethod) + "Instances [" + IntToStr(FInstances) + "] Iterations: [" + IntToStr(total) +
        "] Elapsed: [" + IntToStr(elapsed) + " ms]");
    NextAllTest();
    return;
  }
  Log("#end: " + FormatDateTime(cDateFormat, FEndTime));
  Log("#Elapsed: " + IntToStr(elapsed) + " ms");
  Log("#Iterations: " + IntToStr(total));
  SetActive(false);
}

void TvrnLoadrun_WSClient::NextAllTest() {
  FClients.clear();
  FIterations = cAllRequests;
  Integer step = FAllTest++;
  if (step >= 0 && step < static_cast<Integer>(std::size(cAllInstances))) {
    FInstances = cAllInstances[step];
    RunEcho();
    return;
  }
  // The series is over: one more client tells the server to stop.
  TvrnWebSocketClient* client = Make<TvrnWebSocketClient>(nullptr);
  try {
    client->SetURL(FURL);
    if (client->Connect(cConnectTimeout)) {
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
