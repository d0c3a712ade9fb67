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

std::string ConsoleLine(std::string_view aText) {
  std::string line;
  line.reserve(aText.size());
  // Within a run of line ends and the blanks after them.
  bool broken = false;
  for (const char c : aText) {
    if (c == '\r' || c == '\n') {
      broken = true;
      continue;
    }
    if (broken) {
      if (c == ' ') continue;
      // The blanks before the line end go too: one blank stands for them all.
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) line += ' ';
      broken = false;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) line += Format("\\x%.2X", {static_cast<Integer>(u)});
    else line += c;
  }
  // A text that ends with a line end ends there.
  if (broken)
    while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void TvrnLoadrun_Base::Log(const std::string& aText) {
  try {
    WriteLn(ConsoleLine(aText));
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
