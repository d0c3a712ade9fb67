// Stand-ins for the charset and MIME-type helpers of the transport that the HTTP client needs
// before the shared helpers land; this file goes when they do.
#pragma once

#include <string>

#include "rtl/streams.h"
#include "transport/text_encoding.h"

namespace vrn {

// The code page of a charset name; 0 when the name has none or is unknown.
Integer CharsetCodePage(const std::string& AName);
// The text encoding of a charset name; the 8-bit encoding for an empty or unknown name.
IIdTextEncodingPtr EncodingForCharset(const std::string& ACharset);
// The rest of the stream decoded with EncodingForCharset(ACharset).
std::string StreamToStringInCharset(TStream* AStream, const std::string& ACharset);
// Index of the system's default charset in the charset table: 819 (UNICODE-1-1) here.
Integer SystemDefaultCharset();
// The MIME type of a file name's extension; "application/octet-stream" when unknown.
std::string LookupFileMIMEType(const std::string& AFileName);

}  // namespace vrn
