/*
 * Keeps the connection settings in fields of the client and writes them through to the I/O
 * handler, so they can be set before a handler exists and survive a change of handler. The setters
 * store first, then forward if a handler is there; AssignIOHandler and Connect copy the whole set
 * again through CopySettings. Connect validates, makes a managed handler when none is assigned,
 * opens it and announces the connection, closing the handler again if one of these later steps
 * fails.
 */
#include "transport/tcp/tcp_client.h"

namespace vrn {

void TIdTCPClientCustom::PrepareComponent() {
  TIdTCPConnection::PrepareComponent();
  FIPVersion = Id_IPv4;
  FConnectTimeout = 0;
  FReadTimeout = IdTimeoutDefault;
  FReuseSocket = rsOSDependent;
  FUseNagle = true;
  FLingerState = -1;
}

TIdIOHandler* TIdTCPClientCustom::CreateDefaultIOHandler() { return TIdIOHandler::MakeDefaultIOHandler(this); }

void TIdTCPClientCustom::CopySettings(TIdIOHandler* AHandler) {
  AHandler->SetPort(FPort);
  AHandler->SetHost(FHost);
  AHandler->SetConnectTimeout(FConnectTimeout);
  AHandler->SetReadTimeout(FReadTimeout);
  // A handler of another kind gets only the four settings above. The events are overwritten too,
  // so one left empty on the client clears an event set directly on the handler.
  if (auto* socket = dynamic_cast<TIdIOHandlerSocket*>(AHandler)) {
    socket->SetBoundIP(FBoundIP);
    socket->SetBoundPort(FBoundPort);
    socket->SetBoundPortMin(FBoundPortMin);
    socket->SetBoundPortMax(FBoundPortMax);
    socket->SetIPVersion(FIPVersion);
    socket->SetReuseSocket(FReuseSocket);
    socket->SetUseNagle(FUseNagle);
    socket->SetLingerState(FLingerState);
    socket->OnBeforeBind = OnBeforeBind;
    socket->OnAfterBind = OnAfterBind;
    socket->OnSocketAllocated = OnSocketAllocated;
  }
}

void TIdTCPClientCustom::AssignIOHandler(TIdIOHandler* AValue) {
  TIdTCPConnection::AssignIOHandler(AValue);
  if (AValue) CopySettings(AValue);
}

void TIdTCPClientCustom::Connect() {
  if (Connected()) throw EIdAlreadyConnected(RSAlreadyConnected);
  if (FHost.empty()) throw EIdHostRequired(RSHostRequired);
  if (FPort == 0) throw EIdPortRequired(RSPortRequired);
  if (!IOHandler()) {
    TIdIOHandler* handler = CreateDefaultIOHandler();
    SetIOHandler(handler);
    SetManagedIOHandler(true);
    handler->OnStatus = OnStatus;  // resolve and connect statuses reach the client's listener
  }
  try {
    TIdIOHandler* handler = IOHandler();
    // Has to precede CopySettings, whose SetHost and SetPort then override what the destination
    // said.
    if (!FDestination.empty()) handler->SetDestination(FDestination);
    CopySettings(handler);
    handler->Open();
    // Still inside the try: an exception from the intercept, a status listener or OnConnected
    // undoes a connection that was already open.
    if (TIdConnectionIntercept* intercept = handler->Intercept()) intercept->Connect(this);
    ReportStatus(hsConnected, {FHost});
    DoConnectedEvent();
  } catch (...) {
    // Asked for afresh, as an event fired during the attempt may have replaced or freed the
    // handler.
    if (TIdIOHandler* handler = IOHandler()) {
      try {
        handler->Close();
      } catch (...) {
        // The connect's own error is the one to report.
      }
      // What a refusing proxy sent past its answer is nobody's input; left buffered it would
      // keep the client counted as connected.
      handler->InputBuffer()->Clear();
      // Frees a managed handler, so that the next Connect makes a new one; a handler the user
      // manages stays assigned for the retry.
      if (ManagedIOHandler()) SetIOHandler(nullptr);
    }
    throw;
  }
}

// The host is stored before Connect makes its checks, so it stays changed even when
// EIdAlreadyConnected is raised.
void TIdTCPClientCustom::Connect(const std::string& AHost) {
  SetHost(AHost);
  Connect();
}

void TIdTCPClientCustom::Connect(const std::string& AHost, Word APort) {
  SetHost(AHost);
  SetPort(APort);
  Connect();
}

std::string TIdTCPClientCustom::ConnectAndGetAll() {
  Connect();
  std::string result;
  try {
    result = IOHandler()->AllData();
  } catch (...) {
    Disconnect();
    throw;
  }
  Disconnect();
  return result;
}

void TIdTCPClientCustom::DoConnectedEvent() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::AssignHost(const std::string& AValue) {
  FHost = AValue;
  if (IOHandler()) IOHandler()->SetHost(AValue);
}

void TIdTCPClientCustom::AssignPort(Word AValue) {
  FPort = AValue;
  if (IOHandler()) IOHandler()->SetPort(AValue);
}

void TIdTCPClientCustom::AssignIPVersion(TIdIPVersion AValue) {
  FIPVersion = AValue;
  if (Socket()) Socket()->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(Integer AValue) {
  FConnectTimeout = AValue;
  if (IOHandler()) IOHandler()->SetConnectTimeout(AValue);
}

// The handler's value wins but does not flow back into the field: with 5000 set here and then 100
// set on the handler itself, this gives 100 until the next CopySettings writes 5000 again.
Integer TIdTCPClientCustom::ReadTimeout() const { return IOHandler() ? IOHandler()->ReadTimeout() : FReadTimeout; }

void TIdTCPClientCustom::SetReadTimeout(Integer AValue) {
  FReadTimeout = AValue;
  if (IOHandler()) IOHandler()->SetReadTimeout(AValue);
}

void TIdTCPClientCustom::SetBoundIP(const std::string& AValue) {
  FBoundIP = AValue;
  if (Socket()) Socket()->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(Word AValue) {
  FBoundPort = AValue;
  if (Socket()) Socket()->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetBoundPortMin(Word AValue) {
  FBoundPortMin = AValue;
  if (Socket()) Socket()->SetBoundPortMin(AValue);
}

void TIdTCPClientCustom::SetBoundPortMax(Word AValue) {
  FBoundPortMax = AValue;
  if (Socket()) Socket()->SetBoundPortMax(AValue);
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const { return Socket() ? Socket()->ReuseSocket() : FReuseSocket; }

// Without a socket handler the value waits in the field until CopySettings meets one.
void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
  FReuseSocket = AValue;
  if (Socket()) Socket()->SetReuseSocket(AValue);
}

bool TIdTCPClientCustom::UseNagle() const { return Socket() ? Socket()->UseNagle() : FUseNagle; }

void TIdTCPClientCustom::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (Socket()) Socket()->SetUseNagle(AValue);
}

void TIdTCPClientCustom::SetLingerState(Integer AValue) {
  FLingerState = AValue;
  if (Socket()) Socket()->SetLingerState(AValue);
}

}  // namespace vrn
