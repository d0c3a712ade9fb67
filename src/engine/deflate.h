// Raw-deflate compression of WebSocket messages over zlib, and zlib's error classes.
// A compression extension (extensions.h) owns one TvrnDeflater for the messages its connection
// sends and one TvrnInflater for those it receives. The two share nothing: the writer uses the
// first under the connection's write lock, the reading thread the second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtl/sysutils.h"
#include "rtl/types.h"

struct z_stream_s;

namespace vrn {

// A zlib call failed; ErrorCode is zlib's result code.
class EZlibError : public Exception {
 public:
  EZlibError(std::string AMessage, int AErrorCode)
      : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  std::string ClassName() const override { return "EZlibError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  int ErrorCode() const { return FErrorCode; }
  // Raises this class with "ZLib Error (%d)" and ErrorCode AError.
  [[noreturn]] static void RaiseException(int AError);

 private:
  int FErrorCode;
};

#define VRN_ZLIB_EXCEPTION(Name, Base)                                 \
  class Name : public Base {                                           \
   public:                                                             \
    using Base::Base;                                                  \
    std::string ClassName() const override { return #Name; }           \
    [[noreturn]] void Raise() const override { throw *this; }          \
    [[noreturn]] static void RaiseException(int AError);               \
  };

// A compression call failed.
VRN_ZLIB_EXCEPTION(ECompressionError, EZlibError)
// A decompression call failed: the data is corrupt or zlib could not proceed.
VRN_ZLIB_EXCEPTION(EDecompressionError, EZlibError)
// The inflated data would pass the caller's limit (an oversized message or a decompression
// bomb); ErrorCode is Z_BUF_ERROR.
VRN_ZLIB_EXCEPTION(EDecompressionLimitError, EDecompressionError)

#undef VRN_ZLIB_EXCEPTION

// zlib parameters of a compressor. WindowBits is the agreed base-2 window size (8..15).
struct TvrnDeflateSettings {
  int Level = 1;
  int WindowBits = 15;
  int MemLevel = 9;
  bool ContextTakeover = true;
};

// zlib parameters of a decompressor. WindowBits is the agreed window of the sender (8..15).
struct TvrnInflateSettings {
  int WindowBits = 15;
  bool ContextTakeover = true;
};

// Compresses the messages of one direction as RFC 7692 asks: raw deflate, sync-flushed, without
// the final 00 00 FF FF. With context takeover the stream keeps its window from message to
// message (the peer's inflater keeps the same window), so a message may refer to earlier ones;
// without it every message starts with an empty window. The stream is created at the first
// message and kept, so a message costs no allocation beyond its output.
class TvrnDeflater {
 public:
  TvrnDeflater();
  ~TvrnDeflater();
  TvrnDeflater(const TvrnDeflater&) = delete;
  TvrnDeflater& operator=(const TvrnDeflater&) = delete;

  // Compresses one whole message into aOut, replacing its content. An empty message becomes
  // 00 (an empty stored block; the stream stays open). An agreed window of 8 bits is used as
  // 9, which zlib needs: zlib's 9-bit window never refers further back than 250 bytes, so a
  // peer inflating with 8 bits reads it. Raises ECompressionError when zlib fails; every later
  // call fails too, since the peer's window could no longer follow ours.
  void Compress(const uint8_t* aData, size_t aSize, TBytes& aOut,
                const TvrnDeflateSettings& aSettings);
  // The stream is over: zlib's state goes, and every later call fails.
  void Release();

 private:
  void Prepare(const TvrnDeflateSettings& aSettings);

  std::unique_ptr<z_stream_s> FStream;
  bool FReady = false;
  bool FFailed = false;
  TvrnDeflateSettings FInUse;
};

// Decompresses the messages of one direction: the compressed message with the 00 00 FF FF tail
// that the sender removed. With context takeover the window of earlier messages is kept (also
// across a final block, which a sender may use to end a message); without it every message
// starts empty.
class TvrnInflater {
 public:
  TvrnInflater();
  ~TvrnInflater();
  TvrnInflater(const TvrnInflater&) = delete;
  TvrnInflater& operator=(const TvrnInflater&) = delete;

  // Decompresses one whole message into aOut, replacing its content; anything after a final
  // block is ignored. Raises EDecompressionLimitError when the output would pass aMaxSize bytes
  // (no more than aMaxSize + 1 bytes are ever allocated) and EDecompressionError for corrupt
  // data, a message that does not end on a block boundary or a zlib failure. After either
  // error every later call fails too: the window is no longer the sender's.
  void Decompress(const uint8_t* aData, size_t aSize, TBytes& aOut,
                  const TvrnInflateSettings& aSettings, int64_t aMaxSize);
  // The stream is over: zlib's state goes, and every later call fails.
  void Release();

 private:
  void Prepare(int aWindowBits);
  void RestartKeepingWindow();

  std::unique_ptr<z_stream_s> FStream;
  bool FReady = false;
  bool FFailed = false;
  int FWindowBits = 0;
};

}  // namespace vrn
