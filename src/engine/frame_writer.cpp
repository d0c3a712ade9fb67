// The sending side of a connection: routing of unqueued writes, RFC 6455 frames with masking,
// fragmentation and compression, the Hixie-76, raw TCP and server-sent-events writers, the
// close frame and close sequence, and pings.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/http2/http2_frame.h"
#include "engine/pack_helpers.h"
#include "engine/ws_connection_net.h"
#include "transport/core/exceptions.h"

namespace vrn {

namespace {

const char* const RSErrorWritingMessage = "Error writing message %s.";
const char* const cSSEHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr size_t cMaxControlPayload = 125;
// Frames up to this size (header included) are built on the stack.
constexpr size_t cStackFrame = 1024;
constexpr Byte cFIN = 0x80;
constexpr Byte cMaskBit = 0x80;
// Close code sent when our compressor fails: the peer could not inflate any later message.
constexpr Integer cCloseInternalError = 1011;
// The answer to a peer's close that carries a code.
constexpr Integer cCloseNormalReply = 1000;

// Raised under the main lock by a data frame that comes after the close frame; the write raises
// RSvrnWriteAfterClose for it (RaiseWriteAfterClose).
struct TWriteAfterClose {};

// A byte of a mask key. Keys are drawn from the kernel's random source, a block per thread at
// a time; 255 is never used.
struct TMaskPool {
  uint8_t Bytes[256];
  size_t Next;
};
constinit thread_local TMaskPool tlMaskPool{{}, sizeof(TMaskPool::Bytes)};

Byte NextMaskByte() {
  TMaskPool& pool = tlMaskPool;
  for (;;) {
    if (pool.Next == sizeof(pool.Bytes)) {
      GetRandomBytes(pool.Bytes, sizeof(pool.Bytes));
      pool.Next = 0;
    }
    Byte b = pool.Bytes[pool.Next++];
    if (b != 0xFF) return b;
  }
}

// A whole key: the next four bytes of the pool in one step when none of them is 255 (the same
// bytes NextMaskByte would give one by one).
void NextMaskKey(Byte aKey[4]) {
  TMaskPool& pool = tlMaskPool;
  if (pool.Next + 4 <= sizeof(pool.Bytes)) {
    uint32_t word;
    std::memcpy(&word, pool.Bytes + pool.Next, 4);
    // No byte is 0xFF: the complement has no zero byte.
    const uint32_t inverted = ~word;
    if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
      std::memcpy(aKey, &word, 4);
      pool.Next += 4;
      return;
    }
  }
  for (int i = 0; i < 4; ++i) aKey[i] = NextMaskByte();
}

// Writes the length field of a frame (mask bit clear) at aOut; returns its size (1, 3 or 9).
size_t PutLength(uint8_t* aOut, UInt64 aLength) {
  if (aLength < 126) {
    aOut[0] = static_cast<uint8_t>(aLength);
    return 1;
  }
  if (aLength <= 0xFFFF) {
    aOut[0] = 126;
    aOut[1] = static_cast<uint8_t>(aLength >> 8);
    aOut[2] = static_cast<uint8_t>(aLength);
    return 3;
  }
  aOut[0] = 127;
  for (int i = 0; i < 8; ++i) aOut[1 + i] = static_cast<uint8_t>(aLength >> (56 - 8 * i));
  return 9;
}

// Masks aSize bytes at aData in whole eight-byte words: the bytes up to the next multiple of 8
// past the end are changed too, so the buffer must have that room.
inline void MaskWords(uint8_t* aData, size_t aSize, const Byte aKey[4]) {
  uint32_t key32;
  std::memcpy(&key32, aKey, 4);
  const uint64_t key64 = (static_cast<uint64_t>(key32) << 32) | key32;
  for (size_t i = 0; i < aSize; i += 8) {
    uint64_t v;
    std::memcpy(&v, aData + i, 8);
    v ^= key64;
    std::memcpy(aData + i, &v, 8);
  }
}

// The key's bytes from aOffset on (modulo 4), as MaskBytes lays the key over a payload word
// that starts at aOffset.
inline uint32_t KeyAt(uint32_t aKey, size_t aOffset) {
  const int shift = static_cast<int>(aOffset & 3) * 8;
  if constexpr (std::endian::native == std::endian::little) return std::rotr(aKey, shift);
  else return std::rotl(aKey, shift);
}

// The key's byte for payload position aOffset (below 4).
inline uint8_t KeyByte(uint32_t aKey, size_t aOffset) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<uint8_t>(aKey >> (8 * aOffset));
  else return static_cast<uint8_t>(aKey >> (24 - 8 * aOffset));
}

// MaskCopy of fewer than eight bytes (aKey 0: a plain copy): two words that overlap in the
// middle, or up to three single bytes, all read before any is written (aDest may be aSource).
// True when the bytes written are plain ASCII.
inline bool MaskCopyShort(uint8_t* aDest, const uint8_t* aSource, size_t aSize, uint32_t aKey) {
  if (aSize >= 4) {
    const size_t last = aSize - 4;
    uint32_t head, tail;
    std::memcpy(&head, aSource, 4);
    std::memcpy(&tail, aSource + last, 4);
    head ^= aKey;
    tail ^= KeyAt(aKey, last);
    std::memcpy(aDest, &head, 4);
    std::memcpy(aDest + last, &tail, 4);
    return ((head | tail) & 0x80808080u) == 0;
  }
  if (aSize == 0) return true;
  const size_t mid = aSize / 2;
  const size_t last = aSize - 1;
  const uint8_t first = static_cast<uint8_t>(aSource[0] ^ KeyByte(aKey, 0));
  const uint8_t middle = static_cast<uint8_t>(aSource[mid] ^ KeyByte(aKey, mid));
  const uint8_t end = static_cast<uint8_t>(aSource[last] ^ KeyByte(aKey, last));
  aDest[0] = first;
  aDest[mid] = middle;
  aDest[last] = end;
  return ((first | middle | end) & 0x80) == 0;
}

const uint8_t* TextData(const std::string& aText) { return reinterpret_cast<const uint8_t*>(aText.data()); }

bool IsFrameTransport(TwsTransport aTransport) {
  return aTransport == trpRFC6455 || aTransport == trpFlash || aTransport == trpRFC8441;
}

// Routes one unqueued RFC 6455 write by its streaming mode. aWhole(opcode, fragmented) writes
// one frame, aPieces(opcode, continue) the message cut into frames of aSize bytes.
template <class Whole, class Pieces>
void RouteStreaming(TwsStreaming aStreaming, size_t aLength, Integer aSize, TOpcode aOpCode, Whole aWhole,
                    Pieces aPieces) {
  bool oneFrame = aSize <= 0 || static_cast<size_t>(aSize) >= aLength;
  switch (aStreaming) {
    case stmNone:
      if (oneFrame) aWhole(aOpCode, false);
      else aPieces(aOpCode, false);
      break;
    case stmFirst: aWhole(aOpCode, true); break;
    case stmContinue: aWhole(opContinuation, true); break;
    case stmLast: aWhole(opContinuation, false); break;
    case stmContinueAndLast:
      if (oneFrame) aWhole(opContinuation, false);
      else aPieces(aOpCode, true);
      break;
  }
}

}  // namespace

TvrnStreamBytes::TvrnStreamBytes(TStream* aStream) {
  if (!aStream) return;
  aStream->SetPosition(0);
  if (auto* m = dynamic_cast<TMemoryStream*>(aStream)) {
    Data = m->Memory();
    Size = static_cast<size_t>(m->Size());
    return;
  }
  FCopy.resize(static_cast<size_t>(aStream->Size()));
  if (!FCopy.empty()) aStream->ReadBuffer(FCopy.data(), static_cast<int64_t>(FCopy.size()));
  Data = FCopy.data();
  Size = FCopy.size();
}

// ---------------------------------------------------------------------------------------------
// Pending pings
// ---------------------------------------------------------------------------------------------

TvrnThreadListQueuePings::~TvrnThreadListQueuePings() { Clear(); }

void TvrnThreadListQueuePings::Clear() {
  TLocked list(*this);
  for (TvrnPing* ping : list.Items()) FreeObject(ping);
  list->Clear();
}

void TvrnThreadListQueuePings::AddPending(TvrnPing* aPing) {
  TLocked list(*this);
  while (list.Count() >= cvrnMaxPendingPings) {
    TvrnPing* oldest = list[0];
    list->Delete(0);
    FreeObject(oldest);
  }
  list->Add(aPing);
}

// ---------------------------------------------------------------------------------------------
// Frame building
// ---------------------------------------------------------------------------------------------

Byte TvrnWSConnection_Base_Net::GetFrameHeader(TOpcode aOpCode, bool aFragmented) {
  return static_cast<Byte>((aFragmented ? 0 : cFIN) | (aOpCode & 0x0F));
}

TIdBytes TvrnWSConnection_Base_Net::GetPayloadLengthBytes(Int64 aLength) {
  uint8_t buf[9];
  size_t n = PutLength(buf, static_cast<UInt64>(aLength));
  return TIdBytes(buf, buf + n);
}

TIdBytes TvrnWSConnection_Base_Net::GetMaskKey() {
  return TIdBytes{NextMaskByte(), NextMaskByte(), NextMaskByte(), NextMaskByte()};
}

TIdBytes TvrnWSConnection_Base_Net::MaskPayload(const TIdBytes& aHeader, const TIdBytes& aPayload) {
  Assert(aHeader.size() >= 4, "The header holds no mask key");
  TIdBytes result(aPayload);
  MaskBytes(result.data(), result.size(), aHeader.data() + aHeader.size() - 4);
  return result;
}

void TvrnWSConnection_Base_Net::MaskBytes(uint8_t* aData, size_t aSize, const Byte aKey[4]) {
  // Eight bytes at a time with the key repeated; byte order does not matter since the key
  // pattern is laid out in memory exactly as the payload is.
  uint32_t key32;
  std::memcpy(&key32, aKey, 4);
  const uint64_t key64 = (static_cast<uint64_t>(key32) << 32) | key32;
  size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    uint64_t v;
    std::memcpy(&v, aData + i, 8);
    v ^= key64;
    std::memcpy(aData + i, &v, 8);
  }
  if (i + 4 <= aSize) {
    uint32_t v;
    std::memcpy(&v, aData + i, 4);
    v ^= key32;
    std::memcpy(aData + i, &v, 4);
    i += 4;
  }
  for (; i < aSize; ++i) aData[i] ^= aKey[i & 3];
}

bool TvrnWSConnection_Base_Net::MaskCopy(uint8_t* aDest, const uint8_t* aSource, size_t aSize, const Byte* aKey) {
  // MaskBytes's steps, reading from aSource; the bytes written are or-ed together on the way,
  // which tells plain ASCII at no extra pass.
  uint32_t key32 = 0;
  if (aKey) std::memcpy(&key32, aKey, 4);
  if (aSize < 8) return MaskCopyShort(aDest, aSource, aSize, key32);
  const uint64_t key64 = (static_cast<uint64_t>(key32) << 32) | key32;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    uint64_t v;
    std::memcpy(&v, aSource + i, 8);
    v ^= key64;
    seen |= v;
    std::memcpy(aDest + i, &v, 8);
  }
  if (i + 4 <= aSize) {
    uint32_t v;
    std::memcpy(&v, aSource + i, 4);
    v ^= key32;
    seen |= v;
    std::memcpy(aDest + i, &v, 4);
    i += 4;
  }
  // At most 3 bytes are left, from a multiple of 4: the key's bytes in order (0 without a key).
  uint32_t key = aKey && i < aSize ? aKey[0] | (aKey[1] << 8) | (aKey[2] << 16) : 0;
  for (; i < aSize; ++i, key >>= 8) {
    const uint8_t b = static_cast<uint8_t>(aSource[i] ^ key);
    seen |= b;
    aDest[i] = b;
  }
  return (seen & 0x8080808080808080ull) == 0;
}

void TvrnWSConnection_Base_Net::WriteFrameLocked(TOpcode aOpCode, bool aFin, bool aRSV1, const uint8_t* aData,
                                                 size_t aSize) {
  // Nothing follows a close frame. A data frame that comes after it is the writer's to hear of
  // (its message does not go); a control frame has nothing left to say: a second close, or a
  // ping or pong to a peer that is closing.
  if (FCloseSent.load(std::memory_order_acquire)) {
    if (!IsControlOpCode(aOpCode)) throw TWriteAfterClose();
    return;
  }
  const bool masked = Masked;
  uint8_t head[14];
  head[0] = GetFrameHeader(aOpCode, !aFin);
  if (aRSV1) Extensions()->EncodeHeader(head[0]);
  size_t headLen = 1 + PutLength(head + 1, aSize);
  Byte key[4] = {};
  if (masked) {
    head[1] |= cMaskBit;
    NextMaskKey(key);
    std::memcpy(head + headLen, key, 4);
    headLen += 4;
  }
  // A small frame is built on the stack, with room to mask its payload in whole words past its
  // end. A larger one in the connection's own buffer (this runs under the main lock); it is
  // taken out meanwhile, so a write that came back here would only build in a new one.
  if (headLen + aSize + sizeof(uint64_t) <= cStackFrame) {
    uint8_t frame[cStackFrame];
    // The whole head array, a fixed size the compiler copies inline; the payload overwrites
    // what lies beyond the head.
    static_assert(cStackFrame >= sizeof head);
    std::memcpy(frame, head, sizeof head);
    if (!masked) {
      CopySmall(frame + headLen, aData, aSize);
    } else if (aSize < 8) {
      uint32_t key32;
      std::memcpy(&key32, key, 4);
      MaskCopyShort(frame + headLen, aData, aSize, key32);
    } else {
      CopySmall(frame + headLen, aData, aSize);
      // The word past the end is given a value before it is masked along.
      std::memset(frame + headLen + aSize, 0, sizeof(uint64_t));
      MaskWords(frame + headLen, aSize, key);
    }
    WriteFrameBytes(frame, headLen + aSize);
  } else {
    TIdBytes frame;
    frame.swap(FFrame);
    frame.resize(headLen + aSize);
    std::memcpy(frame.data(), head, headLen);
    std::memcpy(frame.data() + headLen, aData, aSize);
    if (masked) MaskBytes(frame.data() + headLen, aSize, key);
    WriteInOneSend(frame);
    // A frame's room is kept for the next one unless it grew large.
    if (frame.capacity() <= cKeptBufferSize) FFrame.swap(frame);
  }
  if (aOpCode == opClose) FCloseSent.store(true, std::memory_order_release);
}

void TvrnWSConnection_Base_Net::CompressLocked(const uint8_t* aData, size_t aSize, TIdBytes& aOut) {
  TBytesStream stream(TIdBytes(aData, aData + aSize));
  try {
    Extensions()->WriteStream(stream);
  } catch (...) {
    FCompressionBroken = true;
    throw;
  }
  aOut.swap(stream.Bytes());
}

void TvrnWSConnection_Base_Net::RunInWriteTurn(const std::function<void()>& aWork) {
  // The locks a write takes, in its order (WriteUnderLock).
  std::unique_lock<std::recursive_mutex> session;
  if (Transport() == trpRFC8441) session = std::unique_lock<std::recursive_mutex>(HTTP2FrameWrite()->WriteLock());
  TvrnConnectionLock lock(*this);
  aWork();
}

template <class F>
void TvrnWSConnection_Base_Net::WriteUnderLock(F aWrite) {
  std::exception_ptr error;
  bool broken = false;
  {
    // Over an HTTP/2 tunnel the frames leave through the session's frame writer, whose lock its
    // reader holds while it answers (and then takes this connection's): taken first here too.
    std::unique_lock<std::recursive_mutex> session;
    if (Transport() == trpRFC8441) session = std::unique_lock<std::recursive_mutex>(HTTP2FrameWrite()->WriteLock());
    TvrnConnectionLock lock(*this);
    try {
      aWrite();
      return;
    } catch (...) {
      error = std::current_exception();
      broken = FCompressionBroken;
    }
  }
  RaiseWriteError(error, broken);
}

void TvrnWSConnection_Base_Net::RaiseWriteError(const std::exception_ptr& aError, bool aCompressionBroken) {
  // Our compressor's window no longer matches the peer's: no later message could be read.
  if (aCompressionBroken) {
    try {
      DoCloseConnection("", cCloseInternalError);
    } catch (...) {
      // The write error raised below is what the caller hears of.
    }
  }
  std::string message;
  try {
    std::rethrow_exception(aError);
  } catch (const TWriteAfterClose&) {
    RaiseWriteAfterClose();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    // An exception that is no std::exception has no text to add.
  }
  throw TvrnWSException(Format(RSErrorWritingMessage, {message}));
}

// permessage-deflate compresses a whole message that leaves in one call (one frame here, or
// cut into frames by the fragmented writers); a message the caller streams in several calls
// goes uncompressed, which RFC 7692 allows. deflate-frame compresses every data frame.
void TvrnWSConnection_Base_Net::WriteDataFrame(TOpcode aOpCode, bool aFragmented, const uint8_t* aData,
                                               size_t aSize) {
  if (IsControlOpCode(aOpCode)) {
    if (aSize > cMaxControlPayload) throw TvrnWSException(RSControlFrameTooBig);
    WriteUnderLock([&] { WriteFrameLocked(aOpCode, !aFragmented, false, aData, aSize); });
    return;
  }
  WriteUnderLock([&] {
    TvrnWSExtensions* ext = Extensions();
    bool compress = ext->Compression() &&
                    (ext->PerFrameCompression() || (aOpCode != opContinuation && !aFragmented));
    if (!compress) {
      WriteFrameLocked(aOpCode, !aFragmented, false, aData, aSize);
      return;
    }
    TIdBytes out;
    CompressLocked(aData, aSize, out);
    WriteFrameLocked(aOpCode, !aFragmented, true, out.data(), out.size());
  });
}

void TvrnWSConnection_Base_Net::WritePiecesLocked(TOpcode aOpCode, const uint8_t* aData, size_t aSize,
                                                  Integer aPieceSize, bool aContinue) {
  TvrnWSExtensions* ext = Extensions();
  bool perFrame = ext->Compression() && ext->PerFrameCompression();
  bool compressedFirst = false;
  TIdBytes whole;
  // Compressed once and then cut: only the first frame says the message is compressed.
  if (ext->Compression() && !perFrame && !aContinue) {
    CompressLocked(aData, aSize, whole);
    aData = whole.data();
    aSize = whole.size();
    compressedFirst = true;
  }
  size_t piece = aPieceSize > 0 ? static_cast<size_t>(aPieceSize) : std::max<size_t>(aSize, 1);
  size_t offset = 0;
  bool first = true;
  do {
    size_t len = std::min(piece, aSize - offset);
    bool last = offset + len >= aSize;
    TOpcode op = first && !aContinue ? aOpCode : opContinuation;
    if (perFrame) {
      TIdBytes out;
      CompressLocked(aData + offset, len, out);
      WriteFrameLocked(op, last, true, out.data(), out.size());
    } else {
      WriteFrameLocked(op, last, first && compressedFirst, aData + offset, len);
    }
    offset += len;
    first = false;
  } while (offset < aSize);
}

// ---------------------------------------------------------------------------------------------
// RFC 6455 writers
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_Net::DoWriteText(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  WriteDataFrame(aOpCode, aFragmented, TextData(aText), aText.size());
  DoLogSendText(aOpCode, aText, aFragmented);
}

void TvrnWSConnection_Base_Net::DoWriteStream(TStream* aStream, TOpcode aOpCode, bool aFragmented) {
  TvrnStreamBytes content(aStream);
  WriteDataFrame(aOpCode, aFragmented, content.Data, content.Size);
  DoLogSendStream(aOpCode, aStream, aFragmented);
}

void TvrnWSConnection_Base_Net::DoWriteTextFragmented(const std::string& aText, TOpcode aOpCode, Integer aSize,
                                                      bool aContinue) {
  WriteUnderLock([&] { WritePiecesLocked(aOpCode, TextData(aText), aText.size(), aSize, aContinue); });
  if (MayLogSent()) LogSentPieces(aOpCode, TextData(aText), aText.size(), aSize, aContinue, true);
  DoLogSendText(aOpCode, aText, false);
}

void TvrnWSConnection_Base_Net::DoWriteStreamFragmented(TStream* aStream, TOpcode aOpCode, Integer aSize,
                                                        bool aContinue) {
  TvrnStreamBytes content(aStream);
  WriteUnderLock([&] { WritePiecesLocked(aOpCode, content.Data, content.Size, aSize, aContinue); });
  if (MayLogSent()) LogSentPieces(aOpCode, content.Data, content.Size, aSize, aContinue, false);
  DoLogSendStream(aOpCode, aStream, false);
}

void TvrnWSConnection_Base_Net::LogSentPieces(TOpcode aOpCode, const uint8_t* aData, size_t aSize,
                                              Integer aPieceSize, bool aContinue, bool aText) {
  // The message as the caller cut it, each piece with its frame's opcode and FIN-clear flag;
  // with permessage-deflate the frames carry pieces of the compressed message instead, which
  // would read as nothing.
  const size_t piece = aPieceSize > 0 ? static_cast<size_t>(aPieceSize) : std::max<size_t>(aSize, 1);
  size_t offset = 0;
  bool first = true;
  do {
    const size_t len = std::min(piece, aSize - offset);
    const bool last = offset + len >= aSize;
    const TOpcode op = first && !aContinue ? aOpCode : opContinuation;
    if (aText) {
      DoLogSendText(op, std::string(reinterpret_cast<const char*>(aData) + offset, len), !last);
    } else {
      TBytesStream stream(TIdBytes(aData + offset, aData + offset + len));
      DoLogSendStream(op, &stream, !last);
    }
    offset += len;
    first = false;
  } while (offset < aSize);
}

void TvrnWSConnection_Base_Net::DoWriteData(const std::string& aText, Integer aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  switch (Transport()) {
    case trpSSE: DoWriteSSE(aText); return;
    case trpTCP: DoWriteTCPText(aText); return;
    default: break;
  }
  switch (Specification) {
    case spHixie76: DoWriteHixie76(aText, opText); return;
    case spRFC8441: return;
    case spRFC6455: break;
  }
  RouteStreaming(
      aStreaming, aText.size(), aSize, opText,
      [&](TOpcode op, bool fragmented) { DoWriteText(aText, op, fragmented); },
      [&](TOpcode op, bool cont) { DoWriteTextFragmented(aText, op, aSize, cont); });
}

void TvrnWSConnection_Base_Net::DoWriteData(TStream* aStream, Integer aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  switch (Transport()) {
    case trpTCP: DoWriteTCPStream(aStream); return;
    case trpSSE: return;  // an event stream carries text only
    default: break;
  }
  if (Specification != spRFC6455) return;
  RouteStreaming(
      aStreaming, aStream ? static_cast<size_t>(aStream->Size()) : 0, aSize, opBinary,
      [&](TOpcode op, bool fragmented) { DoWriteStream(aStream, op, fragmented); },
      [&](TOpcode op, bool cont) { DoWriteStreamFragmented(aStream, op, aSize, cont); });
}

// ---------------------------------------------------------------------------------------------
// Other transports
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_Net::DoWriteHixie76(const std::string& aText, TOpcode aOpCode) {
  if (aOpCode == opText) {
    TIdBytes frame;
    frame.reserve(aText.size() + 2);
    frame.push_back(0x00);
    const auto* text = reinterpret_cast<const uint8_t*>(aText.data());
    frame.insert(frame.end(), text, text + aText.size());
    frame.push_back(0xFF);
    WriteBuffered(frame);
  } else if (aOpCode == opClose) {
    WriteBuffered(TIdBytes{0xFF, 0x00});
  }
}

void TvrnWSConnection_Base_Net::DoWriteTCPText(const std::string& aText) {
  WriteBuffered(BytesOf(aText));
}

void TvrnWSConnection_Base_Net::DoWriteTCPStream(TStream* aStream) {
  TvrnStreamBytes content(aStream);
  WriteBuffered(TIdBytes(content.Data, content.Data + content.Size));
}

void TvrnWSConnection_Base_Net::DoWriteSSE(const std::string& aText) {
  std::string line = aText;
  if (!MatchesWildcard(line, "data:*") && !MatchesWildcard(line, "retry:*") && !MatchesWildcard(line, "event:*") &&
      !MatchesWildcard(line, "id:*"))
    line = "data: " + line;
  std::string out = std::string(cSSEHeader) + line + "\r\n";
  WriteBuffered(BytesOf(out));
}

// ---------------------------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_Net::DoClose(Integer aCloseCode) {
  SetDisconnected(true);
  ClearInputBuffer();
  if (!IsFrameTransport(Transport())) return;
  // The codes kept for "no status code", "abnormal closure" and "TLS handshake" never go on the
  // wire (RFC 6455 7.4.1): a close without a code stands for them.
  const bool sendable = aCloseCode != cvrnCloseNoStatus && aCloseCode != 1006 && aCloseCode != 1015;
  TBytesStream payload(sendable ? TIdBytes{static_cast<Byte>(aCloseCode >> 8), static_cast<Byte>(aCloseCode)}
                                : TIdBytes{});
  DoWriteStream(&payload, opClose, false);
}

void TvrnWSConnection_Base_Net::RunDisconnectPeer() {
  // A WebSocket in an RFC 8441 tunnel ends its stream, not the connection its neighbours use.
  if (TunnelEndsItsStreamOnly()) {
    EndTunnelledWebSocket();
    return;
  }
  ShutdownTransport();
  TvrnConnectionLock lock(*this);
  DisconnectPeer();
}

void TvrnWSConnection_Base_Net::EndTunnelledWebSocket() {
  if (!EndHTTP2Tunnel()) return;
  if (OnUpdate) OnUpdate(this, cvrnUpdateTunnelEnded);
  // What closing the WebSocket marked belongs to it; the HTTP/2 connection reads on.
  FDisconnecting.store(false, std::memory_order_release);
  SetDisconnected(false);
}

void TvrnWSConnection_Base_Net::DoCloseConnection(const std::string& aMessage, Integer aCloseCode) {
  RunCloseSequence(aMessage, aCloseCode, CleanDisconnect);
}

void TvrnWSConnection_Base_Net::CloseReceived() {
  // A close frame is answered before the TCP close (RFC 6455 5.5.1) whatever CleanDisconnect
  // says: that option is about the closes we start. A close without a code gets one without.
  RunCloseSequence("", CloseCode() != 0 ? cCloseNormalReply : cvrnCloseNoStatus, true);
}

void TvrnWSConnection_Base_Net::RunCloseSequence(const std::string& aMessage, Integer aCloseCode, bool aSendClose) {
  if (FDisconnecting.load(std::memory_order_acquire)) return;
  if (!Disconnected() && !IsBound()) return;
  // Two threads may start the sequence at once (a reader's protocol error and an application's
  // Disconnect): only the first runs it.
  if (FDisconnecting.exchange(true)) return;
  // A writer that comes after the close hears of the error that caused it.
  if (!aMessage.empty()) SetCloseCause(aMessage);
  // Queued messages were said before the close (marking the connection disconnected frees them).
  EndQueuesForClose(aSendClose);
  if (aSendClose) {
    try {
      DoClose(aCloseCode);
    } catch (...) {
      // The close frame could not go out; the transport is dropped next all the same.
    }
  }
  try {
    RunDisconnectPeer();
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions) throw;
  }
  if (!aMessage.empty() && RaiseDisconnectExceptions) throw TvrnWSException(aMessage);
}

void TvrnWSConnection_Base_Net::DisconnectOnError() {
  if (FDisconnecting.load(std::memory_order_acquire) || Disconnected() || FDisconnecting.exchange(true)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  try {
    RunDisconnectPeer();
  } catch (const EIdSilentException&) {
  }
}

void TvrnWSConnection_Base_Net::Close(Integer aCloseCode) {
  // What was queued before the call goes ahead of the close frame, whoever else flushes.
  EndQueuesForClose(true);
  TwsTransport transport = Transport();
  if (IsFrameTransport(transport)) {
    DoClose(aCloseCode);
    // A tunnel's stream ends with our close: the peer's answer is not waited for on it, since
    // its connection must read on for the other streams.
    if (TunnelEndsItsStreamOnly()) EndTunnelledWebSocket();
  }
  else if (transport == trpHTTP2) SendHTTP2GoAway(HTTP2ErrorOfCloseCode(aCloseCode), "");
  else DoCloseConnection("", aCloseCode);
}

void TvrnWSConnection_Base_Net::Close() {
  if (Transport() == trpHTTP2) {
    SetDisconnected(true);
    SendHTTP2GoAway(h2erNO_ERROR, "");
    return;
  }
  Close(1000);
}

void TvrnWSConnection_Base_Net::Disconnect(Integer aCloseCode) {
  SetDisconnected(true);
  DoCloseConnection("", aCloseCode);
}

void TvrnWSConnection_Base_Net::Disconnect() { Disconnect(1000); }

// ---------------------------------------------------------------------------------------------
// Pings
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_Net::SendPing(const std::string& aText) {
  TwsTransport transport = Transport();
  if (IsFrameTransport(transport) && aText.size() > cMaxControlPayload) throw TvrnWSException(RSControlFrameTooBig);
  PingSent();
  if (IsFrameTransport(transport)) {
    auto* ping = Make<TvrnPing>();
    ping->Date = Now();
    ping->Text = aText;
    FQueuePings->AddPending(ping);
    DoWriteText(aText, opPing, false);
    return;
  }
  switch (transport) {
    case trpSSE: DoWriteSSE("event: Ping\ndata: " + aText); break;
    case trpTCP: DoWriteTCPText(aText); break;
    case trpHTTP2: DoSendHTTP2Ping(aText); break;
    default: break;
  }
}

}  // namespace vrn
