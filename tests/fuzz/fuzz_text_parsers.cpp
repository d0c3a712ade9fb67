// Arbitrary bytes through the parsers of outside text: URIs, header lines and parameters, base64,
// UTF-8/UTF-16 decoding and IP address texts. None may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtl/sysutils.h"
#include "transport/core/bytes.h"
#include "transport/core/text_encoding.h"
#include "transport/text/coder_mime.h"
#include "transport/text/header_list.h"
#include "transport/text/uri.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const TIdBytes bytes(data + 1, data + size);
  try {
    switch (selector % 6) {
      case 0: {
        TIdURI uri;
        uri.SetURI(text);
        (void)uri.URI();
        (void)TIdURI::URLDecode(text);
        break;
      }
      case 1: {
        TIdHeaderList headers(QuoteHTTP);
        headers.SetText(text);
        (void)headers.Values("Host");
        TStringList params;
        SplitHeaderParams(text, &params, QuoteHTTP);
        (void)HeaderParamValue(text, "charset", QuoteHTTP);
        break;
      }
      case 2:
        (void)TIdDecoderMIME::DecodeBytes(text);
        break;
      case 3:
        (void)SharedUTF8Encoding()->GetString(bytes);
        (void)SharedUTF16LEEncoding()->GetString(bytes);
        break;
      case 4: {
        bool error = false;
        (void)IPv4TextToUInt32(text, error);
        (void)NormalizeIPv6Address(text);
        break;
      }
      case 5:
        (void)SharedUTF7Encoding()->GetString(bytes);
        break;
    }
  } catch (const Exception&) {
    // Refusing bad input with one of our exceptions is fine.
  }
  return 0;
}
