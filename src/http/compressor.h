// TIdZLibCompressorBase: the abstract component through which the HTTP client decodes
// "deflate" and "gzip" content. The suite holds no concrete compressor (the client's default is
// none, and then neither advertises nor decodes those codings); an application supplies a class
// that implements the stream operations. The base's concrete operations find the compressed
// data inside the HTTP framings (skipping a gzip header, checking a zlib header) and hand it on.
#pragma once

#include "rtl/streams.h"
#include "transport/core/base_component.h"
#include "transport/core/exceptions.h"

namespace vrn {

class TIdIOHandler;

using TIdCompressionLevel = Integer;

constexpr const char* RSZLibInvalidHeader = "Error - invalid header";
constexpr const char* RSZLibNoInput = "No input stream to decompress.";

class TIdZLibCompressorBase : public TIdBaseComponent {
 public:
  explicit TIdZLibCompressorBase(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  VRN_CLASSNAME(TIdZLibCompressorBase)

  virtual bool IsReady() const { return true; }
  virtual void DeflateStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel) = 0;
  virtual void InflateStream(TStream* AInStream, TStream* AOutStream) = 0;
  virtual void CompressStream(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel, Integer AWindowBits,
                              Integer AMemLevel, Integer AStrategy) = 0;
  virtual void DecompressStream(TStream* AInStream, TStream* AOutStream, Integer AWindowBits) = 0;
  // Skips 10 bytes, then InflateStream.
  virtual void DecompressDeflateStream(TStream* AInStream, TStream* AOutStream);
  virtual void CompressFTPToIO(TStream* AInStream, TIdIOHandler* AIOHandler, TIdCompressionLevel ALevel,
                               Integer AWindowBits, Integer AMemLevel, Integer AStrategy) = 0;
  virtual void DecompressFTPFromIO(TIdIOHandler* AIOHandler, TStream* AOutputStream, Integer AWindowBits) = 0;
  // Skips the gzip header, writes a zlib header over its last two bytes, cuts the 8-byte
  // trailer and inflates from there. Changes AInStream. EIdException without a stream.
  virtual void DecompressGZipStream(TStream* AInStream, TStream* AOutStream);

  void CompressHTTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel);
  // Checks the zlib header (EIdException "Error - invalid header"), then inflates.
  void DecompressHTTPDeflate(TStream* AInStream, TStream* AOutStream);
  void CompressFTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel, Integer AWindowBits,
                          Integer AMemLevel, Integer AStrategy);
  // A positive AWindowBits gets 32 added (zlib or gzip header detected automatically).
  void DecompressFTPDeflate(TStream* AInStream, TStream* AOutStream, Integer AWindowBits);
};

}  // namespace vrn
