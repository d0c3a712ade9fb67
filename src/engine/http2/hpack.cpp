// HPACK: the static table and Huffman code of RFC 7541's appendices, the integer and string
// literal codecs, the tables, and the block decoder and encoder.
#include "engine/http2/hpack.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vrn {

namespace {

// Views of string literals, so the table can be constexpr and GetBestMatchingIndex can compare
// against it without building strings.
struct TStaticField {
  std::string_view Name;
  std::string_view Value;
};

// RFC 7541 Appendix A, index 1 first.
constexpr std::array<TStaticField, TvrnHTTP2_HeaderTable::StaticTableLength> cStaticFields = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

// The same fields as owned strings, built on the first call. GetItem can then return a pointer of
// one type for static and dynamic entries, and a pointer to a static entry stays valid for the
// life of the process.
const std::array<TvrnHTTP2_TableEntry, TvrnHTTP2_HeaderTable::StaticTableLength>& StaticTable() {
  static const auto table = [] {
    std::array<TvrnHTTP2_TableEntry, TvrnHTTP2_HeaderTable::StaticTableLength> t;
    for (size_t i = 0; i < t.size(); ++i) {
      t[i].Name = std::string(cStaticFields[i].Name);
      t[i].Value = std::string(cStaticFields[i].Value);
    }
    return t;
  }();
  return table;
}

// RFC 7541 Appendix B: the code length of each symbol (256 = EOS). The code is canonical:
// codes are numbered in order of length, then symbol, so the lengths give the codes.
constexpr std::array<Byte, 257> cHuffmanLength = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,
};

constexpr Integer cEOS = 256;

// The codes and the decoding tree, built once for the process. Node 0 is the root; a node is
// a leaf when Symbol >= 0.
struct THuffman {
  // Children are indexes into Tree rather than pointers, so they stay right when the vector grows.
  // -1 means no child, or no symbol for an inner node.
  struct TNode {
    int16_t Child[2] = {-1, -1};
    int16_t Symbol = -1;
  };
  std::array<uint32_t, 257> Code{};
  std::vector<TNode> Tree;

  THuffman() {
    std::array<int, 257> order;
    for (int i = 0; i < 257; ++i) order[i] = i;
    // The sort must be stable: symbols of equal length have to stay in symbol order, since their
    // codes are numbered in that order.
    std::stable_sort(order.begin(), order.end(), [](int a, int b) { return cHuffmanLength[a] < cHuffmanLength[b]; });
    uint32_t code = 0;
    int len = cHuffmanLength[order[0]];
    for (size_t i = 0; i < order.size(); ++i) {
      int s = order[i];
      // Adds one, then appends zero bits when the length grows. The ten 5-bit symbols get codes 0
      // to 9, so the first 6-bit symbol, the space, gets (9 + 1) << 1 = 20.
      if (i > 0) code = (code + 1) << (cHuffmanLength[s] - len);
      len = cHuffmanLength[s];
      Code[s] = code;
    }
    Tree.reserve(512);
    Tree.emplace_back();
    for (int s = 0; s < 257; ++s) {
      size_t node = 0;
      // Walks the code from its highest bit, the order in which HuffmanDecode reads bits, and
      // creates the nodes that earlier symbols have not yet made.
      for (int bit = cHuffmanLength[s] - 1; bit >= 0; --bit) {
        int b = (Code[s] >> bit) & 1;
        if (Tree[node].Child[b] < 0) {
          Tree[node].Child[b] = static_cast<int16_t>(Tree.size());
          Tree.emplace_back();
        }
        node = static_cast<size_t>(Tree[node].Child[b]);
      }
      Tree[node].Symbol = static_cast<int16_t>(s);
    }
  }
};

const THuffman& Huffman() {
  static const THuffman h;
  return h;
}

// Raised with GO_AWAY and stream 0 because a block that fails half way leaves the dynamic table
// out of step with the peer's, which spoils later blocks on other streams too. It does not return,
// so callers go on without an else.
[[noreturn]] void CompressionError(const char* aMessage) {
  RaiseHTTP2Error(h2erCOMPRESSION_ERROR, aMessage, h2errGO_AWAY, 0);
}

// Reads an integer from [p, e) with an N-bit prefix (RFC 7541 5.1). The first continuation
// octet adds bits 0-6, the fifth bits 28-34; a sixth cannot be needed for a value that fits
// 31 bits, so it is refused before any shift grows past the 64-bit sum.
Integer ReadInteger(const Byte*& p, const Byte* e, Integer aPrefixBits) {
  if (p >= e) CompressionError(RSHPACKTruncated);
  // The mask drops the flag bits that share the first octet, so callers need not clear them. With
  // a 7-bit prefix, FF AD 01 reads as 127 + 45 + (1 << 7) = 300.
  const uint32_t prefixMax = (1u << aPrefixBits) - 1;
  uint32_t first = *p++ & prefixMax;
  if (first < prefixMax) return static_cast<Integer>(first);
  UInt64 value = prefixMax;
  for (int shift = 0;; shift += 7) {
    if (shift > 28) CompressionError(RSHPACKInvalidInteger);
    if (p >= e) CompressionError(RSHPACKTruncated);
    Byte b = *p++;
    value += UInt64(b & 0x7F) << shift;
    // Tested after each octet, so the value returned fits a non-negative Integer and callers need
    // not test for a negative length or index.
    if (value > 0x7FFFFFFF) CompressionError(RSHPACKInvalidInteger);
    if (!(b & 0x80)) return static_cast<Integer>(value);
  }
}

// Reads a string literal from [p, e) (RFC 7541 5.2); the octets as they are, Huffman-decoded
// when flagged.
std::string ReadString(const Byte*& p, const Byte* e) {
  if (p >= e) CompressionError(RSHPACKTruncated);
  // The flag must be read first, because ReadInteger moves p past this octet and masks the bit
  // away.
  bool huffman = (*p & 0x80) != 0;
  Integer length = ReadInteger(p, e, 7);
  // The limit applies to the encoded length and is tested before any string is built. Huffman text
  // can decode to more characters than this, as the shortest code has 5 bits.
  if (length > cHPACKMaxStringLength) CompressionError(RSHPACKMaxStringLength);
  // Compares the octets left instead of computing p + length, which could point beyond the buffer.
  if (e - p < length) CompressionError(RSHPACKTruncated);
  const Byte* data = p;
  p += length;
  if (huffman) return TvrnHTTP2_HPACK::HuffmanDecode(data, static_cast<size_t>(length));
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_DynamicTable::EvictTo(Int64 aSize) {
  // Drops entries from the back, the oldest ones, since AddItem puts new entries at the front.
  while (!FItems.empty() && FUsedSize > aSize) {
    FUsedSize -= FItems.back().Size();
    FItems.pop_back();
  }
  if (FItems.empty()) FUsedSize = 0;
}

// A negative size counts as 0, and 0 empties the table. Raising the size evicts nothing.
void TvrnHTTP2_DynamicTable::SetMaxTableSize(Integer aValue) {
  FMaxTableSize = std::max<Integer>(aValue, 0);
  EvictTo(FMaxTableSize);
}

// Makes room first, then inserts, which keeps FUsedSize within FMaxTableSize. With a maximum of
// 100, 90 in use and a new entry of 40, entries are evicted until at most 60 remain in use.
void TvrnHTTP2_DynamicTable::AddItem(const std::string& aName, const std::string& aValue) {
  TvrnHTTP2_TableEntry entry{aName, aValue};
  Int64 size = entry.Size();
  // The entry is built before evicting: aName may refer to an entry about to go.
  EvictTo(std::max<Int64>(FMaxTableSize - size, 0));
  // An entry larger than the whole table is not an error: the eviction above has emptied the
  // table, and it stays empty. The peer's table does the same, so both sides still agree.
  if (size > FMaxTableSize) return;
  FItems.push_front(std::move(entry));
  FUsedSize += size;
}

// Closes the gap, so entries behind aIndex move down by one. An index out of range changes nothing
// and returns false.
bool TvrnHTTP2_DynamicTable::DeleteItem(Integer aIndex) {
  if (aIndex < 0 || aIndex >= Count()) return false;
  FUsedSize -= FItems[static_cast<size_t>(aIndex)].Size();
  FItems.erase(FItems.begin() + aIndex);
  if (FItems.empty()) FUsedSize = 0;
  return true;
}

// The index starts at 0 with the newest entry. The pointer refers into the table and must not be
// used after an entry is added or removed.
const TvrnHTTP2_TableEntry* TvrnHTTP2_DynamicTable::GetItem(Integer Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return &FItems[static_cast<size_t>(Index)];
}

// Returns the first entry that matches in name and value, or else the first with the same name, or
// -1. The search goes on after a name match because a full match may still follow.
Integer TvrnHTTP2_DynamicTable::GetBestMatchingIndex(const TvrnHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  aIsFullMatch = false;
  Integer nameIndex = -1;
  for (size_t i = 0; i < FItems.size(); ++i) {
    const TvrnHTTP2_TableEntry& e = FItems[i];
    if (e.Name != aField.Name) continue;
    if (e.Value == aField.Value) {
      aIsFullMatch = true;
      return static_cast<Integer>(i);
    }
    if (nameIndex < 0) nameIndex = static_cast<Integer>(i);
  }
  return nameIndex;
}

// HPACK indexes start at 1: the static entries come first, and the next index is the newest
// dynamic entry, position 0 in FDynamic. Index 0 and indexes beyond the last entry give null,
// which Decode turns into an error.
const TvrnHTTP2_TableEntry* TvrnHTTP2_HeaderTable::GetItem(Integer Index) const {
  if (Index <= 0) return nullptr;
  if (Index <= StaticTableLength) return &StaticTable()[static_cast<size_t>(Index - 1)];
  return FDynamic.GetItem(Index - StaticTableLength - 1);
}

// Prefers a full match in the static table, then a full match in the dynamic one, then a static
// name, then a dynamic name. For ":status" with "302" the static table offers only the name, at
// index 8, so 8 is returned with aIsFullMatch false unless a dynamic entry matches fully.
Integer TvrnHTTP2_HeaderTable::GetBestMatchingIndex(const TvrnHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
  aIsFullMatch = false;
  Integer staticName = -1;
  for (Integer i = 0; i < StaticTableLength; ++i) {
    const TStaticField& f = cStaticFields[static_cast<size_t>(i)];
    if (f.Name != aField.Name) continue;
    if (f.Value == aField.Value) {
      aIsFullMatch = true;
      return i + 1;
    }
    if (staticName < 0) staticName = i + 1;
  }
  bool full = false;
  Integer dyn = FDynamic.GetBestMatchingIndex(aField, full);
  if (dyn >= 0 && full) {
    aIsFullMatch = true;
    return dyn + StaticTableLength + 1;
  }
  if (staticName > 0) return staticName;
  return dyn >= 0 ? dyn + StaticTableLength + 1 : -1;
}

// ---------------------------------------------------------------------------------------------
// Integer, string and Huffman codecs
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_HPACK::EncodeInteger(UInt64 aValue, Integer aPrefixBits, Byte aFlags, TIdBytes& aOut) {
  Assert(aPrefixBits >= 1 && aPrefixBits <= 8, "HPACK integer prefix of 1 to 8 bits");
  const UInt64 prefixMax = (UInt64(1) << aPrefixBits) - 1;
  // A value equal to prefixMax does not fit the prefix, as all ones announce more octets. With a
  // 5-bit prefix, 30 is the single octet 1E, but 31 is 1F 00. aFlags must leave the prefix bits
  // clear, since it is combined by OR.
  if (aValue < prefixMax) {
    aOut.push_back(static_cast<Byte>(aFlags | aValue));
    return;
  }
  aOut.push_back(static_cast<Byte>(aFlags | prefixMax));
  aValue -= prefixMax;
  // Seven bits go out at a time, lowest first, with the high bit set while more follow. This is
  // the order in which ReadInteger adds them up.
  while (aValue >= 128) {
    aOut.push_back(static_cast<Byte>((aValue & 0x7F) | 0x80));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<Byte>(aValue));
}

// aEnd is a position, cut to the buffer's size. aPos moves past the integer only on success: when
// ReadInteger raises, it keeps its old value.
Integer TvrnHTTP2_HPACK::DecodeInteger(const TIdBytes& aBuffer, Integer& aPos, Integer aEnd, Integer aPrefixBits) {
  Assert(aPrefixBits >= 1 && aPrefixBits <= 8, "HPACK integer prefix of 1 to 8 bits");
  Integer end = std::clamp<Integer>(aEnd, 0, static_cast<Integer>(aBuffer.size()));
  if (aPos < 0 || aPos >= end) CompressionError(RSHPACKTruncated);
  const Byte* p = aBuffer.data() + aPos;
  Integer value = ReadInteger(p, aBuffer.data() + end, aPrefixBits);
  aPos = static_cast<Integer>(p - aBuffer.data());
  return value;
}

// The 5-bit prefix is the one a dynamic table size update uses.
TIdBytes TvrnHTTP2_HPACK::EncodeIntegerBytes(UInt64 AValue, Byte AFlags) {
  TIdBytes out;
  EncodeInteger(AValue, 5, AFlags, out);
  return out;
}

Int64 TvrnHTTP2_HPACK::HuffmanEncodedLength(std::string_view aText) {
  Int64 bits = 0;
  // The cast to Byte matters where char is signed: a character above 127 would otherwise give a
  // negative index.
  for (char c : aText) bits += cHuffmanLength[static_cast<Byte>(c)];
  return (bits + 7) / 8;
}

// Appends to aOut whole octets, as many as HuffmanEncodedLength counts, which EncodeString relies
// on because it writes the length first. For "a", code 00011 is followed by three padding ones,
// giving the octet 1F.
void TvrnHTTP2_HPACK::HuffmanEncode(std::string_view aText, TIdBytes& aOut) {
  const THuffman& h = Huffman();
  UInt64 acc = 0;  // pending bits, right-aligned; never more than 7 + 30 of them
  int count = 0;
  for (char c : aText) {
    Byte s = static_cast<Byte>(c);
    acc = (acc << cHuffmanLength[s]) | h.Code[s];
    count += cHuffmanLength[s];
    while (count >= 8) {
      count -= 8;
      // Bits already written are not cleared from acc. The cast keeps only the eight wanted here,
      // and the old ones move out at the top with later shifts.
      aOut.push_back(static_cast<Byte>(acc >> count));
    }
  }
  // The last octet is filled with the high bits of EOS, which are all ones.
  if (count > 0) aOut.push_back(static_cast<Byte>((acc << (8 - count)) | (0xFFu >> count)));
}

// Follows the tree one bit at a time and returns to the root after each symbol. The octet 1F
// yields "a" after 00011, then leaves three pending ones, which is valid padding. Empty input
// gives an empty string.
std::string TvrnHTTP2_HPACK::HuffmanDecode(const Byte* aData, size_t aLength) {
  const THuffman& h = Huffman();
  std::string out;
  out.reserve(aLength + aLength / 2);
  size_t node = 0;
  int pending = 0;      // bits read since the last symbol
  bool allOnes = true;  // and whether they could be EOS padding
  for (size_t i = 0; i < aLength; ++i) {
    Byte b = aData[i];
    for (int bit = 7; bit >= 0; --bit) {
      int v = (b >> bit) & 1;
      int16_t next = h.Tree[node].Child[v];
      if (next < 0) CompressionError(RSHPACKInvalidHuffman);
      node = static_cast<size_t>(next);
      ++pending;
      allOnes = allOnes && v == 1;
      int16_t symbol = h.Tree[node].Symbol;
      if (symbol < 0) continue;
      // EOS may appear only as the start of its code in the padding. A complete EOS inside the
      // data is an error.
      if (symbol == cEOS) CompressionError(RSHPACKHuffmanEOS);
      out.push_back(static_cast<char>(symbol));
      node = 0;
      pending = 0;
      allOnes = true;
    }
  }
  // Padding only fills the last octet, so eight or more leftover bits mean a whole octet that
  // carries no symbol.
  if (pending > 7) CompressionError(RSHPACKPaddingTooLong);
  if (!allOnes) CompressionError(RSHPACKInvalidPadding);
  return out;
}

// A strategy other than h2huNever and h2huAlways picks Huffman only when it is strictly shorter.
// "302" takes 16 bits, 2 octets against 3, and is coded; "a" takes 1 octet either way and is sent
// plain.
void TvrnHTTP2_HPACK::EncodeString(std::string_view aText, TvrnHPackHuffmanStrategy aStrategy, TIdBytes& aOut) {
  Int64 huffmanLength = 0;
  bool huffman = false;
  if (aStrategy != h2huNever) {
    huffmanLength = HuffmanEncodedLength(aText);
    huffman = aStrategy == h2huAlways || huffmanLength < static_cast<Int64>(aText.size());
  }
  if (huffman) {
    // The length written is that of the coded octets, not of the text, and 0x80 is the flag that
    // ReadString tests.
    EncodeInteger(static_cast<UInt64>(huffmanLength), 7, 0x80, aOut);
    HuffmanEncode(aText, aOut);
  } else {
    EncodeInteger(aText.size(), 7, 0x00, aOut);
    aOut.insert(aOut.end(), aText.begin(), aText.end());
  }
}

TIdBytes TvrnHTTP2_HPACK::EncodeStringBytes(std::string_view AText, TvrnHPackHuffmanStrategy AStrategy) {
  TIdBytes out;
  EncodeString(AText, AStrategy, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The codec
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_HPACK::SetDynamicTableSize(Integer aValue) {
  aValue = std::max<Integer>(aValue, 0);
  // With the size unchanged there is nothing to announce to the peer.
  if (aValue == FTable.MaxDynamicTableSize()) return;
  FPendingFinal = aValue;
  // The smallest size since the last block is kept as well as the final one. Going from 4096 to 0
  // and back to 4096 empties this table, and the peer empties its own only if it is told about the
  // 0.
  if (FPendingSmallest < 0 || aValue < FPendingSmallest) FPendingSmallest = aValue;
  FTable.SetMaxDynamicTableSize(aValue);
}

// Adds each field to aHeaders as "name=value" and returns the size of the whole list. The table
// carries over from block to block, so blocks must be decoded in the order they arrive, with none
// left out. aLength is used as an end position in aBuffer, not as a count from aOffset: 9 and 20
// read octets 9 to 19.
Int64 TvrnHTTP2_HPACK::Decode(const TIdBytes& aBuffer, Integer aOffset, Integer aLength, TStrings& aHeaders,
                             Int64 aKeep) {
  aHeaders.Clear();
  const size_t size = aBuffer.size();
  const size_t end = std::min(static_cast<size_t>(std::max<Integer>(aLength, 0)), size);
  const size_t start = std::min(static_cast<size_t>(std::max<Integer>(aOffset, 0)), end);
  const Byte* p = aBuffer.data() + start;
  const Byte* const e = aBuffer.data() + end;
  Int64 listSize = 0;
  // Past aKeep the fields are only counted: a reference to a table entry costs the peer one
  // octet, and must cost us no copy of the entry, in memory or in time. So a reference waits in
  // FPending as a pointer and becomes a line only once the list is known to be kept, or before
  // the table changes (an entry added or evicted would leave it pointing nowhere).
  bool keep = true;
  // Cleared here too, because a call that raised may have left entries whose pointers are no
  // longer valid.
  FPending.clear();
  const auto flush = [&] {
    for (TPendingField& f : FPending) aHeaders.Add(f.Entry ? f.Entry->Name + "=" + f.Entry->Value : std::move(f.Line));
    FPending.clear();
  };
  while (p < e) {
    const Byte first = *p;
    Int64 fieldSize = 0;
    if (first & 0x80) {  // indexed field
      // The octet 82 is index 2, ":method=GET". Index 0 finds no entry and ends in the error
      // below.
      const TvrnHTTP2_TableEntry* entry = FTable.GetItem(ReadInteger(p, e, 7));
      if (!entry) CompressionError(RSHPACKItemNotFound);
      if (entry->Name.empty()) CompressionError(RSHPACKEmptyName);
      fieldSize = entry->Size();
      listSize += fieldSize;
      // MaxHeaderListSize is a hard limit that raises, unlike aKeep, which only stops the lines
      // from being stored.
      if (listSize > MaxHeaderListSize) CompressionError(RSHPACKHeaderListSize);
      if (keep) FPending.push_back({entry, std::string()});
    } else if ((first & 0xE0) == 0x20) {  // dynamic table size update
      Integer requested = ReadInteger(p, e, 5);
      // The peer may choose a size up to our limit. The pending pointers are turned into lines
      // before the resize, since a smaller table evicts entries.
      if (requested > FDynamicTableSizeLimit) CompressionError(RSHPACKTableSizeLimit);
      if (keep) flush();
      FTable.SetMaxDynamicTableSize(requested);
      // An update is not a field and adds nothing to listSize, so the aKeep test is skipped.
      continue;
    } else {  // literal: with incremental indexing (01), never indexed (0001) or without (0000)
      const bool addToTable = (first & 0x40) != 0;
      // The index has 6 bits after the 01 pattern and 4 bits after the other two. Index 0 means
      // that the name follows as a string.
      Integer index = ReadInteger(p, e, addToTable ? 6 : 4);
      std::string name;
      if (index == 0) {
        name = ReadString(p, e);
      } else {
        const TvrnHTTP2_TableEntry* entry = FTable.GetItem(index);
        if (!entry) CompressionError(RSHPACKItemNotFound);
        // A copy: adding the field below may evict the entry the name came from.
        name = entry->Name;
      }
      std::string value = ReadString(p, e);
      if (addToTable) {
        if (keep) flush();
        FTable.AddItem(name, value);
      }
      if (name.empty()) CompressionError(RSHPACKEmptyName);
      // The 32 is HPACK's fixed overhead for each entry: a name and a value of one character each
      // count as 34.
      fieldSize = Int64(name.size()) + Int64(value.size()) + 32;
      listSize += fieldSize;
      if (listSize > MaxHeaderListSize) CompressionError(RSHPACKHeaderListSize);
      if (keep) FPending.push_back({nullptr, name + "=" + value});
    }
    // Once the total passes aKeep, lines stored earlier are dropped too. The loop goes on, because
    // the rest of the block can still change the table and must be counted. The caller sees an
    // empty aHeaders and a result above aKeep; a list of exactly aKeep is kept.
    if (keep && listSize > aKeep) {
      keep = false;
      FPending.clear();
      aHeaders.Clear();
    }
  }
  if (keep) flush();
  return listSize;
}

// Writes the smallest size before the final one, so that the peer evicts first and then grows
// again. When both are equal one update is enough, and -1 means nothing is pending.
void TvrnHTTP2_HPACK::WritePendingSizeUpdates(TIdBytes& aOut) const {
  if (FPendingSmallest >= 0 && FPendingSmallest != FPendingFinal)
    EncodeInteger(static_cast<UInt64>(FPendingSmallest), 5, 0x20, aOut);
  if (FPendingFinal >= 0) EncodeInteger(static_cast<UInt64>(FPendingFinal), 5, 0x20, aOut);
}

// Kept apart from the writing, so that the Encode with a fixed buffer can clear the updates only
// after they have fitted in.
void TvrnHTTP2_HPACK::ClearPendingSizeUpdates() {
  FPendingSmallest = -1;
  FPendingFinal = -1;
}

// Appends the field's representation but leaves the table alone. The result tells the caller to
// add the field, which it must do only once the octets are really part of the block.
bool TvrnHTTP2_HPACK::EncodeField(const TvrnHTTP2_TableEntry& aField, TIdBytes& aOut) const {
  bool full = false;
  Integer index = FTable.GetBestMatchingIndex(aField, full);
  if (full) {
    // A full match needs only the index, and the entry is already in a table, so there is nothing
    // to add.
    EncodeInteger(static_cast<UInt64>(index), 7, 0x80, aOut);
    return false;
  }
  Byte flags = 0x00;
  Integer prefix = 4;
  bool add = false;
  if (aField.Sensitive) {
    // The never-indexed form: the value is sent as a literal and enters neither side's table.
    flags = 0x10;
  } else if (FTable.MaxDynamicTableSize() >= aField.Size()) {
    // Chosen only when the entry fits the table, because adding a larger one would just empty it.
    // ":status" with "302" becomes 48, that is 0x40 with name index 8, followed by the value
    // string.
    flags = 0x40;
    prefix = 6;
    add = true;
  }
  if (index > 0) {
    EncodeInteger(static_cast<UInt64>(index), prefix, flags, aOut);
  } else {
    // The flags alone stand for index 0, which tells the decoder to read the name as a string.
    aOut.push_back(flags);
    EncodeString(aField.Name, HuffmanStrategy, aOut);
  }
  EncodeString(aField.Value, HuffmanStrategy, aOut);
  return add;
}

void TvrnHTTP2_HPACK::Encode(TIdBytes& aBuffer, Integer aOffset, const std::vector<TvrnHTTP2_TableEntry>& aHeaders,
                             Integer& UsedBytes, Integer& FieldCount) {
  UsedBytes = 0;
  FieldCount = 0;
  // An offset beyond the buffer writes nothing and leaves both counts at 0. One equal to the size
  // is allowed, but then only an empty list with no pending updates fits.
  if (aOffset < 0 || static_cast<size_t>(aOffset) > aBuffer.size()) return;
  size_t at = static_cast<size_t>(aOffset);
  // Copies the representation in when it fits; false leaves the buffer as it was.
  auto put = [&](const TIdBytes& aBytes) {
    // at never passes the buffer's size, so the subtraction cannot wrap.
    if (aBytes.size() > aBuffer.size() - at) return false;
    std::copy(aBytes.begin(), aBytes.end(), aBuffer.begin() + static_cast<std::ptrdiff_t>(at));
    at += aBytes.size();
    return true;
  };
  FScratch.clear();
  WritePendingSizeUpdates(FScratch);
  // If the updates do not fit they stay pending, and the next call tries them again.
  if (!put(FScratch)) return;
  ClearPendingSizeUpdates();
  for (const TvrnHTTP2_TableEntry& field : aHeaders) {
    FScratch.clear();
    bool add = EncodeField(field, FScratch);
    // Stops at the first field that does not fit, before the table learns of it. FieldCount is
    // then the index of that field in aHeaders, where the caller can go on.
    if (!put(FScratch)) break;
    // Added before the next field is encoded, since that field may already refer to this entry, as
    // the peer's decoder will have it by then.
    if (add) FTable.AddItem(field.Name, field.Value);
    ++FieldCount;
  }
  UsedBytes = static_cast<Integer>(at - static_cast<size_t>(aOffset));
}

// Appends to aBlock, which grows as needed, so the pending updates can be cleared at once and no
// field is left over.
void TvrnHTTP2_HPACK::Encode(const std::vector<TvrnHTTP2_TableEntry>& aHeaders, TIdBytes& aBlock) {
  WritePendingSizeUpdates(aBlock);
  ClearPendingSizeUpdates();
  for (const TvrnHTTP2_TableEntry& field : aHeaders)
    if (EncodeField(field, aBlock)) FTable.AddItem(field.Name, field.Value);
}

}  // namespace vrn
