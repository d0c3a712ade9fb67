// Byte arrays and their conversions: text (through the text encodings), host-order numbers,
// raw memory, streams and IP address texts, plus copying, appending, deleting and searching.
//
// Ranges are an index and a length: a length of -1 means "to the end" and a length past the end
// is cut to what is there. Array indexes count from 0, string indexes from 1 (bytes of the UTF-8
// text, see text_encoding.h). A negative start index, or a too-short source where a routine
// requires one, is a caller's programming error and raises EAssertionFailed. Stores, fills and
// typed reads outside an array raise EIdException. A nil encoding means the suite default
// (ASCII).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "rtl/streams.h"
#include "rtl/types.h"

namespace vrn {

using TIdBytes = TBytes;
// UTF-16 code units, for callers that hold text in that form.
using TIdWideChars = std::vector<char16_t>;
// Eight 16-bit groups, group 0 first, each in host order.
using TIdIPv6Address = std::array<Word, 8>;

class IIdTextEncoding;
using IIdTextEncodingPtr = std::shared_ptr<IIdTextEncoding>;

// Raised (as EIdException) when a positioned store, fill or read leaves its array.
constexpr const char* RSBytesOutOfRange = "Byte range out of bounds (index %d, count %d, length %d)";
constexpr const char* RSInvalidAIndex = "Invalid AIndex";
constexpr const char* RSInvalidIPv6Address = "%s is not a valid IPv6 address";

// The effective length of a range (never negative).
Integer BytesRangeLength(const TIdBytes& ABytes, Integer ALength = -1, Integer AIndex = 0);
Integer TextRangeLength(const std::string& AText, Integer ALength = -1, Integer AIndex = 1);
Int64 StreamRangeLength(TStream* AStream, Int64 ALength = -1);

// Text and bytes.
TIdBytes TextToBytes(const std::string& AText, const IIdTextEncodingPtr& AEncoding = nullptr);
TIdBytes TextToBytes(const std::string& AText, Integer ALength, Integer AIndex,
                     const IIdTextEncodingPtr& AEncoding = nullptr);
TIdBytes CharToBytes(char16_t AValue, const IIdTextEncodingPtr& AEncoding = nullptr);
std::string BytesToText(const TIdBytes& ABytes, const IIdTextEncodingPtr& AEncoding = nullptr);
std::string BytesToText(const TIdBytes& ABytes, Integer AStartIndex, Integer ALength = -1,
                        const IIdTextEncodingPtr& AEncoding = nullptr);
// Each byte becomes the character of the same code (the 8-bit encoding).
std::string BytesToRawText(const TIdBytes& ABytes);
std::string BytesToRawText(const TIdBytes& ABytes, Integer AStartIndex, Integer ALength = -1);
// Appends the first ALength characters of AText (all with -1), encoded.
void BytesAppendText(TIdBytes& VBytes, const std::string& AText, Integer ALength = -1,
                     const IIdTextEncodingPtr& AEncoding = nullptr);

// Numbers to new arrays, host order.
TIdBytes ByteToBytes(Byte AValue);
TIdBytes Int16ToBytes(int16_t AValue);
TIdBytes UInt16ToBytes(Word AValue);
TIdBytes Int32ToBytes(Integer AValue);
TIdBytes UInt32ToBytes(Cardinal AValue);
TIdBytes Int64ToBytes(Int64 AValue);
TIdBytes UInt64ToBytes(UInt64 AValue);

// Typed reads at AIndex, host order; raise EIdException when the array is too short.
Word ReadUInt16At(const TIdBytes& ABytes, Integer AIndex = 0);
int16_t ReadInt16At(const TIdBytes& ABytes, Integer AIndex = 0);
Integer ReadInt32At(const TIdBytes& ABytes, Integer AIndex = 0);
Cardinal ReadUInt32At(const TIdBytes& ABytes, Integer AIndex = 0);
Int64 ReadInt64At(const TIdBytes& ABytes, Integer AIndex = 0);
UInt64 ReadUInt64At(const TIdBytes& ABytes, Integer AIndex = 0);
// The 16 bytes as they stand.
void ReadIPv6At(const TIdBytes& ABytes, TIdIPv6Address& VAddress, Integer AIndex = 0);
// "a.b.c.d" from four bytes in array order.
std::string ReadIPv4TextAt(const TIdBytes& ABytes, Integer AIndex = 0);

// Stores into an existing array, host order; raise EIdException when it is too short.
void BytesStoreUInt16(Word AValue, TIdBytes& VDest, Integer ADestIndex);
void BytesStoreUInt32(Cardinal AValue, TIdBytes& VDest, Integer ADestIndex);
void BytesStoreUInt64(UInt64 AValue, TIdBytes& VDest, Integer ADestIndex);
void BytesStoreIPv6(const TIdIPv6Address& AValue, TIdBytes& VDest, Integer ADestIndex);

// Moves ALength bytes (the arrays may be one; overlap is safe). The source must hold the
// range (assertion); a destination too short for it raises EIdException.
void BytesCopy(const TIdBytes& ASource, Integer ASourceIndex, TIdBytes& VDest, Integer ADestIndex,
               Integer ALength);
TIdBytes CopyBytesRange(const TIdBytes& ABytes, Integer ALength = -1, Integer AIndex = 0);
TIdBytes MemoryToBytes(const void* AValue, Integer ASize);
void CopyBytesToMemory(const TIdBytes& ABytes, void* ADest, Integer ACount);
void BytesAppend(TIdBytes& VBytes, const TIdBytes& AToAdd, Integer AIndex = 0, Integer ALength = -1);
void BytesAppendByte(TIdBytes& VBytes, Byte AByte);
// Removes up to ACount bytes at AIndex.
void BytesDelete(TIdBytes& VBytes, Integer ACount, Integer AIndex);
// Sets the first ACount bytes; raises EIdException when the array is shorter.
void BytesFill(TIdBytes& VBytes, Integer ACount, Byte AValue);

// Index of the first AByte at or after AStartIndex, -1 when none.
Integer BytesIndexOf(Byte AByte, const TIdBytes& ABytes, Integer AStartIndex = 0);
// Whether the byte at AIndex occurs in ASet; false past the end; EIdException "Invalid AIndex"
// for a negative index.
bool BytesAtIndexInSet(const TIdBytes& ABytes, Integer AIndex, const TIdBytes& ASet);
std::string ByteToHexStr(Byte AByte);
std::string BytesToHexStr(const TIdBytes& AValue, Integer ACount = -1, Integer AIndex = 0);

// Byte arrays and streams.
class TIdStreamHelperVCL {
 public:
  // Reads ACount bytes (-1: the rest) into VBytes at AOffset, growing VBytes as needed; returns
  // the stream's read count.
  static Integer ReadBytes(TStream* AStream, TIdBytes& VBytes, Integer ACount = -1, Integer AOffset = 0);
  // Writes the range of ABytes; returns the count written.
  static Integer Write(TStream* AStream, const TIdBytes& ABytes, Integer ACount = -1, Integer AOffset = 0);
  static Int64 Seek(TStream* AStream, Int64 AOffset, TSeekOrigin AOrigin);
};
Integer ReadBytesFromStream(TStream* AStream, TIdBytes& VBytes, Integer ACount = -1, Integer AOffset = 0);
Integer WriteBytesToStream(TStream* AStream, const TIdBytes& ABytes, Integer ACount = -1, Integer AOffset = 0);
// Reads ASize bytes (-1: the rest) and decodes exactly what was read.
std::string ReadTextFromStream(TStream* AStream, Integer ASize = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
void WriteTextToStream(TStream* AStream, const std::string& AText, const IIdTextEncodingPtr& AEncoding = nullptr);
void WriteTextToStream(TStream* AStream, const std::string& AText, Integer ALength, Integer AIndex,
                       const IIdTextEncodingPtr& AEncoding = nullptr);

// IP address texts.
// Dotted decimal, most significant byte first.
std::string UInt32ToIPv4Text(Cardinal AValue);
// The lenient dotted-quad reader: parts may be octal ("010") or hexadecimal ("0x7f"), a last
// part fills the remaining bytes ("10.1" is 10.0.0.1), extra leading parts shift out at the top
// and an empty part ends the text. VError is set for a part that is no number. Not a validity
// test: "" and "1.2.3.4.5" read without error.
Cardinal IPv4TextToUInt32(const std::string& AText, bool& VError);
// Eight groups of four upper-case hexadecimal digits, never shortened.
std::string IPv6AddressToText(const TIdIPv6Address& AAddress);
// Eight minimal upper-case groups (an IPv4 tail as two groups of two two-digit bytes:
// ::ffff:192.168.1.2 gives 0:0:0:0:0:FFFF:C0A8:0102); "" when AAddr is no IPv6 address.
std::string NormalizeIPv6Address(const std::string& AAddr);
void TryIPv6TextToAddress(const std::string& AText, TIdIPv6Address& VAddress, bool& VError);
// Raises EIdInvalidIPv6Address "%s is not a valid IPv6 address".
void IPv6TextToAddress(const std::string& AText, TIdIPv6Address& VAddress);

// Fields a protocol defines as little-endian; the host is little-endian.
constexpr Word ToLittleEndian16(Word AValue) { return AValue; }
constexpr Cardinal ToLittleEndian32(Cardinal AValue) { return AValue; }

}  // namespace vrn
