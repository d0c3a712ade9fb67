// TIdBuffer: the growable first-in-first-out byte store under every I/O handler (its input
// buffer and its optional write buffer) and the frame readers. Taking bytes from the head only
// moves a head index; the live bytes move to the front of the storage lazily. Not locked: one
// thread uses a buffer at a time, and others may only read its Size. Each buffer holds a usage
// reference on the socket stack, whose byte-order conversions serve the typed operations. Owned
// by whoever created it.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "rtl/streams.h"
#include "transport/core/bytes.h"
#include "transport/core/text_encoding.h"

namespace vrn {

constexpr const char* RSNotEnoughDataInBuffer = "Not enough data in buffer. (%d/%d)";
constexpr const char* RSTooMuchDataInBuffer = "Too much data in buffer.";
constexpr const char* RSBufferMissingTerminator = "Buffer terminator must be specified.";
constexpr const char* RSBufferInvalidStartPos = "Buffer start position is invalid.";
constexpr const char* RSBufferNoBytes = "No bytes in buffer.";
constexpr const char* RSBufferIndexOutOfBounds = "Index out of bounds.";
constexpr const char* RSBufferCapacityTooSmall = "Capacity cannot be smaller than Size";

// Called after bytes were taken from the head, with the count asked for.
using TIdBufferBytesRemoved = std::function<void(TObject* ASender, Integer ABytes)>;

class TIdBuffer : public TObject {
 public:
  // Each constructor takes the stack reference (raising as TIdStack::IncUsage does).
  TIdBuffer();
  explicit TIdBuffer(Integer AGrowthFactor);
  explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved);
  // ALength < 0: the whole array becomes the storage and the data; otherwise the first
  // ALength bytes of ABytes (which must hold them).
  TIdBuffer(const TIdBytes& ABytes, Integer ALength);
  ~TIdBuffer() override;
  VRN_CLASSNAME(TIdBuffer)

  // Safe from any thread (a liveness check looks at a reader's input buffer); everything
  // else belongs to the one thread that uses the buffer.
  Integer Size() const { return FSize.load(std::memory_order_relaxed); }
  // The buffered bytes in place, Size() of them: valid until the buffer next changes.
  const Byte* HeadData() const { return FBytes.data() + FHeadIndex; }
  Integer Capacity() const { return FExtent; }
  // Raises EIdException "Capacity cannot be smaller than Size" below Size.
  void SetCapacity(Integer AValue);
  Integer GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(Integer AValue) { FGrowthFactor = AValue; }
  const IIdTextEncodingPtr& Encoding() const { return FByteEncoding; }
  void SetEncoding(const IIdTextEncodingPtr& AValue) { FByteEncoding = AValue; }
  // The buffered bytes decoded with Encoding (else the suite default); nothing is removed.
  std::string AsString() const;
  std::string PeekAsString() const { return AsString(); }
  TIdBufferBytesRemoved OnBytesRemoved;

  // Drops the storage.
  void Clear();

  // Receiving in place: room for ACount (1 or more) bytes behind the buffered ones, filled by the
  // caller and then added with Received (at most ACount). Valid until the buffer next changes.
  Byte* ReceiveRoom(Integer ACount) {
    // Inline: every socket read of a plain handler asks; the room is there after the first.
    if (FSize.load(std::memory_order_relaxed) == 0) FHeadIndex = 0;
    const size_t end = static_cast<size_t>(FHeadIndex) + static_cast<size_t>(Size()) + static_cast<size_t>(ACount);
    if (end > FBytes.size()) return GrowReceiveRoom(ACount);
    return FBytes.data() + end - ACount;
  }
  void Received(Integer ACount) {
    if (ACount <= 0) return;
    const Integer size = Size() + ACount;
    SetSize(size);
    // Only the received bytes join the extent; the room behind them stays the buffer's own.
    if (FExtent < FHeadIndex + size) FExtent = FHeadIndex + size;
  }

  // Adding bytes. ADestIndex -1 appends; 0 or more writes at that storage position, which must
  // lie in the storage unless the buffer is empty (else EIdNotEnoughDataInBuffer). Growing past
  // 2147483647 bytes raises EIdTooMuchDataInBuffer.
  void Write(const TIdBytes& ABytes, Integer ALength, Integer AOffset, Integer ADestIndex = -1);
  void Write(const TIdBytes& ABytes, Integer ADestIndex = -1);
  void Write(const std::string& AString, const IIdTextEncodingPtr& AByteEncoding = nullptr, Integer ADestIndex = -1);
  // AByteCount < 0: the rest of the stream; > 0: that many at most; 0: the whole stream from
  // its start. Only the bytes the stream delivers are added.
  void Write(TStream* AStream, Int64 AByteCount = 0);
  // Typed values in network byte order.
  void Write(Byte AValue, Integer ADestIndex = -1);
  void Write(Word AValue, Integer ADestIndex = -1);
  void Write(Cardinal AValue, Integer ADestIndex = -1);
  void Write(UInt64 AValue, Integer ADestIndex = -1);
  void Write(const TIdIPv6Address& AValue, Integer ADestIndex = -1);

  // Taking bytes. AIndex < 0 takes from the head and removes them; 0 or more copies from that
  // storage position and removes nothing. AByteCount -1 means every buffered byte. More than
  // is there raises EIdNotEnoughDataInBuffer "Not enough data in buffer. (%d/%d)" (asked,
  // buffered) and takes nothing.
  void ExtractToBytes(TIdBytes& VBytes, Integer AByteCount = -1, bool AAppend = true, Integer AIndex = -1);
  std::string ExtractToString(Integer AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string Extract(Integer AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    return ExtractToString(AByteCount, AByteEncoding);
  }
  void ExtractToIdBuffer(TIdBuffer* ABuffer, Integer AByteCount = -1, Integer AIndex = -1);
  void ExtractToStream(TStream* AStream, Integer AByteCount = -1, Integer AIndex = -1);
  // Typed values from network byte order; fewer bytes than the value's width raise
  // EIdNotEnoughDataInBuffer.
  Byte ExtractToUInt8(Integer AIndex = -1);
  Byte ExtractToByte(Integer AIndex = -1) { return ExtractToUInt8(AIndex); }
  Word ExtractToUInt16(Integer AIndex = -1);
  Word ExtractToWord(Integer AIndex = -1) { return ExtractToUInt16(AIndex); }
  Cardinal ExtractToUInt32(Integer AIndex = -1);
  Cardinal ExtractToLongWord(Integer AIndex = -1) { return ExtractToUInt32(AIndex); }
  UInt64 ExtractToUInt64(Integer AIndex = -1);
  void ExtractToIPv6(Integer AIndex, TIdIPv6Address& VAddress);
  // Takes AByteCount bytes from the head (all when more), then calls OnBytesRemoved.
  void Remove(Integer AByteCount);
  // Remove without OnBytesRemoved, for an owner that reports the progress itself.
  void RemoveQuietly(Integer AByteCount) {
    // Inline: a connection's input empties after every message, keeping its storage.
    if (AByteCount >= Size() && FBytes.capacity() <= cKeptStorage) {
      FExtent = 0;
      FHeadIndex = 0;
      SetSize(0);
      return;
    }
    RemovePart(AByteCount);
  }
  // Writes the buffered bytes; nothing is removed.
  void SaveToStream(TStream* AStream);

  // Offsets from the head, -1 when absent or the buffer is empty. An empty sequence raises
  // "Buffer terminator must be specified.", a start outside the data "Buffer start position is
  // invalid." (both EIdException).
  Integer IndexOf(const TIdBytes& ABytes, Integer AStartPos = 0);
  Integer IndexOf(const std::string& AString, Integer AStartPos = 0, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  Integer IndexOf(Byte AByte, Integer AStartPos = 0);
  // The byte at offset AIndex from the head; "No bytes in buffer." / "Index out of bounds.".
  Byte PeekByte(Integer AIndex);

  // Moves the buffered bytes to the front of the storage; with ACanShrink keeps at most
  // GrowthFactor bytes of room behind them.
  void CompactHead(bool ACanShrink = true);

 private:
  // The byte count an extraction takes (-1: all), checked; VStart receives its storage position.
  Integer CheckExtract(Integer AByteCount, Integer AIndex, Integer& VStart) const;
  // A positioned write of ACount bytes at storage position APos must lie in the storage.
  void CheckPositionedWrite(Integer APos, Integer ACount) const;
  void CheckRoom(Int64 ACount, Integer ADestIndex) const;
  // The storage position of a typed read of AWidth bytes, checked.
  Integer TypedReadPos(Integer AIndex, Integer AWidth) const;
  void TypedWrite(const void* AValue, Integer AWidth, Integer ADestIndex);
  const IIdTextEncodingPtr& TextEncoding(const IIdTextEncodingPtr& AByteEncoding) const;

  // Sets the extent (what Capacity shows), growing the storage when needed; with AZeroed the
  // room it adds reads as zeros, otherwise the caller fills it.
  void SetExtent(Integer AValue, bool AZeroed);
  // Storage an emptied buffer keeps: a socket handler's receive room (32 KiB) with some to spare.
  static constexpr size_t cKeptStorage = 64 * 1024;
  // RemoveQuietly of part of the data, or of all of it from large storage.
  void RemovePart(Integer AByteCount);
  // ReceiveRoom when the storage has to move or grow.
  Byte* GrowReceiveRoom(Integer ACount);

  // The storage; only its first FExtent bytes count as the buffer's (Capacity). The rest is room
  // kept so that receiving in place grows nothing.
  TIdBytes FBytes;
  Integer FExtent = 0;
  IIdTextEncodingPtr FByteEncoding;
  Integer FGrowthFactor = 2048;
  Integer FHeadIndex = 0;
  std::atomic<Integer> FSize{0};
  void SetSize(Integer AValue) { FSize.store(AValue, std::memory_order_relaxed); }
};

}  // namespace vrn
