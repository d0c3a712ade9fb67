// HPACK: RFC 7541's integer and Huffman examples, the Appendix C header blocks decoded and
// encoded byte for byte, table sizes in octets, size updates, and hostile blocks that must end
// in a COMPRESSION_ERROR.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/compression_fixtures.h"
#include "engine/http2/hpack.h"

using namespace vrn;
using namespace vrn::test;

namespace {

using TLines = std::vector<std::string>;
using TFields = std::vector<TvrnHTTP2_TableEntry>;

TLines Decode(TvrnHTTP2_HPACK& aCodec, const TBytes& aBlock) {
  TStringList lines;
  aCodec.Decode(aBlock, 0, static_cast<Integer>(aBlock.size()), lines);
  return lines.ToStringArray();
}

TBytes Encode(TvrnHTTP2_HPACK& aCodec, const TFields& aFields) {
  TBytes block;
  aCodec.Encode(aFields, block);
  return block;
}

// The message of the decoding failure; every one must be a connection-level COMPRESSION_ERROR.
std::string DecodeError(TvrnHTTP2_HPACK& aCodec, const TBytes& aBlock) {
  try {
    Decode(aCodec, aBlock);
  } catch (const TvrnHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
    EXPECT_EQ(e.ErrorResponse, h2errGO_AWAY);
    EXPECT_EQ(e.StreamIdentifier, 0);
    return e.Message();
  }
  return "";
}

std::string DecodeError(const std::string& aHex) {
  TvrnHTTP2_HPACK codec;
  return DecodeError(codec, Hex(aHex));
}

// The dynamic table, newest first, as "name: value" lines.
TLines TableOf(TvrnHTTP2_HPACK& aCodec) {
  TLines out;
  for (Integer i = 0; i < aCodec.DynamicTableLength(); ++i) {
    const TvrnHTTP2_TableEntry* e = aCodec.HeaderTable().DynamicTable().GetItem(i);
    out.push_back(e->Name + ": " + e->Value);
  }
  return out;
}

TFields Fields(const TLines& aLines) {
  TFields out;
  for (const std::string& l : aLines) {
    size_t eq = l.find('=', 1);
    out.push_back({l.substr(0, eq), l.substr(eq + 1)});
  }
  return out;
}

struct TBlock {
  const char* Hex;
  TLines Headers;
  TLines Table;
  Int64 TableSize;
};

struct TExample {
  const char* Name;
  Integer TableSize;
  TvrnHPackHuffmanStrategy Strategy;
  std::vector<TBlock> Blocks;
};

const TLines cRequest1 = {":method=GET", ":scheme=http", ":path=/", ":authority=www.example.com"};
const TLines cRequest2 = {":method=GET", ":scheme=http", ":path=/", ":authority=www.example.com",
                          "cache-control=no-cache"};
const TLines cRequest3 = {":method=GET", ":scheme=https", ":path=/index.html", ":authority=www.example.com",
                          "custom-key=custom-value"};
const TLines cRequestTable1 = {":authority: www.example.com"};
const TLines cRequestTable2 = {"cache-control: no-cache", ":authority: www.example.com"};
const TLines cRequestTable3 = {"custom-key: custom-value", "cache-control: no-cache", ":authority: www.example.com"};

const TLines cResponse1 = {":status=302", "cache-control=private", "date=Mon, 21 Oct 2013 20:13:21 GMT",
                           "location=https://www.example.com"};
const TLines cResponse2 = {":status=307", "cache-control=private", "date=Mon, 21 Oct 2013 20:13:21 GMT",
                           "location=https://www.example.com"};
const TLines cResponse3 = {":status=200",
                           "cache-control=private",
                           "date=Mon, 21 Oct 2013 20:13:22 GMT",
                           "location=https://www.example.com",
                           "content-encoding=gzip",
                           "set-cookie=foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"};
const TLines cResponseTable1 = {"location: https://www.example.com", "date: Mon, 21 Oct 2013 20:13:21 GMT",
                                "cache-control: private", ":status: 302"};
const TLines cResponseTable2 = {":status: 307", "location: https://www.example.com",
                                "date: Mon, 21 Oct 2013 20:13:21 GMT", "cache-control: private"};
const TLines cResponseTable3 = {"set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
                                "content-encoding: gzip", "date: Mon, 21 Oct 2013 20:13:22 GMT"};

// RFC 7541 C.3 to C.6: each block depends on the table the blocks before it left.
const std::vector<TExample> cExamples = {
    {"C.3 requests",
     4096,
     h2huNever,
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", cRequest1, cRequestTable1, 57},
      {"8286 84be 5808 6e6f 2d63 6163 6865", cRequest2, cRequestTable2, 110},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", cRequest3, cRequestTable3, 164}}},
    {"C.4 requests with Huffman",
     4096,
     h2huAlways,
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", cRequest1, cRequestTable1, 57},
      {"8286 84be 5886 a8eb 1064 9cbf", cRequest2, cRequestTable2, 110},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", cRequest3, cRequestTable3, 164}}},
    {"C.5 responses",
     256,
     h2huNever,
     {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
       "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       cResponse1, cResponseTable1, 222},
      {"4803 3330 37c1 c0bf", cResponse2, cResponseTable2, 222},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
       "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
       "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
       cResponse3, cResponseTable3, 215}}},
    {"C.6 responses with Huffman",
     256,
     h2huAlways,
     {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
       "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
       cResponse1, cResponseTable1, 222},
      {"4883 640e ffc1 c0bf", cResponse2, cResponseTable2, 222},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
       "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
       cResponse3, cResponseTable3, 215}}},
};

}  // namespace

// RFC 7541 C.1, and the limits of a 31-bit integer.
TEST(HPACK, Integers) {
  struct TCase {
    UInt64 Value;
    Integer Prefix;
    const char* Wire;
  };
  const TCase cases[] = {{10, 5, "0a"},         {1337, 5, "1f 9a 0a"}, {42, 8, "2a"},       {31, 5, "1f 00"},
                         {30, 5, "1e"},         {127, 7, "7f 00"},     {128, 7, "7f 01"},   {0, 4, "00"},
                         {2147483647, 5, "1f e0 ff ff ff 07"}};
  for (const TCase& c : cases) {
    TBytes out;
    TvrnHTTP2_HPACK::EncodeInteger(c.Value, c.Prefix, 0, out);
    EXPECT_EQ(ToHex(out), c.Wire) << c.Value;
    Integer pos = 0;
    EXPECT_EQ(TvrnHTTP2_HPACK::DecodeInteger(out, pos, static_cast<Integer>(out.size()), c.Prefix), static_cast<Integer>(c.Value));
    EXPECT_EQ(pos, static_cast<Integer>(out.size()));
  }
  EXPECT_EQ(ToHex(TvrnHTTP2_HPACK::EncodeIntegerBytes(1337, 0x20)), "3f 9a 0a");
  // Zero-valued continuation octets are legal up to the fifth.
  TBytes padded = Hex("1f 80 80 80 80 00");
  Integer pos = 0;
  EXPECT_EQ(TvrnHTTP2_HPACK::DecodeInteger(padded, pos, 6, 5), 31);
}

TEST(HPACK, IntegersBeyondTheLimitsAreRefused) {
  // 2^31, a sixth continuation octet (the shift would pass 31 bits), an endless run of
  // continuation octets, and integers cut off by the end of the block.
  for (const char* wire : {"1f e1 ff ff ff 07", "1f 80 80 80 80 80 00", "1f 80 80 80 80 80 80 80 80 80 80 80 01",
                           "1f ff ff ff ff ff ff ff ff ff ff 7f", "1f 9a", "1f"}) {
    TBytes b = Hex(wire);
    Integer pos = 0;
    EXPECT_THROW(TvrnHTTP2_HPACK::DecodeInteger(b, pos, static_cast<Integer>(b.size()), 5), TvrnHTTP2Exception) << wire;
  }
  EXPECT_EQ(DecodeError("ff 80 80 80 80 80 00"), RSHPACKInvalidInteger);
  EXPECT_EQ(DecodeError("ff ff ff ff ff 0f"), RSHPACKInvalidInteger);
  EXPECT_EQ(DecodeError("ff 80"), RSHPACKTruncated);
}

TEST(HPACK, HuffmanCodesEveryOctet) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& text : {all, std::string(), std::string("a"), std::string(300, '\xff')}) {
    TBytes coded;
    TvrnHTTP2_HPACK::HuffmanEncode(text, coded);
    EXPECT_EQ(static_cast<Int64>(coded.size()), TvrnHTTP2_HPACK::HuffmanEncodedLength(text));
    EXPECT_EQ(TvrnHTTP2_HPACK::HuffmanDecode(coded.data(), coded.size()), text);
  }
  // The longest codes (RFC 7541 Appendix B): LF is 30 bits 3ffffffc, then 2 bits of padding.
  TBytes lf;
  TvrnHTTP2_HPACK::HuffmanEncode("\n", lf);
  EXPECT_EQ(ToHex(lf), "ff ff ff f3");
}

TEST(HPACK, InvalidHuffmanIsRefused) {
  struct TCase {
    const char* Wire;
    const char* Message;
  };
  const TCase cases[] = {
      {"84 ff ff ff ff", RSHPACKHuffmanEOS},         // 30 ones are EOS, which must not appear
      {"82 1f ff", RSHPACKPaddingTooLong},           // 'a' then 11 bits of ones
      {"81 00", RSHPACKInvalidPadding},              // '0' then three zero bits
      {"81 1d", RSHPACKInvalidPadding},              // 'a' then 101
  };
  for (const TCase& c : cases) {
    // As the value of a literal without indexing, name ":path" (index 4).
    EXPECT_EQ(DecodeError(std::string("04 ") + c.Wire), c.Message) << c.Wire;
  }
}

TEST(HPACK, AppendixCFieldRepresentations) {
  struct TCase {
    const char* Wire;
    const char* Line;
    Int64 TableSize;
  };
  const TCase cases[] = {
      {"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", "custom-key=custom-header", 55},  // C.2.1
      {"040c 2f73 616d 706c 652f 7061 7468", ":path=/sample/path", 0},                                       // C.2.2
      {"1008 7061 7373 776f 7264 0673 6563 7265 74", "password=secret", 0},                                  // C.2.3
      {"82", ":method=GET", 0},                                                                              // C.2.4
  };
  for (const TCase& c : cases) {
    TvrnHTTP2_HPACK codec;
    EXPECT_EQ(Decode(codec, Hex(c.Wire)), TLines{c.Line});
    EXPECT_EQ(codec.DynamicTableUsedSize(), c.TableSize);
  }
  TvrnHTTP2_HPACK encoder;
  encoder.HuffmanStrategy = h2huNever;
  EXPECT_EQ(ToHex(Encode(encoder, {{"custom-key", "custom-header"}})), ToHex(Hex(cases[0].Wire)));
  EXPECT_EQ(ToHex(Encode(encoder, {{"password", "secret", true}})), ToHex(Hex(cases[2].Wire)));
  EXPECT_EQ(ToHex(Encode(encoder, {{":method", "GET"}})), "82");
  EXPECT_EQ(encoder.DynamicTableLength(), 1);  // the sensitive field stays out of the table
  // Without indexing when the field (49 octets) would not fit the table.
  TvrnHTTP2_HPACK small;
  small.HuffmanStrategy = h2huNever;
  small.HeaderTable().SetMaxDynamicTableSize(48);
  EXPECT_EQ(ToHex(Encode(small, {{":path", "/sample/path"}})), ToHex(Hex(cases[1].Wire)));
}

TEST(HPACK, AppendixCBlocksBothWays) {
  for (const TExample& ex : cExamples) {
    SCOPED_TRACE(ex.Name);
    TvrnHTTP2_HPACK decoder;
    TvrnHTTP2_HPACK encoder;
    decoder.HeaderTable().SetMaxDynamicTableSize(ex.TableSize);
    encoder.HeaderTable().SetMaxDynamicTableSize(ex.TableSize);
    encoder.HuffmanStrategy = ex.Strategy;
    for (const TBlock& b : ex.Blocks) {
      EXPECT_EQ(Decode(decoder, Hex(b.Hex)), b.Headers);
      EXPECT_EQ(TableOf(decoder), b.Table);
      EXPECT_EQ(decoder.DynamicTableUsedSize(), b.TableSize);

      EXPECT_EQ(ToHex(Encode(encoder, Fields(b.Headers))), ToHex(Hex(b.Hex)));
      EXPECT_EQ(TableOf(encoder), b.Table);
      EXPECT_EQ(encoder.DynamicTableUsedSize(), b.TableSize);
    }
  }
}

TEST(HPACK, EncoderChoices) {
  TvrnHTTP2_HPACK encoder;
  EXPECT_EQ(ToHex(Encode(encoder, {{":status", "200"}, {":status", "404"}})), "88 8d");
  EXPECT_EQ(ToHex(Encode(encoder, {{"cache-control", "no-cache"}})), "58 86 a8 eb 10 64 9c bf");
  // A name from the static table with a new value is indexed at 62; Huffman only when shorter.
  EXPECT_EQ(ToHex(Encode(encoder, {{":status", "101"}})), "48 82 08 03");
  EXPECT_EQ(TableOf(encoder), (TLines{":status: 101", "cache-control: no-cache"}));
  EXPECT_EQ(ToHex(Encode(encoder, {{":status", "307"}})), "48 03 33 30 37");
  EXPECT_EQ(ToHex(Encode(encoder, {{":status", "101"}})), "bf");
  // A field larger than the whole table goes without indexing.
  encoder.HuffmanStrategy = h2huNever;
  encoder.SetDynamicTableSize(40);
  EXPECT_EQ(ToHex(Encode(encoder, {{"etag", "01234"}})), "3f 09 0f 13 05 30 31 32 33 34");
  EXPECT_EQ(encoder.DynamicTableLength(), 0);
}

TEST(HPACK, PendingSizeUpdatesLeadTheNextBlock) {
  TvrnHTTP2_HPACK encoder;
  encoder.SetDynamicTableSize(4096);  // unchanged: nothing owed
  EXPECT_EQ(ToHex(Encode(encoder, {{":method", "GET"}})), "82");
  encoder.SetDynamicTableSize(2048);
  EXPECT_EQ(ToHex(Encode(encoder, {{":method", "GET"}})), "3f e1 0f 82");
  EXPECT_EQ(ToHex(Encode(encoder, {{":method", "GET"}})), "82");
  // Down to 0 and back between two blocks: the smallest size first, then the final one, and the
  // entries indexed before are gone on both sides.
  Encode(encoder, {{"x-a", "1"}});
  encoder.SetDynamicTableSize(0);
  encoder.SetDynamicTableSize(4096);
  EXPECT_EQ(ToHex(Encode(encoder, {{":method", "GET"}})), "20 3f e1 1f 82");
  EXPECT_EQ(encoder.DynamicTableLength(), 0);
}

TEST(HPACK, FixedBufferEndsBeforeTheFirstFieldThatDoesNotFit) {
  TvrnHTTP2_HPACK encoder;
  encoder.HuffmanStrategy = h2huNever;
  TBytes buffer(12, 0xEE);
  Integer used = -1;
  Integer count = -1;
  encoder.Encode(buffer, 2, {{":method", "GET"}, {"x-long", "0123456789"}, {":path", "/"}}, used, count);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ToHex(buffer), "ee ee 82 ee ee ee ee ee ee ee ee ee");
  EXPECT_EQ(encoder.DynamicTableLength(), 0);
}

// RFC 7541 4.1: sizes count octets, whatever the octets are.
TEST(HPACK, EntrySizesAreOctets) {
  TvrnHTTP2_HPACK codec;
  // "a" = "é" (UTF-8, two octets) and "b" = one octet that is no UTF-8 at all.
  TLines lines = Decode(codec, Hex("40 01 61 02 c3 a9 40 01 62 01 ff"));
  EXPECT_EQ(lines, (TLines{"a=\xc3\xa9", "b=\xff"}));
  EXPECT_EQ(codec.DynamicTableUsedSize(), 35 + 34);
  // With room for exactly those two, a third entry evicts the oldest only.
  codec.HeaderTable().SetMaxDynamicTableSize(69);
  EXPECT_EQ(Decode(codec, Hex("40 01 63 01 63 bf")), (TLines{"c=c", "b=\xff"}));
  EXPECT_EQ(TableOf(codec), (TLines{"c: c", "b: \xff"}));
}

// RFC 7541 4.4: a field whose name comes from the entry its own addition evicts keeps that name.
TEST(HPACK, AnIndexedNameSurvivesTheEvictionItCauses) {
  TvrnHTTP2_HPACK codec;
  codec.HeaderTable().SetMaxDynamicTableSize(34);  // room for one entry of one-octet strings
  EXPECT_EQ(Decode(codec, Hex("40 01 61 01 62 7e 01 63 be")), (TLines{"a=b", "a=c", "a=c"}));
  EXPECT_EQ(TableOf(codec), TLines{"a: c"});
}

// RFC 7541 4.4: an entry larger than the table empties it and is not added; not an error.
TEST(HPACK, AnEntryLargerThanTheTableEmptiesIt) {
  TvrnHTTP2_HPACK codec;
  std::string big(40, 'v');
  TBytes block = Hex("3f 21 40 01 61 01 62 41 28");  // size 64, a=b, then :authority with 40 octets
  block.insert(block.end(), big.begin(), big.end());
  EXPECT_EQ(Decode(codec, block), (TLines{"a=b", ":authority=" + big}));
  EXPECT_EQ(codec.DynamicTableLength(), 0);
  EXPECT_EQ(codec.DynamicTableUsedSize(), 0);
  // With size 0 (a peer announcing SETTINGS_HEADER_TABLE_SIZE 0) nothing is ever indexed.
  EXPECT_EQ(Decode(codec, Hex("20 40 01 61 01 62")), TLines{"a=b"});
  EXPECT_EQ(DecodeError(codec, Hex("be")), RSHPACKItemNotFound);
}

TEST(HPACK, SizeUpdates) {
  TvrnHTTP2_HPACK codec;
  EXPECT_EQ(Decode(codec, Hex("3f e1 1f 82")), TLines{":method=GET"});  // 4096, the limit
  EXPECT_EQ(DecodeError(codec, Hex("3f e2 1f")), RSHPACKTableSizeLimit);
  codec.SetDynamicTableSizeLimit(100);
  EXPECT_EQ(DecodeError(codec, Hex("3f 46")), RSHPACKTableSizeLimit);  // 101
  EXPECT_EQ(Decode(codec, Hex("3f 45 82")), TLines{":method=GET"});
  EXPECT_EQ(codec.DynamicTableSize(), 100);
  // Between fields, and at the end of a block with no field after it.
  EXPECT_EQ(Decode(codec, Hex("82 20 84 3f 01")), (TLines{":method=GET", ":path=/"}));
  EXPECT_EQ(codec.DynamicTableSize(), 32);
}

TEST(HPACK, MalformedBlocks) {
  struct TCase {
    const char* Wire;
    const char* Message;
  };
  const TCase cases[] = {
      {"80", RSHPACKItemNotFound},        // index 0
      {"be", RSHPACKItemNotFound},        // 62 with an empty dynamic table
      {"ff 80 80 80 80 07", RSHPACKItemNotFound},
      {"7e 01 61", RSHPACKItemNotFound},  // name index 62
      {"40 00 01 61", RSHPACKEmptyName},
      {"00 00 00", RSHPACKEmptyName},
      {"41", RSHPACKTruncated},           // name index, no value
      {"41 05 61 62", RSHPACKTruncated},  // value shorter than its length
      {"40 03 61", RSHPACKTruncated},     // name cut off
      {"40 01 61", RSHPACKTruncated},     // no value
      {"10", RSHPACKTruncated},
      {"82 3f", RSHPACKTruncated},        // size update cut off
      {"0f", RSHPACKTruncated},
  };
  for (const TCase& c : cases) EXPECT_EQ(DecodeError(c.Wire), c.Message) << c.Wire;
}

TEST(HPACK, StringLengthLimit) {
  for (Integer length : {cHPACKMaxStringLength, cHPACKMaxStringLength + 1}) {
    TBytes block{0x04};  // :path, without indexing
    TvrnHTTP2_HPACK::EncodeInteger(static_cast<UInt64>(length), 7, 0, block);
    block.resize(block.size() + static_cast<size_t>(length), 'x');
    TvrnHTTP2_HPACK codec;
    if (length == cHPACKMaxStringLength)
      EXPECT_EQ(Decode(codec, block)[0].size(), 6u + static_cast<size_t>(length));
    else
      EXPECT_EQ(DecodeError(codec, block), RSHPACKMaxStringLength);
  }
  // A length far past the end of the block.
  EXPECT_EQ(DecodeError("04 7f ff 7f"), RSHPACKTruncated);
}

// One-octet references to a large entry must not expand without bound.
TEST(HPACK, AnExpandingBlockIsRefused) {
  TvrnHTTP2_HPACK codec;
  TBytes block = Hex("40 01 61 7f a1 1e");  // a = 4000 octets
  block.resize(block.size() + 4000, 'v');
  block.resize(block.size() + 20000, 0xBE);
  EXPECT_EQ(DecodeError(codec, block), RSHPACKHeaderListSize);
  codec.MaxHeaderListSize = 100;
  EXPECT_EQ(DecodeError(codec, Hex("82 82 82")), RSHPACKHeaderListSize);  // 3 x 42 octets
}

// A list larger than what the caller keeps is decoded to its end, its size told and its entries
// taken into the table (the next block refers to them), but none of its fields is held: one
// octet that refers to an entry costs no more than an octet. One that fits exactly is kept.
TEST(HPACK, AListPastWhatIsKeptIsCountedNotHeld) {
  TBytes first = Hex("82 40 05 78 2d 62 69 67 7f a1 1e");  // :method GET, x-big = 4000 octets
  first.resize(first.size() + 4000, 'v');
  first.resize(first.size() + 100, 0xBE);  // x-big a hundred times more
  const Int64 field = 5 + 4000 + 32;
  const Int64 whole = (10 + 32) + 101 * field;
  struct TRow {
    const char* Name;
    Int64 Keep;
    bool Kept;
  } rows[] = {{"nothing kept", 0, false},
              {"less than the list", whole - 1, false},
              {"the list exactly", whole, true},
              {"more than the list", INT64_MAX, true}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TvrnHTTP2_HPACK codec;
    TStringList lines;
    lines.Add("stale");
    EXPECT_EQ(codec.Decode(first, 0, static_cast<Integer>(first.size()), lines, row.Keep), whole);
    EXPECT_EQ(lines.Count(), row.Kept ? 102 : 0);
    EXPECT_EQ(TableOf(codec), TLines{"x-big: " + std::string(4000, 'v')});
    // The table is the peer's: a block after it decodes as the peer meant it.
    EXPECT_EQ(Decode(codec, Hex("82 be")), (TLines{":method=GET", "x-big=" + std::string(4000, 'v')}));
  }
  // Past MaxHeaderListSize a list still ends the connection, kept or not.
  TvrnHTTP2_HPACK codec;
  codec.MaxHeaderListSize = 100;
  TStringList lines;
  EXPECT_THROW(codec.Decode(Hex("82 82 82"), 0, 3, lines, 0), TvrnHTTP2Exception);
}

TEST(HPACK, DecodesOnlyTheGivenRange) {
  TvrnHTTP2_HPACK codec;
  TBytes buffer = Hex("ff 82 84 ff");  // octets on both sides that are no field
  TStringList lines;
  lines.Add("stale");
  codec.Decode(buffer, 1, 3, lines);
  EXPECT_EQ(lines.ToStringArray(), (TLines{":method=GET", ":path=/"}));
  codec.Decode(buffer, 1, 1, lines);
  EXPECT_EQ(lines.Count(), 0);
  codec.Decode(Hex("82 84"), 0, 99, lines);  // an end past the buffer is the buffer's end
  EXPECT_EQ(lines.Count(), 2);
}

// Both ends of a connection stay in step over many blocks, evictions and size changes.
TEST(HPACK, EncoderAndDecoderAgreeOverManyBlocks) {
  std::mt19937 gen(7);
  TvrnHTTP2_HPACK encoder;
  TvrnHTTP2_HPACK decoder;
  const char* names[] = {":path", "x-id", "cookie", "user-agent", "x-trace", "accept", "authorization"};
  for (int block = 0; block < 300; ++block) {
    if (block % 37 == 0) encoder.SetDynamicTableSize(static_cast<Integer>(gen() % 4097));
    encoder.HuffmanStrategy = static_cast<TvrnHPackHuffmanStrategy>(gen() % 3);
    TFields fields;
    TLines expected;
    for (unsigned n = gen() % 8; n > 0; --n) {
      TvrnHTTP2_TableEntry f{names[gen() % 7], std::string(gen() % 60, static_cast<char>('a' + gen() % 3))};
      f.Value += std::to_string(gen() % 5);
      if (gen() % 9 == 0) f.Value.push_back('\x80');
      f.Sensitive = gen() % 11 == 0;
      fields.push_back(f);
      expected.push_back(f.Name + "=" + f.Value);
    }
    ASSERT_EQ(Decode(decoder, Encode(encoder, fields)), expected) << block;
    ASSERT_EQ(TableOf(decoder), TableOf(encoder)) << block;
  }
}
