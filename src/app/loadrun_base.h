// The runners' common base: the Active flag the main thread waits on and the console log.
// Each runner class has one process-wide instance, made by its accessor on first use and freed
// by FreeRunners(), which main calls before the process ends so that no runner thread outlives
// the program's own teardown.
//
// Failures: a runner that prints an error marks the run failed (LogError); a console line that
// cannot be written (a closed output, a full disk) marks it failed too, with the first such
// error kept, and ends the runner's run. The program's exit code says whether the run failed.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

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
  // Returns once Active is false. The main thread runs calls queued for it meanwhile (and
  // WaitPass about every 100 ms), and otherwise sleeps until woken, so it takes no core from
  // the measured threads.
  void WaitWhileActive();

  // One whole console line (aText as ConsoleLine gives it); safe from many threads at once. A
  // line that cannot be written marks the run failed and ends it (OutputFailed); it does not
  // raise.
  void Log(const std::string& aText);
  // Log, and the run has failed.
  void LogError(const std::string& aText);
  // aValue in decimal with at least aDigits digits.
  static std::string PadNumber(Integer aValue, Integer aDigits);

 protected:
  // Sets Active and wakes the main thread's wait when it becomes false.
  void SetActive(bool aValue);
  // A console line could not be written: the run ends. Here: Active false.
  virtual void OutputFailed() { SetActive(false); }
  // Work of the main thread while it waits (see WaitWhileActive); nothing here.
  virtual void WaitPass() {}

 private:
  std::atomic<bool> FActive{false};
};

// aText as one console line, whatever it carries (an exception's text, a peer's words): each
// line end, with the blanks around it, becomes one blank ("Socket Error # 10054\r\nConnection
// reset by peer." reads "Socket Error # 10054 Connection reset by peer."), and any other control
// character is shown by its code ("\x1B"). Every line the program prints goes through it, so
// that a line is one line for whoever counts them.
std::string ConsoleLine(std::string_view aText);

// Frees the runner instances that were made (servers stop, clients disconnect).
void FreeRunners();

// The run printed an error or lost console output: the program exits with a failure code.
void MarkRunFailed();
bool RunFailed();
// The first console write that failed, as "EInOutError: <reason>"; '' when none did.
std::string OutputFailure();
// Records a failed console write (the first one is kept) and marks the run failed.
void NoteOutputFailure(const std::string& aText);

}  // namespace vrn
