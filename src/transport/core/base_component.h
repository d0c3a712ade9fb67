// Roots of every transport component. Construction finishes in PrepareComponent, where each
// class creates its owned objects and sets its defaults; overrides call the inherited one first.
// Components are made with Make<T>(owner, ...) so that the hook reaches the most derived class.
#pragma once

#include <atomic>
#include <string>

#include "rtl/classes.h"

namespace vrn {

class TIdInitializerComponent : public TComponent {
 public:
  explicit TIdInitializerComponent(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  VRN_CLASSNAME(TIdInitializerComponent)
  void AfterConstruction() override {
    TComponent::AfterConstruction();
    PrepareComponent();
  }
  // There is no form designer or streaming here: never loading, never designing.
  bool InLoadingState() const { return ComponentState().Contains(csLoading); }
  bool InDesignMode() const { return ComponentState().Contains(csDesigning); }

 protected:
  virtual void PrepareComponent() {}
};

class TIdBaseComponent : public TIdInitializerComponent {
 public:
  explicit TIdBaseComponent(TComponent* AOwner = nullptr) : TIdInitializerComponent(AOwner) {}
  VRN_CLASSNAME(TIdBaseComponent)
  std::string Version() const { return "1.0.0.0"; }
};

// Hook through which blocking waits could keep a user interface responsive. The system defines
// it but creates no instance, so ShouldUse is false and Sleep is a plain sleep.
class TIdAntiFreezeBase : public TIdBaseComponent {
 public:
  explicit TIdAntiFreezeBase(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdAntiFreezeBase() override;
  VRN_CLASSNAME(TIdAntiFreezeBase)

  // Inline: every straight read and write asks, and there is almost never an instance.
  static bool ShouldUse() {
    TIdAntiFreezeBase* af = gAntiFreeze.load();
    return af && ShouldUse(*af);
  }
  static void DoProcess(bool AIdle = true, bool AOverride = false);
  static void Sleep(int ATimeout);
  // The step a wait is cut into while ShouldUse: the instance's IdleTimeOut (at least 1 ms).
  static int IdleStep();
  virtual void Process() = 0;

  bool Active = true;
  bool ApplicationHasPriority = true;
  int IdleTimeOut = 250;
  bool OnlyWhenIdle = true;

 protected:
  // Raises EIdException "Only one TIdAntiFreeze can exist per application." for a second one.
  void PrepareComponent() override;

 private:
  static bool ShouldUse(TIdAntiFreezeBase& aAntiFreeze);

  // The one registered anti-freeze; set and cleared on the main thread.
  static inline std::atomic<TIdAntiFreezeBase*> gAntiFreeze{nullptr};
};

}  // namespace vrn
