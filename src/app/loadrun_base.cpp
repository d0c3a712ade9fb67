#include "loadrun_base.h"

#include <mutex>

#include "loadrun_client.h"
#include "loadrun_server.h"
#include "rtl/sysutils.h"
#include "rtl/system.h"
#include "rtl/threads.h"

namespace vrn {

namespace {

std::atomic<bool> GRunFailed{false};
std::mutex GOutputFailureLock;
std::string GOutputFailure;

}  // namespace

void MarkRunFailed() { GRunFailed.store(true); }

bool RunFailed() { return GRunFailed.load(); }

std::string OutputFailure() {
  std::lock_guard<std::mutex> g(GOutputFailureLock);
  return GOutputFailure;
}

void NoteOutputFailure(const std::string& aText) {
  MarkRunFailed();
  std::lock_guard<std::mutex> g(GOutputFailureLock);
  if (GOutputFailure.empty()) GOutputFailure = aText;
}

void TvrnLoadrun_Base::WaitWhileActive() {
  // The wake of SetActive(false) can come just before the wait begins; the short bound
  // keeps that case from costing more than a moment.
  while (Active()) {
    CheckSynchronize(100);
    WaitPass();
  }
}

void TvrnLoadrun_Base::SetActive(bool aValue) {
  FActive.store(aValue, std::memory_order_release);
  if (!aValue) WakeMainThread();
}

void TvrnLoadrun_Base::Log(const std::string& aText) {
  try {
    WriteLn(aText);
  } catch (const EInOutError& e) {
    // Nobody would see the rest of the run: it ends, and the program says why on its way out.
    NoteOutputFailure(ExceptionText(e));
    OutputFailed();
  }
}

void TvrnLoadrun_Base::LogError(const std::string& aText) {
  MarkRunFailed();
  Log(aText);
}

std::string TvrnLoadrun_Base::PadNumber(Integer aValue, Integer aDigits) {
  return Format("%." + IntToStr(aDigits) + "d", {aValue});
}

void FreeRunners() {
  FreeLoadrunServers();
  FreeLoadrunClient();
}

}  // namespace vrn
