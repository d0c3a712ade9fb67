/*
 * Supplies the 3-to-4 coders with the base64 alphabet, its decode table and the "=" fill character
 * when a component is prepared.
 */
#include "transport/text/coder_mime.h"

#include <cstring>

namespace vrn {

namespace {
TIdBytes Base64Alphabet() {
  const std::string table = GBase64CodeTable;
  return TIdBytes(table.begin(), table.end());
}
}  // namespace

const TIdDecodeTable& GBase64DecodeTable() {
  // The struct wrapper lets the lambda return the array by value; the static is initialized once.
  static const auto table = [] {
    struct T {
      TIdDecodeTable v;
    } t;
    TIdDecoder4to3::ConstructDecodeTable(Base64Alphabet(), t.v);
    return t;
  }();
  return table.v;
}

void TIdEncoderMIME::PrepareComponent() {
  TIdEncoder3to4::PrepareComponent();
  FCodingTable = Base64Alphabet();
  FFillChar = '=';
}

void TIdDecoderMIME::PrepareComponent() {
  TIdDecoder4to3::PrepareComponent();
  std::memcpy(FDecodeTable, GBase64DecodeTable(), sizeof(TIdDecodeTable));
  FCodingTable = Base64Alphabet();
  FFillChar = '=';
}

}  // namespace vrn
