// Root of the WebSocket pack's components: the pack's version, the state queries every
// component asks before it dispatches an event, and the hand-off of calls to the main thread
// that never lets a call run on a component that has gone.
#pragma once

#include <memory>
#include <string>

#include "engine/locks.h"
#include "engine/ws_enums.h"
#include "rtl/classes.h"
#include "rtl/threads.h"

namespace vrn {

constexpr const char* vrnPackVersion = "4.5.0";

class TvrnComponent_Base : public TComponent {
 public:
  explicit TvrnComponent_Base(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  ~TvrnComponent_Base() override;
  VRN_CLASSNAME(TvrnComponent_Base)

  void BeforeDestruction() override;

  std::string Version() const { return vrnPackVersion; }
  virtual bool IsDesigning() const { return ComponentState().Contains(csDesigning); }
  virtual bool IsDestroying() const { return ComponentState().Contains(csDestroying); }
  virtual bool IsLoading() const { return ComponentState().Contains(csLoading); }

 protected:
  // Run Method on the main thread (queued without waiting, or synchronised) as a call owned by
  // this component: once the component starts going, pending calls are dropped and a call that
  // has not started yet will not run.
  void QueueToMain(TThreadMethod Method);
  void SynchronizeWithMain(TThreadMethod Method);

 private:
  // Closes the gate and drops pending calls; idempotent.
  void DropMainThreadCalls();
  std::shared_ptr<TvrnCallGate> FCallGate = std::make_shared<TvrnCallGate>();
};

}  // namespace vrn
