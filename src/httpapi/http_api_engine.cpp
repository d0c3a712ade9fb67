#include "httpapi/http_api_engine.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/ws_types.h"
#include "httpapi/ws_connection_httpapi.h"
#include "platform/layer_library.h"

namespace vrn {

namespace {

// The pool's quit packet.
TOverlapped* const cQuitPacket = reinterpret_cast<TOverlapped*>(~NativeUInt(0));
// Room for the request record in front of the ReadBufferSize bytes of its text.
constexpr size_t cRequestRecordRoom = 864;
constexpr const char* cBasicRealm = "vrnWebSockets 4.5.0";
// The longest log folder the API takes.
constexpr size_t cMaxLogFolder = 212;

uint16_t Length16(size_t aLength) { return static_cast<uint16_t>(std::min<size_t>(aLength, UINT16_MAX)); }

size_t CharacterCount(const std::string& aText) {
  size_t count = 0;
  for (unsigned char c : aText)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

int HexDigit(char c) {
  static const char digits[] = "0123456789ABCDEF";
  const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (int i = 0; i < 16; ++i)
    if (digits[i] == upper) return i;
  return 0;
}

}  // namespace

namespace {

// The sanitizers see a use after release only of memory that was freed: their builds allocate
// every context afresh (clang 14 names its sanitizers by feature only, GCC by macro only).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool cRecycleContexts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool cRecycleContexts = false;
#else
constexpr bool cRecycleContexts = true;
#endif
#else
constexpr bool cRecycleContexts = true;
#endif

// Released contexts kept by the thread that released them, for its next operations: a pool
// thread takes a receive's completion and posts the next receive, so a message allocates no
// context. Those holding a large buffer are not kept, nor any in the sanitizer builds.
class TContextCache {
 public:
  ~TContextCache() {
    for (TvrnHTTPAPIContext* c : FFree) delete c;
  }
  TvrnHTTPAPIContext* Take() {
    if (FFree.empty()) return new TvrnHTTPAPIContext;
    TvrnHTTPAPIContext* c = FFree.back();
    FFree.pop_back();
    return c;
  }
  void Give(TvrnHTTPAPIContext* c) {
    constexpr size_t cKeptBytes = 4096;
    constexpr size_t cKept = 64;
    if (!cRecycleContexts || FFree.size() >= cKept || c->buffer.capacity() > cKeptBytes ||
        c->data.capacity() > cKeptBytes) {
      delete c;
      return;
    }
    // What it refers to goes now; the record keeps only its storage.
    c->connection.reset();
    static_cast<TOverlapped&>(*c) = TOverlapped{};
    c->method = mthUnknown;
    c->reqqueue = nullptr;
    c->iocompletition = nullptr;
    c->request = nullptr;
    c->buffer.clear();
    c->data.clear();
    if (c->datachunk) *c->datachunk = HTTP_DATA_CHUNK{};
    FFree.push_back(c);
  }

 private:
  std::vector<TvrnHTTPAPIContext*> FFree;
};

thread_local TContextCache tlContexts;

}  // namespace

TvrnHTTPAPIContext* NewHTTPAPIContext(THTTPAPIMethods aMethod,
                                      const std::shared_ptr<TvrnWSConnection_HTTPAPI>& aConnection) {
  TvrnHTTPAPIContext* context = tlContexts.Take();
  context->method = aMethod;
  context->connection = aConnection;
  return context;
}

void FreeHTTPAPIContext(TvrnHTTPAPIContext* aContext) {
  if (aContext) tlContexts.Give(aContext);
}

// ---------------------------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------------------------

TvrnThreadPool::TvrnThreadPool(HANDLE aFileHandle, HANDLE aCompletionPort, Integer aThreads)
    : FIOCompletition(aCompletionPort), FFileHandle(aFileHandle), FThreads(ThreadsFor(aThreads)) {}

TvrnThreadPool::~TvrnThreadPool() {
  // Reached without Free only when construction failed: the threads end, nothing is dispatched.
  if (FShutDown || !FIOCompletition) return;
  for (auto& thread : FThreadList) {
    PostQueuedCompletionStatus(FIOCompletition, 0, 0, cQuitPacket);
    thread->FShutdown.store(true);
  }
  FThreadList.clear();
  CloseHandle(FIOCompletition);
}

void TvrnThreadPool::AfterConstruction() {
  // A pool without its port or its threads would take completions nobody serves: its making
  // fails instead (the destructor ends the threads made before one that could not be).
  if (!FIOCompletition) {
    FIOCompletition = CreateIoCompletionPort(FFileHandle, nullptr, 0, static_cast<uint32_t>(FThreads));
    if (!FIOCompletition) RaiseLastOSError();
  }
  for (Integer i = 0; i < FThreads; ++i) FThreadList.push_back(MakeOwned<TvrnThreadPool_Thread>(this));
}

std::vector<TThreadID> TvrnThreadPool::ThreadsID() const {
  std::vector<TThreadID> ids;
  for (const auto& thread : FThreadList) ids.push_back(thread->ThreadID());
  return ids;
}

void TvrnThreadPool::BeforeDestruction() { Shutdown(); }

void TvrnThreadPool::Shutdown() {
  if (FShutDown) return;
  FShutDown = true;
  if (!FIOCompletition) return;
  for (auto& thread : FThreadList) {
    PostQueuedCompletionStatus(FIOCompletition, 0, 0, cQuitPacket);
    thread->FShutdown.store(true);
  }
  // Every thread ends before the port goes, so none waits on a port that is gone.
  FThreadList.clear();
  // What is still queued was taken by no thread: its memory is released here.
  for (;;) {
    uint32_t bytes = 0;
    NativeUInt key = 0;
    TOverlapped* overlapped = nullptr;
    const bool ok = GetQueuedCompletionStatus(FIOCompletition, &bytes, &key, &overlapped, 0);
    if (!ok && !overlapped) break;
    if (overlapped && overlapped != cQuitPacket) ReleaseCompletion(overlapped);
  }
  CloseHandle(FIOCompletition);
  FIOCompletition = nullptr;
}

TvrnThreadPool_Thread::TvrnThreadPool_Thread(TvrnThreadPool* Owner) : TThread(false), FOwner(Owner) {
  SetThreadName("HTTPAPI pool");
}

void TvrnThreadPool_Thread::Execute() {
  if (!FOwner) return;
  while (!FShutdown.load()) {
    uint32_t bytes = 0;
    NativeUInt key = 0;
    TOverlapped* overlapped = nullptr;
    const bool ok = GetQueuedCompletionStatus(FOwner->FIOCompletition, &bytes, &key, &overlapped, 10000);
    if (ok && overlapped == cQuitPacket) break;
    try {
      if (ok && overlapped) FOwner->DispatchCompletion(this, bytes, overlapped);
      else if (!ok && overlapped) FOwner->ReleaseCompletion(overlapped);
    } catch (...) {
      // A dispatch that raised has released its completion; the pool goes on.
    }
  }
}

void TvrnHTTP_ThreadPool::ReleaseCompletion(TOverlapped* aContext) {
  FServer->ReleaseContext(static_cast<TvrnHTTPAPIContext*>(aContext));
}

void TvrnHTTP_ThreadPool::DispatchCompletion(TvrnThreadPool_Thread*, uint32_t aBytes, TOverlapped* aContext) {
  auto* context = static_cast<TvrnHTTPAPIContext*>(aContext);
  // Released once, when the dispatch ends, whatever the handlers raise.
  struct TRelease {
    TvrnHTTPServerAPI* Server;
    TvrnHTTPAPIContext* Context;
    ~TRelease() {
      if (Context) Server->ReleaseContext(Context);
    }
  } release{FServer, context};
  bool handled = false;
  FServer->DoHTTPAPIAsynchronous(*context, handled);
  if (handled) {
    release.Context = nullptr;
    return;
  }
  switch (context->method) {
    case mthReceiveHttpRequest:
      if (!context->connection) FServer->DoHTTPAPIConnect(*context);
      break;
    case mthReceiveRequestEntityBody:
      if (context->connection) context->connection->DoReadData(aBytes);
      break;
    case mthSendDisconnect:
    case mthWaitForDisconnect:
      FServer->DoHTTPAPIDisconnect(*context);
      break;
    case mthFlushQueues:
      if (context->connection) context->connection->SendQueuedMessages();
      break;
    case mthSendHttpResponse:
    case mthSendResponseEntityBody:
    case mthCancelHttpRequest:
    case mthUnknown:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------------------------

TvrnHTTPServerAPI::TvrnHTTPServerAPI(bool CreateSuspended, Integer aThreads)
    : TThread(true), FThreads(aThreads), FCreateSuspended(CreateSuspended) {
  SetThreadName("HTTPAPI receive");
}

TvrnHTTPServerAPI::~TvrnHTTPServerAPI() {
  // Reached without Free only when creation failed, before the thread ever ran.
  CloseQueue();
  FThreadPool.reset();
  {
    TvrnSRWLockListOf<TvrnHTTPAPIContext*>::TLocked list(FContexts);
    for (TvrnHTTPAPIContext* context : list.Items()) delete context;
    list->Clear();
  }
  if (FServerInitialized) HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
}

void TvrnHTTPServerAPI::Check(uint32_t aResult) {
  if (aResult != NO_ERROR) throw TvrnWSException(Win32ErrorMessage(aResult));
}

void TvrnHTTPServerAPI::AfterConstruction() {
  FLibModule = LoadLayerLibrary("httpapi.dll");
  if (!FLibModule) throw Exception("Unable to find httpapi.dll");
  Check(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr));
  FServerInitialized = true;
  Check(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_CONFIG, nullptr));
  Check(HttpCreateServerSession(HTTPAPI_VERSION_2, &FServerSessionID, 0));
  Check(HttpCreateUrlGroup(FServerSessionID, &FUrlGroupID, 0));
  Check(HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &FReqQueue));
  HTTP_BINDING_INFO binding{};
  binding.Flags.Present = 1;
  binding.RequestQueueHandle = FReqQueue;
  Check(HttpSetUrlGroupProperty(FUrlGroupID, HttpServerBindingProperty, &binding, sizeof(binding)));
  const TvrnHTTPServerAPIShape shape = Shape(FThreads);
  FThreadPool.reset(Make<TvrnHTTP_ThreadPool>(INVALID_HANDLE_VALUE, this, nullptr, shape.PoolThreads));
  // Without the queue on it the pool has nothing to serve: the engine is not made.
  if (!CreateIoCompletionPort(FReqQueue, FThreadPool->FIOCompletition, 0, static_cast<uint32_t>(shape.PoolThreads)))
    RaiseLastOSError();
  if (!FCreateSuspended) Start();
}

TvrnHTTPServerAPIShape TvrnHTTPServerAPI::Shape(Integer aThreads) {
  TvrnHTTPServerAPIShape shape;
  shape.PoolThreads = TvrnThreadPool::ThreadsFor(aThreads);
  // The pool's port is made for as many threads as wait on it.
  shape.PoolDescriptors = static_cast<Integer>(IocpPortDescriptors(static_cast<uint32_t>(shape.PoolThreads)));
  const THttpApiIoShape listener = HttpApiIoShape();
  shape.ListenerThreads = listener.Threads;
  shape.ListenerDescriptors = listener.Descriptors;
  return shape;
}

void TvrnHTTPServerAPI::BeforeDestruction() {
  // The receive loop ends first (closing the queue wakes it), so it posts to no pool that is
  // going; then the pool, then whatever new requests are still listed.
  Terminate();
  TThread::BeforeDestruction();
  CloseQueue();
  FThreadPool.reset();
  std::vector<TvrnHTTPAPIContext*> left;
  {
    TvrnSRWLockListOf<TvrnHTTPAPIContext*>::TLocked list(FContexts);
    for (TvrnHTTPAPIContext* context : list.Items()) left.push_back(context);
    list->Clear();
  }
  for (TvrnHTTPAPIContext* context : left) delete context;
  if (FServerInitialized) {
    FServerInitialized = false;
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  }
}

void TvrnHTTPServerAPI::TerminatedSet() {
  CloseQueue();
  WakeRoomWaiter();
}

void TvrnHTTPServerAPI::WakeRoomWaiter() {
  // The empty hold orders the change (made under another lock, or none) before the waiter's
  // check: without it the wake could fall between its check and its sleep, and be lost.
  {
    std::lock_guard<std::mutex> g(FRoomLock);
  }
  FRoom.notify_all();
}

bool TvrnHTTPServerAPI::WaitForPoolRoom() {
  const Integer threads = std::max<Integer>(1, FThreadPool ? FThreadPool->ThreadCount() : 1);
  std::unique_lock<std::mutex> g(FRoomLock);
  FRoom.wait(g, [&] { return Terminated() || ContextCount() < threads; });
  return !Terminated();
}

void TvrnHTTPServerAPI::CloseQueue() {
  if (!FReqQueue || FQueueClosed.exchange(true)) return;
  CloseHandle(FReqQueue);
}

bool TvrnHTTPServerAPI::Unlist(TvrnHTTPAPIContext* aContext) {
  TvrnSRWLockListOf<TvrnHTTPAPIContext*>::TLocked list(FContexts);
  return list->Remove(aContext) >= 0;
}

void TvrnHTTPServerAPI::ReleaseContext(TvrnHTTPAPIContext* aContext) {
  if (!aContext) return;
  if (aContext->method == mthReceiveHttpRequest && Unlist(aContext)) {
    // A new request's dispatch is over: the receive loop may take the next one.
    WakeRoomWaiter();
  }
  FreeHTTPAPIContext(aContext);
}

Integer TvrnHTTPServerAPI::ContextCount() {
  TvrnSRWLockListOf<TvrnHTTPAPIContext*>::TShared list(FContexts);
  return list->Count();
}

void TvrnHTTPServerAPI::EnableBasicAuthentication() {
  HTTP_SERVER_AUTHENTICATION_INFO info{};
  info.Flags.Present = 1;
  info.AuthSchemes = HTTP_AUTH_ENABLE_BASIC;
  info.ReceiveMutualAuth = 0xFF;
  info.ReceiveContextHandle = 0xFF;
  info.DisableNTLMCredentialCaching = 0xFF;
  info.ExFlags = 0xFF;
  info.BasicParams.Realm = cBasicRealm;
  info.BasicParams.RealmLength = Length16(std::strlen(cBasicRealm));
  Check(HttpSetUrlGroupProperty(FUrlGroupID, HttpServerAuthenticationProperty, &info, sizeof(info)));
}

void TvrnHTTPServerAPI::Execute() {
  if (FBasicAuthentication.load()) EnableBasicAuthentication();
  if (OnStartup) OnStartup(this);
  CoInitialize(nullptr);
  try {
    while (!Terminated()) {
      TvrnHTTPAPIContext* context = nullptr;
      if (!WaitForPoolRoom()) break;
      try {
        context = new TvrnHTTPAPIContext;
        {
          TvrnSRWLockListOf<TvrnHTTPAPIContext*>::TLocked list(FContexts);
          list->Add(context);
        }
        const Integer room = std::max<Integer>(0, FReadBufferSize.load());
        context->buffer.assign(static_cast<size_t>(room) + cRequestRecordRoom, 0);
        context->method = mthReceiveHttpRequest;
        context->reqqueue = FReqQueue;
        context->request = reinterpret_cast<HTTP_REQUEST_V2*>(context->buffer.data());
        HANDLE port = FThreadPool ? FThreadPool->FIOCompletition : nullptr;
        context->iocompletition = port;
        uint32_t bytes = 0;
        const uint32_t result =
            HttpReceiveHttpRequest(FReqQueue, HTTP_NULL_ID, 0, context->request,
                                   static_cast<uint32_t>(context->buffer.size()), &bytes, nullptr);
        // Stopping: the context stays listed and goes with the engine.
        if (Terminated()) break;
        if (result == NO_ERROR) {
          TvrnHTTPAPIContext* posted = context;
          context = nullptr;
          if (!port || !PostQueuedCompletionStatus(port, bytes, 0, posted)) ReleaseContext(posted);
          continue;
        }
        // A request that could not be handed over (its head too long for the buffer, its
        // connection gone) is answered by the API; its context goes now, so bad requests in a
        // row cost nothing.
        ReleaseContext(context);
        context = nullptr;
        if (result == ERROR_MORE_DATA || result == ERROR_IO_PENDING || result == ERROR_CONNECTION_INVALID) continue;
        break;
      } catch (...) {
        // One pass failed; the loop goes on.
        if (context) ReleaseContext(context);
      }
    }
  } catch (...) {
  }
  CoUninitialize();
  if (OnShutdown) OnShutdown(this);
}

void TvrnHTTPServerAPI::DoHTTPAPIConnect(TvrnHTTPAPIContext& aContext) {
  if (OnConnect) OnConnect(this, aContext);
}

void TvrnHTTPServerAPI::DoHTTPAPIDisconnect(TvrnHTTPAPIContext& aContext) {
  if (OnDisconnect) OnDisconnect(this, aContext);
}

void TvrnHTTPServerAPI::DoHTTPAPIAsynchronous(TvrnHTTPAPIContext& aContext, bool& Handled) {
  if (OnAsynchronous) OnAsynchronous(this, aContext, Handled);
}

Integer TvrnHTTPServerAPI::AddUrl(const std::string& aURL) {
  if (!FReqQueue || !FLibModule) return -1;
  const uint32_t result = HttpAddUrlToUrlGroup(FUrlGroupID, aURL.c_str(), 0, 0);
  Check(result);
  return static_cast<Integer>(result);
}

Integer TvrnHTTPServerAPI::RemoveUrl(const std::string& aURL) {
  if (!FReqQueue || !FLibModule) return -1;
  const uint32_t result = HttpRemoveUrlFromUrlGroup(FUrlGroupID, aURL.c_str(), 0);
  Check(result);
  return static_cast<Integer>(result);
}

void TvrnHTTPServerAPI::LogStart(const std::string& aLogFolder, THttpApiLoggingType aType,
                                 const std::string& aSoftwareName, THttpApiLoggingRollOver aRolloverType,
                                 Cardinal aRolloverSize, THttpApiLogFields aLogFields, THttpApiLoggingFlags aFlags) {
  FLogData.store(nullptr, std::memory_order_release);
  if (aLogFolder.empty()) throw TvrnWSException("LogStart(aLogFolder=\"\")");
  if (CharacterCount(aLogFolder) > cMaxLogFolder)
    throw TvrnWSException(Format("aLogFolder is too long for LogStart(%s)", {aLogFolder}));
  HTTP_LOGGING_INFO info{};
  info.Flags.Present = 1;
  info.LoggingFlags = static_cast<uint32_t>(aFlags.Bits());
  info.SoftwareName = aSoftwareName.c_str();
  info.SoftwareNameLength = Length16(aSoftwareName.size());
  info.DirectoryName = aLogFolder.c_str();
  info.DirectoryNameLength = Length16(aLogFolder.size());
  info.Format = aType;
  info.Fields = aType == hltNCSA ? cvrnHttpApiAllLogFields : static_cast<uint32_t>(aLogFields.Bits());
  info.RolloverType = aRolloverType;
  info.RolloverSize = aRolloverType == hlrSize ? aRolloverSize : 0;
  if (HttpSetUrlGroupProperty(FUrlGroupID, HttpServerLoggingProperty, &info, sizeof(info)) == NO_ERROR)
    FLogData.store(&FLogDataStorage, std::memory_order_release);
}

void TvrnHTTPServerAPI::LogStop() { FLogData.store(nullptr, std::memory_order_release); }

void TvrnHTTPServerAPI::SetTimeouts(Integer aEntityBody, Integer aDrainEntityBody, Integer aRequestQueue,
                                    Integer aIdleConnection, Integer aHeaderWait, Integer aMinSendRate) {
  if (!FUrlGroupID) return;
  HTTP_TIMEOUT_LIMIT_INFO info{};
  info.Flags.Present = 1;
  info.EntityBody = static_cast<uint16_t>(aEntityBody);
  info.DrainEntityBody = static_cast<uint16_t>(aDrainEntityBody);
  info.RequestQueue = static_cast<uint16_t>(aRequestQueue);
  info.IdleConnection = static_cast<uint16_t>(aIdleConnection);
  info.HeaderWait = static_cast<uint16_t>(aHeaderWait);
  info.MinSendRate = static_cast<uint32_t>(aMinSendRate);
  Check(HttpSetUrlGroupProperty(FUrlGroupID, HttpServerTimeoutsProperty, &info, sizeof(info)));
}

void TvrnHTTPServerAPI::SetMaxConnections(Integer aValue) {
  if (!FUrlGroupID) return;
  HTTP_CONNECTION_LIMIT_INFO limit{};
  limit.Flags.Present = 1;
  limit.MaxConnections = aValue == 0 ? HTTP_LIMIT_INFINITE : static_cast<uint32_t>(aValue);
  HTTP_QOS_SETTING_INFO qos{HttpQosSettingTypeConnectionLimit, &limit};
  Check(HttpSetUrlGroupProperty(FUrlGroupID, HttpServerQosProperty, &qos, sizeof(qos)));
}

void TvrnHTTPServerAPI::SetMaxQueuedOutput(Int64 aValue) {
  if (!FUrlGroupID) return;
  // The listener's own setting, beside the bound calls: a group it does not know (another
  // library bound in its place) keeps that library's rules.
  SetHttpApiMaxOutput(FUrlGroupID, aValue > 0 ? static_cast<uint64_t>(aValue) : 0);
}

void TvrnHTTPServerAPI::SetMaxBandwidth(Integer aValue) {
  if (!FUrlGroupID) return;
  HTTP_BANDWIDTH_LIMIT_INFO limit{};
  limit.Flags.Present = 1;
  limit.MaxBandwidth = aValue == 0 ? HTTP_LIMIT_INFINITE : aValue < 1024 ? 1024u : static_cast<uint32_t>(aValue);
  HTTP_QOS_SETTING_INFO qos{HttpQosSettingTypeBandwidth, &limit};
  Check(HttpSetServerSessionProperty(FServerSessionID, HttpServerQosProperty, &qos, sizeof(qos)));
  Check(HttpSetUrlGroupProperty(FUrlGroupID, HttpServerQosProperty, &qos, sizeof(qos)));
}

void TvrnHTTPServerAPI::ConfigureSSLCert(const std::string& aHost, Integer aPort, const std::string& aHash,
                                         const std::string& aCertStoreName) {
  if (aHash.empty()) throw TvrnWSException("Error SSL Hash not found.");
  // A digit left over would make a thumbprint of no certificate: refused rather than guessed.
  if (aHash.size() % 2 != 0) throw TvrnWSException(Win32ErrorMessage(ERROR_INVALID_PARAMETER));
  TSockAddrIn address{};
  address.Family = 2;  // AF_INET
  address.Port = htons(static_cast<uint16_t>(aPort));
  const in_addr_t host = ::inet_addr(aHost.c_str());
  std::memcpy(address.Addr, &host, sizeof(address.Addr));
  TIdBytes hash(aHash.size() / 2);
  for (size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<Byte>(HexDigit(aHash[2 * i]) * 16 + HexDigit(aHash[2 * i + 1]));
  HTTP_SERVICE_CONFIG_SSL_SET set{};
  set.KeyDesc.pIpPort = reinterpret_cast<TSockAddr*>(&address);
  set.ParamDesc.SslHashLength = static_cast<uint32_t>(hash.size());
  set.ParamDesc.pSslHash = hash.data();
  set.ParamDesc.AppId = CreateGUID();
  set.ParamDesc.pSslCertStoreName = aCertStoreName.empty() ? nullptr : aCertStoreName.c_str();
  uint32_t result = HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof(set), nullptr);
  if (result == ERROR_ALREADY_EXISTS) {
    Check(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof(set), nullptr));
    result = HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof(set), nullptr);
  }
  Check(result);
}

}  // namespace vrn
