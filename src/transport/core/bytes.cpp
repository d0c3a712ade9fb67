/*
 * Converts between byte arrays and text, numbers, raw memory, streams, hexadecimal and IP
 * addresses. Range functions clip a length to what is there and take a negative one as "to the
 * end", while positioned reads and stores go through CheckInside and throw instead of growing the
 * array. Byte indexes start at 0, character indexes at 1. Numbers keep the byte order of the
 * machine. IPv6 text is first brought to a full form by NormalizeIPv6Address and only then split
 * into its groups.
 */
#include "transport/core/bytes.h"

#include <algorithm>
#include <cstring>

#include "rtl/sysutils.h"
#include "transport/core/exceptions.h"
#include "transport/core/text_encoding.h"

namespace vrn {

namespace {

inline Integer Size(const TIdBytes& A) { return static_cast<Integer>(A.size()); }
inline Integer Size(const std::string& A) { return static_cast<Integer>(A.size()); }

// A null pointer selects the shared default encoding, which lets every caller leave the argument
// empty.
inline IIdTextEncoding& EncodingOrDefault(const IIdTextEncodingPtr& AEncoding) {
  return AEncoding ? *AEncoding : *SharedDefaultEncoding();
}

// A positioned store, fill or read must stay inside its array.
void CheckInside(const TIdBytes& ABytes, Integer AIndex, Integer ACount) {
  // The sum is taken in 64 bits so that a large index cannot wrap past the test. In an array of 6
  // bytes, index 2 with count 4 passes, while index 3 with count 4 throws because 7 > 6.
  if (AIndex < 0 || ACount < 0 || static_cast<Int64>(AIndex) + ACount > Size(ABytes))
    throw EIdException(Format(RSBytesOutOfRange, {AIndex, ACount, Size(ABytes)}));
}

// Copies the value as it lies in memory, so on a little-endian machine the 16-bit value 0x0102
// becomes the bytes 02 01. A protocol that needs network order must have the value swapped
// beforehand.
template <class T>
TIdBytes ValueToBytes(T AValue) {
  TIdBytes result(sizeof(T));
  std::memcpy(result.data(), &AValue, sizeof(T));
  return result;
}

// Goes through memcpy rather than a pointer cast because AIndex need not be aligned for T.
template <class T>
T ReadValueAt(const TIdBytes& ABytes, Integer AIndex) {
  CheckInside(ABytes, AIndex, sizeof(T));
  T value;
  std::memcpy(&value, ABytes.data() + AIndex, sizeof(T));
  return value;
}

// Overwrites bytes in place; VDest must already be long enough, since it is not resized here.
template <class T>
void StoreValueAt(T AValue, TIdBytes& VDest, Integer ADestIndex) {
  CheckInside(VDest, ADestIndex, sizeof(T));
  std::memcpy(VDest.data() + ADestIndex, &AValue, sizeof(T));
}

constexpr char HexDigits[] = "0123456789ABCDEF";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------------------------

Integer BytesRangeLength(const TIdBytes& ABytes, Integer ALength, Integer AIndex) {
  Assert(AIndex >= 0, "Negative byte index");
  // An index at or past the end gives 0 rather than an error. With 10 bytes and index 4, a length
  // of -1 gives 6, 3 gives 3 and 20 gives 6.
  Integer available = std::max<Integer>(0, Size(ABytes) - AIndex);
  return (ALength >= 0 && ALength < available) ? ALength : available;
}

Integer TextRangeLength(const std::string& AText, Integer ALength, Integer AIndex) {
  Assert(AIndex >= 1, "Character index below 1");
  // The + 1 accounts for the index starting at 1: five characters from index 2 leave 4. Lengths
  // count char elements, so a range can split a multi-byte character.
  Integer available = std::max<Integer>(0, Size(AText) - AIndex + 1);
  return (ALength >= 0 && ALength < available) ? ALength : available;
}

Int64 StreamRangeLength(TStream* AStream, Int64 ALength) {
  Assert(AStream != nullptr, "No stream");
  // A position beyond the end of the stream counts as nothing left.
  Int64 available = std::max<Int64>(0, AStream->Size() - AStream->Position());
  return (ALength >= 0 && ALength < available) ? ALength : available;
}

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

TIdBytes TextToBytes(const std::string& AText, const IIdTextEncodingPtr& AEncoding) {
  return TextToBytes(AText, -1, 1, AEncoding);
}

TIdBytes TextToBytes(const std::string& AText, Integer ALength, Integer AIndex, const IIdTextEncodingPtr& AEncoding) {
  Integer count = TextRangeLength(AText, ALength, AIndex);
  if (count == 0) return {};
  // Turns the 1-based character index into a pointer offset.
  return EncodingOrDefault(AEncoding).GetBytes(AText.data() + AIndex - 1, count);
}

// Takes a single UTF-16 unit, so a character that needs a surrogate pair cannot be converted in
// one call.
TIdBytes CharToBytes(char16_t AValue, const IIdTextEncodingPtr& AEncoding) {
  return EncodingOrDefault(AEncoding).GetBytes(&AValue, 1);
}

std::string BytesToText(const TIdBytes& ABytes, const IIdTextEncodingPtr& AEncoding) {
  return BytesToText(ABytes, 0, -1, AEncoding);
}

std::string BytesToText(const TIdBytes& ABytes, Integer AStartIndex, Integer ALength,
                        const IIdTextEncodingPtr& AEncoding) {
  Integer count = BytesRangeLength(ABytes, ALength, AStartIndex);
  if (count == 0) return {};
  return EncodingOrDefault(AEncoding).GetString(ABytes.data() + AStartIndex, count);
}

std::string BytesToRawText(const TIdBytes& ABytes) { return BytesToText(ABytes, 0, -1, Shared8BitEncoding()); }

std::string BytesToRawText(const TIdBytes& ABytes, Integer AStartIndex, Integer ALength) {
  return BytesToText(ABytes, AStartIndex, ALength, Shared8BitEncoding());
}

// ALength counts chars of AText before encoding, so the number of bytes appended can differ from
// it.
void BytesAppendText(TIdBytes& VBytes, const std::string& AText, Integer ALength, const IIdTextEncodingPtr& AEncoding) {
  Integer count = Size(AText);
  if (ALength >= 0 && ALength < count) count = ALength;
  if (count == 0) return;
  TIdBytes encoded = EncodingOrDefault(AEncoding).GetBytes(AText.data(), count);
  VBytes.insert(VBytes.end(), encoded.begin(), encoded.end());
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

TIdBytes ByteToBytes(Byte AValue) { return TIdBytes{AValue}; }
TIdBytes Int16ToBytes(int16_t AValue) { return ValueToBytes(AValue); }
TIdBytes UInt16ToBytes(Word AValue) { return ValueToBytes(AValue); }
TIdBytes Int32ToBytes(Integer AValue) { return ValueToBytes(AValue); }
TIdBytes UInt32ToBytes(Cardinal AValue) { return ValueToBytes(AValue); }
TIdBytes Int64ToBytes(Int64 AValue) { return ValueToBytes(AValue); }
TIdBytes UInt64ToBytes(UInt64 AValue) { return ValueToBytes(AValue); }

Word ReadUInt16At(const TIdBytes& ABytes, Integer AIndex) { return ReadValueAt<Word>(ABytes, AIndex); }
int16_t ReadInt16At(const TIdBytes& ABytes, Integer AIndex) { return ReadValueAt<int16_t>(ABytes, AIndex); }
Integer ReadInt32At(const TIdBytes& ABytes, Integer AIndex) { return ReadValueAt<Integer>(ABytes, AIndex); }
Cardinal ReadUInt32At(const TIdBytes& ABytes, Integer AIndex) { return ReadValueAt<Cardinal>(ABytes, AIndex); }
Int64 ReadInt64At(const TIdBytes& ABytes, Integer AIndex) { return ReadValueAt<Int64>(ABytes, AIndex); }
UInt64 ReadUInt64At(const TIdBytes& ABytes, Integer AIndex) { return ReadValueAt<UInt64>(ABytes, AIndex); }

// The groups receive the bytes unswapped, so their numeric values depend on the byte order of the
// machine.
void ReadIPv6At(const TIdBytes& ABytes, TIdIPv6Address& VAddress, Integer AIndex) {
  VAddress = ReadValueAt<TIdIPv6Address>(ABytes, AIndex);
}

// Reads the bytes one by one in array order, which makes the result independent of the machine: C0
// A8 00 01 gives 192.168.0.1.
std::string ReadIPv4TextAt(const TIdBytes& ABytes, Integer AIndex) {
  CheckInside(ABytes, AIndex, 4);
  const uint8_t* p = ABytes.data() + AIndex;
  return Format("%d.%d.%d.%d", {p[0], p[1], p[2], p[3]});
}

void BytesStoreUInt16(Word AValue, TIdBytes& VDest, Integer ADestIndex) { StoreValueAt(AValue, VDest, ADestIndex); }
void BytesStoreUInt32(Cardinal AValue, TIdBytes& VDest, Integer ADestIndex) {
  StoreValueAt(AValue, VDest, ADestIndex);
}
void BytesStoreUInt64(UInt64 AValue, TIdBytes& VDest, Integer ADestIndex) { StoreValueAt(AValue, VDest, ADestIndex); }
void BytesStoreIPv6(const TIdIPv6Address& AValue, TIdBytes& VDest, Integer ADestIndex) {
  StoreValueAt(AValue, VDest, ADestIndex);
}

// ---------------------------------------------------------------------------------------------
// Copying, appending, deleting
// ---------------------------------------------------------------------------------------------

void BytesCopy(const TIdBytes& ASource, Integer ASourceIndex, TIdBytes& VDest, Integer ADestIndex, Integer ALength) {
  Assert(ASourceIndex >= 0, "Negative source index");
  // A zero or negative length copies nothing and leaves the destination index unchecked. Here a
  // negative length does not mean "to the end".
  if (ALength <= 0) return;
  Assert(static_cast<Int64>(ASourceIndex) + ALength <= Size(ASource), "Source shorter than the range");
  CheckInside(VDest, ADestIndex, ALength);
  // memmove, because both arguments may be the same array with overlapping ranges.
  std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex, static_cast<size_t>(ALength));
}

TIdBytes CopyBytesRange(const TIdBytes& ABytes, Integer ALength, Integer AIndex) {
  Integer count = BytesRangeLength(ABytes, ALength, AIndex);
  if (count == 0) return {};
  return TIdBytes(ABytes.begin() + AIndex, ABytes.begin() + AIndex + count);
}

TIdBytes MemoryToBytes(const void* AValue, Integer ASize) {
  Assert(ASize >= 0, "Negative size");
  // Returning here lets a null pointer go with size 0.
  if (ASize == 0) return {};
  Assert(AValue != nullptr, "No memory");
  const auto* p = static_cast<const uint8_t*>(AValue);
  return TIdBytes(p, p + ASize);
}

void CopyBytesToMemory(const TIdBytes& ABytes, void* ADest, Integer ACount) {
  // The count is not clipped and a negative one does not stand for the whole array; the caller
  // must pass a count that fits.
  Assert(ACount >= 0 && ACount <= Size(ABytes), "Array shorter than the count");
  if (ACount > 0) std::memcpy(ADest, ABytes.data(), static_cast<size_t>(ACount));
}

void BytesAppend(TIdBytes& VBytes, const TIdBytes& AToAdd, Integer AIndex, Integer ALength) {
  // The count must be taken before the resize: if AToAdd is VBytes, its size would afterwards
  // include the new, still unfilled bytes.
  Integer count = BytesRangeLength(AToAdd, ALength, AIndex);
  if (count == 0) return;
  size_t old = VBytes.size();
  VBytes.resize(old + static_cast<size_t>(count));
  // Read AToAdd only after the resize: it may be VBytes itself.
  std::memmove(VBytes.data() + old, AToAdd.data() + AIndex, static_cast<size_t>(count));
}

void BytesAppendByte(TIdBytes& VBytes, Byte AByte) { VBytes.push_back(AByte); }

void BytesDelete(TIdBytes& VBytes, Integer ACount, Integer AIndex) {
  Assert(AIndex >= 0, "Negative byte index");
  // Clips to the end of the array: deleting 5 bytes at index 8 of 10 removes 2. An index past the
  // end makes the count negative, and the next test then leaves the array as it is.
  Integer count = std::min(ACount, Size(VBytes) - AIndex);
  if (count < 1) return;
  VBytes.erase(VBytes.begin() + AIndex, VBytes.begin() + AIndex + count);
}

void BytesFill(TIdBytes& VBytes, Integer ACount, Byte AValue) {
  if (ACount <= 0) return;
  // Filling starts at index 0 and does not extend the array, so ACount may not exceed its present
  // size.
  CheckInside(VBytes, 0, ACount);
  std::memset(VBytes.data(), AValue, static_cast<size_t>(ACount));
}

// ---------------------------------------------------------------------------------------------
// Searching and hexadecimal
// ---------------------------------------------------------------------------------------------

Integer BytesIndexOf(Byte AByte, const TIdBytes& ABytes, Integer AStartIndex) {
  Assert(AStartIndex >= 0, "Negative start index");
  // Without this test, a start past the end would make the unsigned length below wrap to a huge
  // value.
  if (AStartIndex >= Size(ABytes)) return -1;
  const void* hit = std::memchr(ABytes.data() + AStartIndex, AByte, ABytes.size() - static_cast<size_t>(AStartIndex));
  // The difference is taken from the start of the array, so the result is an absolute index, not
  // one relative to AStartIndex.
  return hit ? static_cast<Integer>(static_cast<const uint8_t*>(hit) - ABytes.data()) : -1;
}

bool BytesAtIndexInSet(const TIdBytes& ABytes, Integer AIndex, const TIdBytes& ASet) {
  // A negative index is an error, but one past the end just means "not in the set", so callers may
  // probe beyond the data.
  if (AIndex < 0) throw EIdException(RSInvalidAIndex);
  if (AIndex >= Size(ABytes)) return false;
  return std::find(ASet.begin(), ASet.end(), ABytes[AIndex]) != ASet.end();
}

// The high four bits come first: 0x3F gives "3F".
std::string ByteToHexStr(Byte AByte) { return {HexDigits[AByte >> 4], HexDigits[AByte & 0x0F]}; }

std::string BytesToHexStr(const TIdBytes& AValue, Integer ACount, Integer AIndex) {
  Integer count = BytesRangeLength(AValue, ACount, AIndex);
  std::string result;
  result.reserve(static_cast<size_t>(count) * 2);
  for (Integer i = 0; i < count; ++i) {
    Byte b = AValue[AIndex + i];
    result.push_back(HexDigits[b >> 4]);
    result.push_back(HexDigits[b & 0x0F]);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------------------------

Integer TIdStreamHelperVCL::ReadBytes(TStream* AStream, TIdBytes& VBytes, Integer ACount, Integer AOffset) {
  Assert(AStream != nullptr, "No stream");
  Assert(AOffset >= 0, "Negative offset");
  // A negative count asks for the rest of the stream from its current position.
  if (ACount < 0) ACount = static_cast<Integer>(std::max<Int64>(0, AStream->Size() - AStream->Position()));
  if (ACount == 0) return 0;
  // Grows the array when needed but never shrinks it: offset 4 with count 10 needs 14 bytes.
  // Content beyond the bytes read stays, so the array size does not tell how much arrived.
  if (Size(VBytes) < AOffset + ACount) VBytes.resize(static_cast<size_t>(AOffset) + static_cast<size_t>(ACount));
  // The stream may deliver fewer bytes than asked; the caller must go by the returned count.
  return static_cast<Integer>(AStream->Read(VBytes.data() + AOffset, ACount));
}

Integer TIdStreamHelperVCL::Write(TStream* AStream, const TIdBytes& ABytes, Integer ACount, Integer AOffset) {
  Assert(AStream != nullptr, "No stream");
  Integer count = BytesRangeLength(ABytes, ACount, AOffset);
  if (count == 0) return 0;
  return static_cast<Integer>(AStream->Write(ABytes.data() + AOffset, count));
}

Int64 TIdStreamHelperVCL::Seek(TStream* AStream, Int64 AOffset, TSeekOrigin AOrigin) {
  Assert(AStream != nullptr, "No stream");
  return AStream->Seek(AOffset, AOrigin);
}

Integer ReadBytesFromStream(TStream* AStream, TIdBytes& VBytes, Integer ACount, Integer AOffset) {
  return TIdStreamHelperVCL::ReadBytes(AStream, VBytes, ACount, AOffset);
}

Integer WriteBytesToStream(TStream* AStream, const TIdBytes& ABytes, Integer ACount, Integer AOffset) {
  return TIdStreamHelperVCL::Write(AStream, ABytes, ACount, AOffset);
}

std::string ReadTextFromStream(TStream* AStream, Integer ASize, const IIdTextEncodingPtr& AEncoding) {
  TIdBytes bytes;
  Integer read = ReadBytesFromStream(AStream, bytes, ASize, 0);
  // Decodes just the bytes that were read. After a short read the array is longer than the data,
  // and its zero filling would otherwise end up in the text.
  return BytesToText(bytes, 0, read, AEncoding);
}

void WriteTextToStream(TStream* AStream, const std::string& AText, const IIdTextEncodingPtr& AEncoding) {
  WriteTextToStream(AStream, AText, -1, 1, AEncoding);
}

void WriteTextToStream(TStream* AStream, const std::string& AText, Integer ALength, Integer AIndex,
                       const IIdTextEncodingPtr& AEncoding) {
  Assert(AStream != nullptr, "No stream");
  // ALength and AIndex select characters before encoding; the stream then receives all the
  // resulting bytes.
  TIdBytes bytes = TextToBytes(AText, ALength, AIndex, AEncoding);
  if (!bytes.empty()) AStream->WriteBuffer(bytes, Size(bytes));
}

// ---------------------------------------------------------------------------------------------
// IP addresses
// ---------------------------------------------------------------------------------------------

namespace {

inline bool IsDecimal(char C) { return C >= '0' && C <= '9'; }

inline int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Reads digits of ABase; false for an empty text, another character or more than 64 bits.
bool ReadNumber(std::string_view AText, unsigned ABase, uint64_t& VValue) {
  if (AText.empty()) return false;
  uint64_t v = 0;
  for (char c : AText) {
    int d = HexValue(c);
    // Rejects digits too large for the base, such as "8" in octal or "A" in decimal, as well as
    // the -1 of HexValue.
    if (d < 0 || static_cast<unsigned>(d) >= ABase) return false;
    // Tests before multiplying, since an unsigned overflow would wrap unnoticed. VValue is written
    // only after the whole text has passed.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / ABase) return false;
    v = v * ABase + static_cast<unsigned>(d);
  }
  VValue = v;
  return true;
}

// One part of a dotted IPv4 text: "0x" hexadecimal, octal with a leading 0, else decimal.
bool ReadIPv4Part(std::string_view APart, uint64_t& VValue) {
  // A bare "0x" leaves an empty remainder, which ReadNumber refuses.
  if (APart.size() >= 2 && APart[0] == '0' && (APart[1] == 'x' || APart[1] == 'X'))
    return ReadNumber(APart.substr(2), 16, VValue);
  if (!std::all_of(APart.begin(), APart.end(), IsDecimal)) return false;
  // APart must not be empty here; IPv4TextToUInt32 filters that out. A leading 0 means octal only
  // if every digit fits: "010" is 8, but "019" is read as decimal 19.
  bool octal = APart[0] == '0' && std::all_of(APart.begin(), APart.end(), [](char c) { return c <= '7'; });
  return ReadNumber(APart, octal ? 8 : 10, VValue);
}

// A hexadecimal group of an IPv6 text, written minimal with its ":".
bool AppendIPv6Group(std::string_view AGroup, std::string& VOut) {
  uint64_t v;
  // The limit is on the value, not on the number of digits, so "00012" is accepted and written as
  // "12:".
  if (!ReadNumber(AGroup, 16, v) || v > 0xFFFF) return false;
  VOut += IntToHex(v, 1);
  VOut += ':';
  return true;
}

}  // namespace

// The highest byte of the number is the first part: 0x7F000001 gives 127.0.0.1.
std::string UInt32ToIPv4Text(Cardinal AValue) {
  return Format("%d.%d.%d.%d", {AValue >> 24, (AValue >> 16) & 0xFF, (AValue >> 8) & 0xFF, AValue & 0xFF});
}

Cardinal IPv4TextToUInt32(const std::string& AText, bool& VError) {
  // Assumes failure until the text is used up. A part that cannot be read returns the value built
  // so far with VError still true, so callers must test VError before using the result.
  VError = true;
  uint32_t result = 0;
  int remaining = 4;  // byte positions not yet filled
  std::string_view rest = AText;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (part.empty()) {
      VError = false;
      return result;
    }
    uint64_t value;
    if (!ReadIPv4Part(part, value)) return result;
    if (rest.empty() && remaining > 1) {
      // A last part fills every remaining byte ("10.1" is 10.0.0.1).
      unsigned bits = 8u * static_cast<unsigned>(remaining);
      // For "10.1", the first part leaves result 10 and remaining 3; the last then has 24 bits, so
      // 10 moves to the top byte and 1 is added. A lone number has 32 bits, and shifting a 32-bit
      // value by 32 is undefined, hence the separate case.
      result = bits >= 32 ? 0 : result << bits;
      if (bits < 32) value &= (uint64_t(1) << bits) - 1;
    } else {
      result <<= 8;
      value &= 0xFF;
    }
    result += static_cast<uint32_t>(value);
    --remaining;
  }
}

std::string IPv6AddressToText(const TIdIPv6Address& AAddress) {
  std::string result;
  for (size_t i = 0; i < AAddress.size(); ++i) {
    if (i > 0) result += ':';
    // Pads each group to four digits and does not shorten runs of zeros to "::".
    result += IntToHex(AAddress[i], 4);
  }
  return result;
}

// Returns eight hexadecimal groups without "::", or an empty string if the text is not a valid
// address. It works in two passes: the first checks characters and records the separators, the
// second converts the groups between them.
std::string NormalizeIPv6Address(const std::string& AAddr) {
  if (AAddr.empty()) return {};
  std::string s = AAddr;
  // Gives an outer "::" a group on its open side: "::1" becomes "0::1" and "fe80::" becomes
  // "fe80::0". The code below can then rely on text before the first colon and after the last.
  if (s.front() == ':') s.insert(0, "0");
  if (s.back() == ':') s += '0';

  int dots = 0;
  std::vector<size_t> colons;
  size_t firstDot = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (++dots > 3) return {};
      if (firstDot == std::string::npos) firstDot = i;
    } else if (c == ':') {
      if (colons.size() == 7) return {};
      // Hexadecimal letters are accepted only before the first dot, as the parts of an IPv4 tail
      // are decimal.
      colons.push_back(i);
    } else if (!IsDecimal(c) && !(dots == 0 && HexValue(c) >= 0)) {
      return {};
    }
  }
  const int n = static_cast<int>(colons.size());
  const bool ipv4 = dots == 3;
  // Either no dots at all, or exactly three with the first one behind the last colon, so the IPv4
  // part can only stand at the end.
  if (!((dots == 0 && n >= 2 && n <= 7) || (ipv4 && n >= 2 && n <= 6 && firstDot > colons.back()))) return {};

  std::string_view text = s;
  std::string out;
  if (!AppendIPv6Group(text.substr(0, colons[0]), out)) return {};
  bool gap = false;
  for (int k = 1; k < n; ++k) {
    if (colons[k] == colons[k - 1] + 1) {
      // A second "::" is refused because the zeros could not be divided between the two gaps.
      if (gap) return {};
      gap = true;
      for (int i = (ipv4 ? 7 : 8) - n; i > 0; --i) out += "0:";
    } else if (!AppendIPv6Group(text.substr(colons[k - 1] + 1, colons[k] - colons[k - 1] - 1), out)) {
      return {};
    }
  }
  // Without "::" every group must be there: eight, or six before an IPv4 tail.
  if (!gap && n != (ipv4 ? 6 : 7)) return {};

  std::string_view tail = text.substr(colons.back() + 1);
  if (!ipv4) {
    if (!AppendIPv6Group(tail, out)) return {};
  } else {
    uint64_t b[4];
    for (int i = 0; i < 4; ++i) {
      size_t dot = tail.find('.');
      // The last part is read from at most three characters.
      std::string_view part = i < 3 ? tail.substr(0, dot) : tail.substr(0, 3);
      // Parts are decimal even with a leading 0, unlike in IPv4TextToUInt32, and values above 255
      // are refused. An empty part passes all_of but fails in ReadNumber.
      if (!std::all_of(part.begin(), part.end(), IsDecimal) || !ReadNumber(part, 10, b[i]) || b[i] > 255) return {};
      if (i < 3) tail.remove_prefix(dot + 1);
    }
    out += IntToHex(b[0], 2) + IntToHex(b[1], 2) + ":" + IntToHex(b[2], 2) + IntToHex(b[3], 2) + ":";
  }
  // Every group was written with a ":" behind it; the last one has to go.
  out.pop_back();
  return out;
}

void TryIPv6TextToAddress(const std::string& AText, TIdIPv6Address& VAddress, bool& VError) {
  std::string canonical = NormalizeIPv6Address(AText);
  VError = canonical.empty();
  // On error VAddress keeps its former content.
  if (VError) return;
  std::string_view rest = canonical;
  for (auto& group : VAddress) {
    size_t colon = rest.find(':');
    uint64_t v = 0;
    // The result can be ignored because NormalizeIPv6Address has already checked each group as
    // hexadecimal of at most 16 bits.
    ReadNumber(rest.substr(0, colon), 16, v);
    group = static_cast<Word>(v);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
}

void IPv6TextToAddress(const std::string& AText, TIdIPv6Address& VAddress) {
  bool error;
  TryIPv6TextToAddress(AText, VAddress, error);
  // Turns the error flag into an exception; use TryIPv6TextToAddress where invalid text is an
  // expected case.
  if (error) throw EIdInvalidIPv6Address(Format(RSInvalidIPv6Address, {AText}));
}

}  // namespace vrn
