// Arbitrary header blocks through one HPACK decoder, block after block as on a connection, so
// that table state carries over. Nothing may crash, read out of bounds or grow without bound;
// malformed blocks raise TvrnHTTP2Exception and end the run, as they end a connection.
//
// What decodes is encoded again by a second codec and decoded by a third: the result must be
// the same header list, and the encoder's and that decoder's tables must stay identical, also
// when the encoder's table changes size between blocks. A fourth codec decodes every block
// keeping at most 200 octets of its list: the same size and table, and the list itself only
// when it fits.
//
// The first byte chooses the set-up:
//   bits 0-1  the re-encoder's Huffman strategy
//   bit 2     the re-encoder writes into a fixed buffer of a size the next byte gives
//   bit 3     a small header-list limit
//   bits 4-7  the decoder's table-size limit (0 to 7680 in steps of 512)
// The rest is blocks, each one octet of length and then that many octets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/http2/hpack.h"

using namespace vrn;

namespace {

std::vector<TvrnHTTP2_TableEntry> Fields(const TStringList& aLines) {
  std::vector<TvrnHTTP2_TableEntry> out;
  for (int i = 0; i < aLines.Count(); ++i) {
    std::string line = aLines[i];
    size_t eq = line.find('=');
    out.push_back({line.substr(0, eq), line.substr(eq + 1), (i % 5) == 4});
  }
  return out;
}

bool SameTables(TvrnHTTP2_HPACK& a, TvrnHTTP2_HPACK& b) {
  if (a.DynamicTableLength() != b.DynamicTableLength() || a.DynamicTableUsedSize() != b.DynamicTableUsedSize())
    return false;
  for (Integer i = 0; i < a.DynamicTableLength(); ++i) {
    const TvrnHTTP2_TableEntry* x = a.HeaderTable().DynamicTable().GetItem(i);
    const TvrnHTTP2_TableEntry* y = b.HeaderTable().DynamicTable().GetItem(i);
    if (x->Name != y->Name || x->Value != y->Value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = data[0];
  const size_t fixedSize = data[1];
  data += 2;
  size -= 2;

  TvrnHTTP2_HPACK decoder;
  decoder.SetDynamicTableSizeLimit((setup >> 4) * 512);
  if (setup & 8) decoder.MaxHeaderListSize = 300;
  TvrnHTTP2_HPACK encoder;
  encoder.HuffmanStrategy = static_cast<TvrnHPackHuffmanStrategy>((setup & 3) % 3);
  TvrnHTTP2_HPACK check;
  check.MaxHeaderListSize = decoder.MaxHeaderListSize;
  constexpr Int64 cKeep = 200;
  TvrnHTTP2_HPACK counting;
  counting.SetDynamicTableSizeLimit(decoder.DynamicTableSizeLimit());
  counting.MaxHeaderListSize = decoder.MaxHeaderListSize;
  TStringList kept;
  TStringList lines;
  TStringList again;

  size_t at = 0;
  while (at < size) {
    size_t n = std::min<size_t>(data[at], size - at - 1);
    TIdBytes block(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    Int64 listSize = 0;
    try {
      listSize = decoder.Decode(block, 0, static_cast<Integer>(block.size()), lines);
    } catch (const TvrnHTTP2Exception&) {
      return 0;
    }
    if (counting.Decode(block, 0, static_cast<Integer>(block.size()), kept, cKeep) != listSize) __builtin_trap();
    if (!SameTables(decoder, counting)) __builtin_trap();
    if (listSize > cKeep ? kept.Count() != 0 : kept.Text() != lines.Text()) __builtin_trap();
    std::vector<TvrnHTTP2_TableEntry> fields = Fields(lines);
    if (std::any_of(fields.begin(), fields.end(), [](const TvrnHTTP2_TableEntry& f) { return f.Name.empty(); }))
      continue;  // a name that began with "=" does not survive the line form
    TIdBytes encoded;
    Integer written = static_cast<Integer>(fields.size());
    if (setup & 4) {
      encoded.resize(fixedSize);
      Integer used = 0;
      encoder.Encode(encoded, 0, fields, used, written);
      encoded.resize(static_cast<size_t>(used));
    } else {
      encoder.Encode(fields, encoded);
    }
    check.Decode(encoded, 0, static_cast<Integer>(encoded.size()), again);
    if (again.Count() != written) __builtin_trap();
    for (Integer i = 0; i < written; ++i)
      if (again[i] != lines[i]) __builtin_trap();
    if (!SameTables(encoder, check)) __builtin_trap();
    // Now and then the encoder's table changes size, so that size updates lead its next block
    // (not into a fixed buffer, which may have no room for them: the tables would differ until
    // an update gets through, as they may).
    if (!(setup & 4) && n % 7 == 3) encoder.SetDynamicTableSize(static_cast<Integer>(n * 37 % 4097));
  }
  return 0;
}
