/*
 * Keeps the buffered bytes as one run of FSize bytes starting at FHeadIndex in FBytes, with
 * FExtent marking how much of that storage counts as capacity. Writes append behind the run or go
 * to a given storage position; extractions check the count, copy the bytes, and then move the head
 * on through Remove. CompactHead brings the run back to the front when room is wanted or the head
 * has moved far enough. The indexes describe the same storage, so a step that moves data must keep
 * them in agreement.
 */
#include "transport/io/buffer.h"

#include <algorithm>
#include <cstring>

#include "transport/core/global.h"
#include "transport/socket/stack.h"

namespace vrn {

namespace {

[[noreturn]] void NotEnoughData(Int64 AAsked, Integer ASize) {
  throw EIdNotEnoughDataInBuffer(FormatInvariant(RSNotEnoughDataInBuffer, {AAsked, ASize}));
}

constexpr Int64 kMaxBufferSize = 2147483647;

}  // namespace

TIdBuffer::TIdBuffer() { TIdStack::IncUsage(); }

TIdBuffer::TIdBuffer(Integer AGrowthFactor) : TIdBuffer() { FGrowthFactor = AGrowthFactor; }

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved) : TIdBuffer() {
  OnBytesRemoved = std::move(AOnBytesRemoved);
}

// Because the default constructor has finished by the time this body runs, the object already
// counts as constructed: an exception raised here still runs the destructor, which gives the stack
// reference back.
TIdBuffer::TIdBuffer(const TIdBytes& ABytes, Integer ALength) : TIdBuffer() {
  if (ALength < 0) {
    FBytes = ABytes;
    SetSize(static_cast<Integer>(ABytes.size()));
  } else {
    Assert(ALength <= static_cast<Integer>(ABytes.size()), "TIdBuffer: ALength is past the end of ABytes");
    FBytes.assign(ABytes.begin(), ABytes.begin() + ALength);
    SetSize(ALength);
  }
  FExtent = static_cast<Integer>(FBytes.size());
}

TIdBuffer::~TIdBuffer() {
  Clear();
  TIdStack::DecUsage();
}

// With the extent at 0, leftover bytes in kept storage lie outside it, and a later SetExtent with
// AZeroed wipes them. OnBytesRemoved is not called.
void TIdBuffer::Clear() {
  // An emptied buffer keeps modest storage for the next write (a connection's buffer empties
  // after every message); only large storage is given back.
  if (FBytes.capacity() > cKeptStorage) TIdBytes().swap(FBytes);
  FExtent = 0;
  FHeadIndex = 0;
  SetSize(0);
}

// Compacting comes before the extent is lowered, so that the cut cannot fall inside the data. With
// 100 bytes at head 50, a capacity of 120 would end among them; moved to the front, they end at
// 100. A lower value moves only the extent and frees no storage.
void TIdBuffer::SetCapacity(Integer AValue) {
  if (AValue < FSize) throw EIdException(RSBufferCapacityTooSmall);
  CompactHead(true);
  if (AValue < FExtent) FExtent = AValue;
  else SetExtent(AValue, true);
}

Byte* TIdBuffer::GrowReceiveRoom(Integer ACount) {
  CheckRoom(ACount, -1);
  // Moving the data to the front is tried before growing. With 32768 bytes of storage, head 1000
  // and 31000 buffered, 768 bytes are free behind the data; a request for 1500 compacts, finds
  // 1768 and allocates nothing.
  if (FHeadIndex > 0 && static_cast<Integer>(FBytes.size()) - FHeadIndex - FSize < ACount) CompactHead(false);
  const size_t end = static_cast<size_t>(FHeadIndex + FSize) + static_cast<size_t>(ACount);
  // Grown once: the room stays as storage when the buffer empties.
  if (FBytes.size() < end) FBytes.resize(end);
  return FBytes.data() + FHeadIndex + FSize;
}

// With storage of 100, an extent of 40 and a new value of 120, the resize supplies zeros for
// positions 100 to 119 and the memset clears 40 to 99. A value below the extent only lowers the
// mark.
void TIdBuffer::SetExtent(Integer AValue, bool AZeroed) {
  const size_t value = static_cast<size_t>(AValue);
  if (value > FBytes.size()) {
    // New storage comes zeroed; what lies between the extent and the old storage's end is left
    // from earlier data.
    const size_t old = FBytes.size();
    FBytes.resize(value);
    if (AZeroed && static_cast<size_t>(FExtent) < old) std::memset(FBytes.data() + FExtent, 0, old - FExtent);
  } else if (AZeroed && AValue > FExtent) {
    std::memset(FBytes.data() + FExtent, 0, value - static_cast<size_t>(FExtent));
  }
  FExtent = AValue;
}

const IIdTextEncodingPtr& TIdBuffer::TextEncoding(const IIdTextEncodingPtr& AByteEncoding) const {
  return EncodingOrFallback(AByteEncoding, FByteEncoding, ekSuiteDefault);
}

std::string TIdBuffer::AsString() const {
  if (FSize == 0) return "";
  return BytesToText(FBytes, FHeadIndex, FSize, TextEncoding(nullptr));
}

// The old and new places may overlap, hence memmove. Storage positions noted before the move no
// longer fit after it. Shrinking lowers the extent alone: with 100 bytes, an extent of 10000 and a
// growth factor of 2048, it becomes 2148.
void TIdBuffer::CompactHead(bool ACanShrink) {
  if (FHeadIndex == 0) return;
  std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
  FHeadIndex = 0;
  if (ACanShrink && FExtent - FSize > FGrowthFactor) FExtent = FSize + FGrowthFactor;
}

// ---------------------------------------------------------------------------------------------
// Adding bytes
// ---------------------------------------------------------------------------------------------

void TIdBuffer::CheckRoom(Int64 ACount, Integer ADestIndex) const {
  // In 64 bits: the sum must not wrap before it is compared.
  if (kMaxBufferSize - ACount < static_cast<Int64>(FSize) + std::max(ADestIndex, 0))
    throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
}

void TIdBuffer::CheckPositionedWrite(Integer APos, Integer ACount) const {
  // Positioned writes never grow a non-empty buffer's storage; past its end there is nothing
  // to write into.
  if (static_cast<Int64>(APos) + ACount > static_cast<Int64>(FExtent))
    NotEnoughData(static_cast<Int64>(APos) + ACount, FExtent);
}

void TIdBuffer::Write(const TIdBytes& ABytes, Integer ALength, Integer AOffset, Integer ADestIndex) {
  Integer count = BytesRangeLength(ABytes, ALength, AOffset);
  if (count == 0) return;
  CheckRoom(count, ADestIndex);
  const uint8_t* src = ABytes.data() + AOffset;
  if (FSize == 0) {
    FHeadIndex = 0;
    if (ADestIndex < 0) {
      FExtent = 0;
      SetExtent(count, false);
      std::memcpy(FBytes.data(), src, static_cast<size_t>(count));
      SetSize(count);
    } else {
      if (FExtent > ADestIndex + count) FExtent = ADestIndex + count;
      else SetExtent(ADestIndex + count, true);
      std::memcpy(FBytes.data() + ADestIndex, src, static_cast<size_t>(count));
      SetSize(ADestIndex + count);
    }
    return;
  }
  if (ADestIndex < 0) {
    CompactHead(false);
    // Asks for a growth factor more than needed, so that small appends to come find room: 50 bytes
    // added to a full 100 set the extent to 2198 with the default factor.
    if (FExtent - FSize < count) SetExtent(count + FSize + FGrowthFactor, true);
    std::memcpy(FBytes.data() + FSize, src, static_cast<size_t>(count));
    SetSize(FSize + count);
    return;
  }
  CheckPositionedWrite(ADestIndex, count);
  std::memmove(FBytes.data() + ADestIndex, src, static_cast<size_t>(count));
  if (ADestIndex >= FSize) SetSize(ADestIndex + count);
}

void TIdBuffer::Write(const TIdBytes& ABytes, Integer ADestIndex) { Write(ABytes, -1, 0, ADestIndex); }

void TIdBuffer::Write(const std::string& AString, const IIdTextEncodingPtr& AByteEncoding, Integer ADestIndex) {
  Write(TextToBytes(AString, TextEncoding(AByteEncoding)), ADestIndex);
}

void TIdBuffer::Write(TStream* AStream, Int64 AByteCount) {
  Int64 count;
  if (AByteCount < 0) {
    count = StreamRangeLength(AStream, -1);
  } else if (AByteCount > 0) {
    count = StreamRangeLength(AStream, AByteCount);
  } else {
    AStream->SetPosition(0);
    count = AStream->Size();
  }
  if (count <= 0) return;
  // This has to precede the casts to Integer below, which rely on the total being known to fit.
  CheckRoom(count, -1);
  CompactHead(true);
  if (FExtent < FSize + count) SetExtent(static_cast<Integer>(FSize + count), true);
  else FExtent = static_cast<Integer>(FSize + count);
  // A stream may deliver less than it announced: only what arrived becomes data.
  Int64 got = 0;
  while (got < count) {
    Int64 n = AStream->Read(FBytes.data() + FSize + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  // Set only after the loop, so if Read raises, the size still covers just the earlier bytes.
  SetSize(FSize + static_cast<Integer>(got));
}

// Copies the value as it lies in memory, so callers convert the byte order first. Appending does
// not compact, and the head therefore counts in the position: with head 10 and 20 bytes buffered,
// a 4-byte value goes to storage position 30 and the extent ends at 34, even if it was larger.
void TIdBuffer::TypedWrite(const void* AValue, Integer AWidth, Integer ADestIndex) {
  CheckRoom(AWidth, ADestIndex);
  if (ADestIndex < 0) {
    const Integer end = FHeadIndex + FSize + AWidth;
    if (FExtent < end) SetExtent(end, true);
    else FExtent = end;
    std::memcpy(FBytes.data() + FHeadIndex + FSize, AValue, static_cast<size_t>(AWidth));
    SetSize(FSize + AWidth);
    return;
  }
  CheckPositionedWrite(ADestIndex, AWidth);
  std::memcpy(FBytes.data() + ADestIndex, AValue, static_cast<size_t>(AWidth));
  if (ADestIndex >= FSize) SetSize(ADestIndex + AWidth);
}

void TIdBuffer::Write(Byte AValue, Integer ADestIndex) { TypedWrite(&AValue, 1, ADestIndex); }

void TIdBuffer::Write(Word AValue, Integer ADestIndex) {
  Word v = GStackInstance->HostToNetwork(AValue);
  TypedWrite(&v, 2, ADestIndex);
}

void TIdBuffer::Write(Cardinal AValue, Integer ADestIndex) {
  Cardinal v = GStackInstance->HostToNetwork(AValue);
  TypedWrite(&v, 4, ADestIndex);
}

void TIdBuffer::Write(UInt64 AValue, Integer ADestIndex) {
  UInt64 v = GStackInstance->HostToNetwork(AValue);
  TypedWrite(&v, 8, ADestIndex);
}

void TIdBuffer::Write(const TIdIPv6Address& AValue, Integer ADestIndex) {
  TIdIPv6Address v = GStackInstance->HostToNetwork(AValue);
  TypedWrite(v.data(), 16, ADestIndex);
}

// ---------------------------------------------------------------------------------------------
// Taking bytes
// ---------------------------------------------------------------------------------------------

Integer TIdBuffer::CheckExtract(Integer AByteCount, Integer AIndex, Integer& VStart) const {
  // A negative count turns into everything buffered before the checks. VStart is a storage
  // position in both cases, so a caller must not compact between this call and its copy.
  Integer count = AByteCount < 0 ? Size() : AByteCount;
  if (AIndex < 0) {
    if (count > FSize) NotEnoughData(count, FSize);
    VStart = FHeadIndex;
  } else {
    // A storage position: the bytes must lie inside the data written so far.
    if (static_cast<Int64>(count) > static_cast<Int64>(FSize) + AIndex ||
        static_cast<Int64>(AIndex) + count > static_cast<Int64>(FHeadIndex) + FSize)
      NotEnoughData(count, FSize);
    VStart = AIndex;
  }
  return count;
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, Integer AByteCount, bool AAppend, Integer AIndex) {
  if (AByteCount == 0) return;
  Integer start;
  Integer count = CheckExtract(AByteCount, AIndex, start);
  if (count == 0) return;
  const uint8_t* src = FBytes.data() + start;
  if (AAppend) {
    VBytes.insert(VBytes.end(), src, src + count);
  } else {
    // Without AAppend the array grows when too short but is never cut: 4 bytes taken into a
    // 10-byte array leave its last 6 as they were.
    if (static_cast<Integer>(VBytes.size()) < count) VBytes.resize(static_cast<size_t>(count));
    std::memcpy(VBytes.data(), src, static_cast<size_t>(count));
  }
  if (AIndex < 0) Remove(count);
}

std::string TIdBuffer::ExtractToString(Integer AByteCount, const IIdTextEncodingPtr& AByteEncoding) {
  if (AByteCount == 0) return "";
  Integer start;
  Integer count = CheckExtract(AByteCount, -1, start);
  if (count == 0) return "";
  // Decoding comes before removal, which may move or free the storage; if decoding raises, nothing
  // has been taken.
  std::string result = BytesToText(FBytes, start, count, TextEncoding(AByteEncoding));
  Remove(count);
  return result;
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer* ABuffer, Integer AByteCount, Integer AIndex) {
  TIdBytes bytes;
  ExtractToBytes(bytes, AByteCount, true, AIndex);
  ABuffer->Write(bytes);
}

void TIdBuffer::ExtractToStream(TStream* AStream, Integer AByteCount, Integer AIndex) {
  // This must come before CheckExtract, whose start position would be stale after a move. When a
  // storage position is given, compacting is skipped, as it would shift the bytes AIndex refers
  // to.
  if (AIndex < 0) CompactHead(true);
  Integer start;
  Integer count = CheckExtract(AByteCount, AIndex, start);
  if (count == 0) return;
  AStream->WriteBuffer(FBytes.data() + start, count);
  if (AIndex < 0) Remove(count);
}

Integer TIdBuffer::TypedReadPos(Integer AIndex, Integer AWidth) const {
  if (AIndex < 0) {
    if (FSize < AWidth) NotEnoughData(AWidth, FSize);
    return FHeadIndex;
  }
  if (static_cast<Int64>(AIndex) + AWidth > static_cast<Int64>(FHeadIndex) + FSize) NotEnoughData(AWidth, FSize);
  return AIndex;
}

Byte TIdBuffer::ExtractToUInt8(Integer AIndex) {
  Byte v = FBytes[static_cast<size_t>(TypedReadPos(AIndex, 1))];
  if (AIndex < 0) Remove(1);
  return v;
}

Word TIdBuffer::ExtractToUInt16(Integer AIndex) {
  Word v;
  std::memcpy(&v, FBytes.data() + TypedReadPos(AIndex, 2), 2);
  if (AIndex < 0) Remove(2);
  return GStackInstance->NetworkToHost(v);
}

Cardinal TIdBuffer::ExtractToUInt32(Integer AIndex) {
  Cardinal v;
  std::memcpy(&v, FBytes.data() + TypedReadPos(AIndex, 4), 4);
  if (AIndex < 0) Remove(4);
  return GStackInstance->NetworkToHost(v);
}

UInt64 TIdBuffer::ExtractToUInt64(Integer AIndex) {
  UInt64 v;
  std::memcpy(&v, FBytes.data() + TypedReadPos(AIndex, 8), 8);
  if (AIndex < 0) Remove(8);
  return GStackInstance->NetworkToHost(v);
}

void TIdBuffer::ExtractToIPv6(Integer AIndex, TIdIPv6Address& VAddress) {
  TIdIPv6Address v;
  std::memcpy(v.data(), FBytes.data() + TypedReadPos(AIndex, 16), 16);
  if (AIndex < 0) Remove(16);
  VAddress = GStackInstance->NetworkToHost(v);
}

// The callback runs last and sees the buffer already reduced. Its count is not clipped: Remove(15)
// on 10 buffered bytes empties the buffer and reports 15.
void TIdBuffer::Remove(Integer AByteCount) {
  RemoveQuietly(AByteCount);
  if (OnBytesRemoved) OnBytesRemoved(this, AByteCount);
}

// Moving the head copies nothing; the data moves up only once the head passes the growth factor.
// With a factor of 2048 and 3000 bytes, taking 1000 leaves the head at 1000; taking 1100 more
// makes it 2100, and the remaining 900 go to the front. The size is lowered before that because
// CompactHead moves FSize bytes.
void TIdBuffer::RemovePart(Integer AByteCount) {
  if (AByteCount < FSize) {
    FHeadIndex += AByteCount;
    SetSize(FSize - AByteCount);
    if (FHeadIndex > FGrowthFactor) CompactHead(true);
  } else {
    Clear();
  }
}

void TIdBuffer::SaveToStream(TStream* AStream) {
  CompactHead(false);
  if (FSize > 0) AStream->WriteBuffer(FBytes.data(), FSize);
}

// ---------------------------------------------------------------------------------------------
// Looking without taking
// ---------------------------------------------------------------------------------------------

Integer TIdBuffer::IndexOf(const TIdBytes& ABytes, Integer AStartPos) {
  // An empty buffer answers -1 before the arguments are looked at, so an empty sequence or a bad
  // start raises only when there is data.
  if (FSize == 0) return -1;
  if (ABytes.empty()) throw EIdException(RSBufferMissingTerminator);
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException(RSBufferInvalidStartPos);
  const uint8_t* data = FBytes.data() + FHeadIndex;
  const uint8_t* end = data + FSize;
  const uint8_t* hit = std::search(data + AStartPos, end, ABytes.begin(), ABytes.end());
  // The offset counts from the head: a match at storage position 17 with the head at 5 gives 12,
  // which is also the number of buffered bytes in front of the match.
  return hit == end ? -1 : static_cast<Integer>(hit - data);
}

Integer TIdBuffer::IndexOf(const std::string& AString, Integer AStartPos, const IIdTextEncodingPtr& AByteEncoding) {
  return IndexOf(TextToBytes(AString, TextEncoding(AByteEncoding)), AStartPos);
}

Integer TIdBuffer::IndexOf(Byte AByte, Integer AStartPos) {
  if (FSize == 0) return -1;
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException(RSBufferInvalidStartPos);
  const uint8_t* data = FBytes.data() + FHeadIndex;
  const void* hit = std::memchr(data + AStartPos, AByte, static_cast<size_t>(FSize - AStartPos));
  return hit ? static_cast<Integer>(static_cast<const uint8_t*>(hit) - data) : -1;
}

// AIndex counts from the head here, unlike the storage positions the extractions take: with the
// head at 5, index 2 reads storage position 7.
Byte TIdBuffer::PeekByte(Integer AIndex) {
  if (FSize == 0) throw EIdException(RSBufferNoBytes);
  if (AIndex < 0 || AIndex >= FSize) throw EIdException(RSBufferIndexOutOfBounds);
  return FBytes[static_cast<size_t>(FHeadIndex + AIndex)];
}

}  // namespace vrn
