#include "http/compressor.h"

namespace vrn {

namespace {

// Reads one byte; false at the end of the stream.
bool ReadByte(TStream* AStream, uint8_t& AByte) { return AStream->Read(&AByte, 1) == 1; }

// Moves on by ACount bytes, stopping at the end of the stream.
void Skip(TStream* AStream, int64_t ACount) {
  int64_t left = AStream->Size() - AStream->Position();
  AStream->Seek(std::min(ACount, std::max<int64_t>(left, 0)), soCurrent);
}

void SkipZeroTerminated(TStream* AStream) {
  uint8_t b;
  while (ReadByte(AStream, b) && b != 0) {
  }
}

}  // namespace

void TIdZLibCompressorBase::DecompressDeflateStream(TStream* AInStream, TStream* AOutStream) {
  AInStream->SetPosition(AInStream->Position() + 10);
  InflateStream(AInStream, AOutStream);
}

void TIdZLibCompressorBase::DecompressGZipStream(TStream* AInStream, TStream* AOutStream) {
  if (!AInStream) throw EIdException(RSZLibNoInput);
  Skip(AInStream, 3);  // ID1, ID2, CM
  uint8_t flags = 0;
  ReadByte(AInStream, flags);
  Skip(AInStream, 6);  // MTIME, XFL, OS
  if (flags & 4) {
    uint8_t lo = 0, hi = 0;
    ReadByte(AInStream, lo);
    ReadByte(AInStream, hi);
    Skip(AInStream, lo | (hi << 8));
  }
  if (flags & 8) SkipZeroTerminated(AInStream);
  if (flags & 16) SkipZeroTerminated(AInStream);
  if (flags & 2) Skip(AInStream, 2);
  // A zlib header over the last two header bytes, so an inflater of zlib streams reads on.
  const int64_t at = std::max<int64_t>(AInStream->Position() - 2, 0);
  AInStream->SetPosition(at);
  const uint8_t zlibHeader[2] = {0x78, 0x9C};
  AInStream->Write(zlibHeader, 2);
  AInStream->SetPosition(at);
  // The CRC-32 and size trailer goes; a stream too short to have one is not cut below zero.
  AInStream->SetSize(std::max<int64_t>(AInStream->Size() - 8, at));
  InflateStream(AInStream, AOutStream);
}

void TIdZLibCompressorBase::CompressHTTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel) {
  DeflateStream(AInStream, AOutStream, ALevel);
}

void TIdZLibCompressorBase::DecompressHTTPDeflate(TStream* AInStream, TStream* AOutStream) {
  const int64_t start = AInStream->Position();
  uint8_t cmf = 0, flg = 0;
  if (!ReadByte(AInStream, cmf) || !ReadByte(AInStream, flg) || (cmf * 256 + flg) % 31 != 0)
    throw EIdException(RSZLibInvalidHeader);
  AInStream->SetPosition(start);
  InflateStream(AInStream, AOutStream);
  AInStream->SetPosition(start);
}

void TIdZLibCompressorBase::CompressFTPDeflate(TStream* AInStream, TStream* AOutStream, TIdCompressionLevel ALevel,
                                               Integer AWindowBits, Integer AMemLevel, Integer AStrategy) {
  CompressStream(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
}

void TIdZLibCompressorBase::DecompressFTPDeflate(TStream* AInStream, TStream* AOutStream, Integer AWindowBits) {
  DecompressStream(AInStream, AOutStream, AWindowBits > 0 ? AWindowBits + 32 : AWindowBits);
}

}  // namespace vrn
