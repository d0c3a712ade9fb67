// The HTTP/2 vocabulary's byte helpers and request record.
#include <gtest/gtest.h>

#include "engine/http2/http2_request.h"

namespace vrn::test {
namespace {

// Reads take the octets as a signed 32-bit number, so 80 00 00 01 comes back as -2147483647. A
// size of 0 or 5 gives 0, and so does a field running past the end: four octets from offset 7
// would need eleven, and there are nine.
TEST(HTTP2ByteHelpers, BigEndianFields) {
  const TIdBytes bytes{0x80, 0x00, 0x00, 0x01, 0x00, 0x01, 0x12, 0x34, 0x56};
  struct TRead {
    Integer Size, Offset, Expected;
  } reads[] = {{4, 0, -2147483647}, {2, 4, 1}, {1, 6, 0x12}, {3, 6, 0x123456}, {5, 0, 0}, {0, 0, 0}, {4, 7, 0}};
  for (const TRead& r : reads) EXPECT_EQ(ReadIntBE(bytes, r.Size, r.Offset), r.Expected) << r.Size << "@" << r.Offset;

  // Values are padded with zeros on the left: 300 is 0x012C, so four octets hold 00 00 01 2C. A
  // negative value leaves zeros, not its two's complement.
  struct TWrite {
    Integer Value, Size;
    TIdBytes Expected;
  } writes[] = {{300, 4, {0, 0, 0x01, 0x2C}},
                {5, 3, {0, 0, 5}},
                {16384, 3, {0, 0x40, 0}},
                {2147483647, 4, {0x7F, 0xFF, 0xFF, 0xFF}},
                {-1, 4, {0, 0, 0, 0}}};
  for (const TWrite& w : writes) {
    // One guard octet on each side of the field shows a write that strays outside offset 1 to
    // Size.
    TIdBytes field(static_cast<size_t>(w.Size) + 2, 0xEE);
    WriteIntBE(w.Value, 1, w.Size, field);
    EXPECT_EQ(TIdBytes(field.begin() + 1, field.end() - 1), w.Expected) << w.Value;
    EXPECT_EQ(field.front(), 0xEE);
    EXPECT_EQ(field.back(), 0xEE);
  }
}

TEST(HTTP2ByteHelpers, TextLengthsInOctets) {
  // Ansi counts octets and ASCII counts characters, so the two differ as soon as a text leaves
  // plain ASCII.
  struct TCase {
    std::string Text;
    Integer Ansi, ASCII;
  } cases[] = {{"", 0, 0},
               {"content-type", 12, 12},
               {"caf\xC3\xA9", 5, 4},                // one character of two octets
               {"\xE2\x82\xAC" "5", 4, 2},           // the euro sign: three octets, one character
               {"\xF0\x9F\x98\x80", 4, 1}};          // beyond the basic plane: still one character
  for (const TCase& c : cases) {
    EXPECT_EQ(AnsiByteLength(c.Text), c.Ansi) << c.Text;
    EXPECT_EQ(ASCIIByteCount(c.Text), c.ASCII) << c.Text;
    TIdBytes bytes;
    AnsiStringToBytes(bytes, c.Text);
    EXPECT_EQ(static_cast<Integer>(bytes.size()), c.Ansi);
  }
}

TEST(HTTP2Request, CookiesAndCopies) {
  TvrnHTTP2Request request;
  EXPECT_EQ(request.GetCookiesHeader(), "");
  request.AddCookie("a", "1");
  request.AddCookie("b", "2");
  EXPECT_EQ(request.GetCookiesHeader(), "a=1;b=2");
  request.URL = "/x";
  request.Method = h2mePost;
  TvrnHTTP2Request copy;
  copy.Assign(&request);
  EXPECT_EQ(copy.GetCookiesHeader(), "a=1;b=2");
  EXPECT_EQ(copy.URL, "/x");
  EXPECT_EQ(copy.Method, h2mePost);
  // The copy was checked first, because clearing empties the source.
  request.ClearCookies();
  EXPECT_EQ(request.GetCookiesHeader(), "");
}

}  // namespace
}  // namespace vrn::test
