// Stand-ins for the Windows libraries that the transport loads and binds function by function
// at run time (WS2_32.DLL, Normaliz.dll, iphlpapi.dll, ...). Each library is a table of named
// exports of this layer. A library or an export the table lacks is missing, exactly as on a
// Windows that lacks it, so the callers' fallback and "missing function" paths stay real.
#pragma once

#include <string_view>

namespace vrn {

struct TLayerExport {
  const char* Name;
  void* Proc;
};

struct TLayerLibrary;
using HMODULE = const TLayerLibrary*;

// Loads a library by file name (case-insensitive, as Windows file names are). A library this
// layer does not provide gives nullptr with the last OS error ENOENT.
HMODULE LoadLayerLibrary(std::string_view AFileName);
// Releases a library handle; the tables themselves live for the whole process.
void FreeLayerLibrary(HMODULE ALibrary);
// The address of an export, nullptr when the library lacks it.
void* GetLayerProc(HMODULE ALibrary, std::string_view AProcName);

// Test seams: make a library or one export look absent (or present again), to exercise the
// callers' fallbacks. Not for production code.
void SetLayerLibraryHidden(std::string_view AFileName, bool AHidden);
void SetLayerExportHidden(std::string_view AFileName, std::string_view AProcName, bool AHidden);

// Export tables of the platform modules (each defined beside its functions).
const TLayerExport* Ws2Exports(int& VCount);
const TLayerExport* NormalizExports(int& VCount);
const TLayerExport* IpHelperExports(int& VCount);
const TLayerExport* SecurityExports(int& VCount);
const TLayerExport* Crypt32Exports(int& VCount);
const TLayerExport* HttpApiExports(int& VCount);

}  // namespace vrn
