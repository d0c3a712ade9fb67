#include "transport/tcp/tcp_server.h"

#include <exception>
#include <new>

#include "platform/socket_errors.h"

namespace vrn {

namespace {
constexpr uint32_t ContextsFreedPollMs = 5;

// Runs AStep; a failure is kept in VFirst (when it is the first) instead of propagating.
template <class F>
void KeepFirstFailure(std::exception_ptr& VFirst, F&& AStep) {
  try {
    AStep();
  } catch (...) {
    if (!VFirst) VFirst = std::current_exception();
  }
}

// Whether AException, being handled, is a want of memory: the standard library's, or an
// Exception of its words. Allocates nothing.
bool IsMemoryFailure(Exception& AException) {
  if (AException.Message() == std::bad_alloc().what()) return true;
  if (std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      return true;
    } catch (...) {
    }
  }
  return false;
}

// What a listener's failure says ran out, for its shortage: memory (the socket error 10055, a
// want of it in the pass or in a connection's first read), descriptors (10024); empty for any
// other failure, whose text names its cause.
std::string ShortageResource(const Exception& AException) {
  if (dynamic_cast<const EIdOutOfMemory*>(&AException)) return "memory";
  if (const auto* socket = dynamic_cast<const EIdSocketError*>(&AException)) {
    if (socket->LastError() == WSAENOBUFS) return "memory";
    if (socket->LastError() == WSAEMFILE) return "descriptors";
  }
  return "";
}

// Whether AException, which ended AContext's connection and is being handled, is a want of
// memory that closed it before anything was read from it: a connection its listener could not
// serve. Allocates nothing: memory is short.
bool ClosedUnservedForMemory(TIdContext* AContext, Exception& AException) {
  if (!IsMemoryFailure(AException)) return false;
  // A connection that was read from was served, whatever ended it.
  TIdTCPConnection* connection = AContext ? AContext->Connection() : nullptr;
  TIdIOHandler* io = connection ? connection->IOHandler() : nullptr;
  return !io || io->TransportReads() == 0;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdServerContext
// ---------------------------------------------------------------------------------------------

TIdServerContext::~TIdServerContext() {
  // Everything the context owns goes first: the server counts the context as gone only when
  // nothing of it can touch the server any more.
  ReleaseResources();
  if (FServer) FServer->ContextFreed();
}

void TIdServerContext::SetServer(TIdCustomTCPServer* AValue) {
  if (AValue == FServer) return;
  if (FServer) FServer->ContextFreed();
  FServer = AValue;
  if (FServer) FServer->ContextCreated();
}

// ---------------------------------------------------------------------------------------------
// TIdListenerThread
// ---------------------------------------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true, true, ""), FServer(AServer), FBinding(ABinding) {}

void TIdListenerThread::PrepareRun() {
  TIdThread::PrepareRun();
  if (OnBeforeRun) OnBeforeRun(this);
}

void TIdListenerThread::Run() {
  Assert(FServer != nullptr, "A listener thread needs its server");
  FServer->AcceptConnection(this);
}

void TIdListenerThread::ListenerWaiting() {
  try {
    FServer->CountUnserved(this, *FShortage);
  } catch (...) {
    // Nothing of an accept pass may end the listener.
  }
}

void TIdListenerThread::AfterRun() {
  TIdThread::AfterRun();
  if (FBinding) FBinding->CloseSocket();
}

// ---------------------------------------------------------------------------------------------
// TIdCustomTCPServer: set-up and properties
// ---------------------------------------------------------------------------------------------

void TIdCustomTCPServer::PrepareComponent() {
  TIdComponent::PrepareComponent();
  FBindings = std::make_unique<TIdSocketHandles>(this);
  FContexts = std::make_unique<TIdContextList>();
  FListenerThreads = std::make_unique<TIdThreadSafeObjectList<TIdListenerThread>>();
  FContextClass = [](TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextList* AList) -> TIdServerContext* {
    return Make<TIdServerContext>(AConnection, AYarn, AList);
  };
  FTerminateWaitTime = 5000;
  FListenQueue = Id_SOMAXCONN;
  FUseNagle = true;
}

TIdCustomTCPServer::~TIdCustomTCPServer() = default;

void TIdCustomTCPServer::BeforeDestruction() {
  try {
    AssignActive(false);
  } catch (...) {
    // Going away anyway; everything the stop could reach has been stopped.
  }
  AssignIOHandler(nullptr);
  TIdComponent::BeforeDestruction();
}

void TIdCustomTCPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove) {
    if (AComponent == FScheduler) {
      FScheduler = nullptr;
      FImplicitScheduler = false;
    }
    if (AComponent == FIntercept) FIntercept = nullptr;
    if (AComponent == FIOHandler) {
      FIOHandler = nullptr;
      FImplicitIOHandler = false;
    }
  }
  TIdComponent::Notification(AComponent, AOperation);
}

template <class T>
void TIdCustomTCPServer::ReplaceReference(T*& VField, bool& VImplicit, T* AValue) {
  T* previous = VField;
  VField = nullptr;
  if (previous) {
    if (VImplicit) {
      VImplicit = false;
      previous->Free();
    } else {
      previous->RemoveFreeNotification(this);
    }
  }
  VField = AValue;
  if (VField) VField->FreeNotification(this);
}

void TIdCustomTCPServer::AssignActive(bool AValue) {
  if (InDesignMode() || InLoadingState()) {
    FActive.store(AValue);
    return;
  }
  if (AValue == FActive.load()) return;
  if (!AValue) {
    FActive.store(false);
    StopServer();
    return;
  }
  ValidateActivation();
  try {
    StartServer();
  } catch (...) {
    // The stop undoes whatever the start got done; the start's failure is what the caller sees.
    FActive.store(true);
    try {
      AssignActive(false);
    } catch (...) {
      // The start's failure is the one that leaves.
    }
    throw;
  }
  FActive.store(true);
}

void TIdCustomTCPServer::AssignBindings(TIdSocketHandles* AValue) { FBindings->Assign(AValue); }

void TIdCustomTCPServer::AssignDefaultPort(Word AValue) { FBindings->SetDefaultPort(AValue); }

void TIdCustomTCPServer::AssignIntercept(TIdServerIntercept* AValue) {
  if (AValue == FIntercept) return;
  bool implicit = false;
  ReplaceReference(FIntercept, implicit, AValue);
}

void TIdCustomTCPServer::AssignIOHandler(TIdServerIOHandler* AValue) {
  if (AValue == FIOHandler) return;
  ReplaceReference(FIOHandler, FImplicitIOHandler, AValue);
  if (FIOHandler) FIOHandler->SetScheduler(FScheduler);
}

void TIdCustomTCPServer::AssignScheduler(TIdScheduler* AValue) {
  if (AValue == FScheduler) return;
  if (Active()) throw EIdException(RSTCPServerSchedulerAlreadyActive);
  ReplaceReference(FScheduler, FImplicitScheduler, AValue);
  if (FIOHandler) FIOHandler->SetScheduler(FScheduler);
}

// ---------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------

void TIdCustomTCPServer::StartServer() {
  if (FBindings->Count() == 0) {
    // Unconfigured: the default port on every IP version the machine has.
    TIdSocketHandle* binding = FBindings->Add();
    if (binding->IPVersion() == Id_IPv4) {
      if (GStackInstance->SupportsIPv6()) FBindings->Add()->SetIPVersion(Id_IPv6);
    } else if (GStackInstance->SupportsIPv4()) {
      FBindings->Add()->SetIPVersion(Id_IPv4);
    }
  }
  if (!FIOHandler) {
    AssignIOHandler(Make<TIdServerIOHandlerStack>(this));
    FImplicitIOHandler = true;
  }
  FIOHandler->Init();
  if (!FScheduler) {
    TIdScheduler* scheduler = Make<TIdSchedulerOfThreadDefault>(this);
    AssignScheduler(scheduler);
    FImplicitScheduler = true;
    scheduler->SetName(Name() + RSTCPServerSchedulerNameSuffix);
  }
  FScheduler->Init();
  StartListening();
}

void TIdCustomTCPServer::StopServer() {
  FStopping.store(true);
  StopListening();
  try {
    DisconnectAllContexts();
  } catch (...) {
    ReportStoppedShortages();
    FStopping.store(false);
    if (FImplicitScheduler) AssignScheduler(nullptr);
    throw;
  }
  // Once the connections are gone: one closed unserved meanwhile is counted too.
  ReportStoppedShortages();
  FStopping.store(false);
  if (FImplicitScheduler) AssignScheduler(nullptr);
  if (FIOHandler) FIOHandler->Shutdown();
}

void TIdCustomTCPServer::CloseBindingSockets(int AFrom) {
  for (int i = FBindings->Count() - 1; i >= AFrom; --i) FBindings->Items(i)->CloseSocket();
}

void TIdCustomTCPServer::StartListening() {
  TIdListLock<TIdListenerThread> listeners(FListenerThreads.get());
  const int first = listeners->Count();
  int bound = first;
  try {
    for (; bound < FBindings->Count(); ++bound) {
      TIdSocketHandle* binding = FBindings->Items(bound);
      binding->AllocateSocket();
      if (FReuseSocket != rsOSDependent) binding->SetReuseSocket(FReuseSocket);
      DoBeforeBindEvent(binding);
      binding->Bind();
      binding->SetUseNagle(FUseNagle);
    }
  } catch (...) {
    // The failing binding's socket too: a socket bound to nothing is of no use to anyone.
    CloseBindingSockets(first);
    throw;
  }
  if (bound > first) DoAfterBindEvent();

  const std::string baseName = Name().empty() ? std::string(RSTCPServerDefaultName) : Name();
  int index = first;
  try {
    for (; index < FBindings->Count(); ++index) {
      TIdSocketHandle* binding = FBindings->Items(index);
      binding->Listen(FListenQueue);
      TOwned<TIdListenerThread> thread(Make<TIdListenerThread>(this, binding));
      thread->SetName(baseName + RSTCPServerListenerName + IntToStr(index + 1));
      thread->OnBeforeRun = [this](TIdThread* AThread) { DoBeforeListenerRunEvent(AThread); };
      thread->SetPriority(tpHighest);
      listeners->Add(thread.get());
      // Listed first, so StopListening ends it even when it cannot be started.
      thread.release()->Start();
    }
  } catch (...) {
    CloseBindingSockets(index);
    throw;
  }
}

void TIdCustomTCPServer::StopListening() {
  StopListenerThreads();
  // A stop of the server says them once its connections are gone.
  if (!FStopping.load()) ReportStoppedShortages();
}

void TIdCustomTCPServer::StopListenerThreads() {
  TIdListLock<TIdListenerThread> listeners(FListenerThreads.get());
  while (listeners->Count() > 0) {
    TIdListenerThread* thread = listeners->Items(0);
    TIdSocketHandle* binding = thread->Binding();
    thread->Terminate();
    // The accept wait notices the stop within its poll interval. The socket is closed only
    // once the thread has ended: its number must not be reused while the thread may still
    // accept on it.
    std::shared_ptr<TIdListenerShortage> shortage = thread->FShortage;
    thread->Free();
    if (binding) binding->CloseSocket();
    listeners->Delete(0);
    std::lock_guard<std::mutex> g(FStoppedLock);
    FStoppedShortages.push_back(std::move(shortage));
  }
}

void TIdCustomTCPServer::ReportStoppedShortages() {
  std::vector<std::shared_ptr<TIdListenerShortage>> stopped;
  {
    std::lock_guard<std::mutex> g(FStoppedLock);
    stopped.swap(FStoppedShortages);
  }
  for (const std::shared_ptr<TIdListenerShortage>& shortage : stopped) {
    try {
      CountUnserved(nullptr, *shortage);
      TAcceptShortageNews news;
      if (!shortage->Shortage.Stopped(GetTickCount64(), news)) continue;
      // Reported with the first cause it names as the failure at hand.
      auto report = [&](const Exception& ACause) {
        EIdAcceptShortage last(news, ACause);
        DoListenExceptionEvent(nullptr, last);
      };
      const TAcceptShortageCause& first = news.Causes.front();
      if (!first.Error) {
        report(EIdException(first.Text));
        continue;
      }
      try {
        std::rethrow_exception(first.Error);
      } catch (const Exception& cause) {
        report(cause);
      }
    } catch (...) {
      // What a handler raises does not stop the stop.
    }
  }
}

void TIdCustomTCPServer::DisconnectAllContexts() {
  std::exception_ptr failure;
  {
    TIdListLock<TIdContext> contexts(FContexts.get());
    for (TIdContext* context : *contexts) {
      Assert(context->Connection() != nullptr, "A server context must have a connection");
      // Every connection is closed even when one of them fails to: an open one would keep
      // its yarn, and the stop, waiting for ever.
      KeepFirstFailure(failure, [&] { DisconnectContext(context); });
    }
  }
  if (FScheduler) KeepFirstFailure(failure, [&] { FScheduler->TerminateAllYarns(); });
  WaitForContextsFreed();
  if (failure) std::rethrow_exception(failure);
}

void TIdCustomTCPServer::WaitForContextsFreed() {
  // A released yarn's thread still fires OnException and frees its context afterwards.
  while (FLiveContexts.load() > 0) SleepServingMainThread(ContextsFreedPollMs);
}

// ---------------------------------------------------------------------------------------------
// The accept pass
// ---------------------------------------------------------------------------------------------

void TIdCustomTCPServer::AcceptConnection(TIdListenerThread* AThread) {
  Assert(FIOHandler != nullptr, "A listening server needs its I/O handler");
  Assert(FScheduler != nullptr, "A listening server needs its scheduler");
  TIdYarn* yarn = nullptr;
  TIdTCPConnection* connection = nullptr;
  TIdServerContext* context = nullptr;
  // Its connections closed unserved since it last looked are counted, and said, first.
  try {
    CountUnserved(AThread, *AThread->FShortage);
  } catch (...) {
    // Nothing of an accept pass may end the listener.
  }
  // A connection was taken from the queue: a failure from here on closes it.
  bool accepted = false;
  try {
    yarn = FScheduler->AcquireYarn();
    TOwned<TIdIOHandler> handler(FIOHandler->Accept(AThread->Binding(), AThread, yarn));
    if (!handler) {
      AThread->Stop();
      Abort();
    }
    accepted = true;
    connection = Make<TIdTCPConnection>(nullptr);
    connection->SetIOHandler(handler.get());
    connection->SetManagedIOHandler(true);
    TIdIOHandler* io = handler.release();
    if (FMaxConnections > 0 && !FContexts->IsCountLessThan(static_cast<Cardinal>(FMaxConnections))) {
      ConnectionLimitReached(io);
      connection->Disconnect();
      Abort();
    }
    context = FContextClass(connection, yarn, FContexts.get());
    context->SetServer(this);
    context->OnBeforeRun = [this](TIdContext* AContext) { ContextBeforeRun(AContext); };
    context->OnRun = [this](TIdContext* AContext) { return ExecuteContext(AContext); };
    context->OnAfterRun = [this](TIdContext* AContext) { ContextAfterRun(AContext); };
    context->FUnserved = AThread->FShortage->Unserved;
    context->OnException = [this](TIdContext* AContext, Exception& AException) {
      if (ClosedUnservedForMemory(AContext, AException)) AContext->ClosedUnserved();
      DoExceptionEvent(AContext, AException);
    };
    DoContextCreatedEvent(context);
    // From here the yarn owns the context, and the context the connection, whatever happens.
    TIdServerContext* task = context;
    context = nullptr;
    connection = nullptr;
    FScheduler->StartYarn(yarn, task);
    TAcceptShortage& shortage = AThread->FShortage->Shortage;
    if (shortage.Waiting()) {
      // Served after a shortage: it waited, and so may the next unless nobody is left.
      shortage.Accepted();
      if (!AThread->Binding()->Select(0)) shortage.Drained();
    }
  } catch (...) {
    try {
      HandleCurrentException([&](Exception& AException) {
        if (context) {
          context->SetOwnsConnection(false);
          context->Free();
        }
        if (connection) connection->Free();
        if (yarn) FScheduler->TerminateYarn(yarn);
        if (!dynamic_cast<EAbort*>(&AException)) {
          // A want of memory in the pass itself is the listener's shortage, as one that closes a
          // connection it accepted is (the standard library's own failure has no class of ours).
          if (!dynamic_cast<EIdOutOfMemory*>(&AException) && IsMemoryFailure(AException)) {
            EIdOutOfMemory memory(accepted ? RSOutOfMemory : RSOutOfMemoryAccepting);
            ShortageFailure(AThread, *AThread->FShortage, accepted, memory);
          } else {
            ShortageFailure(AThread, *AThread->FShortage, accepted, AException);
          }
          // Nor may a failure that repeats turn the listener into a spinning loop of failures.
          ListenerBackOff(AThread);
        }
      });
    } catch (...) {
      // Nothing of an accept pass may end the listener.
    }
  }
}

void TIdCustomTCPServer::ShortageFailure(TIdListenerThread* AThread, TIdListenerShortage& AShortage, bool AAccepted,
                                         Exception& AException) {
  // A failure that repeats pass after pass while a shortage lasts (no descriptor, no thread, no
  // memory) is reported when it begins, when another cause first comes, and then at most once a
  // minute with every cause and what it cost since. Memory is one cause, whether the accept, the
  // pass or a connection's first read found it short.
  std::exception_ptr error;
  try {
    AException.Raise();
  } catch (...) {
    error = std::current_exception();
  }
  TAcceptShortageNews news;
  if (!AShortage.Shortage.Failed(GetTickCount64(), AException.ClassName() + ": " + AException.Message(), AAccepted,
                                 news, error, ShortageResource(AException)))
    return;
  if (news.Again) {
    EIdAcceptShortage again(news, AException);
    DoListenExceptionEvent(AThread, again);
  } else {
    DoListenExceptionEvent(AThread, AException);
  }
}

void TIdCustomTCPServer::CountUnserved(TIdListenerThread* AThread, TIdListenerShortage& AShortage) {
  uint64_t unserved = AShortage.Unserved->exchange(0);
  if (unserved == 0) return;
  EIdOutOfMemory failure(RSOutOfMemory);
  for (; unserved > 0; --unserved) ShortageFailure(AThread, AShortage, true, failure);
}

// ---------------------------------------------------------------------------------------------
// Connection life
// ---------------------------------------------------------------------------------------------

void TIdCustomTCPServer::ContextBeforeRun(TIdContext* AContext) {
  // A connection accepted just before a stop may join Contexts after the stop has disconnected
  // the listed ones; it closes itself then, or the stop would wait for it for ever.
  if (FStopping.load()) DisconnectContext(AContext);
  if (TIdServerIntercept* serverIntercept = FIntercept) {
    TIdTCPConnection* connection = AContext->Connection();
    TIdConnectionIntercept* intercept = serverIntercept->Accept(connection);
    try {
      connection->IOHandler()->SetIntercept(intercept);
    } catch (...) {
      FreeObject(intercept);
      throw;
    }
    if (intercept) intercept->Connect(connection);
  }
  DoConnectEvent(AContext);
}

void TIdCustomTCPServer::ContextAfterRun(TIdContext* AContext) {
  std::exception_ptr failure;
  KeepFirstFailure(failure, [&] { DoDisconnectEvent(AContext); });
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler* handler = connection ? connection->IOHandler() : nullptr;
  if (handler && handler->Intercept()) {
    // Under the Contexts lock: a stopping server disconnects this context under that lock, and
    // its close must not reach an intercept that is being freed here.
    TIdListLock<TIdContext> contexts(FContexts.get());
    TIdConnectionIntercept* intercept = handler->Intercept();
    KeepFirstFailure(failure, [&] { intercept->Disconnect(); });
    handler->SetIntercept(nullptr);
    intercept->Free();
  }
  if (failure) std::rethrow_exception(failure);
}

bool TIdCustomTCPServer::ExecuteContext(TIdContext* AContext) {
  if (!AContext || !AContext->Connection()) return false;
  TIdIOHandler* io = AContext->Connection()->IOHandler();
  const UInt64 reads = io ? io->TransportReads() : 0;
  if (OnExecute) OnExecute(AContext);
  // A close that comes after this pass's read is the next pass's read to find.
  if (io && io == AContext->Connection()->IOHandler() && io->TransportReads() != reads && io->Opened() &&
      !io->ClosedGracefully())
    return true;
  return AContext->Connection()->Connected();
}

void TIdCustomTCPServer::DisconnectContext(TIdContext* AContext) { AContext->Connection()->Disconnect(false); }

void TIdCustomTCPServer::WriteGreeting(TIdContext* AContext, TIdReply* AGreeting) {
  AContext->Connection()->IOHandler()->Write(AGreeting->FormattedReply());
}

TIdTCPConnection* TIdCustomTCPServer::NewConnection() { return Make<TIdTCPConnection>(nullptr); }

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

void TIdCustomTCPServer::DoContextCreatedEvent(TIdContext* AContext) {
  if (OnContextCreated) OnContextCreated(AContext);
}

void TIdCustomTCPServer::DoBeforeBindEvent(TIdSocketHandle* AHandle) {
  if (OnBeforeBind) OnBeforeBind(AHandle);
}

void TIdCustomTCPServer::DoAfterBindEvent() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdCustomTCPServer::DoBeforeListenerRunEvent(TIdThread* AThread) {
  if (OnBeforeListenerRun) OnBeforeListenerRun(AThread);
}

void TIdCustomTCPServer::DoConnectEvent(TIdContext* AContext) {
  if (OnConnect) OnConnect(AContext);
}

void TIdCustomTCPServer::DoDisconnectEvent(TIdContext* AContext) {
  if (OnDisconnect) OnDisconnect(AContext);
}

void TIdCustomTCPServer::DoExceptionEvent(TIdContext* AContext, Exception& AException) {
  if (OnException) OnException(AContext, AException);
}

void TIdCustomTCPServer::DoListenExceptionEvent(TIdListenerThread* AThread, Exception& AException) {
  if (OnListenException) OnListenException(AThread, AException);
}

// ---------------------------------------------------------------------------------------------
// TIdTCPServer
// ---------------------------------------------------------------------------------------------

void TIdTCPServer::ValidateActivation() {
  TIdCustomTCPServer::ValidateActivation();
  if (!OnExecute) throw EIdTCPNoOnExecute(RSNoOnExecute);
}

}  // namespace vrn
