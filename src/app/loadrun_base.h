// The runners' common base: the Active flag the main thread waits on and the console log.
// Each runner class has one process-wide instance, made by its accessor on first use and freed
// by FreeRunners(), which main calls before the process ends so that no runner thread outlives
// the program's own teardown.
#pragma once

#include <atomic>
#include <string>

#include "rtl/classes.h"

namespace vrn {

// The server runners' methods.
enum TvrnLrunServerMethods : uint8_t { lrwsEcho };

class TvrnLoadrun_Base : public TComponent {
 public:
  explicit TvrnLoadrun_Base(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  VRN_CLASSNAME(TvrnLoadrun_Base)

  // True while the runner's test or server runs; written by the runner's threads.
  bool Active() const { return FActive.load(std::memory_order_acquire); }
  // Returns once Active is false. The main thread runs calls queued for it meanwhile and
  // otherwise sleeps until woken, so it takes no core from the measured threads.
  void WaitWhileActive();

  // One whole console line; safe from many threads at once.
  void Log(const std::string& aText);
  // aValue in decimal with at least aDigits digits.
  static std::string PadNumber(Integer aValue, Integer aDigits);

 protected:
  // Sets Active and wakes the main thread's wait when it becomes false.
  void SetActive(bool aValue);

 private:
  std::atomic<bool> FActive{false};
};

// Frees the runner instances that were made (servers stop, clients disconnect).
void FreeRunners();

}  // namespace vrn
