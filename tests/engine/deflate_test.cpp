// The raw-deflate compressor and decompressor: RFC 7692 wire examples, context takeover, window
// sizes, the size limit, corrupt input and large round trips.
#include <gtest/gtest.h>
#include <zlib.h>

#include "compression_fixtures.h"
#include "engine/deflate.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// permessage-deflate's compressor settings (level 1) and deflate-frame's (default level).
const TvrnDeflateSettings cPerMessage{1, 15, 9, true};
const TvrnDeflateSettings cPerMessageNoTakeover{1, 15, 9, false};
const TvrnDeflateSettings cDeflateFrame{Z_DEFAULT_COMPRESSION, 15, 1, true};

TBytes Compress(TvrnDeflater& d, const TBytes& aData, const TvrnDeflateSettings& aSettings) {
  TBytes out;
  d.Compress(aData.data(), aData.size(), out, aSettings);
  return out;
}

TBytes Decompress(TvrnInflater& i, const TBytes& aData, TvrnInflateSettings aSettings = {},
                  int64_t aMaxSize = int64_t(1) << 40) {
  TBytes out;
  i.Decompress(aData.data(), aData.size(), out, aSettings, aMaxSize);
  return out;
}

}  // namespace

TEST(Deflate, CompressesAsTheRfcExamplesShow) {
  struct {
    const char* Name;
    TvrnDeflateSettings Settings;
    std::vector<std::string> Messages;
    std::vector<std::string> Payloads;
  } cases[] = {
      {"Hello once", cPerMessage, {"Hello"}, {"f2 48 cd c9 c9 07 00"}},
      // The second message refers to the first through the shared window.
      {"Hello twice, takeover", cPerMessage, {"Hello", "Hello"},
       {"f2 48 cd c9 c9 07 00", "f2 00 11 00 00"}},
      {"Hello twice, no takeover", cPerMessageNoTakeover, {"Hello", "Hello"},
       {"f2 48 cd c9 c9 07 00", "f2 48 cd c9 c9 07 00"}},
      {"one letter", cPerMessage, {"a"}, {"4a 04 00"}},
      {"one letter, deflate-frame", cDeflateFrame, {"a"}, {"4a 04 00"}},
      // An empty message is an empty stored block that leaves the stream open, whatever came
      // before.
      {"empty", cPerMessage, {"", "a", ""}, {"00", "4a 04 00", "00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvrnDeflater d;
    TvrnInflater i;
    for (size_t k = 0; k < c.Messages.size(); ++k) {
      TBytes payload = Compress(d, Bytes(c.Messages[k]), c.Settings);
      EXPECT_EQ(ToHex(payload), c.Payloads[k]);
      EXPECT_EQ(Decompress(i, payload, {15, c.Settings.ContextTakeover}), Bytes(c.Messages[k]));
    }
  }
}

TEST(Deflate, DecompressesTheRfcExamples) {
  // Each row is one connection's messages in order; every payload decodes to its text.
  struct {
    const char* Name;
    std::vector<std::string> Payloads;
    std::vector<std::string> Texts;
  } cases[] = {
      {"compressed Hello", {"f2 48 cd c9 c9 07 00"}, {"Hello"}},
      // The fragments "Hel" and "lo" of one message, joined before decompression.
      {"fragmented Hello", {"f2 48 cd" " c9 c9 07 00"}, {"Hello"}},
      {"shared window", {"f2 48 cd c9 c9 07 00", "f2 00 11 00 00"}, {"Hello", "Hello"}},
      {"stored block", {"00 05 00 fa ff 48 65 6c 6c 6f 00"}, {"Hello"}},
      {"final block with trailing byte", {"f3 48 cd c9 c9 07 00 00"}, {"Hello"}},
      {"two blocks", {"f2 48 05 00 00 00 ff ff ca c9 c9 07 00"}, {"Hello"}},
      {"empty as one byte", {"00"}, {""}},
      {"empty as final block", {"03 00"}, {""}},
      // A final block ends the sender's stream, not the window the next message refers to.
      {"window kept across a final block", {"f3 48 cd c9 c9 07 00", "f2 00 11 00 00"},
       {"Hello", "Hello"}},
      {"window kept across an empty message", {"f2 48 cd c9 c9 07 00", "03 00", "f2 00 11 00 00"},
       {"Hello", "", "Hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvrnInflater i;
    for (size_t k = 0; k < c.Payloads.size(); ++k)
      EXPECT_EQ(Decompress(i, Hex(c.Payloads[k])), Bytes(c.Texts[k]));
  }
}

TEST(Deflate, ContextTakeoverSharesTheLast32KiB) {
  TBytes block = RandomBytes(1000, 1);
  TBytes big = RandomBytes(40000, 2);
  TBytes tail(big.end() - 1000, big.end());
  TBytes head(big.begin(), big.begin() + 1000);

  TvrnDeflater d;
  TvrnInflater i;
  auto send = [&](const TBytes& m) {
    TBytes p = Compress(d, m, cPerMessage);
    EXPECT_EQ(Decompress(i, p), m);
    return p.size();
  };
  EXPECT_GT(send(block), 1000u);
  EXPECT_LT(send(block), 20u);  // refers to the previous message
  send(big);
  EXPECT_LT(send(tail), 20u);   // still inside the window
  EXPECT_GT(send(head), 1000u);  // 40000 bytes back: out of the window

  TvrnDeflater fresh;
  EXPECT_EQ(Compress(fresh, block, cPerMessageNoTakeover).size(),
            Compress(fresh, block, cPerMessageNoTakeover).size());
}

TEST(Deflate, EightBitWindowCompressesWithNineAndInflatesWithEight) {
  // zlib cannot deflate with a raw 8-bit window; the agreed 8 must still give data that an
  // 8-bit inflater (ours, and any other peer's) reads.
  TBytes text = CompressibleBytes(200000, 3);
  TvrnDeflater d;
  TvrnInflater ours;
  TReferenceInflater peer(8);
  for (int k = 0; k < 3; ++k) {
    TBytes payload = Compress(d, text, {1, 8, 9, true});
    EXPECT_LT(payload.size(), text.size() / 2);
    EXPECT_EQ(Decompress(ours, payload, {8, true}), text);
    EXPECT_EQ(peer.Inflate(payload), text);
  }
}

TEST(Deflate, DataFromALargerWindowThanAgreedIsRefused) {
  // The second message refers 2000 bytes back into the first: more than a 9-bit window keeps.
  TBytes block = RandomBytes(2000, 4);
  TvrnDeflater d;
  TBytes first = Compress(d, block, cPerMessage);
  TBytes second = Compress(d, block, cPerMessage);
  ASSERT_LT(second.size(), 40u);
  TvrnInflater narrow;
  EXPECT_EQ(Decompress(narrow, first, {9, true}), block);
  EXPECT_THROW(Decompress(narrow, second, {9, true}), EDecompressionError);
  TvrnInflater wide;
  EXPECT_EQ(Decompress(wide, first, {15, true}), block);
  EXPECT_EQ(Decompress(wide, second, {15, true}), block);
}

TEST(Deflate, OutputStopsAtTheLimit) {
  TvrnDeflater d;
  const size_t size = 4 << 20;
  TBytes zeros(size, 0);
  TBytes payload = Compress(d, zeros, cPerMessageNoTakeover);
  ASSERT_LT(payload.size(), 50000u);  // a small bomb

  TvrnInflater exact;
  EXPECT_EQ(Decompress(exact, payload, {15, false}, size).size(), size);

  TvrnInflater small;
  TBytes out;
  const int64_t limit = 100000;
  try {
    small.Decompress(payload.data(), payload.size(), out, {15, false}, limit);
    FAIL() << "no limit error";
  } catch (const EDecompressionLimitError& e) {
    EXPECT_EQ(e.ErrorCode(), Z_BUF_ERROR);
    EXPECT_EQ(e.ClassName(), "EDecompressionLimitError");
  }
  EXPECT_LE(out.capacity(), size_t(limit) + 1);  // never allocated past the limit
  // The window no longer matches the sender's: the stream stays refused.
  EXPECT_THROW(Decompress(small, Compress(d, Bytes("a"), cPerMessageNoTakeover), {15, false}),
               EDecompressionError);

  TvrnInflater one;
  EXPECT_THROW(Decompress(one, Hex("4a 04 00"), {}, 0), EDecompressionLimitError);
  TvrnInflater none;
  EXPECT_TRUE(Decompress(none, Hex("03 00"), {}, 0).empty());
}

TEST(Deflate, CorruptInputIsRefused) {
  struct {
    const char* Name;
    const char* Payload;
  } cases[] = {
      {"reserved block type", "07 00"},
      {"stored block length mismatch", "00 05 00 00 00 48 65 6c 6c 6f"},
      {"cut inside a block", "f2 48 cd c9"},
      {"distance before any data", "f2 00 11 00 00"},
      {"garbage", "ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TvrnInflater i;
    try {
      Decompress(i, Hex(c.Payload));
      ADD_FAILURE() << "accepted";
    } catch (const EDecompressionError& e) {
      EXPECT_EQ(e.ClassName(), "EDecompressionError");
      EXPECT_EQ(e.Message(), Format("ZLib Error (%d)", {e.ErrorCode()}));
    }
    EXPECT_THROW(Decompress(i, Hex("4a 04 00")), EDecompressionError);
  }
  // Random data of many lengths: refused or decoded, never a crash.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    TvrnInflater i;
    TBytes junk = RandomBytes(1 + seed % 64, seed);
    try {
      Decompress(i, junk, {}, 1 << 20);
    } catch (const EDecompressionError&) {
    }
  }
}

TEST(Deflate, FailedCompressionStaysFailed) {
  TvrnDeflater d;
  try {
    Compress(d, Bytes("a"), {1, 15, 0, true});  // memory level 0 is refused by zlib
    FAIL() << "compressed";
  } catch (const ECompressionError& e) {
    EXPECT_EQ(e.ErrorCode(), Z_STREAM_ERROR);
    EXPECT_EQ(e.Message(), "ZLib Error (-2)");
  }
  EXPECT_THROW(Compress(d, Bytes("a"), cPerMessage), ECompressionError);
  TvrnDeflater wide;
  EXPECT_THROW(Compress(wide, Bytes("a"), {1, 16, 9, true}), ECompressionError);
}

TEST(Deflate, RoundTripsLargeMessages) {
  // Several messages per connection so that each one leans on the window of the previous.
  const size_t sizes[] = {0, 1, 16, 1000, 32768, 65537, (1 << 20) + 7, 16 << 20};
  for (bool takeover : {true, false}) {
    for (bool random : {true, false}) {
      TvrnDeflater d;
      TvrnInflater ours;
      TReferenceInflater peer;
      uint32_t seed = 10;
      for (size_t size : sizes) {
        if (size == (16u << 20) && random != takeover) continue;  // two 16 MiB runs suffice
        SCOPED_TRACE(testing::Message() << size << (random ? " random" : " text")
                                        << (takeover ? " takeover" : ""));
        TBytes m = random ? RandomBytes(size, ++seed) : CompressibleBytes(size, ++seed);
        TBytes payload = Compress(d, m, {1, 15, 9, takeover});
        if (!random && size >= 1000) {
          EXPECT_LT(payload.size(), size / 2);
        }
        EXPECT_TRUE(Decompress(ours, payload, {15, takeover}) == m);
        EXPECT_TRUE(peer.Inflate(payload) == m);
      }
    }
  }
}

TEST(Deflate, ErrorClassesCarryTheZlibCode) {
  try {
    EZlibError::RaiseException(Z_DATA_ERROR);
  } catch (const EZlibError& e) {
    EXPECT_EQ(e.ClassName(), "EZlibError");
    EXPECT_EQ(e.Message(), "ZLib Error (-3)");
    EXPECT_EQ(e.ErrorCode(), -3);
  }
  EXPECT_THROW(ECompressionError::RaiseException(-4), ECompressionError);
  EXPECT_THROW(EDecompressionError::RaiseException(-4), EZlibError);
}
