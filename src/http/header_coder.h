// RFC 2047 encoded words in header values (=?charset?Q?...?= and =?charset?B?...?=) and the
// registry of header coders that turn text into the bytes of a named charset and back: a plain
// coder for 8-bit charsets, an ISO-2022-JP coder and a generic coder on the suite's text
// encodings. The registry is filled on first use and read under its own lock.
#pragma once

#include <string>

#include "rtl/types.h"
#include "transport/core/bytes.h"
#include "transport/core/exceptions.h"

namespace vrn {

VRN_EXCEPTION(EIdHeaderEncodeError, EIdException)
constexpr const char* RSHeaderEncodeError = "Could not encode header data using charset \"%s\"";

// A coder class: three class-level operations.
struct TIdHeaderCoderClassInfo {
  const char* ClassName;
  std::string (*Decode)(const std::string& ACharSet, const TIdBytes& AData);
  TIdBytes (*Encode)(const std::string& ACharSet, const std::string& AData);
  bool (*CanHandle)(const std::string& ACharSet);
};
using TIdHeaderCoderClass = const TIdHeaderCoderClassInfo*;

// ISO-*, WINDOWS*, KOI8*, GB2312* and US-ASCII: one byte per character (characters above 255
// become "?"), and each byte back to the character of the same code.
struct TIdHeaderCoderPlain {
  static TIdHeaderCoderClass Class();
};
// ISO-2022-JP over Shift_JIS byte strings: the text of this coder holds one Shift_JIS byte per
// char, not UTF-8.
struct TIdHeaderCoder2022JP {
  static TIdHeaderCoderClass Class();
  static std::string Decode(const TIdBytes& AData);
  static TIdBytes Encode(const std::string& AShiftJIS);
};
// Any charset with a code page that the suite's text encodings can convert.
struct TIdHeaderCoderNet {
  static TIdHeaderCoderClass Class();
};

// Appends the class unless it is null or already listed.
void AddHeaderCoder(TIdHeaderCoderClass ACoder);
void RemoveHeaderCoder(TIdHeaderCoderClass ACoder);
// The last registered coder that handles the charset; nullptr when none.
TIdHeaderCoderClass FindHeaderCoder(const std::string& ACharSet);
// Raises EIdHeaderEncodeError when no coder handles the charset.
TIdBytes EncodeTextForCharset(const std::string& ACharSet, const std::string& AText);
bool DecodeBytesForCharset(const std::string& ACharSet, const TIdBytes& ABytes, std::string& VText);

// The header value with every word that is not printable ASCII written as encoded words
// (AEncoding 'Q' or 'B'; '8' gives the charset's bytes, one character per byte). Encoded runs
// are folded with CR LF and a space so that no line holds more than 75 characters.
std::string EncodeHeaderText(const std::string& AText, const std::string& ASpecials, char AEncoding,
                             const std::string& ACharSet);
// Every decodable encoded word replaced by its text; white space between two encoded words goes.
std::string DecodeHeaderText(const std::string& AHeader);

}  // namespace vrn
