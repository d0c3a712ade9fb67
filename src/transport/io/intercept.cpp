/*
 * Each operation recurses down the chain, and whether the event call stands before or after that
 * recursion decides the order in which links act on an event or a chunk. Links share the same byte
 * buffer by reference, so a change made by one is what the following one sees.
 */
#include "transport/io/intercept.h"

#include "transport/core/global.h"

namespace vrn {

void TIdConnectionIntercept::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  FIsClient = true;
}

void TIdConnectionIntercept::Connect(TComponent* AConnection) {
  FConnection = AConnection;
  if (OnConnect) OnConnect(this);
  if (FIntercept) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnect) OnDisconnect(this);
  FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& VBuffer) {
  if (FIntercept) FIntercept->Receive(VBuffer);
  if (OnReceive) OnReceive(this, VBuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& VBuffer) {
  if (OnSend) OnSend(this, VBuffer);
  if (FIntercept) FIntercept->Send(VBuffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  // The walk starts at the new link itself, so a link can't be set on itself either. It runs
  // before any change, which keeps the old chain whole when it throws.
  for (TIdConnectionIntercept* link = AValue; link; link = link->FIntercept)
    if (link == this) throw EIdInterceptCircularLink(FormatInvariant(RSInterceptCircularLink, {ClassName()}));
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = AValue;
  if (FIntercept) FIntercept->FreeNotification(this);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
  TIdBaseComponent::Notification(AComponent, AOperation);
}

}  // namespace vrn
