/*
 * Checks the MIME Base64 coder against known vectors and through the routes data can take:
 * strings, byte arrays, whole or partial streams, and string lists. Results of the stream routes
 * are compared with the one-call byte routes, so the two must agree. A stream with short reads
 * makes the coder gather its groups of three bytes or four characters across read boundaries.
 * Decoding in steps needs DecodeBegin with a destination, then Decode, then DecodeEnd.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/text/coder_mime.h"
#include "transport/byte_literals.h"

using namespace vrn;

namespace {

using vrn::test::B;

TEST(Base64, RFC4648Vectors) {
  // The lengths cover each remainder of a division by three: "foo" needs no padding, "fo" one "="
  // and "f" two.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(TIdEncoderMIME::EncodeString(plain), encoded);
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(B(plain)), encoded);
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(encoded), B(plain));
    EXPECT_EQ(TIdDecoderMIME::DecodeString(encoded), plain);
  }
}

TEST(Base64, AllByteValuesRoundTripWithoutLineBreaks) {
  TIdBytes all;
  for (int round = 0; round < 8; ++round)
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  const std::string encoded = TIdEncoderMIME::EncodeBytes(all);
  // 8 * 256 = 2048 bytes make 683 groups and 2732 characters, far beyond the 76 columns at which
  // MIME text is usually broken, so finding no line break means something.
  EXPECT_EQ(encoded.size(), (all.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes(encoded), all);
  // The bits of FB FF split into 62, 63 and 60, which reaches the last two characters of the
  // alphabet, "+" and "/".
  EXPECT_EQ(TIdEncoderMIME::EncodeBytes({0xFB, 0xFF}), "+/8=");
}

// A stream that is not a memory stream and delivers at most 7 bytes per read.
class TTrickleStream : public TStream {
 public:
  explicit TTrickleStream(TIdBytes AData) : FData(std::move(AData)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // Seven is a multiple of neither three nor four, so groups straddle reads in both directions.
    // At or past the end n is zero or negative, and Read reports 0.
    int64_t n = std::min<int64_t>({Count, 7, static_cast<int64_t>(FData.size()) - FPos});
    if (n <= 0) return 0;
    std::memcpy(Buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Does not limit the position to the data; Read handles one beyond the end.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPos = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : static_cast<int64_t>(FData.size()) + Offset;
    return FPos;
  }

 private:
  TIdBytes FData;
  int64_t FPos = 0;
};

TEST(Base64, LargeInputsThroughEveryStreamKind) {
  // The remainders by three are 1, 2 and 0, so each kind of padding occurs at the end of a large
  // input.
  for (size_t n : {100000u, 100001u, 100002u}) {
    TIdBytes data(n);
    // i * 7 alone would repeat every 256 bytes; the second term shifts the pattern every 251, so a
    // block that is lost or read twice shows up.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const std::string encoded = TIdEncoderMIME::EncodeBytes(data);
    ASSERT_EQ(encoded.size(), (n + 2) / 3 * 4);

    TTrickleStream trickle(data);
    EXPECT_EQ(TIdEncoderMIME::EncodeStream(&trickle), encoded) << n;
    TBytesStream memory(data);
    EXPECT_EQ(TIdEncoderMIME::EncodeStream(&memory), encoded) << n;
    EXPECT_EQ(memory.Position(), static_cast<int64_t>(n));

    EXPECT_EQ(TIdDecoderMIME::DecodeBytes(encoded), data) << n;
    auto decoder = MakeOwned<TIdDecoderMIME>(nullptr);
    TBytesStream out;
    decoder->DecodeBegin(&out);
    // The encoded text also arrives seven characters at a time, so the decoder must carry a
    // partial group from one read to the next.
    TTrickleStream text(TIdBytes(encoded.begin(), encoded.end()));
    decoder->Decode(&text);
    decoder->DecodeEnd();
    EXPECT_EQ(out.Bytes(), data) << n;
  }
}

TEST(Base64, LenientDecoder) {
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes("Zm9vYm"), B("foo"));  // a trailing partial group is ignored
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes("Zm9"), TIdBytes());
  // A line break counts toward the groups and shifts everything after it.
  EXPECT_NE(TIdDecoderMIME::DecodeBytes("Zm9v\r\nYmFy"), B("foobar"));
  // Ten characters hold two full groups, "Zm9v" and "\r\nYm", which give six bytes; the remaining
  // "Fy" is dropped.
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes("Zm9v\r\nYmFy").size(), 6u);
  // Characters outside the alphabet, also above 127, decode to something and never fail.
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes("\xC3\xA9\xC3\xA9!!").size(), 3u);
  // The explicit length is needed, because a string built from the bare literal would end at its
  // first zero.
  EXPECT_EQ(TIdDecoderMIME::DecodeBytes(std::string("\0\0\0\0", 4)).size(), 3u);
}

TEST(Base64, TextEncodings) {
  // Without an encoding text goes through the 8-bit encoding: e-acute is the byte E9.
  EXPECT_EQ(TIdEncoderMIME::EncodeString("\xC3\xA9"), "6Q==");
  // The same text as UTF-8 is two bytes, C3 A9, so the encoding changes the Base64 result.
  EXPECT_EQ(TIdEncoderMIME::EncodeString("\xC3\xA9", SharedUTF8Encoding()), "w6k=");
  EXPECT_EQ(TIdDecoderMIME::DecodeString("w6k=", SharedUTF8Encoding()), "\xC3\xA9");
  EXPECT_EQ(TIdDecoderMIME::DecodeString("6Q=="), "\xC3\xA9");
}

TEST(Base64, StreamsAndLists) {
  TBytesStream src(B("foobar"));
  src.SetPosition(1);
  // Encoding starts at the current position and moves it, so the position is set back to 0 before
  // the next whole-stream call.
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(&src, 3), "b29i");  // "oob"
  EXPECT_EQ(TIdEncoderMIME::EncodeStream(nullptr), "");
  src.SetPosition(0);
  TBytesStream dest;
  TIdEncoderMIME::EncodeStream(&src, &dest);
  EXPECT_EQ(std::string(dest.Bytes().begin(), dest.Bytes().end()), "Zm9vYmFy");

  TStringList list;
  list.Add("old");
  // The list is replaced, not extended: "old" is gone afterwards. An empty input leaves no line at
  // all rather than one empty line.
  TIdEncoderMIME::EncodeString("foo", &list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], "Zm9v");
  TIdEncoderMIME::EncodeBytes({}, &list);
  EXPECT_EQ(list.Count(), 0);

  TBytesStream decoded;
  TIdDecoderMIME::DecodeStream("Zm9vYg==", &decoded);
  EXPECT_EQ(decoded.Bytes(), B("foob"));

  // An instance without a destination decodes into nothing.
  auto decoder = MakeOwned<TIdDecoderMIME>(nullptr);
  decoder->Decode("Zm9v");
  auto encoder = MakeOwned<TIdEncoderMIME>(nullptr);
  EXPECT_EQ(encoder->Encode(std::string()), "");
  EXPECT_EQ(encoder->Encode(std::string("fo")), "Zm8=");
}

}  // namespace
