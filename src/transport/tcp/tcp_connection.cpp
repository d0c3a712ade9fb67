/*
 * Ties one I/O handler and an optional intercept to a connection and runs command and reply
 * exchanges over them. AssignIOHandler and Notification keep the handler pointer, its cached
 * socket view and the managed flag in step, whether the handler is replaced or destroyed
 * elsewhere. A command goes through WriteCmd to the handler; GetInternalResponse then gathers the
 * reply lines into the shared last result, which CheckResponse compares with the allowed codes.
 * That result is overwritten by the next reply, so it must be read before another command is sent.
 */
#include "transport/tcp/tcp_connection.h"

#include <algorithm>

#include "transport/core/global.h"

namespace vrn {

void TIdTCPConnection::PrepareComponent() {
  TIdComponent::PrepareComponent();
  // DefaultReplyClass is virtual, so a descendant's reply class is picked up here, which a call
  // from the base constructor could not do. Both replies are made without an owner because the
  // TOwned members free them.
  FReplyClass = DefaultReplyClass();
  FGreeting.reset(FReplyClass(nullptr));
  FLastCmdResult.reset(FReplyClass(nullptr));
}

TIdReplyClass TIdTCPConnection::DefaultReplyClass() { return ReplyClassOf<TIdReplyRFC>(); }

TIdTCPConnection::~TIdTCPConnection() = default;

void TIdTCPConnection::BeforeDestruction() {
  if (FIOHandler) {
    try {
      // Closes the handler directly rather than through Disconnect, so no goodbye is sent, no
      // status is reported and OnDisconnected does not fire.
      FIOHandler->Close();
    } catch (...) {
      // Going away anyway.
    }
    SetIOHandler(nullptr);
  }
  TIdComponent::BeforeDestruction();
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove) {
    if (AComponent == FIntercept) FIntercept = nullptr;
    // The handler is already being destroyed, so it is only forgotten, not freed. The managed flag
    // goes with it; left set, it would make the connection free a later handler that belongs to
    // someone else.
    if (AComponent == FIOHandler) {
      FIOHandler = nullptr;
      FSocket = nullptr;
      FManagedIOHandler = false;
    }
  }
  TIdComponent::Notification(AComponent, AOperation);
}

TIdIOHandler* TIdTCPConnection::RequiredIOHandler() const {
  if (!FIOHandler) throw EIdNotConnected(RSNotConnected);
  return FIOHandler;
}

bool TIdTCPConnection::Connected() { return FIOHandler && FIOHandler->Connected(); }

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  if (ANotifyPeer && Connected()) {
    try {
      DisconnectNotifyPeer();
    } catch (...) {
      // The goodbye is a courtesy; the connection closes either way.
    }
  }
  // Tests Opened, not Connected, so a handler whose peer has already gone is still closed and
  // reported. The pointer is checked again because DisconnectNotifyPeer may have dropped the
  // handler. If Close raises, neither OnDisconnected nor hsDisconnected follows.
  if (FIOHandler && FIOHandler->Opened()) {
    ReportStatus(hsDisconnecting);
    FIOHandler->Close();
    DoDisconnectedEvent();
    ReportStatus(hsDisconnected);
  }
}

// Only marks the binding, so it has to be called before the Disconnect it is meant for.
void TIdTCPConnection::DrainOnClose() {
  if (TIdIOHandlerSocket* socket = FSocket)
    if (TIdSocketHandle* binding = socket->Binding()) binding->SetDrainOnClose(true);
}

void TIdTCPConnection::DoDisconnectedEvent() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler) FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  else if (ARaiseExceptionIfDisconnected) throw EIdException(RSNotConnected);
}

void TIdTCPConnection::CreateIOHandler(TIdIOHandlerClass ABaseType) {
  if (Connected()) throw EIdException(RSIOHandlerCannotChange);
  TIdIOHandler* handler =
      ABaseType ? TIdIOHandler::MakeIOHandler(ABaseType, this) : TIdIOHandler::MakeDefaultIOHandler(this);
  try {
    SetIOHandler(handler);
  } catch (...) {
    handler->Free();
    throw;
  }
  // Set only after the assignment: AssignIOHandler reads the flag to decide the fate of the
  // previous handler, and would free one the caller owns if it were already true.
  FManagedIOHandler = true;
}

TIdConnectionIntercept* TIdTCPConnection::CurrentIntercept() {
  return FIOHandler ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::AssignIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  // Checked before anything changes, so a refusal leaves both sides as they were. If the handler
  // carries intercept A, assigning B raises, while assigning A or null passes.
  if (FIOHandler && AValue && FIOHandler->Intercept() && FIOHandler->Intercept() != AValue)
    throw EIdException(RSInterceptIsDifferent);
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = AValue;
  if (FIntercept) FIntercept->FreeNotification(this);
  if (FIOHandler) FIOHandler->SetIntercept(AValue);
}

void TIdTCPConnection::AssignIOHandler(TIdIOHandler* AValue) {
  if (AValue == FIOHandler) return;
  if (AValue && FIntercept && AValue->Intercept() && AValue->Intercept() != FIntercept)
    throw EIdException(RSInterceptIsDifferent);
  TIdIOHandler* previous = FIOHandler;
  // Cleared before the previous handler is freed, so that its opRemove notification matches
  // nothing and code called meanwhile finds no half-destroyed handler.
  FIOHandler = nullptr;
  FSocket = nullptr;
  if (previous) {
    if (FManagedIOHandler) {
      FManagedIOHandler = false;
      previous->Free();
    } else {
      // An unmanaged handler lives on, so its links back to this connection are cut.
      previous->SetWorkTarget(nullptr);
      previous->RemoveFreeNotification(this);
    }
  }
  if (AValue) {
    AValue->FreeNotification(this);
    AValue->SetWorkTarget(this);
    if (FIntercept) AValue->SetIntercept(FIntercept);
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
  }
  FIOHandler = AValue;
}

// ---------------------------------------------------------------------------------------------
// Line commands
// ---------------------------------------------------------------------------------------------

void TIdTCPConnection::WriteCmd(const std::string& AOut, const IIdTextEncodingPtr& AEncoding) {
  TIdIOHandler* handler = RequiredIOHandler();
  // AdjustCmd may rewrite the line, so it works on a copy and the caller's text stays as it was.
  std::string cmd = AOut;
  AdjustCmd(cmd);
  handler->WriteLn(cmd, AEncoding);
}

int16_t TIdTCPConnection::SendCmd(const std::string& AOut, const std::vector<int16_t>& AResponse,
                                  const IIdTextEncodingPtr& AEncoding) {
  WriteCmd(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

int16_t TIdTCPConnection::SendCmd(const std::string& AOut, int16_t AResponse, const IIdTextEncodingPtr& AEncoding) {
  // -1 becomes an empty list, which accepts any code; 250 becomes the list {250}.
  return AResponse < 0 ? SendCmd(AOut, std::vector<int16_t>{}, AEncoding)
                       : SendCmd(AOut, std::vector<int16_t>{AResponse}, AEncoding);
}

std::string TIdTCPConnection::SendCmd(const std::string& AOut, const std::string& AResponse,
                                      const IIdTextEncodingPtr& AEncoding) {
  WriteCmd(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

void TIdTCPConnection::GetInternalResponse(const IIdTextEncodingPtr& AEncoding) {
  TIdIOHandler* handler = RequiredIOHandler();
  TStringList lines;
  for (;;) {
    std::string line = handler->ReadLnWait(2147483647, AEncoding);
    // Added before the test, so the end line is part of the reply: "250-first" goes on, "250 last"
    // ends it. The last result changes only after the loop, so a read that fails midway leaves the
    // earlier reply in place.
    lines.Add(line);
    if (FLastCmdResult->IsEndMarker(line)) break;
  }
  FLastCmdResult->SetFormattedReply(&lines);
}

int16_t TIdTCPConnection::GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                      const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(static_cast<int16_t>(FLastCmdResult->NumericCode()), AAllowedResponses);
}

int16_t TIdTCPConnection::GetResponse(int16_t AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
  return AAllowedResponse < 0 ? GetResponse(std::vector<int16_t>{}, AEncoding)
                              : GetResponse(std::vector<int16_t>{AAllowedResponse}, AEncoding);
}

std::string TIdTCPConnection::GetResponse(const std::string& AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(FLastCmdResult->Code(), AAllowedResponse);
}

int16_t TIdTCPConnection::CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) {
  // With {220, 250} allowed, 250 is returned and 550 raises; with an empty list 550 is returned as
  // well.
  if (!AAllowedResponses.empty() &&
      std::find(AAllowedResponses.begin(), AAllowedResponses.end(), AResponse) == AAllowedResponses.end())
    RaiseExceptionForLastCmdResult();
  return AResponse;
}

std::string TIdTCPConnection::CheckResponse(const std::string& AResponse, const std::string& AAllowedResponse) {
  if (!AAllowedResponse.empty() && !EqualsNoCase(AResponse, AAllowedResponse)) RaiseExceptionForLastCmdResult();
  return AResponse;
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() {
  FLastCmdResult->RaiseReplyError();
  // A reply class whose error does not raise still ends here.
  throw EIdException(FLastCmdResult->Text()->Text());
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult(TClassIdException AException) {
  // Expected to throw; should it return, the line below keeps the [[noreturn]] promise with a
  // plain EIdException of the same text.
  AException(FLastCmdResult->Text()->Text());
  throw EIdException(FLastCmdResult->Text()->Text());
}

void TIdTCPConnection::WriteHeader(TStrings* AHeader) {
  TIdIOHandler* handler = RequiredIOHandler();
  // A buffer that is already active belongs to an outer caller: the header joins it, and closing
  // or cancelling is left to that caller.
  const bool opened = !handler->WriteBufferingActive();
  if (opened) handler->WriteBufferOpen();
  try {
    for (int i = 0; i < AHeader->Count(); ++i) {
      std::string line = AHeader->Get(i);
      size_t eq = line.find('=');
      // Only the first "=" is the separator: "Content-Type=text/html; charset=utf-8" keeps the one
      // in its value. A line without any goes out unchanged.
      if (eq != std::string::npos) line.replace(eq, 1, ": ");
      handler->WriteLn(line);
    }
    handler->WriteLn();
    if (opened) handler->WriteBufferClose();
  } catch (...) {
    // Drops what was buffered, so the peer does not get half a header.
    if (opened) handler->WriteBufferCancel();
    throw;
  }
}

void TIdTCPConnection::WriteRFCStrings(TStrings* AStrings) { RequiredIOHandler()->WriteRFCStrings(AStrings, true); }

}  // namespace vrn
