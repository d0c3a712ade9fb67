/*
 * Moves bytes through a 3-to-4 text coding in both directions. The base encoder's text, list and
 * byte-array overloads reduce their input to a stream and end in the virtual stream-to-stream
 * Encode, which the 3-to-4 class supplies. Decoding runs the other way: the input becomes a run of
 * characters whose whole groups are written to FStream, so DecodeBegin must have set that stream
 * beforehand. Both directions read a memory stream's buffer in place and copy from other kinds of
 * stream. Large data passes through a fixed stack buffer whose size is a whole number of groups,
 * so cutting it into pieces never splits a group.
 */
#include "transport/text/coder.h"

#include <algorithm>
#include <cstring>

namespace vrn {

namespace {

// Reads up to the range's length from the stream's position; a short stream gives fewer bytes.
TIdBytes ReadRange(TStream* AStream, int64_t ABytes) {
  int64_t count = StreamRangeLength(AStream, ABytes);
  TIdBytes buf;
  if (count <= 0) return buf;
  buf.resize(static_cast<size_t>(count));
  int64_t done = 0;
  // One Read may deliver less than asked, so reading goes on until the range is full or a call
  // returns nothing.
  while (done < count) {
    const int64_t got = AStream->Read(buf.data() + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  buf.resize(static_cast<size_t>(done));
  return buf;
}

// The memory behind a memory stream's position, or nullptr for any other stream.
const uint8_t* MemoryAtPosition(TStream* AStream) {
  // The pointer borrows the stream's buffer and leaves the position alone, so callers advance the
  // stream themselves.
  auto* memory = dynamic_cast<TMemoryStream*>(AStream);
  return memory ? memory->Memory() + memory->Position() : nullptr;
}

std::string AsciiText(const TIdBytes& ABytes) { return BytesToText(ABytes, Shared8BitEncoding()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEncoder
// ---------------------------------------------------------------------------------------------

std::string TIdEncoder::Encode(const std::string& AIn, const IIdTextEncodingPtr& AByteEncoding) {
  if (AIn.empty()) return {};
  return Encode(TextToBytes(AIn, AByteEncoding ? AByteEncoding : Shared8BitEncoding()));
}

void TIdEncoder::Encode(const std::string& AIn, TStrings* ADestStrings, const IIdTextEncodingPtr& AByteEncoding) {
  // Clearing comes first because an empty result skips SetText, and old lines would otherwise
  // remain.
  ADestStrings->Clear();
  std::string encoded = Encode(AIn, AByteEncoding);
  if (!encoded.empty()) ADestStrings->SetText(encoded);
}

void TIdEncoder::Encode(const std::string& AIn, TStream* ADestStream, const IIdTextEncodingPtr& AByteEncoding) {
  if (AIn.empty()) return;
  TBytesStream src(TextToBytes(AIn, AByteEncoding ? AByteEncoding : Shared8BitEncoding()));
  Encode(&src, ADestStream, -1);
}

// Collects the virtual stream overload's output in memory, so a subclass gets this form by
// implementing only that one.
std::string TIdEncoder::Encode(TStream* ASrcStream, int64_t ABytes) {
  TBytesStream dest;
  Encode(ASrcStream, &dest, ABytes);
  return AsciiText(dest.Bytes());
}

void TIdEncoder::Encode(TStream* ASrcStream, TStrings* ADestStrings, int64_t ABytes) {
  ADestStrings->Clear();
  std::string encoded = Encode(ASrcStream, ABytes);
  if (!encoded.empty()) ADestStrings->SetText(encoded);
}

std::string TIdEncoder::Encode(const TIdBytes& ABytes) {
  if (ABytes.empty()) return {};
  TBytesStream src(ABytes);
  return Encode(&src, -1);
}

// ---------------------------------------------------------------------------------------------
// TIdDecoder
// ---------------------------------------------------------------------------------------------

void TIdDecoder::Decode(const std::string& AIn) {
  TBytesStream src(TextToBytes(AIn, Shared8BitEncoding()));
  Decode(&src, -1);
}

// ---------------------------------------------------------------------------------------------
// TIdEncoder3to4
// ---------------------------------------------------------------------------------------------

void TIdEncoder3to4::EncodeBlock(const uint8_t* ASrc, size_t ALength, const uint8_t* ACodingTable,
                                 char AFillChar, char* ADest) {
  // Each group of 24 bits is cut into four 6-bit table indices: bytes 77, 97, 110 give 19, 22, 5,
  // 46.
  size_t i = 0;
  for (; i + 3 <= ALength; i += 3) {
    uint8_t b0 = ASrc[i], b1 = ASrc[i + 1], b2 = ASrc[i + 2];
    *ADest++ = char(ACodingTable[b0 >> 2]);
    *ADest++ = char(ACodingTable[((b0 << 4) & 63) | (b1 >> 4)]);
    *ADest++ = char(ACodingTable[((b1 << 2) & 63) | (b2 >> 6)]);
    *ADest++ = char(ACodingTable[b2 & 63]);
  }
  size_t rest = ALength - i;
  if (rest == 0) return;
  uint8_t b0 = ASrc[i];
  // The missing second byte counts as zero and is not read. A lone 77 gives indices 19 and 16 plus
  // two fills; 77, 97 give 19, 22, 4 plus one fill.
  uint8_t b1 = rest == 2 ? ASrc[i + 1] : 0;
  *ADest++ = char(ACodingTable[b0 >> 2]);
  *ADest++ = char(ACodingTable[((b0 << 4) & 63) | (b1 >> 4)]);
  *ADest++ = rest == 2 ? char(ACodingTable[(b1 << 2) & 63]) : AFillChar;
  *ADest = AFillChar;
}

void TIdEncoder3to4::Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes) {
  const int64_t count = StreamRangeLength(ASrcStream, ABytes);
  if (count <= 0) return;
  TIdBytes copy;
  const uint8_t* src = MemoryAtPosition(ASrcStream);
  size_t length = static_cast<size_t>(count);
  if (src) {
    // src was taken at the old position, so it still points at the range's start; the seek leaves
    // the stream where reading would have.
    ASrcStream->Seek(count, soCurrent);
  } else {
    copy = ReadRange(ASrcStream, count);
    src = copy.data();
    // The stream may have run short, so the length becomes what was actually read.
    length = copy.size();
  }
  // Whole groups of three in pieces, so large inputs need no second copy.
  constexpr size_t kBytesPerPiece = 3 * 4096;
  // 12288 bytes become 16384 characters. As the piece size is a multiple of three, fill characters
  // can appear only in the last piece.
  char piece[EncodedLength(kBytesPerPiece)];
  for (size_t done = 0; done < length; done += kBytesPerPiece) {
    const size_t n = std::min(kBytesPerPiece, length - done);
    EncodeBlock(src + done, n, FCodingTable.data(), FFillChar, piece);
    ADestStream->WriteBuffer(piece, static_cast<int64_t>(EncodedLength(n)));
  }
}

std::string TIdEncoder3to4::Encode(const TIdBytes& ABytes) {
  std::string out(EncodedLength(ABytes.size()), '\0');
  if (!ABytes.empty()) EncodeBlock(ABytes.data(), ABytes.size(), FCodingTable.data(), FFillChar, out.data());
  return out;
}

// ---------------------------------------------------------------------------------------------
// TIdDecoder4to3
// ---------------------------------------------------------------------------------------------

void TIdDecoder4to3::ConstructDecodeTable(const TIdBytes& ACodingTable, TIdDecodeTable& ADecodeArray) {
  std::memset(ADecodeArray, 255, sizeof(TIdDecodeTable));
  // If a character occurs twice in the alphabet, its later position wins.
  for (size_t i = 0; i < ACodingTable.size(); ++i) ADecodeArray[ACodingTable[i]] = static_cast<uint8_t>(i);
}

namespace {

// Decodes AGroups whole groups of four; no fill handling.
void DecodeGroups(const uint8_t* ASrc, size_t AGroups, const TIdDecodeTable& ATable, uint8_t* ADest) {
  for (size_t g = 0; g < AGroups; ++g, ASrc += 4) {
    // Reverses the encoder's split: 19, 22, 5, 46 give 77, 97, 110. Fill characters are looked up
    // like others, and the bytes they yield are cut off by the callers' counts.
    const uint8_t v0 = ATable[ASrc[0]], v1 = ATable[ASrc[1]], v2 = ATable[ASrc[2]], v3 = ATable[ASrc[3]];
    *ADest++ = uint8_t((v0 << 2) | ((v1 >> 4) & 3));
    *ADest++ = uint8_t((v1 << 4) | ((v2 >> 2) & 15));
    *ADest++ = uint8_t((v2 << 6) | (v3 & 63));
  }
}

// How many bytes the fill characters at the end of the last group take away (0 to 2).
size_t FillCount(const uint8_t* ASrc, size_t AUsable, char AFillChar) {
  const auto fill = static_cast<uint8_t>(AFillChar);
  // Looks only at the last two characters of the whole groups; a fill character anywhere earlier
  // takes nothing away.
  if (AUsable < 4 || ASrc[AUsable - 1] != fill) return 0;
  return ASrc[AUsable - 2] == fill ? 2 : 1;
}

}  // namespace

size_t TIdDecoder4to3::DecodeBlock(const uint8_t* ASrc, size_t ALength, const TIdDecodeTable& ADecodeTable,
                                   char AFillChar, uint8_t* ADest) {
  const size_t usable = ALength - ALength % 4;
  // Writes three bytes for every group, the filled one included, so ADest needs the full room even
  // when the returned count is smaller.
  DecodeGroups(ASrc, usable / 4, ADecodeTable, ADest);
  return usable / 4 * 3 - FillCount(ASrc, usable, AFillChar);
}

void TIdDecoder4to3::DecodeToStream(const uint8_t* ASrc, size_t ALength) {
  const size_t usable = ALength - ALength % 4;
  if (usable == 0 || !FStream) return;
  // The total is fixed before the loop: 8 characters ending in one fill give 6 - 1 = 5 bytes. The
  // loop then trims its last write to what remains of it.
  size_t out = usable / 4 * 3 - FillCount(ASrc, usable, FFillChar);
  constexpr size_t kGroupsPerPiece = 4096;
  uint8_t piece[kGroupsPerPiece * 3];
  for (size_t done = 0; done < usable && out > 0; done += kGroupsPerPiece * 4) {
    const size_t groups = std::min(kGroupsPerPiece, (usable - done) / 4);
    DecodeGroups(ASrc + done, groups, FDecodeTable, piece);
    const size_t n = std::min(out, groups * 3);
    FStream->WriteBuffer(piece, static_cast<int64_t>(n));
    out -= n;
  }
}

void TIdDecoder4to3::Decode(TStream* ASrcStream, int64_t ABytes) {
  const int64_t count = StreamRangeLength(ASrcStream, ABytes);
  if (count <= 0) return;
  if (const uint8_t* memory = MemoryAtPosition(ASrcStream)) {
    DecodeToStream(memory, static_cast<size_t>(count));
    // Moves past the whole range, including a trailing partial group that was not decoded.
    ASrcStream->Seek(count, soCurrent);
    return;
  }
  const TIdBytes src = ReadRange(ASrcStream, count);
  DecodeToStream(src.data(), src.size());
}

void TIdDecoder4to3::Decode(const std::string& AIn) {
  const bool ascii = std::all_of(AIn.begin(), AIn.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // The base version converts the text to bytes and comes back through the stream overload of
    // Decode.
    TIdDecoder::Decode(AIn);
    return;
  }
  DecodeToStream(reinterpret_cast<const uint8_t*>(AIn.data()), AIn.size());
}

}  // namespace vrn
