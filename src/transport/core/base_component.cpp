/*
 * Keeps at most one instance outside design mode registered in gAntiFreeze and cuts waits on the
 * main thread into steps, so that its Process can run between them. Construction claims the slot
 * and destruction releases it. Sleep, IdleStep and DoProcess load the slot afresh at each call.
 */
#include "transport/core/base_component.h"

#include <atomic>

#include "rtl/threads.h"
#include "transport/core/exceptions.h"

namespace vrn {

void TIdAntiFreezeBase::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  if (!InDesignMode()) {
    TIdAntiFreezeBase* expected = nullptr;
    if (!gAntiFreeze.compare_exchange_strong(expected, this))
      throw EIdException("Only one TIdAntiFreeze can exist per application.");
  }
  Active = true;
  ApplicationHasPriority = true;
  IdleTimeOut = 250;
  OnlyWhenIdle = true;
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
  TIdAntiFreezeBase* self = this;
  // Clears the slot only if it holds this object, so destroying an instance that never got it
  // leaves the registered one alone.
  gAntiFreeze.compare_exchange_strong(self, nullptr);
}

bool TIdAntiFreezeBase::ShouldUse(TIdAntiFreezeBase& aAntiFreeze) { return IsMainThread() && aAntiFreeze.Active; }

void TIdAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
  if (!ShouldUse()) return;
  TIdAntiFreezeBase* af = gAntiFreeze.load();
  if (AIdle || !af->OnlyWhenIdle || AOverride) af->Process();
}

int TIdAntiFreezeBase::IdleStep() {
  TIdAntiFreezeBase* af = gAntiFreeze.load();
  return af && af->IdleTimeOut > 0 ? af->IdleTimeOut : 1;
}

void TIdAntiFreezeBase::Sleep(int ATimeout) {
  if (ATimeout < 0) ATimeout = 0;
  if (!ShouldUse()) {
    vrn::Sleep(static_cast<uint32_t>(ATimeout));
    return;
  }
  int step = IdleStep();
  // With a step of 250, a Sleep of 600 waits 250, 250 and 100 ms, calling DoProcess after each.
  while (ATimeout > step) {
    vrn::Sleep(static_cast<uint32_t>(step));
    ATimeout -= step;
    DoProcess(true, false);
  }
  vrn::Sleep(static_cast<uint32_t>(ATimeout));
  DoProcess(true, false);
}

}  // namespace vrn
