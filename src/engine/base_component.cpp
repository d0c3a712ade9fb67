/*
 * Routes a component's main-thread calls through one gate, which both BeforeDestruction and the
 * destructor close.
 */
#include "engine/base_component.h"

namespace vrn {

TvrnComponent_Base::~TvrnComponent_Base() { DropMainThreadCalls(); }

void TvrnComponent_Base::BeforeDestruction() {
  TComponent::BeforeDestruction();
  DropMainThreadCalls();
}

void TvrnComponent_Base::DropMainThreadCalls() {
  // Closing comes first: in the other order, a call queued between the two steps would escape the
  // removal.
  FCallGate->Close();
  TThread::RemoveQueuedEvents(this);
}

void TvrnComponent_Base::QueueToMain(TThreadMethod Method) {
  FCallGate->Queue(this, std::move(Method));
}

void TvrnComponent_Base::SynchronizeWithMain(TThreadMethod Method) {
  FCallGate->Synchronize(this, std::move(Method));
}

}  // namespace vrn
