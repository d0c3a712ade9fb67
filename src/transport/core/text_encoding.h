// Text encodings: every conversion between text and the bytes of a wire or file goes through an
// IIdTextEncoding. Encodings are immutable after construction, shared by std::shared_ptr and
// usable from any thread at once; the process-wide instances are made on first use and never
// freed.
//
// Text is UTF-8 std::string. The interface keeps the two "character" views of its callers:
//  - string operations count characters as bytes of the UTF-8 text (1-based string indexes), so
//    a range that cuts a UTF-8 sequence leaves an invalid piece, which encodes as U+FFFD;
//  - TIdWideChars operations, GetCharCount, GetMaxByteCount and GetMaxCharCount count UTF-16
//    code units.
// Encoders read the text as code points; each maximal invalid UTF-8 subpart is one U+FFFD.
// Decoders never fail: what does not decode becomes U+FFFD (see each class).
#pragma once

#include <memory>
#include <string>

#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

// The validating overloads raise Exception with these texts (the range checks of a source
// array say "destination", as the callers know them).
constexpr const char* RSInvalidSourceArray = "Invalid source array";
constexpr const char* RSInvalidDestinationArray = "Invalid destination array";
constexpr const char* RSInvalidDestinationIndex = "Invalid destination index (%d)";
constexpr const char* RSCharIndexOutOfBounds = "Character index out of bounds (%d)";
constexpr const char* RSInvalidCharCount = "Invalid count (%d)";
// Raised as EIdException by TIdMBCSEncoding for a code page it cannot convert.
constexpr const char* RSInvalidCodePage = "Invalid codepage (%d)";

class IIdTextEncoding {
 public:
  virtual ~IIdTextEncoding() = default;

  // Bytes needed to encode.
  Integer GetByteCount(const TIdWideChars& AChars);
  Integer GetByteCount(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount);
  Integer GetByteCount(const char16_t* AChars, Integer ACharCount);
  Integer GetByteCount(const std::string& AStr);
  Integer GetByteCount(const std::string& AStr, Integer ACharIndex, Integer ACharCount);
  Integer GetByteCount(const char* AChars, Integer ACharCount) {
    return ACharCount <= 0 ? 0 : DoGetByteCount(AChars, ACharCount);
  }

  // Encoding into a new array, or into VBytes at AByteIndex (which must have room).
  TIdBytes GetBytes(const TIdWideChars& AChars);
  TIdBytes GetBytes(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount);
  Integer GetBytes(const TIdWideChars& AChars, Integer ACharIndex, Integer ACharCount, TIdBytes& VBytes,
                   Integer AByteIndex);
  TIdBytes GetBytes(const char16_t* AChars, Integer ACharCount);
  Integer GetBytes(const char16_t* AChars, Integer ACharCount, TIdBytes& VBytes, Integer AByteIndex);
  Integer GetBytes(const char16_t* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount);
  TIdBytes GetBytes(const std::string& AStr);
  TIdBytes GetBytes(const std::string& AStr, Integer ACharIndex, Integer ACharCount);
  Integer GetBytes(const std::string& AStr, Integer ACharIndex, Integer ACharCount, TIdBytes& VBytes,
                   Integer AByteIndex);
  TIdBytes GetBytes(const char* AChars, Integer ACharCount);
  Integer GetBytes(const char* AChars, Integer ACharCount, TIdBytes& VBytes, Integer AByteIndex);
  Integer GetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) {
    return ACharCount <= 0 || AByteCount <= 0 ? 0 : DoGetBytes(AChars, ACharCount, ABytes, AByteCount);
  }

  // UTF-16 code units that decoding gives.
  Integer GetCharCount(const TIdBytes& ABytes);
  Integer GetCharCount(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount);
  Integer GetCharCount(const uint8_t* ABytes, Integer AByteCount);

  // Decoding into UTF-16 code units.
  TIdWideChars GetChars(const TIdBytes& ABytes);
  TIdWideChars GetChars(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount);
  Integer GetChars(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount, TIdWideChars& VChars,
                   Integer ACharIndex);
  TIdWideChars GetChars(const uint8_t* ABytes, Integer AByteCount);
  Integer GetChars(const uint8_t* ABytes, Integer AByteCount, TIdWideChars& VChars, Integer ACharIndex);
  Integer GetChars(const uint8_t* ABytes, Integer AByteCount, char16_t* AChars, Integer ACharCount);

  virtual bool GetIsSingleByte() = 0;
  // Upper bounds for ACharCount UTF-16 units, and for the units of AByteCount bytes.
  virtual Integer GetMaxByteCount(Integer ACharCount) = 0;
  virtual Integer GetMaxCharCount(Integer AByteCount) = 0;
  // The byte-order mark, empty when the encoding has none.
  virtual TIdBytes GetPreamble() = 0;

  // Decoding into UTF-8 text.
  std::string GetString(const TIdBytes& ABytes);
  std::string GetString(const TIdBytes& ABytes, Integer AByteIndex, Integer AByteCount);
  std::string GetString(const uint8_t* ABytes, Integer AByteCount) {
    return AByteCount <= 0 ? std::string() : DoGetString(ABytes, AByteCount);
  }

 protected:
  // The conversions each encoding makes; counts are never negative and pointers are valid for
  // them. DoGetBytes writes at most AByteCount bytes and returns how many it wrote.
  virtual Integer DoGetByteCount(const char* AChars, Integer ACharCount) = 0;
  virtual Integer DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) = 0;
  virtual std::string DoGetString(const uint8_t* ABytes, Integer AByteCount) = 0;
};

// Holds the two facts every encoding reports about itself.
class TIdTextEncodingBase : public IIdTextEncoding {
 public:
  bool GetIsSingleByte() override { return FIsSingleByte; }
  TIdBytes GetPreamble() override { return {}; }

 protected:
  bool FIsSingleByte = false;
  Integer FMaxCharSize = 0;
};

// A code page of the operating system (iconv underneath; UTF-8 natively). Code page 0 is the
// ANSI code page, UTF-8 here. The conversion flags are kept but change nothing: invalid input
// is always replaced, never rejected. Construction raises EIdException "Invalid codepage (%d)"
// for a code page that cannot be converted.
class TIdMBCSEncoding : public TIdTextEncodingBase {
 public:
  TIdMBCSEncoding();
  explicit TIdMBCSEncoding(Cardinal CodePage);
  TIdMBCSEncoding(Cardinal CodePage, Cardinal MBToWCharFlags, Cardinal WCharToMBFlags);
  Cardinal CodePage() const { return FCodePage; }
  Integer GetMaxByteCount(Integer ACharCount) override;
  Integer GetMaxCharCount(Integer AByteCount) override;
  TIdBytes GetPreamble() override;

 protected:
  Integer DoGetByteCount(const char* AChars, Integer ACharCount) override;
  Integer DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) override;
  std::string DoGetString(const uint8_t* ABytes, Integer AByteCount) override;

  Cardinal FCodePage = 0;
  Cardinal FMBToWCharFlags = 0;
  Cardinal FWCharToMBFlags = 0;
};

class TIdUTF7Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF7Encoding();
  Integer GetMaxByteCount(Integer ACharCount) override;
  Integer GetMaxCharCount(Integer AByteCount) override;
};

class TIdUTF8Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF8Encoding();
  Integer GetMaxByteCount(Integer ACharCount) override;
  Integer GetMaxCharCount(Integer AByteCount) override;
  TIdBytes GetPreamble() override;
};

// UTF-16, low byte first. Code points beyond U+FFFF take a surrogate pair; a lone surrogate in
// the bytes decodes to U+FFFD and an odd last byte is ignored.
class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
 public:
  TIdUTF16LittleEndianEncoding();
  Integer GetMaxByteCount(Integer ACharCount) override;
  Integer GetMaxCharCount(Integer AByteCount) override;
  TIdBytes GetPreamble() override;

 protected:
  Integer DoGetByteCount(const char* AChars, Integer ACharCount) override;
  Integer DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) override;
  std::string DoGetString(const uint8_t* ABytes, Integer AByteCount) override;
  virtual bool BigEndian() const { return false; }
};

class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
 public:
  TIdBytes GetPreamble() override;

 protected:
  bool BigEndian() const override { return true; }
};

// One byte per code point up to AHighest; a character above it encodes as "?". The common part
// of the ASCII and 8-bit encodings.
class TIdSingleByteEncoding : public TIdTextEncodingBase {
 public:
  explicit TIdSingleByteEncoding(char32_t AHighest);
  Integer GetMaxByteCount(Integer ACharCount) override { return ACharCount; }
  Integer GetMaxCharCount(Integer AByteCount) override { return AByteCount; }

 protected:
  Integer DoGetByteCount(const char* AChars, Integer ACharCount) override;
  Integer DoGetBytes(const char* AChars, Integer ACharCount, uint8_t* ABytes, Integer AByteCount) override;

 private:
  char32_t FHighest;
};

// A character above U+007F encodes as "?" and a byte above 7F decodes to U+FFFD.
class TIdASCIIEncoding : public TIdSingleByteEncoding {
 public:
  TIdASCIIEncoding() : TIdSingleByteEncoding(0x7F) {}

 protected:
  std::string DoGetString(const uint8_t* ABytes, Integer AByteCount) override;
};

// Each byte is the code point of the same value (ISO-8859-1); a character above U+00FF
// encodes as "?".
class TId8BitEncoding : public TIdSingleByteEncoding {
 public:
  TId8BitEncoding() : TIdSingleByteEncoding(0xFF) {}

 protected:
  std::string DoGetString(const uint8_t* ABytes, Integer AByteCount) override;
};

enum TIdEncodingKind : uint8_t {
  ekSuiteDefault,
  ekOSDefault,
  ek8Bit,
  ekASCII,
  ekUTF16BE,
  ekUTF16LE,
  ekUTF7,
  ekUTF8,
};

// The process-wide instances, made on first use.
const IIdTextEncodingPtr& SharedOSDefaultEncoding();
const IIdTextEncodingPtr& Shared8BitEncoding();
const IIdTextEncodingPtr& SharedASCIIEncoding();
const IIdTextEncodingPtr& SharedUTF16BEEncoding();
const IIdTextEncodingPtr& SharedUTF16LEEncoding();
const IIdTextEncodingPtr& SharedUTF7Encoding();
const IIdTextEncodingPtr& SharedUTF8Encoding();
// The suite default, ASCII; nothing changes it.
const IIdTextEncodingPtr& SharedDefaultEncoding();

// The shared instance of a kind; a value outside the kinds gives the ANSI code page.
const IIdTextEncodingPtr& EncodingOfKind(TIdEncodingKind AKind);
// The shared instance for 1200, 1201, 20127, 65000 and 65001; a new TIdMBCSEncoding for any
// other code page (raising as its construction does).
IIdTextEncodingPtr EncodingForCodePage(uint16_t ACodePage);
// Gives AEncoding the shared instance of AKind when it is empty.
void AssignEncodingIfNil(IIdTextEncodingPtr& AEncoding, TIdEncodingKind AKind);
// AFirst when given, else ASecond when given, else the shared instance of AKind.
const IIdTextEncodingPtr& EncodingOrFallback(const IIdTextEncodingPtr& AFirst, const IIdTextEncodingPtr& ASecond,
                                             TIdEncodingKind AKind);

}  // namespace vrn
