// Charset names as they appear in Content-Type parameters, form fields and HTML documents:
// the name table with the code page of each name, the lookups from a name to a code page and to
// a text encoding, the default charset chosen from the system language, and the scanner that
// finds the META HTTP-EQUIV headers and META charset of an HTML document. Stateless and
// thread-safe; the table is built once, on first use.
#pragma once

#include <string>

#include "rtl/streams.h"
#include "rtl/strings.h"
#include "rtl/types.h"
#include "transport/core/text_encoding.h"

namespace vrn {

// Indices of the name table that other units use by number.
constexpr Integer IdCharsetUSASCII = 1;
constexpr Integer IdCharsetEUCKR = 62;
constexpr Integer IdCharsetISO2022JP = 63;
constexpr Integer IdCharsetISO88591 = 223;
constexpr Integer IdCharsetKOI8R = 624;
constexpr Integer IdCharsetUTF16BE = 678;
constexpr Integer IdCharsetUTF16LE = 679;
constexpr Integer IdCharsetUTF32BE = 684;
constexpr Integer IdCharsetUTF32LE = 685;
constexpr Integer IdCharsetUTF8 = 688;
constexpr Integer IdCharsetUNICODE11 = 819;
constexpr Integer IdCharsetUTF7 = 822;
constexpr Integer IdCharsetGB2312 = 879;
constexpr Integer IdCharsetBig5 = 881;
constexpr Integer IdCharsetWindows1251 = 901;
constexpr Integer IdCharsetIBM737 = 911;
constexpr Integer IdCharsetCount = 912;

// The name and code page (0 = none) of table entry AIndex; "" and 0 outside the table.
std::string CharsetName(Integer AIndex);
Cardinal CharsetIndexCodePage(Integer AIndex);
// Index of the first entry named AName (ASCII case ignored; "" finds entry 0), then of the
// aliases UTF7, UTF8, UTF16, UTF16LE, UTF16BE, UTF32, UTF32LE, UTF32BE; 0 when none.
Integer CharsetIndex(const std::string& AName);
Cardinal CharsetCodePage(const std::string& AName);
// By the language of a locale name such as "ru_RU.UTF-8": Korean 62, simplified Chinese 879,
// other Chinese 881, Japanese 63, Russian 624, Ukrainian 901, everything else 819.
Integer DefaultCharsetForLocale(const std::string& ALocale);
// DefaultCharsetForLocale of the process's locale (LC_ALL, LC_CTYPE, LANG), read once.
Integer SystemDefaultCharset();
// The encoding of the charset's code page; the shared 8-bit encoding for an empty or unknown
// name, a name without code page, or a code page that cannot be made.
IIdTextEncodingPtr EncodingForCharset(const std::string& ACharset);
// The rest of AStream from its position, decoded in ACharset.
std::string StreamToStringInCharset(TStream* AStream, const std::string& ACharset);
// Reads the HTML in AStream from its start: adds "Name: content" to AHeaders (when given) for
// every META HTTP-EQUIV tag of the document head, and sets VCharSet from the last META charset.
// Never raises for what the document holds.
void ScanHtmlMetaHeaders(TStream* AStream, TStrings* AHeaders, std::string& VCharSet);

}  // namespace vrn
