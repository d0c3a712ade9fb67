/*
 * Runs host names through libidn2 in either direction with one shared routine that checks the
 * arguments, converts and copies out, and publishes both directions as a table of named exports.
 */
#include "platform/idn.h"

#include <idn2.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/layer_library.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

using TIdnConvert = int (*)(const char*, char**, int);

int ToAsciiImpl(const char* AIn, char** VOut, int AFlags) { return idn2_to_ascii_8z(AIn, VOut, AFlags); }
int ToUnicodeImpl(const char* AIn, char** VOut, int AFlags) { return idn2_to_unicode_8z8z(AIn, VOut, AFlags); }

// An ASrcLen of -1 reads up to the terminating zero; 0 and anything below -1 are refused. The
// length returned leaves out a terminating zero, and none is written to VDst: "bücher" to ASCII
// gives "xn--bcher-kva", so the result is 13 and a 13-byte buffer is enough.
int Convert(TIdnConvert AConvert, const char* ASrc, int ASrcLen, char* VDst, int ADstLen) {
  if (!ASrc || ASrcLen == 0 || ASrcLen < -1 || ADstLen < 0) {
    SetLastError(EINVAL);
    return 0;
  }
  std::string src = ASrcLen < 0 ? std::string(ASrc) : std::string(ASrc, static_cast<size_t>(ASrcLen));
  char* out = nullptr;
  if (AConvert(src.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) {
    SetLastError(EINVAL);
    return 0;
  }
  int len = static_cast<int>(std::strlen(out));
  int result = len;
  if (ADstLen > 0) {
    if (!VDst || ADstLen < len) {
      SetLastError(ENOBUFS);
      result = 0;
    } else {
      std::memcpy(VDst, out, static_cast<size_t>(len));
    }
  }
  // The short-buffer case must come through here too: libidn2 allocated the string, so idn2_free
  // has to release it.
  idn2_free(out);
  return result;
}

int IdnToAscii_(uint32_t, const char* ASrc, int ASrcLen, char* VDst, int ADstLen) {
  return Convert(&ToAsciiImpl, ASrc, ASrcLen, VDst, ADstLen);
}

int IdnToUnicode_(uint32_t, const char* ASrc, int ASrcLen, char* VDst, int ADstLen) {
  return Convert(&ToUnicodeImpl, ASrc, ASrcLen, VDst, ADstLen);
}

const TLayerExport kNormalizExports[] = {
    {"IdnToAscii", reinterpret_cast<void*>(&IdnToAscii_)},
    {"IdnToUnicode", reinterpret_cast<void*>(&IdnToUnicode_)},
};

}  // namespace

const TLayerExport* NormalizExports(int& VCount) {
  VCount = static_cast<int>(std::size(kNormalizExports));
  return kNormalizExports;
}

}  // namespace vrn
