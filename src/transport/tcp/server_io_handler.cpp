#include "transport/tcp/server_io_handler.h"

#include "platform/socket_errors.h"

namespace vrn {

namespace {
constexpr Integer AcceptWaitMs = 250;
// Taken in short steps, so that a stopping listener is not held up.
constexpr Integer AcceptBackOffMs = 50;
constexpr Integer AcceptBackOffStepMs = 10;

// aText with its line ends made blanks ("Socket Error # 10024 Too many open files."): it stands
// inside a sentence of its own.
std::string OneLine(const std::string& aText) {
  std::string text;
  for (const char c : aText) {
    if (c != '\r' && c != '\n') text += c;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  return text;
}

// "ClassName: message" of a failure, on one line.
std::string CauseText(const Exception& ACause) { return OneLine(ACause.ClassName() + ": " + ACause.Message()); }

// Every cause of a shortage that goes on, on one line: "cause; cause".
std::string CausesText(const TAcceptShortageNews& ANews, const Exception& ACause) {
  if (ANews.Causes.empty()) return CauseText(ACause);
  std::string text;
  for (const TAcceptShortageCause& c : ANews.Causes) text += (text.empty() ? "" : "; ") + OneLine(c.Text);
  return text;
}

// What a report of a shortage that goes on says before its counts: how long it went on, and, as
// the listener stops, until when (a shortage over before the stop is said as such).
std::string ShortageSpan(const TAcceptShortageNews& ANews) {
  const std::string elapsed = IntToStr(static_cast<int64_t>(ANews.Elapsed / 1000));
  if (!ANews.Stopped) return "Still cannot accept connections after " + elapsed + " s";
  if (ANews.Over && ANews.OverFor >= 1000)
    return "Could not accept connections until " + IntToStr(static_cast<int64_t>(ANews.OverFor / 1000)) +
           " s before it stopped, in the last " + elapsed + " s of the shortage";
  return "Could not accept connections until it stopped, in the last " + elapsed + " s";
}
}  // namespace

void ListenerBackOff(TIdThread* AListenerThread) {
  for (Integer waited = 0; waited < AcceptBackOffMs && !AListenerThread->Stopped(); waited += AcceptBackOffStepMs)
    Sleep(AcceptBackOffStepMs);
}

bool WaitForConnection(TIdSocketHandle* ASocket, TIdThread* AListenerThread) {
  if (ASocket->Select(AcceptWaitMs)) return true;
  // Once a wait, not once a connection: the cast is no cost.
  if (auto* listener = dynamic_cast<IIdListenerWaiting*>(AListenerThread)) listener->ListenerWaiting();
  return false;
}

void CheckAcceptShortage() {
  const Integer error = GStackInstance->WSGetLastError();
  if (error == WSAEMFILE || error == WSAENOBUFS) GStackInstance->RaiseSocketError(error);
}

EIdAcceptShortage::EIdAcceptShortage(const TAcceptShortageNews& ANews, const Exception& ACause)
    : EIdException(ShortageSpan(ANews) +
                   Format(": %d waited, %d %s closed unserved (%s)",
                          {static_cast<int64_t>(ANews.Waited), static_cast<int64_t>(ANews.Refused),
                           ANews.Refused == 1 ? "was" : "were", CausesText(ANews, ACause)})),
      News(ANews),
      Cause(CauseText(ACause)) {
  try {
    ACause.Raise();
  } catch (...) {
    InnerException = std::current_exception();
  }
}

// ---------------------------------------------------------------------------------------------
// TIdServerIOHandler
// ---------------------------------------------------------------------------------------------

TIdIOHandler* TIdServerIOHandler::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread, TIdYarn* AYarn) {
  (void)ASocket;
  (void)AListenerThread;
  (void)AYarn;
  return nullptr;
}

TIdIOHandler* TIdServerIOHandler::MakeClientIOHandler(TIdYarn* AYarn) {
  (void)AYarn;
  return nullptr;
}

void TIdServerIOHandler::SetScheduler(TIdScheduler* AScheduler) {
  if (AScheduler == FScheduler) return;
  if (FScheduler) FScheduler->RemoveFreeNotification(this);
  FScheduler = AScheduler;
  if (FScheduler) FScheduler->FreeNotification(this);
}

void TIdServerIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FScheduler) FScheduler = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

// ---------------------------------------------------------------------------------------------
// TIdServerIOHandlerSocket
// ---------------------------------------------------------------------------------------------

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                               TIdYarn* AYarn) {
  (void)AYarn;
  Assert(ASocket != nullptr, "Accept needs the listening binding");
  Assert(AListenerThread != nullptr, "Accept needs the listener thread");
  Assert(static_cast<bool>(IOHandlerSocketClass), "IOHandlerSocketClass must be set");
  TOwned<TIdIOHandlerSocket> handler(IOHandlerSocketClass(nullptr));
  handler->Open();
  while (!AListenerThread->Stopped()) {
    if (!WaitForConnection(ASocket, AListenerThread) || AListenerThread->Stopped()) continue;
    if (handler->Binding()->Accept(ASocket->Handle())) {
      handler->AfterAccept();
      return handler.release();
    }
    CheckAcceptShortage();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TIdServerIOHandlerStack
// ---------------------------------------------------------------------------------------------

void TIdServerIOHandlerStack::PrepareComponent() {
  TIdServerIOHandlerSocket::PrepareComponent();
  IOHandlerSocketClass = [](TComponent* AOwner) -> TIdIOHandlerSocket* { return Make<TIdIOHandlerStack>(AOwner); };
}

TIdIOHandler* TIdServerIOHandlerStack::MakeClientIOHandler(TIdYarn* AYarn) {
  (void)AYarn;
  return IOHandlerSocketClass(nullptr);
}

}  // namespace vrn
