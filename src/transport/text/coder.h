// Coders that turn bytes into printable text and back: the encoder and decoder bases with
// their string, byte and stream conveniences, and the 3-to-4 layer that does the bit work
// with a coding table. Concrete alphabets (base64) are in coder_mime.h. Coders are components
// made with Make<T>(owner); the class-level helpers make and free a temporary one.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/streams.h"
#include "rtl/strings.h"
#include "transport/core/base_component.h"
#include "transport/core/bytes.h"
#include "transport/core/text_encoding.h"

namespace vrn {

// Turns bytes into text. Text input is converted to bytes with the given encoding (8-bit when
// none is given); encoded output is read back as text with the 8-bit encoding.
class TIdEncoder : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  VRN_CLASSNAME(TIdEncoder)

  // An empty text gives an empty string.
  std::string Encode(const std::string& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // The list is cleared and loaded from the encoded text.
  void Encode(const std::string& AIn, TStrings* ADestStrings, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Encode(const std::string& AIn, TStream* ADestStream, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // ABytes bytes from the stream's position (-1: to the end).
  std::string Encode(TStream* ASrcStream, int64_t ABytes = -1);
  void Encode(TStream* ASrcStream, TStrings* ADestStrings, int64_t ABytes = -1);
  virtual void Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) = 0;

  // The bytes encoded; an empty array gives an empty string.
  virtual std::string Encode(const TIdBytes& ABytes);
};

// Turns text back into bytes, written to the stream given to DecodeBegin (not owned).
class TIdDecoder : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  VRN_CLASSNAME(TIdDecoder)

  virtual void DecodeBegin(TStream* ADestStream) { FStream = ADestStream; }
  virtual void DecodeEnd() { FStream = nullptr; }
  // ABytes bytes from the stream's position (-1: to the end), decoded into the stream given to
  // DecodeBegin (decoded and dropped when there is none).
  virtual void Decode(TStream* ASrcStream, int64_t ABytes = -1) = 0;
  // The text converted to bytes with the 8-bit encoding, then decoded.
  virtual void Decode(const std::string& AIn);

 protected:
  TStream* FStream = nullptr;
};

// Class-level encoder helpers: each makes a temporary TSelf, uses it and frees it.
template <class TSelf>
struct TIdEncoderClassOps {
  static std::string EncodeString(const std::string& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    return MakeOwned<TSelf>(nullptr)->Encode(AIn, AByteEncoding);
  }
  static void EncodeString(const std::string& AIn, TStrings* ADestStrings, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    MakeOwned<TSelf>(nullptr)->Encode(AIn, ADestStrings, AByteEncoding);
  }
  static void EncodeString(const std::string& AIn, TStream* ADestStream, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    MakeOwned<TSelf>(nullptr)->Encode(AIn, ADestStream, AByteEncoding);
  }
  // An empty array gives an empty string, or writes nothing.
  static std::string EncodeBytes(const TIdBytes& ABytes) {
    if (ABytes.empty()) return {};
    return MakeOwned<TSelf>(nullptr)->Encode(ABytes);
  }
  static void EncodeBytes(const TIdBytes& ABytes, TStrings* ADestStrings) {
    if (ABytes.empty()) {
      ADestStrings->Clear();
      return;
    }
    TBytesStream src(ABytes);
    MakeOwned<TSelf>(nullptr)->Encode(&src, ADestStrings);
  }
  static void EncodeBytes(const TIdBytes& ABytes, TStream* ADestStream) {
    if (ABytes.empty()) return;
    TBytesStream src(ABytes);
    MakeOwned<TSelf>(nullptr)->Encode(&src, ADestStream);
  }
  // A nil stream gives an empty string, or does nothing.
  static std::string EncodeStream(TStream* ASrcStream, int64_t ABytes = -1) {
    if (!ASrcStream) return {};
    return MakeOwned<TSelf>(nullptr)->Encode(ASrcStream, ABytes);
  }
  static void EncodeStream(TStream* ASrcStream, TStrings* ADestStrings, int64_t ABytes = -1) {
    if (ASrcStream) MakeOwned<TSelf>(nullptr)->Encode(ASrcStream, ADestStrings, ABytes);
  }
  static void EncodeStream(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) {
    if (ASrcStream) MakeOwned<TSelf>(nullptr)->Encode(ASrcStream, ADestStream, ABytes);
  }
};

// Class-level decoder helpers.
template <class TSelf>
struct TIdDecoderClassOps {
  // Decodes AIn into ADestStream; the temporary decoder is ended also when decoding raises.
  static void DecodeStream(const std::string& AIn, TStream* ADestStream) {
    auto decoder = MakeOwned<TSelf>(nullptr);
    decoder->DecodeBegin(ADestStream);
    try {
      decoder->Decode(AIn);
    } catch (...) {
      decoder->DecodeEnd();
      throw;
    }
    decoder->DecodeEnd();
  }
  static TIdBytes DecodeBytes(const std::string& AIn) {
    TBytesStream dest;
    dest.Bytes().reserve(AIn.size() / 4 * 3);
    DecodeStream(AIn, &dest);
    return std::move(dest.Bytes());
  }
  // The decoded bytes as text in AByteEncoding (8-bit when none is given).
  static std::string DecodeString(const std::string& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    return BytesToText(DecodeBytes(AIn), AByteEncoding ? AByteEncoding : Shared8BitEncoding());
  }
};

// The bit work shared by every 3-to-4 alphabet: three bytes become four table characters,
// with the fill character standing in for missing bytes at the end. No line breaks.
class TIdEncoder3to4 : public TIdEncoder {
 public:
  using TIdEncoder::TIdEncoder;
  VRN_CLASSNAME(TIdEncoder3to4)
  using TIdEncoder::Encode;
  void Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) override;
  std::string Encode(const TIdBytes& ABytes) override;

  // Encodes ALength bytes into (ALength + 2) / 3 * 4 characters at ADest.
  static void EncodeBlock(const uint8_t* ASrc, size_t ALength, const uint8_t* ACodingTable,
                          char AFillChar, char* ADest);
  static constexpr size_t EncodedLength(size_t ALength) { return (ALength + 2) / 3 * 4; }

 protected:
  TIdBytes FCodingTable;  // the alphabet, one byte per character
  char FFillChar = '=';
};

// 256 entries: an alphabet character's position, 255 for everything else.
using TIdDecodeTable = uint8_t[256];

// The reverse of TIdEncoder3to4. Lenient: characters outside the alphabet are not rejected, their
// table value 255 enters the bit arithmetic; a trailing group of fewer than four is ignored.
class TIdDecoder4to3 : public TIdDecoder {
 public:
  using TIdDecoder::TIdDecoder;
  VRN_CLASSNAME(TIdDecoder4to3)
  void Decode(TStream* ASrcStream, int64_t ABytes = -1) override;
  // ASCII text is decoded as it stands (the 8-bit encoding would not change it).
  void Decode(const std::string& AIn) override;

  // Sets every entry to 255, then each alphabet character's entry to its position.
  static void ConstructDecodeTable(const TIdBytes& ACodingTable, TIdDecodeTable& ADecodeArray);
  // Decodes the whole groups of four in ASrc into ADest (room for ALength / 4 * 3 bytes);
  // returns the number of bytes produced.
  static size_t DecodeBlock(const uint8_t* ASrc, size_t ALength, const TIdDecodeTable& ADecodeTable,
                            char AFillChar, uint8_t* ADest);

 protected:
  TIdBytes FCodingTable;
  TIdDecodeTable FDecodeTable = {};
  char FFillChar = '=';

 private:
  // Decodes ALength bytes of text into FStream in pieces, so large inputs need no second copy.
  void DecodeToStream(const uint8_t* ASrc, size_t ALength);
};

}  // namespace vrn
