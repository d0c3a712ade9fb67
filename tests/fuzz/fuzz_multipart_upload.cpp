// Arbitrary bodies through the multipart upload decoder (with a small and a large block size),
// and arbitrary header values through the parameter and boundary readers. Nothing may crash,
// hang or write outside the fuzzer's own folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtl/streams.h"
#include "server/http_helpers.h"
#include "server/multipart_upload.h"

using namespace vrn;

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/vrn-fuzz-multipart-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp") + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  bool found = false;
  (void)GetHeaderParameter(text, "filename", found);
  (void)GetMultipartBoundary(text);
  (void)TvrnHTTPMultipartFormDataDecoder::SafeFileName(text);
  TStringStream body(text);
  TOwned<TvrnHTTPMultipartFormDataDecoder> owned = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
  TvrnHTTPMultipartFormDataDecoder& decoder = *owned;
  decoder.ReadBlockSize = data[0] & 1 ? 7 : 100000;
  decoder.MaxPartHeaderSize = 512;
  try {
    decoder.ExtractFiles(&body, "b", Folder());
  } catch (const Exception&) {
    // A name the folder cannot take raises; that is an answer, not a fault.
  }
  for (int i = 0; i < decoder.ExtractedFiles()->Count(); ++i) ::unlink(decoder.ExtractedFiles()->Strings(i).c_str());
  return 0;
}
