// The byte FIFO: growth and compaction, head-relative search, typed values in network order,
// the removal callback, stream I/O and the error texts.
#include <cstring>

#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "rtl/streams.h"
#include "transport/io/buffer.h"
#include "transport/socket/stack.h"
#include "transport/byte_literals.h"

using namespace vrn;

namespace {

using vrn::test::B;

std::string NotEnoughText(TIdBuffer& ABuffer, std::function<void()> AAction) {
  try {
    AAction();
  } catch (const EIdNotEnoughDataInBuffer& e) {
    return e.Message();
  }
  (void)ABuffer;
  return "no exception";
}

// A stream that announces more bytes than it delivers.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t ADeliver) : FDeliver(ADeliver) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t n = std::min(Count, FDeliver);
    FDeliver -= n;
    return TMemoryStream::Read(Buffer, n);
  }

 private:
  int64_t FDeliver;
};

}  // namespace

TEST(IdBuffer, FirstInFirstOutWithGrowthAndLazyCompaction) {
  TIdBuffer buf;
  buf.Write(B("0123456789"));
  EXPECT_EQ(buf.Capacity(), 10);  // exactly the bytes of the first write
  buf.Write(B("A"));
  EXPECT_EQ(buf.Capacity(), 1 + 10 + 2048);
  EXPECT_EQ(buf.Size(), 11);
  buf.Remove(3);
  EXPECT_EQ(buf.PeekByte(0), '3');  // offsets count from the head
  EXPECT_EQ(buf.IndexOf(Byte('5')), 2);
  EXPECT_EQ(buf.IndexOf(std::string("89A")), 5);
  EXPECT_EQ(buf.ExtractToString(4), "3456");
  EXPECT_EQ(buf.AsString(), "789A");
  EXPECT_EQ(buf.PeekAsString(), "789A");
  TMemoryStream out;
  buf.SaveToStream(&out);
  EXPECT_EQ(out.Size(), 4);
  EXPECT_EQ(buf.Size(), 4);  // saving removes nothing
  TIdBytes taken = B("xy");
  buf.ExtractToBytes(taken, 2);  // appends
  EXPECT_EQ(taken, B("xy78"));
  taken = B("zzzz");
  buf.ExtractToBytes(taken, 1, false);  // over the start, keeping the longer array
  EXPECT_EQ(taken, B("9zzz"));
  EXPECT_EQ(buf.Extract(), "A");
  EXPECT_EQ(buf.Size(), 0);
  EXPECT_EQ(buf.Capacity(), 0);  // emptied buffers drop their storage
}

TEST(IdBuffer, RemovingPastTheGrowthFactorCompactsAndShrinks) {
  TIdBuffer buf(16);
  TIdBytes data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
  buf.Write(data);
  buf.Write(TIdBytes{100});
  EXPECT_EQ(buf.Capacity(), 1 + 100 + 16);
  buf.Remove(20);  // head beyond the growth factor: moved to the front, room cut to 16
  EXPECT_EQ(buf.Capacity(), 81 + 16);
  EXPECT_EQ(buf.PeekByte(0), 20);
  EXPECT_EQ(buf.PeekByte(80), 100);
  EXPECT_THROW(buf.SetCapacity(80), EIdException);
  buf.SetCapacity(81);
  EXPECT_EQ(buf.Capacity(), 81);
  EXPECT_EQ(buf.PeekByte(80), 100);
}

TEST(IdBuffer, ReceivingInPlaceKeepsItsRoomAndShowsOnlyWhatArrived) {
  TIdBuffer buf;
  Byte* room = buf.ReceiveRoom(64);
  std::memcpy(room, "hello world!", 12);
  buf.Received(12);
  EXPECT_EQ(buf.AsString(), "hello world!");
  EXPECT_EQ(buf.Capacity(), 12);  // the room behind the data is not the buffer's to show
  buf.Remove(12);
  EXPECT_EQ(buf.Capacity(), 0);
  // Emptied, it receives into the same room again: nothing is allocated per message.
  ASSERT_EQ(buf.ReceiveRoom(64), room);
  std::memcpy(room, "ab", 2);
  buf.Received(2);
  Byte* behind = buf.ReceiveRoom(62);
  EXPECT_EQ(behind, room + 2);
  buf.Received(0);
  EXPECT_EQ(buf.Size(), 2);
  // Room taken by a write reads as zeros, not as the earlier message's bytes left in storage.
  buf.Write(B("cd"));
  buf.Write(B("Q"), 8);
  EXPECT_EQ(buf.AsString(), std::string("abcd\0\0\0\0Q", 9));
  buf.Remove(3);
  std::memcpy(buf.ReceiveRoom(4), "xyz", 3);
  buf.Received(3);
  EXPECT_EQ(buf.ExtractToString(), std::string("d\0\0\0\0Qxyz", 9));
}

TEST(IdBuffer, IndexOfFindsWholeSequencesInsideTheData) {
  TIdBuffer buf;
  EXPECT_EQ(buf.IndexOf(B("x")), -1);  // empty buffer: no checks, no match
  EXPECT_EQ(buf.IndexOf(Byte('x')), -1);
  buf.Write(B("abcabd"));
  EXPECT_EQ(buf.IndexOf(B("ab"), 1), 3);
  EXPECT_EQ(buf.IndexOf(B("d!")), -1);  // starts at the last byte, runs past the data
  EXPECT_EQ(buf.IndexOf(Byte('d'), 5), 5);
  EXPECT_RAISES(buf.IndexOf(TIdBytes{}), EIdException, "Buffer terminator must be specified.");
  for (Integer start : {-1, 6}) {
    EXPECT_RAISES(buf.IndexOf(B("a"), start), EIdException, "Buffer start position is invalid.");
  }
  EXPECT_THROW(buf.IndexOf(Byte('a'), 6), EIdException);
  EXPECT_RAISES(buf.PeekByte(6), EIdException, "Index out of bounds.");
  TIdBuffer empty;
  EXPECT_RAISES(empty.PeekByte(0), EIdException, "No bytes in buffer.");
}

TEST(IdBuffer, TypedValuesTravelInNetworkOrder) {
  TIdBuffer buf;
  buf.Write(Byte(0x01));
  buf.Write(Word(0x0203));
  buf.Write(Cardinal(0x04050607));
  buf.Write(UInt64(0x08090A0B0C0D0E0Full));
  TIdIPv6Address ip = {0x2001, 0x0DB8, 0, 0, 0, 0, 0, 1};
  buf.Write(ip);
  ASSERT_EQ(buf.Size(), 1 + 2 + 4 + 8 + 16);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(buf.PeekByte(i), i + 1) << i;  // big-endian on the wire
  EXPECT_EQ(buf.PeekByte(15), 0x20);
  EXPECT_EQ(buf.ExtractToUInt16(1), 0x0203);  // positioned reads remove nothing
  EXPECT_EQ(buf.Size(), 31);
  EXPECT_EQ(buf.ExtractToUInt8(), 0x01);
  EXPECT_EQ(buf.ExtractToWord(), 0x0203);
  EXPECT_EQ(buf.ExtractToLongWord(), 0x04050607u);
  EXPECT_EQ(buf.ExtractToUInt64(), 0x08090A0B0C0D0E0Full);
  TIdIPv6Address back{};
  buf.ExtractToIPv6(-1, back);
  EXPECT_EQ(back, ip);
  EXPECT_EQ(buf.Size(), 0);

  buf.Write(Word(0));
  buf.Write(B("payload"));
  buf.Write(Word(7), 0);  // patch the length at storage position 0
  EXPECT_EQ(buf.ExtractToWord(), 7);
  EXPECT_EQ(buf.Size(), 7);
}

TEST(IdBuffer, ShortTypedReadsAndOutOfRangeWritesRaiseInsteadOfOverrunning) {
  TIdBuffer buf;
  EXPECT_EQ(NotEnoughText(buf, [&] { buf.ExtractToUInt8(); }), "Not enough data in buffer. (1/0)");
  buf.Write(B("abc"));
  EXPECT_EQ(NotEnoughText(buf, [&] { buf.ExtractToUInt32(); }), "Not enough data in buffer. (4/3)");
  EXPECT_EQ(NotEnoughText(buf, [&] { buf.ExtractToUInt64(); }), "Not enough data in buffer. (8/3)");
  TIdIPv6Address a;
  EXPECT_THROW(buf.ExtractToIPv6(-1, a), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(buf.ExtractToUInt16(2), EIdNotEnoughDataInBuffer);  // one byte left at position 2
  EXPECT_THROW(buf.ExtractToUInt8(3), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(buf.Size(), 3);  // nothing was taken
  EXPECT_EQ(buf.AsString(), "abc");
  // Positioned writes stay inside the storage.
  EXPECT_THROW(buf.Write(Cardinal(1), 1), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(buf.Write(B("xyz"), 1), EIdNotEnoughDataInBuffer);
  buf.Write(B("XY"), 1);
  EXPECT_EQ(buf.AsString(), "aXY");
  TIdBytes out;
  EXPECT_THROW(buf.ExtractToBytes(out, 3, true, 1), EIdNotEnoughDataInBuffer);
  buf.ExtractToBytes(out, 2, true, 1);
  EXPECT_EQ(out, B("XY"));
}

TEST(IdBuffer, ExtractionsCheckTheCountFirst) {
  TIdBuffer buf;
  TIdBytes out;
  buf.ExtractToBytes(out, -1);  // all of nothing: no error
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(buf.ExtractToString(-1), "");
  buf.Write(B("abc"));
  EXPECT_EQ(NotEnoughText(buf, [&] { buf.ExtractToString(5); }), "Not enough data in buffer. (5/3)");
  EXPECT_EQ(buf.AsString(), "abc");
  TMemoryStream stream;
  EXPECT_THROW(buf.ExtractToStream(&stream, 4), EIdNotEnoughDataInBuffer);
  buf.ExtractToStream(&stream, 2);
  EXPECT_EQ(stream.Size(), 2);
  TIdBuffer other;
  buf.ExtractToIdBuffer(&other);
  EXPECT_EQ(other.AsString(), "c");
  EXPECT_EQ(buf.Size(), 0);
}

TEST(IdBuffer, RemoveCallsBackWithTheCountAsked) {
  std::vector<Integer> removed;
  TObject* sender = nullptr;
  TIdBuffer buf([&](TObject* ASender, Integer ABytes) {
    sender = ASender;
    removed.push_back(ABytes);
  });
  buf.Write(B("abcdef"));
  buf.Remove(2);
  EXPECT_EQ(buf.AsString(), "cdef");
  buf.ExtractToString(1);
  buf.Remove(100);  // more than buffered: emptied, callback still gets 100
  EXPECT_EQ(buf.Size(), 0);
  EXPECT_EQ(removed, (std::vector<Integer>{2, 1, 100}));
  EXPECT_EQ(sender, &buf);
}

TEST(IdBuffer, StreamWritesAddOnlyWhatTheStreamDelivers) {
  TMemoryStream src;
  src.WriteBuffer("0123456789", 10);
  src.SetPosition(7);
  TIdBuffer buf;
  buf.Write(&src, 0);  // 0: the whole stream from its start
  EXPECT_EQ(buf.AsString(), "0123456789");
  src.SetPosition(4);
  buf.Write(&src, 3);
  src.SetPosition(8);
  buf.Write(&src, -1);
  EXPECT_EQ(buf.AsString(), "012345678945689");

  TShortStream shortSrc(4);
  shortSrc.WriteBuffer("ABCDEFGH", 8);
  shortSrc.SetPosition(0);
  TIdBuffer partial;
  partial.Write(B("x"));
  partial.Write(&shortSrc, 8);  // announces 8, delivers 4
  EXPECT_EQ(partial.Size(), 5);
  EXPECT_EQ(partial.AsString(), "xABCD");
}

TEST(IdBuffer, TextUsesTheGivenEncodingElseTheBuffersElseAscii) {
  TIdBuffer buf;
  const std::string e = "\xC3\xA9";  // é
  buf.Write(e);
  EXPECT_EQ(buf.AsString(), "?");  // ASCII by default
  buf.Clear();
  buf.Write(e, SharedUTF8Encoding());
  EXPECT_EQ(buf.Size(), 2);
  buf.SetEncoding(SharedUTF8Encoding());
  EXPECT_EQ(buf.AsString(), e);
  EXPECT_EQ(buf.IndexOf(e), 0);
  EXPECT_EQ(buf.ExtractToString(2, Shared8BitEncoding()), "\xC3\x83\xC2\xA9");
}

TEST(IdBuffer, ConstructionFromBytesAndTheSizeLimit) {
  TIdBuffer whole(B("hello"), -1);
  EXPECT_EQ(whole.AsString(), "hello");
  TIdBuffer part(B("hello"), 2);
  EXPECT_EQ(part.AsString(), "he");
  EXPECT_EQ(part.Capacity(), 2);
  // A buffer keeps the stack alive for its byte-order conversions.
  EXPECT_NE(GStackInstance, nullptr);
  // The limit check cannot wrap: a position near 2^31 with any count is refused.
  TIdBuffer big;
  big.Write(B("a"));
  try {
    big.Write(B("bc"), 2147483646);
    FAIL();
  } catch (const EIdTooMuchDataInBuffer& ex) {
    EXPECT_EQ(ex.Message(), "Too much data in buffer.");
  }
}
