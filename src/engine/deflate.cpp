#include "engine/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vrn {

namespace {

template <class E>
[[noreturn]] void RaiseZlib(int AError) {
  throw E(Format("ZLib Error (%d)", {AError}), AError);
}

// zlib counts in 32-bit units: larger buffers are fed in pieces of this size.
constexpr size_t cZlibChunk = size_t(1) << 30;

// What a sync flush ends with, and what the sender removes from every message.
constexpr uint8_t cSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// Raw deflate takes window bits 8..15; 0 would select the zlib wrapper.
bool ValidWindowBits(int aBits) { return aBits >= 8 && aBits <= 15; }

}  // namespace

void EZlibError::RaiseException(int AError) { RaiseZlib<EZlibError>(AError); }
void ECompressionError::RaiseException(int AError) { RaiseZlib<ECompressionError>(AError); }
void EDecompressionError::RaiseException(int AError) { RaiseZlib<EDecompressionError>(AError); }
void EDecompressionLimitError::RaiseException(int AError) {
  RaiseZlib<EDecompressionLimitError>(AError);
}

// ---------------------------------------------------------------------------------------------
// TvrnDeflater
// ---------------------------------------------------------------------------------------------

TvrnDeflater::TvrnDeflater() : FStream(std::make_unique<z_stream>()) {}

TvrnDeflater::~TvrnDeflater() {
  if (FReady) deflateEnd(FStream.get());
}

void TvrnDeflater::Release() {
  if (FReady) deflateEnd(FStream.get());
  FReady = false;
  FFailed = true;
}

void TvrnDeflater::Prepare(const TvrnDeflateSettings& aSettings) {
  // zlib refuses a raw 8-bit window; its 9-bit window stays within what an 8-bit peer reads.
  int bits = aSettings.WindowBits == 8 ? 9 : aSettings.WindowBits;
  if (FReady && FInUse.Level == aSettings.Level && FInUse.WindowBits == bits &&
      FInUse.MemLevel == aSettings.MemLevel)
    return;
  if (FReady) {
    deflateEnd(FStream.get());
    FReady = false;
  }
  if (!ValidWindowBits(bits)) ECompressionError::RaiseException(Z_STREAM_ERROR);
  *FStream = z_stream{};
  int r = deflateInit2(FStream.get(), aSettings.Level, Z_DEFLATED, -bits, aSettings.MemLevel,
                       Z_DEFAULT_STRATEGY);
  if (r != Z_OK) ECompressionError::RaiseException(r);
  FReady = true;
  FInUse = aSettings;
  FInUse.WindowBits = bits;
}

void TvrnDeflater::Compress(const uint8_t* aData, size_t aSize, TBytes& aOut,
                            const TvrnDeflateSettings& aSettings) {
  if (FFailed) ECompressionError::RaiseException(Z_STREAM_ERROR);
  try {
    Prepare(aSettings);
    if (aSize == 0) {
      // An empty stored block without BFINAL (RFC 7692 7.2.3.6): a final block would end the
      // stream for peers that inflate the whole connection as one stream, and they would
      // read every later message as empty.
      aOut.assign({0x00});
      return;
    }
    z_stream& s = *FStream;
    if (!aSettings.ContextTakeover) {
      int r = deflateReset(&s);
      if (r != Z_OK) ECompressionError::RaiseException(r);
    }
    aOut.resize(deflateBound(&s, aSize) + 16);
    size_t produced = 0;
    const uint8_t* in = aData;
    size_t left = aSize;
    while (true) {
      size_t n = std::min(left, cZlibChunk);
      s.next_in = const_cast<Bytef*>(in);
      s.avail_in = static_cast<uInt>(n);
      in += n;
      left -= n;
      int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
      do {
        if (produced == aOut.size()) aOut.resize(aOut.size() * 2);
        size_t room = std::min(aOut.size() - produced, cZlibChunk);
        s.next_out = aOut.data() + produced;
        s.avail_out = static_cast<uInt>(room);
        int r = deflate(&s, flush);
        produced += room - s.avail_out;
        if (r < 0 && r != Z_BUF_ERROR) ECompressionError::RaiseException(r);
      } while (s.avail_in > 0 || s.avail_out == 0);
      if (left == 0) break;
    }
    if (produced < sizeof(cSyncTail) ||
        std::memcmp(aOut.data() + produced - sizeof(cSyncTail), cSyncTail, sizeof(cSyncTail)) != 0)
      ECompressionError::RaiseException(Z_STREAM_ERROR);
    aOut.resize(produced - sizeof(cSyncTail));
  } catch (...) {
    FFailed = true;
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TvrnInflater
// ---------------------------------------------------------------------------------------------

TvrnInflater::TvrnInflater() : FStream(std::make_unique<z_stream>()) {}

TvrnInflater::~TvrnInflater() {
  if (FReady) inflateEnd(FStream.get());
}

void TvrnInflater::Release() {
  if (FReady) inflateEnd(FStream.get());
  FReady = false;
  FFailed = true;
}

void TvrnInflater::Prepare(int aWindowBits) {
  if (FReady && FWindowBits == aWindowBits) return;
  if (FReady) {
    inflateEnd(FStream.get());
    FReady = false;
  }
  if (!ValidWindowBits(aWindowBits)) EDecompressionError::RaiseException(Z_STREAM_ERROR);
  *FStream = z_stream{};
  int r = inflateInit2(FStream.get(), -aWindowBits);
  if (r != Z_OK) EDecompressionError::RaiseException(r);
  FReady = true;
  FWindowBits = aWindowBits;
}

// A final block ended the sender's stream; the next message still refers to the same window.
void TvrnInflater::RestartKeepingWindow() {
  z_stream& s = *FStream;
  uint8_t window[32768];
  uInt length = 0;
  int r = inflateGetDictionary(&s, window, &length);
  if (r == Z_OK) r = inflateReset(&s);
  if (r == Z_OK && length > 0) r = inflateSetDictionary(&s, window, length);
  if (r != Z_OK) EDecompressionError::RaiseException(r);
}

void TvrnInflater::Decompress(const uint8_t* aData, size_t aSize, TBytes& aOut,
                              const TvrnInflateSettings& aSettings, int64_t aMaxSize) {
  if (FFailed) EDecompressionError::RaiseException(Z_STREAM_ERROR);
  try {
    Prepare(aSettings.WindowBits);
    z_stream& s = *FStream;
    if (!aSettings.ContextTakeover) {
      int r = inflateReset(&s);
      if (r != Z_OK) EDecompressionError::RaiseException(r);
    }
    // The output may grow to limit + 1 bytes: that one byte more tells "too big" from "exactly
    // the limit" without inflating further.
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(aMaxSize, 0));
    aOut.resize(static_cast<size_t>(
        std::min<uint64_t>(limit + 1, std::max<uint64_t>(4096, uint64_t(aSize) * 4))));
    auto tooBig = [&] {
      throw EDecompressionLimitError(Format("Decompressed data exceeds %d bytes", {aMaxSize}),
                                     Z_BUF_ERROR);
    };
    size_t produced = 0;
    bool ended = false;
    struct TPiece {
      const uint8_t* Data;
      size_t Size;
    };
    const TPiece pieces[2] = {{aData, aSize}, {cSyncTail, sizeof(cSyncTail)}};
    for (const TPiece& piece : pieces) {
      const uint8_t* in = piece.Data;
      size_t left = piece.Size;
      while (left > 0 && !ended) {
        size_t n = std::min(left, cZlibChunk);
        s.next_in = const_cast<Bytef*>(in);
        s.avail_in = static_cast<uInt>(n);
        in += n;
        left -= n;
        while (true) {
          if (produced == aOut.size()) {
            if (produced > limit) tooBig();
            // reserve first: resize alone may allocate twice the old size, past the limit
            size_t grown = static_cast<size_t>(std::min<uint64_t>(limit + 1, aOut.size() * 2));
            aOut.reserve(grown);
            aOut.resize(grown);
          }
          size_t room = std::min(aOut.size() - produced, cZlibChunk);
          s.next_out = aOut.data() + produced;
          s.avail_out = static_cast<uInt>(room);
          int r = inflate(&s, Z_SYNC_FLUSH);
          produced += room - s.avail_out;
          if (r == Z_STREAM_END) {
            ended = true;
            break;
          }
          if (r == Z_BUF_ERROR) break;  // input used up and nothing pending
          if (r != Z_OK) EDecompressionError::RaiseException(r);
          if (s.avail_in == 0 && s.avail_out != 0) break;
        }
      }
    }
    if (produced > limit) tooBig();
    if (ended) {
      if (aSettings.ContextTakeover) RestartKeepingWindow();
    } else if ((s.data_type & 128) == 0) {
      // The appended empty block did not land on a block boundary: the message was cut short.
      EDecompressionError::RaiseException(Z_DATA_ERROR);
    }
    aOut.resize(produced);
  } catch (...) {
    FFailed = true;
    throw;
  }
}

}  // namespace vrn
