/*
 * Turns status codes into event texts and counts read and write progress separately, each mode
 * with its own nesting level and running total. Work calls go to the work target when one is set,
 * and otherwise update the local counters and fire the local events. Status reports are not
 * forwarded.
 */
#include "transport/socket/network_component.h"

#include "transport/core/global.h"
#include "transport/socket/stack.h"

namespace vrn {

namespace {
const char* StatusText(TIdStatus AStatus) {
  switch (AStatus) {
    case hsResolving:
      return RSStatusResolving;
    case hsConnecting:
      return RSStatusConnecting;
    case hsConnected:
      return RSStatusConnected;
    case hsDisconnecting:
      return RSStatusDisconnecting;
    case hsDisconnected:
      return RSStatusDisconnected;
    // The remaining statuses have no wording of their own, so the caller's first argument becomes
    // the whole text.
    default:
      return RSStatusText;
  }
}
}  // namespace

void TIdComponent::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  TIdStack::IncUsage();
  // Set only once IncUsage has returned, so an exception there leaves the destructor nothing to
  // give back.
  FHasStackUsage = true;
}

TIdComponent::~TIdComponent() {
  SetWorkTarget(nullptr);
  // Released last, and only when taken: a component whose preparation failed holds none.
  if (FHasStackUsage) TIdStack::DecUsage();
}

void TIdComponent::SetWorkTarget(TIdComponent* AValue) {
  if (FWorkTarget == AValue) return;
  if (FWorkTarget) FWorkTarget->RemoveFreeNotification(this);
  FWorkTarget = AValue;
  if (FWorkTarget) FWorkTarget->FreeNotification(this);
}

void TIdComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  // Cleared directly because the target is already being destroyed; later work is counted here
  // again.
  if (AOperation == opRemove && AComponent == FWorkTarget) FWorkTarget = nullptr;
  TIdBaseComponent::Notification(AComponent, AOperation);
}

void TIdComponent::ReportStatus(TIdStatus AStatus) { ReportStatus(AStatus, {""}); }

void TIdComponent::ReportStatus(TIdStatus AStatus, std::initializer_list<TVarRec> AArgs) {
  if (OnStatus) OnStatus(this, AStatus, FormatInvariant(StatusText(AStatus), AArgs));
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, Int64 ASize) {
  if (FWorkTarget) {
    FWorkTarget->BeginWork(AWorkMode, ASize);
    return;
  }
  TWorkInfo& info = FWorkInfos[AWorkMode];
  // BeginWork with 100, then a nested one with 40, keeps the maximum at 100; DoWork of 30 and 20
  // then reports 30 and 50.
  if (++info.Level == 1) {
    info.CountMax = ASize;
    info.Count = 0;
    if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
  }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, Int64 ACount) {
  if (FWorkTarget) {
    FWorkTarget->DoWork(AWorkMode, ACount);
    return;
  }
  TWorkInfo& info = FWorkInfos[AWorkMode];
  if (info.Level < 1) return;
  info.Count += ACount;
  if (OnWork) OnWork(this, AWorkMode, info.Count);
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget) {
    FWorkTarget->EndWork(AWorkMode);
    return;
  }
  TWorkInfo& info = FWorkInfos[AWorkMode];
  // Fired before the level drops, so WorkCounted still returns true inside the handler.
  if (info.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
  --info.Level;
}

}  // namespace vrn
