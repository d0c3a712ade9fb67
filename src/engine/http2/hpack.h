// HPACK header compression (RFC 7541) for the HTTP/2 frame layer: the static and dynamic
// tables, integer and string literals, the Huffman code, and one codec per direction of a
// connection. Each frame reader or writer owns its codec; a codec is not thread-safe.
//
// Names and values are octet strings: nothing here converts text, and every size that counts
// against a table is in octets (RFC 7541 4.1), so both ends of a connection keep the same table.
//
// Every decoding failure raises TvrnHTTP2Exception with h2erCOMPRESSION_ERROR and h2errGO_AWAY
// on stream 0 (RFC 7541 2.3.3, RFC 7540 4.3): a decoder that failed part-way no longer agrees
// with its peer, so the connection cannot go on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http2/http2_types.h"
#include "rtl/strings.h"
#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

// When the encoder Huffman-codes a string.
enum TvrnHPackHuffmanStrategy : uint8_t { h2huNever, h2huAlways, h2huIfSmaller };

// Failure texts of the decoder.
constexpr const char* RSHPACKInvalidInteger = "Invalid Integer.";
constexpr const char* RSHPACKMaxStringLength = "Maximum string length exceeded";
constexpr const char* RSHPACKInvalidHuffman = "Invalid huffman code";
constexpr const char* RSHPACKHuffmanEOS = "Encountered EOS in huffman code";
constexpr const char* RSHPACKPaddingTooLong = "Padding exceeds 7 bits";
constexpr const char* RSHPACKInvalidPadding = "Invalid padding";
constexpr const char* RSHPACKItemNotFound = "Table Header item not found.";
constexpr const char* RSHPACKTableSizeLimit = "Table size limit exceeded";
constexpr const char* RSHPACKEmptyName = "HPACK: field name cannot be empty.";
constexpr const char* RSHPACKTruncated = "HPACK: header block ends inside a field.";
constexpr const char* RSHPACKHeaderListSize = "HPACK: decoded header list too large.";

// The decoder's limit on one string literal, in octets.
constexpr Integer cHPACKMaxStringLength = 1048576;
// The default table size of RFC 7540 SETTINGS_HEADER_TABLE_SIZE.
constexpr Integer cHPACKDefaultTableSize = 4096;
// The default limit on a decoded header list (RFC 7540 6.5.2 sizes: octets + 32 per field). A
// one-octet index can stand for a whole table entry, so without it a small block could expand
// into any amount of memory.
constexpr Int64 cHPACKDefaultMaxHeaderListSize = Int64(8) * 1024 * 1024;

// One header field. Sensitive asks the encoder for a never-indexed literal.
struct TvrnHTTP2_TableEntry {
  std::string Name;
  std::string Value;
  bool Sensitive = false;

  Integer NameLength() const { return static_cast<Integer>(Name.size()); }
  Integer ValueLength() const { return static_cast<Integer>(Value.size()); }
  // The size an entry takes in a dynamic table.
  Int64 Size() const { return Int64(Name.size()) + Int64(Value.size()) + 32; }
};

// The dynamic table of one codec: newest entry at index 0.
class TvrnHTTP2_DynamicTable {
 public:
  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  Integer MaxTableSize() const { return FMaxTableSize; }
  // Evicts the oldest entries until the used size fits.
  void SetMaxTableSize(Integer aValue);
  Int64 UsedSize() const { return FUsedSize; }

  // Evicts until the new entry fits and inserts it at index 0. An entry larger than the whole
  // table empties the table and is not added (RFC 7541 4.4).
  void AddItem(const std::string& aName, const std::string& aValue);
  bool DeleteItem(Integer aIndex);
  // nullptr beyond the end.
  const TvrnHTTP2_TableEntry* GetItem(Integer Index) const;
  // The newest entry equal in name and value (aIsFullMatch set), else the newest with the same
  // name, else -1.
  Integer GetBestMatchingIndex(const TvrnHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

 private:
  void EvictTo(Int64 aSize);

  std::deque<TvrnHTTP2_TableEntry> FItems;
  Integer FMaxTableSize = cHPACKDefaultTableSize;
  Int64 FUsedSize = 0;
};

// The combined index space: 1 to 61 the static table, 62 upward the dynamic table (62 = its
// newest entry).
class TvrnHTTP2_HeaderTable {
 public:
  static constexpr Integer StaticTableLength = 61;

  void AddItem(const std::string& aName, const std::string& aValue) { FDynamic.AddItem(aName, aValue); }
  // nullptr for 0, negative indexes and indexes beyond the dynamic table.
  const TvrnHTTP2_TableEntry* GetItem(Integer Index) const;
  // A full match in the static table, else a full match in the dynamic table, else a static
  // name match, else a dynamic name match; -1 when nothing matches.
  Integer GetBestMatchingIndex(const TvrnHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

  Integer DynamicTableLength() const { return FDynamic.Count(); }
  Int64 UsedDynamicTableSize() const { return FDynamic.UsedSize(); }
  Integer MaxDynamicTableSize() const { return FDynamic.MaxTableSize(); }
  void SetMaxDynamicTableSize(Integer aValue) { FDynamic.SetMaxTableSize(aValue); }
  const TvrnHTTP2_DynamicTable& DynamicTable() const { return FDynamic; }

 private:
  TvrnHTTP2_DynamicTable FDynamic;
};

// The codec. A reader's codec decodes the peer's blocks; a writer's encodes ours.
class TvrnHTTP2_HPACK : public TObject {
 public:
  VRN_CLASSNAME(TvrnHTTP2_HPACK)

  Integer DynamicTableLength() const { return FTable.DynamicTableLength(); }
  Integer DynamicTableSize() const { return FTable.MaxDynamicTableSize(); }
  // Encoder side: takes the new maximum at once (evicting) and records a size update that
  // leads the next encoded block; after several changes the block carries the smallest size
  // seen and then the final one (RFC 7541 4.2).
  void SetDynamicTableSize(Integer aValue);
  // Decoder side: the largest size a received size update may ask for (our
  // SETTINGS_HEADER_TABLE_SIZE).
  Integer DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  void SetDynamicTableSizeLimit(Integer aValue) { FDynamicTableSizeLimit = aValue; }
  Int64 DynamicTableUsedSize() const { return FTable.UsedDynamicTableSize(); }
  TvrnHTTP2_HeaderTable& HeaderTable() { return FTable; }

  TvrnHPackHuffmanStrategy HuffmanStrategy = h2huIfSmaller;
  // Kept for callers that set it; the decoder's string limit is cHPACKMaxStringLength.
  Integer MaxStringLength = cHPACKMaxStringLength;
  // Largest decoded header list a block may give, counted as in RFC 7540 6.5.2.
  Int64 MaxHeaderListSize = cHPACKDefaultMaxHeaderListSize;

  // Decodes the block in aBuffer from position aOffset up to, not including, position aLength
  // (an end position, clamped to the buffer). aHeaders is cleared, then gets one line
  // name "=" value per field in block order. A block that ends inside a representation, and
  // every other malformed representation, raises (see above); size updates are taken before,
  // between and after fields and add no line. Entries added before a failure stay in the table.
  // Returns the list's size (counted as MaxHeaderListSize counts it). A list larger than aKeep
  // is decoded to its end all the same (the table stays in step with the peer's) but leaves
  // aHeaders empty, and what is past aKeep is never held in memory.
  Int64 Decode(const TIdBytes& aBuffer, Integer aOffset, Integer aLength, TStrings& aHeaders,
               Int64 aKeep = INT64_MAX);

  // Writes pending size updates, then the fields in order, into aBuffer from aOffset without
  // growing it. A field is written only when its whole representation fits; the first one that
  // does not fit ends the block and is neither written nor added to the table. UsedBytes gets
  // the octets written, FieldCount the fields written.
  void Encode(TIdBytes& aBuffer, Integer aOffset, const std::vector<TvrnHTTP2_TableEntry>& aHeaders,
              Integer& UsedBytes, Integer& FieldCount);
  // Appends the whole block (pending size updates and every field) to aBlock.
  void Encode(const std::vector<TvrnHTTP2_TableEntry>& aHeaders, TIdBytes& aBlock);

  // AValue as an integer with a 5-bit prefix, AFlags OR-ed into the first octet.
  static TIdBytes EncodeIntegerBytes(UInt64 AValue, Byte AFlags);
  // AText as a string literal under the strategy.
  static TIdBytes EncodeStringBytes(std::string_view AText, TvrnHPackHuffmanStrategy AStrategy);

  // The codecs underneath (RFC 7541 5.1, 5.2, Appendix B).
  static void EncodeInteger(UInt64 aValue, Integer aPrefixBits, Byte aFlags, TIdBytes& aOut);
  // Reads an integer at aPos (advanced past it) with the given prefix; nothing at or beyond
  // aEnd is read. Raises for values above 2^31-1, for more than five continuation octets and
  // for an integer cut off by aEnd.
  static Integer DecodeInteger(const TIdBytes& aBuffer, Integer& aPos, Integer aEnd, Integer aPrefixBits);
  static void EncodeString(std::string_view aText, TvrnHPackHuffmanStrategy aStrategy, TIdBytes& aOut);
  static Int64 HuffmanEncodedLength(std::string_view aText);
  static void HuffmanEncode(std::string_view aText, TIdBytes& aOut);
  // Raises for EOS in the data, for padding longer than 7 bits or not all ones.
  static std::string HuffmanDecode(const Byte* aData, size_t aLength);

 private:
  // Appends one field's representation; true when the field is to go into the table.
  bool EncodeField(const TvrnHTTP2_TableEntry& aField, TIdBytes& aOut) const;
  void WritePendingSizeUpdates(TIdBytes& aOut) const;
  void ClearPendingSizeUpdates();

  TvrnHTTP2_HeaderTable FTable;
  // Fields of the block being decoded not yet in its list: a table entry (referred to, not
  // copied) or a literal's line.
  struct TPendingField {
    const TvrnHTTP2_TableEntry* Entry;
    std::string Line;
  };
  std::vector<TPendingField> FPending;
  Integer FDynamicTableSizeLimit = cHPACKDefaultTableSize;
  // Size updates the encoder owes its peer (-1: none).
  Integer FPendingSmallest = -1;
  Integer FPendingFinal = -1;
  TIdBytes FScratch;
};

}  // namespace vrn
