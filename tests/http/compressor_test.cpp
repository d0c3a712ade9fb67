// The compressor base: where each HTTP framing hands the compressed data on.
#include "http/compressor.h"

#include <gtest/gtest.h>

#include <memory>

namespace vrn {
namespace {

// Records what reaches the abstract operations instead of inflating.
class TRecordingCompressor : public TIdZLibCompressorBase {
 public:
  // Passes the owner on to the base; the overrides below replace the operations that would touch
  // real compressed data.
  explicit TRecordingCompressor(TComponent* AOwner) : TIdZLibCompressorBase(AOwner) {}
  std::string Inflated;
  Integer WindowBits = 0;
  void DeflateStream(TStream*, TStream*, TIdCompressionLevel) override {}
  void InflateStream(TStream* AIn, TStream*) override {
    // Takes what is left from the current position, so Inflated shows exactly which bytes the base
    // chose to hand on.
    Inflated.assign(static_cast<size_t>(AIn->Size() - AIn->Position()), '\0');
    AIn->Read(Inflated.data(), static_cast<int64_t>(Inflated.size()));
  }
  void CompressStream(TStream*, TStream*, TIdCompressionLevel, Integer, Integer, Integer) override {}
  void DecompressStream(TStream*, TStream*, Integer AWindowBits) override { WindowBits = AWindowBits; }
  void CompressFTPToIO(TStream*, TIdIOHandler*, TIdCompressionLevel, Integer, Integer, Integer) override {}
  void DecompressFTPFromIO(TIdIOHandler*, TStream*, Integer) override {}
};

TEST(Compressor, GzipHeaderWithNameAndCommentBecomesAZlibHeader) {
  // Flag byte 0x18 announces a name and a comment. The parts are 10 header bytes, 5 for the name,
  // 8 for the comment, 4 of data and 8 of trailer, 35 in all; the length is passed because the
  // text holds NULs.
  std::string gz("\x1f\x8b\x08\x18" "\0\0\0\0" "\0\x03" "name\0" "comment\0" "DATA" "crc!size", 35);
  TStringStream in(gz);
  TMemoryStream out;
  TOwned<TRecordingCompressor> c(Make<TRecordingCompressor>(nullptr));
  c->DecompressGZipStream(&in, &out);
  // Two zlib header bytes stand in for the 23 gzip ones and the 8 trailer bytes are gone, which
  // leaves 6.
  EXPECT_EQ(c->Inflated, std::string("\x78\x9c" "DATA", 6));
  // A stream shorter than its trailer is not cut below where the data starts.
  TStringStream tiny(std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_NO_THROW(c->DecompressGZipStream(&tiny, &out));
  EXPECT_THROW(c->DecompressGZipStream(nullptr, &out), EIdException);
}

TEST(Compressor, HttpDeflateHeaderCheckAndWindowBits) {
  TOwned<TRecordingCompressor> c(Make<TRecordingCompressor>(nullptr));
  TMemoryStream out;
  TStringStream good(std::string("\x78\x9c" "xx", 4));
  c->DecompressHTTPDeflate(&good, &out);
  EXPECT_EQ(c->Inflated, std::string("\x78\x9c" "xx", 4));
  // The recorder received all four bytes, yet the source stands at 0 again.
  EXPECT_EQ(good.Position(), 0);
  // A zlib header read as a big-endian number must divide by 31: 0x789C is 31 * 996, and 0x789D
  // leaves 1.
  TStringStream bad(std::string("\x78\x9d" "xx", 4));
  try {
    c->DecompressHTTPDeflate(&bad, &out);
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Error - invalid header");
  }
  c->DecompressFTPDeflate(&good, &out, 15);
  // 15 + 32 = 47, zlib's way to ask for automatic zlib or gzip detection; a negative value means
  // raw deflate and passes unchanged.
  EXPECT_EQ(c->WindowBits, 47);
  c->DecompressFTPDeflate(&good, &out, -15);
  EXPECT_EQ(c->WindowBits, -15);
}

}  // namespace
}  // namespace vrn
