#include "platform/layer_library.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "rtl/sysutils.h"

namespace vrn {

struct TLayerLibrary {
  const char* FileName;
  const TLayerExport* (*Exports)(int& VCount);
};

namespace {

// Every library of the layer. Wship6.dll and IdnDL.dll are deliberately absent: the resolver
// and IDN functions live in WS2_32.DLL and Normaliz.dll here, as on current Windows.
const TLayerLibrary kLibraries[] = {
    {"WS2_32.DLL", &Ws2Exports},
    {"Normaliz.dll", &NormalizExports},
    {"iphlpapi.dll", &IpHelperExports},
    // The SSPI stand-in answers to both names a Windows system loads it by.
    {"security.dll", &SecurityExports},
    {"secur32.dll", &SecurityExports},
    {"crypt32.dll", &Crypt32Exports},
    {"httpapi.dll", &HttpApiExports},
};

struct THidden {
  std::mutex Lock;
  std::set<std::string> Names;  // "LIB" or "LIB!Proc", upper-cased
};

THidden& Hidden() {
  static THidden* h = new THidden;  // used from exit-time unloads too: never destroyed
  return *h;
}

bool IsHidden(std::string_view AKey) {
  THidden& h = Hidden();
  std::lock_guard<std::mutex> g(h.Lock);
  return !h.Names.empty() && h.Names.count(UpperCase(AKey)) != 0;
}

void SetHidden(const std::string& AKey, bool AHidden) {
  THidden& h = Hidden();
  std::lock_guard<std::mutex> g(h.Lock);
  if (AHidden) h.Names.insert(UpperCase(AKey));
  else h.Names.erase(UpperCase(AKey));
}

}  // namespace

HMODULE LoadLayerLibrary(std::string_view AFileName) {
  for (const TLayerLibrary& lib : kLibraries)
    if (SameText(lib.FileName, AFileName) && !IsHidden(lib.FileName)) return &lib;
  SetLastError(ENOENT);
  return nullptr;
}

void FreeLayerLibrary(HMODULE) {}

void* GetLayerProc(HMODULE ALibrary, std::string_view AProcName) {
  if (!ALibrary) return nullptr;
  int count = 0;
  const TLayerExport* exports = ALibrary->Exports(count);
  for (int i = 0; i < count; ++i)
    if (AProcName == exports[i].Name) {
      if (IsHidden(std::string(ALibrary->FileName) + "!" + std::string(AProcName))) return nullptr;
      return exports[i].Proc;
    }
  return nullptr;
}

void SetLayerLibraryHidden(std::string_view AFileName, bool AHidden) {
  SetHidden(std::string(AFileName), AHidden);
}

void SetLayerExportHidden(std::string_view AFileName, std::string_view AProcName, bool AHidden) {
  SetHidden(std::string(AFileName) + "!" + std::string(AProcName), AHidden);
}

}  // namespace vrn
