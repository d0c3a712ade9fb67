/*
 * Checks the byte-array routines: range clipping, conversion between text, numbers and bytes,
 * positioned stores and reads, copying, deleting, searching, stream transfer and IP address texts.
 * Tests build their own arrays and streams, but inside a test the later expectations often rely on
 * the contents or stream position left by earlier calls, so their order matters. The expected
 * number bytes are those of a little-endian host.
 */
#include "transport/core/bytes.h"

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "rtl/streams.h"
#include "transport/byte_literals.h"
#include "transport/core/exceptions.h"
#include "transport/core/text_encoding.h"

using namespace vrn;
using vrn::test::B;

TEST(Bytes, RangeRule) {
  const TIdBytes ten(10, 7);
  EXPECT_EQ(BytesRangeLength(ten), 10);
  // The wanted length comes first and the start index second. The result is the smaller of the
  // wanted length and what is left: min(3, 10 - 8) = 2.
  EXPECT_EQ(BytesRangeLength(ten, 3, 8), 2);
  EXPECT_EQ(BytesRangeLength(ten, 3, 2), 3);
  // A length of -1 asks for everything that is left. A start past the end leaves nothing, which
  // gives 0 and not an error; only a negative start raises.
  EXPECT_EQ(BytesRangeLength(ten, -1, 12), 0);
  // Text positions count from 1, so from position 2 of three characters 3 - 2 + 1 = 2 are left.
  // That is why position 0 raises here, while 0 is a good start in an array.
  EXPECT_EQ(TextRangeLength("abc", 10, 2), 2);
  EXPECT_EQ(TextRangeLength("abc", -1, 4), 0);
  EXPECT_THROW(BytesRangeLength(ten, 1, -1), EAssertionFailed);
  EXPECT_THROW(TextRangeLength("abc", 1, 0), EAssertionFailed);
  TBytesStream s(TIdBytes(5, 0));
  s.SetPosition(2);
  // A stream's range starts at its current position: 5 - 2 = 3 bytes are left.
  EXPECT_EQ(StreamRangeLength(&s), 3);
  EXPECT_EQ(StreamRangeLength(&s, 1), 1);
}

TEST(Bytes, TextConversions) {
  EXPECT_EQ(TextToBytes("abc", 10, 2), B("bc"));
  EXPECT_THROW(TextToBytes("abc", 1, 0), EAssertionFailed);
  EXPECT_EQ(TextToBytes(""), TIdBytes());
  EXPECT_EQ(BytesToText(TIdBytes()), "");
  EXPECT_EQ(BytesToText(B("abc"), 3), "");
  // The start comes before the length here, the reverse of TextToBytes. Start 1 and length 2 give
  // "bc"; taken the other way round the result would be "c".
  EXPECT_EQ(BytesToText(B("abcd"), 1, 2), "bc");
  // The suite default is ASCII; an encoding given is used.
  EXPECT_EQ(TextToBytes("\xC3\xA9"), B({0x3F}));
  EXPECT_EQ(TextToBytes("\xC3\xA9", SharedUTF8Encoding()), B({0xC3, 0xA9}));
  EXPECT_EQ(BytesToText(B({0xC3, 0xA9}), SharedUTF8Encoding()), "\xC3\xA9");
  // E9 is no ASCII byte, so it decodes to U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(BytesToText(B({0xE9})), "\xEF\xBF\xBD");
  EXPECT_EQ(CharToBytes(u'A', SharedUTF16BEEncoding()), B({0x00, 0x41}));
  // Raw text: each byte is the character of the same code, and back through the 8-bit encoding.
  EXPECT_EQ(BytesToRawText(B({0x41, 0xE9})), "A\xC3\xA9");
  // Start and length count source bytes, not bytes of the result: the single byte E9 becomes a
  // character that takes two bytes in UTF-8.
  EXPECT_EQ(BytesToRawText(B({0x41, 0xE9, 0x42}), 1, 1), "\xC3\xA9");
  EXPECT_EQ(TextToBytes(BytesToRawText(B({0x00, 0x80, 0xFF})), Shared8BitEncoding()), B({0x00, 0x80, 0xFF}));

  TIdBytes acc = B("x");
  // The array grows from "x" to "xhe", stays so for the empty text, and ends as "xhe!". A length
  // given limits what is appended, and -1 with nothing to append is allowed.
  BytesAppendText(acc, "hello", 2);
  BytesAppendText(acc, "", -1);
  BytesAppendText(acc, "!");
  EXPECT_EQ(acc, B("xhe!"));
}

TEST(Bytes, NumbersInHostOrder) {
  EXPECT_EQ(UInt32ToBytes(0x01020304), B({4, 3, 2, 1}));
  EXPECT_EQ(Int16ToBytes(-2), B({0xFE, 0xFF}));
  EXPECT_EQ(UInt16ToBytes(0xABCD), B({0xCD, 0xAB}));
  EXPECT_EQ(Int32ToBytes(-1), B({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(UInt64ToBytes(0x0102030405060708ull), B({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Int64ToBytes(-256), B({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ByteToBytes(9), B({9}));

  const TIdBytes data = B({0xAA, 0x04, 0x03, 0x02, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Bytes 1 and 2 are 04 03, low byte first, hence 0x0304. The offset is odd, so reads must not
  // depend on alignment.
  EXPECT_EQ(ReadUInt16At(data, 1), 0x0304);
  EXPECT_EQ(ReadInt16At(data, 8), -1);
  EXPECT_EQ(ReadUInt32At(data, 1), 0x81020304u);
  EXPECT_EQ(ReadInt32At(data, 1), static_cast<Integer>(0x81020304u));
  // Reads the last eight bytes of the ten, 03 02 81 and five FF, so the range ends exactly at the
  // array's end and must still be accepted.
  EXPECT_EQ(ReadUInt64At(data, 2), 0xFFFFFFFFFF810203ull);
  EXPECT_EQ(ReadInt64At(UInt64ToBytes(0x8000000000000000ull)), INT64_MIN);
  EXPECT_EQ(ReadIPv4TextAt(B({192, 168, 1, 200}), 0), "192.168.1.200");

  TIdBytes dest(12, 0);
  // The three stores touch one another: bytes 0-1, then 2-5, then 4-11. The last one overwrites
  // the 04 03 left by the second, so only its 06 05 remain.
  BytesStoreUInt16(0x0102, dest, 0);
  BytesStoreUInt32(0x03040506, dest, 2);
  BytesStoreUInt64(0x0708090A0B0C0D0Eull, dest, 4);
  EXPECT_EQ(dest, B({2, 1, 6, 5, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 9, 8, 7}));

  TIdIPv6Address a = {1, 2, 3, 4, 5, 6, 7, 0xFFFF}, back{};
  // An address takes 16 bytes, so at index 1 it ends on the last of the 17.
  TIdBytes v6(17, 0);
  BytesStoreIPv6(a, v6, 1);
  ReadIPv6At(v6, back, 1);
  EXPECT_EQ(back, a);
  // The group with value 1 has its low byte first, so groups are stored in host order and not in
  // the network order of an address on the wire.
  EXPECT_EQ(v6[1], 1);
  EXPECT_EQ(v6[16], 0xFF);
}

// Stores, fills and typed reads never leave their array: they raise and change nothing.
TEST(Bytes, PositionedAccessOutsideTheArrayRaises) {
  TIdBytes four = B({1, 2, 3, 4});
  // A store must fit whole: two bytes at index 3 would need index 4, one past the end.
  EXPECT_THROW(BytesStoreUInt16(0, four, 3), EIdException);
  EXPECT_THROW(BytesStoreUInt32(0, four, 1), EIdException);
  EXPECT_THROW(BytesStoreUInt64(0, four, 0), EIdException);
  EXPECT_THROW(BytesStoreUInt16(0, four, -1), EIdException);
  TIdIPv6Address a{};
  EXPECT_THROW(BytesStoreIPv6(a, four, 0), EIdException);
  EXPECT_THROW(BytesFill(four, 5, 0), EIdException);
  EXPECT_EQ(four, B({1, 2, 3, 4}));
  EXPECT_THROW(ReadUInt32At(four, 1), EIdException);
  EXPECT_THROW(ReadInt64At(four, 0), EIdException);
  EXPECT_THROW(ReadUInt16At(four, -1), EIdException);
  EXPECT_THROW(ReadIPv6At(four, a, 0), EIdException);
  EXPECT_THROW(ReadIPv4TextAt(four, 1), EIdException);
  EXPECT_THROW(ReadUInt16At(TIdBytes(), 0), EIdException);
  try {
    BytesStoreUInt32(0, four, 2);
  } catch (const EIdException& e) {
    // The message holds the start, the number of bytes needed and the array's length: a 32-bit
    // store at 2 would cover bytes 2 to 5 of four.
    EXPECT_EQ(e.Message(), "Byte range out of bounds (index 2, count 4, length 4)");
  }
  BytesFill(four, 2, 9);
  EXPECT_EQ(four, B({9, 9, 3, 4}));
  TIdBytes dst(2, 0);
  // The side that is too short decides the exception. Here the source holds all three bytes but
  // the target only two; in the next call the target has room and the source runs out.
  EXPECT_THROW(BytesCopy(B({1, 2, 3}), 0, dst, 0, 3), EIdException);
  EXPECT_THROW(BytesCopy(B({1, 2, 3}), 2, dst, 0, 2), EAssertionFailed);
  EXPECT_EQ(dst, B({0, 0}));
}

TEST(Bytes, CopyAppendDelete) {
  TIdBytes a = B({1, 2, 3, 4, 5});
  // A plain loop from the front would read bytes it had already overwritten and fill the array
  // with 1. The copy back towards the front below checks the opposite direction.
  BytesCopy(a, 0, a, 1, 4);  // overlapping move within one array
  EXPECT_EQ(a, B({1, 1, 2, 3, 4}));
  BytesCopy(a, 2, a, 0, 3);
  EXPECT_EQ(a, B({2, 3, 4, 3, 4}));

  // Length first, then start, clipped to the two bytes that are left.
  EXPECT_EQ(CopyBytesRange(B({1, 2, 3}), 5, 1), B({2, 3}));
  EXPECT_EQ(CopyBytesRange(B({1, 2, 3}), -1, 3), TIdBytes());
  int raw = 0x11223344;
  EXPECT_EQ(MemoryToBytes(&raw, 4), B({0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(MemoryToBytes(nullptr, 0), TIdBytes());
  uint8_t out[3] = {};
  CopyBytesToMemory(B({7, 8, 9}), out, 2);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(out[2], 0);
  // Copying to raw memory does not clip: a source shorter than the count raises.
  EXPECT_THROW(CopyBytesToMemory(B({7}), out, 2), EAssertionFailed);

  TIdBytes self = B({1, 2, 3});
  // The source is the array as it was before growing: its tail from index 1 is 2, 3.
  BytesAppend(self, self, 1);  // appending an array to itself
  EXPECT_EQ(self, B({1, 2, 3, 2, 3}));
  // Index 1 is already past the single source byte, so nothing is added.
  BytesAppend(self, B({9}), 1);
  BytesAppendByte(self, 6);
  EXPECT_EQ(self, B({1, 2, 3, 2, 3, 6}));

  TIdBytes ten = B({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Count first, then start. A start at the end deletes nothing, and a count of 5 at index 8 is
  // cut to the two bytes there.
  BytesDelete(ten, 5, 10);
  EXPECT_EQ(ten.size(), 10u);
  BytesDelete(ten, 5, 8);
  EXPECT_EQ(ten, B({0, 1, 2, 3, 4, 5, 6, 7}));
  BytesDelete(ten, 2, 1);
  EXPECT_EQ(ten, B({0, 3, 4, 5, 6, 7}));
  EXPECT_THROW(BytesDelete(ten, 1, -1), EAssertionFailed);
}

TEST(Bytes, SearchAndHex) {
  const TIdBytes d = B({5, 6, 5, 7});
  EXPECT_EQ(BytesIndexOf(5, d), 0);
  EXPECT_EQ(BytesIndexOf(5, d, 1), 2);
  EXPECT_EQ(BytesIndexOf(8, d), -1);
  EXPECT_EQ(BytesIndexOf(5, d, 4), -1);
  EXPECT_TRUE(BytesAtIndexInSet(d, 3, B({1, 7})));
  EXPECT_FALSE(BytesAtIndexInSet(d, 0, B({1, 7})));
  // An index past the end is simply not in the set, whereas a negative one raises.
  EXPECT_FALSE(BytesAtIndexInSet(d, 4, B({5})));
  EXPECT_RAISES(BytesAtIndexInSet(d, -1, B({5})), EIdException, "Invalid AIndex");
  EXPECT_EQ(ByteToHexStr(0x0F), "0F");
  EXPECT_EQ(BytesToHexStr(B({0xDE, 0xAD, 0xBE, 0xEF}), 2, 1), "ADBE");
  EXPECT_EQ(BytesToHexStr(B({0xDE}), -1, 1), "");
}

TEST(Bytes, Streams) {
  TBytesStream s(B("hello"));
  TIdBytes buf = B({1, 2});
  EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&s, buf, 0), 0);
  EXPECT_EQ(buf, B({1, 2}));
  // Reads three bytes to index 1. The array must grow from two to four bytes, and byte 0 is kept.
  EXPECT_EQ(ReadBytesFromStream(&s, buf, 3, 1), 3);
  EXPECT_EQ(buf, B({1, 'h', 'e', 'l'}));
  // A count of -1 takes the rest of the stream, here "lo".
  EXPECT_EQ(ReadBytesFromStream(&s, buf, -1, 0), 2);
  EXPECT_EQ(buf, B({'l', 'o', 'e', 'l'}));  // grows, never shrinks
  EXPECT_EQ(ReadBytesFromStream(&s, buf, -1, 0), 0);
  EXPECT_THROW(ReadBytesFromStream(nullptr, buf), EAssertionFailed);

  TBytesStream w;
  EXPECT_EQ(WriteBytesToStream(&w, B("abcdef"), 3, 2), 3);
  EXPECT_EQ(WriteBytesToStream(&w, B("abc"), -1, 3), 0);
  WriteTextToStream(&w, "\xC3\xA9!", SharedUTF8Encoding());
  // One character from position 3 of the text, which is "z".
  WriteTextToStream(&w, "xyz", 1, 3);
  EXPECT_EQ(w.Bytes(), B("cde\xC3\xA9!z"));
  EXPECT_EQ(TIdStreamHelperVCL::Seek(&w, 3, soBeginning), 3);
  // The count is in bytes, not characters: two bytes make one character here.
  EXPECT_EQ(ReadTextFromStream(&w, 2, SharedUTF8Encoding()), "\xC3\xA9");
  EXPECT_EQ(ReadTextFromStream(&w), "!z");
  EXPECT_EQ(ReadTextFromStream(&w), "");
}

TEST(Bytes, IPv4Texts) {
  struct Case {
    const char* text;
    Cardinal value;
    bool error;
  };
  // The last part fills all the bytes the earlier ones leave, so "10.1" is 10 * 2^24 + 1. A
  // leading 0x means hex and a leading 0 octal (010 is 8), but 09, not being octal, is read as 9.
  // With five parts the first is shifted out of the 32 bits.
  const Case cases[] = {
      {"1.2.3.4", 0x01020304, false},      {"10.1", 0x0A000001, false},
      {"3232235777", 0xC0A80101, false},   {"0x7f.1", 0x7F000001, false},
      {"0X7F.0.0.0x1", 0x7F000001, false}, {"010.0.0.1", 0x08000001, false},
      {"09.0.0.1", 0x09000001, false},     {"1.2.3.0377", 0x010203FF, false},
      {"1.2.3.4.5", 0x02030405, false},    {"", 0, false},
      {"1..2", 1, false},                  {"1.2.x.4", 0, true},
      {"0x.1", 0, true},                   {"-1.2.3.4", 0, true},
      {" 1.2.3.4", 0, true},               {"99999999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of what is expected, so the test fails if the call leaves the flag
    // unset.
    bool error = !c.error;
    Cardinal v = IPv4TextToUInt32(c.text, error);
    EXPECT_EQ(error, c.error);
    if (!c.error) {
      EXPECT_EQ(v, c.value);
    }
  }
  EXPECT_EQ(UInt32ToIPv4Text(0xC0A80101), "192.168.1.1");
  EXPECT_EQ(UInt32ToIPv4Text(0), "0.0.0.0");
}

TEST(Bytes, IPv6Texts) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // An empty result marks invalid text. "::" may stand for even a single zero group. Hex groups
  // lose their leading zeros and become upper case, but the two groups made from a dotted IPv4
  // tail keep four digits. In the tail "0255" only "025" is read, so the byte is 25, or 19 in hex.
  const Case cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"fe80::0a:B", "FE80:0:0:0:0:0:A:B"},
      {"1::3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"2001:db8:0:0:1:0:0:1", "2001:DB8:0:0:1:0:0:1"},
      {"::ffff:192.168.1.2", "0:0:0:0:0:FFFF:C0A8:0102"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:0102:0304"},
      {"::1.2.3.0255", "0:0:0:0:0:0:0102:0319"},  // the last part is read from three characters
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1.2.3.4", ""},
      {"::1.2.3.256", ""},
      {"::1.2.3", ""},
      {"::ffff:c0.1.2.3", ""},
      {"::g", ""},
      {"1:2:3", ""},  // without "::" all eight groups must be there
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalizeIPv6Address(c.text), c.canonical);
  }

  TIdIPv6Address a{};
  bool error = true;
  TryIPv6TextToAddress("::ffff:192.168.1.2", a, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(a, (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0102}));
  // This form pads each group to four digits, unlike NormalizeIPv6Address.
  EXPECT_EQ(IPv6AddressToText(a), "0000:0000:0000:0000:0000:FFFF:C0A8:0102");
  TryIPv6TextToAddress("1:2:3", a, error);
  EXPECT_TRUE(error);
  try {
    IPv6TextToAddress("1::2::3", a);
    // This form reports bad text by raising instead of by a flag, so reaching this line is a
    // failure.
    ADD_FAILURE();
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "1::2::3 is not a valid IPv6 address");
  }
  IPv6TextToAddress("fe80::1", a);
  EXPECT_EQ(a[0], 0xFE80);
  EXPECT_EQ(a[7], 1);
}
