#include "loadrun_base.h"

#include "loadrun_client.h"
#include "loadrun_server.h"
#include "rtl/sysutils.h"
#include "rtl/system.h"
#include "rtl/threads.h"

namespace vrn {

void TvrnLoadrun_Base::WaitWhileActive() {
  // The wake of SetActive(false) can come just before the wait begins; the short bound
  // keeps that case from costing more than a moment.
  while (Active()) CheckSynchronize(100);
}

void TvrnLoadrun_Base::SetActive(bool aValue) {
  FActive.store(aValue, std::memory_order_release);
  if (!aValue) WakeMainThread();
}

void TvrnLoadrun_Base::Log(const std::string& aText) { WriteLn(aText); }

std::string TvrnLoadrun_Base::PadNumber(Integer aValue, Integer aDigits) {
  return Format("%." + IntToStr(aDigits) + "d", {aValue});
}

void FreeRunners() {
  FreeLoadrunServers();
  FreeLoadrunClient();
}

}  // namespace vrn
