// The receiving side of a connection: the resumable RFC 6455 frame reader, the completion of
// frames into messages or fragments, dispatch to the connection's events, pongs, UTF-8 checks,
// and the Hixie-76, raw TCP and RFC 8441 readers.
#include <algorithm>
#include <cstring>

#include "engine/ws_connection_net.h"

namespace vrn {

namespace {

const char* const RSUnfragmentedAfterContinuation = "Unfragmented message after continuation frame with FIN";
const char* const RSOpTextAfterContinuation = "OpCode error, received opText after Continuation not finished";
const char* const RSOpBinaryAfterContinuation = "OpCode error, received opBinary after Continuation not finished";
const char* const RSInvalidOpCode = "Invalid Control OptCode";
const char* const RSInvalidRSV = "Invalid value of RSV while no Extension Negotiated";
const char* const RSControlFragmented = "Control Message must not be fragmented";
const char* const RSNotMasked = "Message is not masked";
const char* const RSMaskedFromServer = "Message must not be masked";
const char* const RSInvalidPayloadLength = "Invalid payload length";
const char* const RSInvalidCloseLength = "Invalid Payload length for close code";
const char* const RSInvalidCloseCode = "Invalid close code";
const char* const RSInvalidUTF8 = "Invalid UTF8 message";
const char* const RSMessageTooBig = "Message too big.";

constexpr Integer cCloseProtocolError = 1002;
constexpr Integer cCloseInvalidData = 1007;
constexpr Integer cCloseTooBig = 1009;
// Payloads up to this size are read together with the mask key before them.
constexpr UInt64 cSmallPayload = 1024;

// The codes a peer may send: RFC 6455 7.4.1 and those IANA registered since (1012 service
// restart, 1013 try again later, 1014 bad gateway), and the application ranges.
bool ValidCloseCode(Integer aCode) {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) || (aCode >= 3000 && aCode <= 4999);
}

// Runs a function when the scope ends, also by an exception.
template <class F>
struct TAtExit {
  explicit TAtExit(F aFn) : Fn(aFn) {}
  ~TAtExit() { Fn(); }
  F Fn;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnWSMsg
// ---------------------------------------------------------------------------------------------

void TvrnWSMsg::Clear() {
  ClearStream();
  Continuation = false;
  Fragmented = false;
  MaskIndex = 0;
  OpCode = opNone;
  PayLoad = pa7bits;
  PayLoadLength = 0;
  PLState = 0;
  ReadMasked = false;
  State = rsFrameStart;
  Inflated = false;
  ReadBuffer.clear();
  if (ReadBuffer.capacity() > cKeptBufferSize) TIdBytes().swap(ReadBuffer);
}

void TvrnWSMsg::EmptyStream() {
  // An emptied stream keeps its room for the next message (the payload buffer and the stream
  // trade theirs), unless it grew large.
  if (FStream->Bytes().capacity() > cKeptBufferSize) {
    FStream.reset();
    return;
  }
  FStream->Bytes().clear();
  FStream->SetPosition(0);
}

void TvrnWSMsg::Release() {
  Clear();
  TIdBytes().swap(ReadBuffer);
  FStream.reset();
}

TBytesStream* TvrnWSMsg::Stream() {
  if (!FStream) FStream = MakeOwned<TBytesStream>();
  return FStream.get();
}

// ---------------------------------------------------------------------------------------------
// TvrnWSConnection_Base_Net: construction and the reader's helpers
// ---------------------------------------------------------------------------------------------

TvrnWSConnection_Base_Net::TvrnWSConnection_Base_Net()
    : FDataMsg(MakeOwned<TvrnWSMsg>()),
      FControlMsg(MakeOwned<TvrnWSMsg>()),
      FQueuePings(MakeOwned<TvrnThreadListQueuePings>()),
      FHeadersRequest(MakeOwned<TIdHeaderList>(QuoteHTTP)) {}

TvrnWSConnection_Base_Net::~TvrnWSConnection_Base_Net() = default;

void TvrnWSConnection_Base_Net::ReleaseBuffers() {
  TvrnWSConnection_Base_HTTP2::ReleaseBuffers();
  FDataMsg->Release();
  FControlMsg->Release();
  FCurrentMsg = nullptr;
  FHixie76Stream.reset();
  TIdBytes().swap(FScratch);
  // A handler that ends its connection may still be reading the text it was given.
  if (!FTextLent.load(std::memory_order_relaxed)) std::string().swap(FText);
  // A writer stuck on a peer that does not read keeps what it uses; the rest goes regardless.
  if (!TryEnterCS()) return;
  TIdBytes().swap(FFrame);
  if (TvrnWSExtensions* extensions = Extensions()) extensions->ReleaseCoders();
  LeaveCS();
}

TvrnWSMsg* TvrnWSConnection_Base_Net::GetWSMSG() {
  if (!FCurrentMsg && !Disconnected() && !Freed()) FCurrentMsg = FDataMsg.get();
  return FCurrentMsg;
}

UInt64 TvrnWSConnection_Base_Net::GetPayLoadLength() {
  TvrnWSMsg* msg = GetWSMSG();
  return msg ? msg->PayLoadLength : 0;
}

bool TvrnWSConnection_Base_Net::ReadByte(Byte& aByte) {
  FScratch.clear();
  ReadBytes(FScratch, 1);
  if (FScratch.empty()) return false;
  aByte = FScratch[0];
  return true;
}

bool TvrnWSConnection_Base_Net::ReadingFrame() {
  switch (Transport()) {
    case trpTCP:
      switch (TCPEndOfFrameScanBuffer) {
        case eofScanNone: return false;
        case eofScanLatestBytes: return FDataMsg->StreamSize() > 0;
        case eofScanAllBytes: return !FDataMsg->ReadBuffer.empty();
      }
      return false;
    case trpRFC8441:
    case trpHTTP2: return false;
    default: break;
  }
  switch (Specification) {
    case spRFC6455: return FCurrentMsg && FCurrentMsg->State != rsFrameStart;
    case spHixie76: return FHixie76State != 0;
    case spRFC8441: return false;
  }
  return false;
}

void TvrnWSConnection_Base_Net::ProtocolError(const std::string& aMessage, Integer aCloseCode) {
  // The end of the connection is an event of the application's too.
  TEventScope scope(*this);
  DoCloseConnection(aMessage, aCloseCode);
}

bool TvrnWSConnection_Base_Net::WithinMaxSize(UInt64 aSize) const {
  return MaxMessageSize <= 0 || aSize <= static_cast<UInt64>(MaxMessageSize);
}

bool TvrnWSConnection_Base_Net::PerMessageCompressed() const {
  const TvrnWSExtension_PerMessage_Deflate* ext = Extensions()->PerMessage_Deflate();
  return ext->Active() && ext->MessageCompressed();
}

// ---------------------------------------------------------------------------------------------
// Dispatch by transport
// ---------------------------------------------------------------------------------------------

bool TvrnWSConnection_Base_Net::DoReadStep(bool aMaskRequired) {
  const TwsTransport transport = Transport();
  if (transport != trpTCP && transport != trpRFC8441 && transport != trpHTTP2 && Specification == spRFC6455)
    return DoReadRFC6455(aMaskRequired);
  return DoReadOtherStep(aMaskRequired);
}

[[gnu::noinline]] bool TvrnWSConnection_Base_Net::DoReadOtherStep(bool aMaskRequired) {
  switch (Transport()) {
    case trpTCP: return DoReadTCP();
    case trpRFC8441: return DoReadRFC8441();
    case trpHTTP2: {
      // The session's reader takes what it can; whether it took anything shows in the input.
      Integer before = BytesAvailable();
      DoReadHTTP2();
      return BytesAvailable() != before;
    }
    default: break;
  }
  switch (Specification) {
    case spRFC6455: return DoReadRFC6455(aMaskRequired);
    case spHixie76: return DoReadHixie76();
    // Nothing of it is read, but it must not stay buffered or the read loop never ends.
    case spRFC8441: return DoReadRFC8441();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// RFC 6455 reader
// ---------------------------------------------------------------------------------------------

// The size of the frame head at aData: the header, and the payload too when it is small and all
// there; 0 while the header has not all arrived.
static Integer MeasureFrameHead(const Byte* aData, Integer aSize) {
  if (aSize < 2) return 0;
  Integer head = (aData[1] & 0x80) ? 6 : 2;
  UInt64 length = aData[1] & 0x7F;
  const Integer width = length == 126 ? 2 : length == 127 ? 8 : 0;
  head += width;
  if (aSize < head) return 0;
  if (width > 0) {
    length = 0;
    for (Integer i = 0; i < width; ++i) length = (length << 8) | aData[2 + i];
  }
  if (length <= cSmallPayload && static_cast<UInt64>(aSize - head) >= length)
    return head + static_cast<Integer>(length);
  return head;
}

// One frame at most. A header that is all buffered is taken in one read, with a small payload
// that is there too, and parsed in one pass; otherwise each part of the header that is buffered
// is taken in one read and parsed, then as much payload as is buffered. Only the bytes that
// have not arrived yet leave the frame to a later step (the State fields say where it stands).
bool TvrnWSConnection_Base_Net::DoReadRFC6455(bool aMaskRequired) {
  if (Disconnected()) return false;
  TvrnWSMsg* msg = GetWSMSG();
  if (!msg) return false;
  if (msg->State == rsFrameStart && ReadWholeTextFrame(aMaskRequired)) return true;
  return DoReadRFC6455Parts(msg, aMaskRequired);
}

[[gnu::noinline]] bool TvrnWSConnection_Base_Net::DoReadRFC6455Parts(TvrnWSMsg* msg, bool aMaskRequired) {
  if (msg->State == rsFrameStart) {
    FScratch.clear();
    if (ReadMeasured(FScratch, &MeasureFrameHead) > 0) {
      ReadFrameInOnePass(FScratch, aMaskRequired);
      return true;
    }
  }
  bool took = false;
  while (msg->State < rsPayload) {
    Integer want = 0;
    switch (msg->State) {
      case rsFrameStart: want = 2; break;
      case rsLength: want = 1; break;
      case rsExtendedLength: want = (msg->PayLoad == pa16bits ? 2 : 8) - msg->PLState; break;
      // A small payload comes in the same read as the mask key.
      case rsMaskKey:
        want = 4 - msg->MaskIndex;
        if (msg->PayLoadLength <= cSmallPayload) want += static_cast<Integer>(msg->PayLoadLength);
        break;
      case rsPayload: break;
    }
    FScratch.clear();
    ReadBytes(FScratch, want);
    if (FScratch.empty()) return took;
    took = true;
    // Parsing may complete the frame (an empty payload), end the connection or switch to the
    // control message: the message in hand is looked up again after every byte.
    const TvrnFrameReadState startState = msg->State;
    for (size_t i = 0; i < FScratch.size(); ++i) {
      Byte b = FScratch[i];
      switch (msg->State) {
        case rsFrameStart: ReadFrameHeader(b); break;
        case rsLength: ReadLengthByte(b, aMaskRequired); break;
        case rsExtendedLength: ReadExtendedLength(b); break;
        case rsMaskKey: ReadMaskKey(b); break;
        case rsPayload:
          // Payload read together with the mask key.
          msg->ReadBuffer.insert(msg->ReadBuffer.end(), FScratch.begin() + static_cast<std::ptrdiff_t>(i),
                                 FScratch.end());
          PayloadTaken();
          return true;
      }
      if (Disconnected() || !FCurrentMsg) return true;
      msg = FCurrentMsg;
      // Done with this frame (an empty one was dispatched): the next frame is the next step's.
      if (msg->State == rsFrameStart && (startState != rsFrameStart || i > 0)) return true;
    }
    if (static_cast<Integer>(FScratch.size()) < want) return true;
  }
  return ReadPayload() || took;
}

// The common case, a text message in one frame that is all buffered, without the general
// reader's copies: the header is read where it lies and the payload unmasked straight into the
// text the application gets. Whatever the general reader would treat otherwise (a message in
// progress, fragments delivered as such, compression, a log, a 64-bit length, a frame over the
// size limit or one the peer should not have sent) is left to it.
bool TvrnWSConnection_Base_Net::ReadWholeTextFrame(bool aMaskRequired) {
  Integer size;
  const Byte* data = InputInPlace(size);
  // FIN, no RSV bit, text; masked exactly when the peer must mask.
  if (!data || size < 2 || data[0] != (0x80 | opText) || ((data[1] & 0x80) != 0) != aMaskRequired) return false;
  UInt64 length = data[1] & 0x7F;
  Integer head = 2;
  if (length == 126) {
    if (size < 4) return false;
    length = (static_cast<UInt64>(data[2]) << 8) | data[3];
    head = 4;
  } else if (length == 127) {
    return false;
  }
  if (aMaskRequired) head += 4;
  if (size < head || static_cast<UInt64>(size - head) < length) return false;
  TvrnWSMsg& msg = *FDataMsg;
  if (msg.OpCode != opNone || FragmentedMessages != frgOnlyBuffer || Extensions()->Compression() ||
      !WithinMaxSize(length) || MayLogReceived() || !IsBound())
    return false;
  // What the general reader leaves in the message while it is delivered, for handlers that look.
  if (CloseCode() != 0) {
    SetCloseCode(0);
    SetCloseReason("");
  }
  FCurrentMsg->Continuation = false;
  FCurrentMsg = &msg;
  msg.OpCode = opText;
  msg.Fragmented = false;
  msg.ReadMasked = aMaskRequired;
  msg.PayLoad = head == 2 || head == 6 ? pa7bits : pa16bits;
  msg.PLState = 0;
  msg.MaskIndex = 0;
  if (aMaskRequired) {
    std::memcpy(msg.MaskKey, data + head - 4, 4);
    msg.MaskIndex = 4;
  }
  msg.State = rsPayload;
  TAtExit clear([&msg] { msg.Clear(); });
  TTextBuffer buffer(*this);
  std::string& text = buffer.Text();
  // The kept text is cut or grown to the payload's length (only new room is filled) and then
  // written whole, unmasked on the way; plain ASCII needs no further UTF-8 check.
  text.resize(static_cast<size_t>(length));
  const bool ascii = MaskCopy(reinterpret_cast<uint8_t*>(text.data()), data + head, static_cast<size_t>(length),
                              aMaskRequired ? msg.MaskKey : nullptr);
  TakeInPlace(head + static_cast<Integer>(length));
  if (!ascii && !AcceptText(text)) return true;
  DeliverText(text);
  return true;
}

void TvrnWSConnection_Base_Net::ReadFrameInOnePass(const TIdBytes& aBytes, bool aMaskRequired) {
  const Byte* data = aBytes.data();
  const size_t size = aBytes.size();
  ReadFrameHeader(data[0]);
  if (Disconnected() || !FCurrentMsg || FCurrentMsg->State != rsLength) return;
  TvrnWSMsg* msg = FCurrentMsg;
  const bool masked = (data[1] & 0x80) != 0;
  if (!masked && aMaskRequired) return ProtocolError(RSNotMasked, cCloseProtocolError);
  if (masked && !aMaskRequired) return ProtocolError(RSMaskedFromServer, cCloseProtocolError);
  msg->ReadMasked = masked;
  size_t at = 2;
  const Byte length = data[1] & 0x7F;
  if (length < 126) {
    msg->PayLoad = pa7bits;
    msg->PayLoadLength = length;
  } else {
    if (IsControlOpCode(msg->OpCode)) return ProtocolError(RSControlFrameTooBig, cCloseProtocolError);
    msg->PayLoad = length == 126 ? pa16bits : pa64bits;
    const size_t width = length == 126 ? 2 : 8;
    UInt64 value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | data[at + i];
    msg->PayLoadLength = value;
    at += width;
  }
  msg->PLState = 0;
  if (!LengthAllowed(*msg)) return;
  msg->MaskIndex = 0;
  if (masked) {
    std::memcpy(msg->MaskKey, data + at, 4);
    msg->MaskIndex = 4;
    at += 4;
  }
  if (msg->PayLoadLength == 0) return FramePayloadComplete(*msg, msg->ReadBuffer);
  msg->State = rsPayload;
  if (at == size) return;
  msg->ReadBuffer.insert(msg->ReadBuffer.end(), data + at, data + size);
  PayloadTaken();
}

void TvrnWSConnection_Base_Net::ReadFrameHeader(Byte b) {
  if (CloseCode() != 0) {
    SetCloseCode(0);
    SetCloseReason("");
  }
  TvrnWSMsg* current = GetWSMSG();
  current->Continuation = false;
  TvrnWSMsg& data = *FDataMsg;
  switch (b & 0x0F) {
    case opContinuation:
      if (data.OpCode == opNone) return ProtocolError(RSUnfragmentedAfterContinuation, cCloseProtocolError);
      current = &data;
      current->Continuation = true;
      break;
    case opText:
    case opBinary:
      // A message is open while the data message has an opcode, whatever control frames came
      // in between.
      if (data.OpCode != opNone)
        return ProtocolError((b & 0x0F) == opText ? RSOpTextAfterContinuation : RSOpBinaryAfterContinuation,
                             cCloseProtocolError);
      data.OpCode = static_cast<TOpcode>(b & 0x0F);
      current = &data;
      break;
    case opClose:
    case opPing:
    case opPong:
      FControlMsg->OpCode = static_cast<TOpcode>(b & 0x0F);
      current = FControlMsg.get();
      break;
    default: return ProtocolError(RSInvalidOpCode, cCloseProtocolError);
  }
  FCurrentMsg = current;
  current->Fragmented = (b & 0x80) == 0;
  // RSV2 and RSV3 are never negotiated; RSV1 only by compression, on the frames it may mark.
  if (!Extensions()->ValidRSV(b)) return ProtocolError(RSInvalidRSV, cCloseProtocolError);
  Extensions()->DecodeHeader(b);
  if (current->Fragmented && IsControlOpCode(current->OpCode))
    return ProtocolError(RSControlFragmented, cCloseProtocolError);
  current->State = rsLength;
}

void TvrnWSConnection_Base_Net::ReadLengthByte(Byte b, bool aMaskRequired) {
  TvrnWSMsg* msg = FCurrentMsg;
  bool masked = (b & 0x80) != 0;
  if (!masked && aMaskRequired) return ProtocolError(RSNotMasked, cCloseProtocolError);
  if (masked && !aMaskRequired) return ProtocolError(RSMaskedFromServer, cCloseProtocolError);
  msg->ReadMasked = masked;
  msg->MaskIndex = 0;
  Byte length = b & 0x7F;
  if (length < 126) {
    msg->PayLoad = pa7bits;
    msg->PayLoadLength = length;
    LengthKnown();
    return;
  }
  if (IsControlOpCode(msg->OpCode)) return ProtocolError(RSControlFrameTooBig, cCloseProtocolError);
  msg->PayLoad = length == 126 ? pa16bits : pa64bits;
  msg->PayLoadLength = 0;
  msg->PLState = 0;
  msg->State = rsExtendedLength;
}

void TvrnWSConnection_Base_Net::ReadExtendedLength(Byte b) {
  TvrnWSMsg* msg = FCurrentMsg;
  msg->PayLoadLength = (msg->PayLoadLength << 8) | b;
  Integer lastByte = msg->PayLoad == pa16bits ? 1 : 7;
  if (msg->PLState == lastByte) LengthKnown();
  else ++msg->PLState;
}

bool TvrnWSConnection_Base_Net::LengthAllowed(const TvrnWSMsg& aMsg) {
  // The most significant bit of a 64-bit length must be 0.
  if (aMsg.PayLoadLength >> 63) {
    ProtocolError(RSInvalidPayloadLength, cCloseProtocolError);
    return false;
  }
  // What is buffered of the message plus this frame; for a compressed message the inflated
  // size is checked again when it is inflated.
  if (!IsControlOpCode(aMsg.OpCode) && !WithinMaxSize(static_cast<UInt64>(aMsg.StreamSize()) + aMsg.PayLoadLength)) {
    ProtocolError(RSMessageTooBig, cCloseTooBig);
    return false;
  }
  return true;
}

void TvrnWSConnection_Base_Net::LengthKnown() {
  TvrnWSMsg* msg = FCurrentMsg;
  if (!LengthAllowed(*msg)) return;
  if (msg->ReadMasked) {
    msg->State = rsMaskKey;
  } else if (msg->PayLoadLength == 0) {
    FramePayloadComplete(*msg, msg->ReadBuffer);
  } else {
    msg->State = rsPayload;
  }
}

void TvrnWSConnection_Base_Net::ReadMaskKey(Byte b) {
  TvrnWSMsg* msg = FCurrentMsg;
  msg->MaskKey[msg->MaskIndex++] = b;
  if (msg->MaskIndex < 4) return;
  if (msg->PayLoadLength == 0) FramePayloadComplete(*msg, msg->ReadBuffer);
  else msg->State = rsPayload;
}

bool TvrnWSConnection_Base_Net::ReadPayload() {
  TvrnWSMsg* msg = FCurrentMsg;
  UInt64 missing = msg->PayLoadLength - msg->ReadBuffer.size();
  auto want = static_cast<Integer>(std::min<UInt64>(missing, static_cast<UInt64>(std::max(ReadBufferSize, 1))));
  size_t before = msg->ReadBuffer.size();
  ReadBytes(msg->ReadBuffer, want);
  size_t got = msg->ReadBuffer.size() - before;
  if (got == 0) {
    // Nothing buffered is only the end when the transport is gone.
    if (!IsBound()) SetDisconnected(true);
    return false;
  }
  Assert(got <= missing, "The transport returned more bytes than asked for");
  PayloadTaken();
  return true;
}

void TvrnWSConnection_Base_Net::PayloadTaken() {
  TvrnWSMsg* msg = FCurrentMsg;
  if (msg->ReadBuffer.size() < msg->PayLoadLength) return;
  if (msg->ReadMasked) MaskBytes(msg->ReadBuffer.data(), msg->ReadBuffer.size(), msg->MaskKey);
  FramePayloadComplete(*msg, msg->ReadBuffer);
}

void TvrnWSConnection_Base_Net::FramePayloadComplete(TvrnWSMsg& aMsg, TIdBytes& aPayload) {
  if (aMsg.OpCode == opClose) {
    if (!CloseFramePayload(aPayload)) return;
  } else if (IsControlOpCode(aMsg.OpCode)) {
    aMsg.ClearStream();
    aMsg.Stream()->Bytes().swap(aPayload);
  } else if (!DataFramePayload(aMsg, aPayload)) {
    return;
  }
  aPayload.clear();
  aMsg.PayLoadLength = 0;
  if (IsBound()) DoFrameComplete();
}

bool TvrnWSConnection_Base_Net::DataFramePayload(TvrnWSMsg& aMsg, TIdBytes& aPayload) {
  // deflate-frame: each frame inflates on its own, within what is left of the allowance.
  if (Extensions()->PerFrameCompression()) {
    TBytesStream frame;
    frame.Bytes().swap(aPayload);
    if (!Inflate(frame, MaxMessageSize > 0 ? MaxMessageSize - aMsg.StreamSize() : INT64_MAX)) return false;
    frame.Bytes().swap(aPayload);
  }
  TBytesStream* stream = aMsg.Stream();
  if (stream->Size() == 0) {
    stream->Bytes().swap(aPayload);
  } else {
    stream->Seek(0, soEnd);
    if (!aPayload.empty()) stream->WriteBuffer(aPayload.data(), static_cast<int64_t>(aPayload.size()));
  }
  stream->Seek(0, soEnd);
  return true;
}

bool TvrnWSConnection_Base_Net::CloseFramePayload(const TIdBytes& aPayload) {
  if (aPayload.empty()) return true;
  if (aPayload.size() == 1) {
    ProtocolError(RSInvalidCloseLength, cCloseProtocolError);
    return false;
  }
  Integer code = (aPayload[0] << 8) | aPayload[1];
  SetCloseCode(code);
  // The code is checked whether or not a reason follows it.
  if (!ValidCloseCode(code)) {
    ProtocolError(RSInvalidCloseCode, cCloseProtocolError);
    return false;
  }
  if (aPayload.size() > 2) {
    std::string reason;
    if (!DecodeText(aPayload.data() + 2, aPayload.size() - 2, reason)) return false;
    SetCloseReason(reason);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Frame completion, fragments and dispatch
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_Net::DoFrameComplete() {
  TvrnWSMsg* msg = FCurrentMsg;
  if (IsControlOpCode(msg->OpCode)) {
    DoDispatchMessage();
    return;
  }
  bool final = !msg->Fragmented;
  if (FragmentedMessages == frgOnlyBuffer) {
    if (final) {
      DoDispatchMessage();
    } else {
      msg->State = rsFrameStart;
      msg->PLState = 0;
    }
    return;
  }
  DoFragment();
  if (final && FragmentedMessages == frgAll && !Disconnected()) DoDispatchMessage();
}

void TvrnWSConnection_Base_Net::DoFragment() {
  TvrnWSMsg& msg = *FDataMsg;
  bool final = !msg.Fragmented;
  msg.State = rsFrameStart;
  msg.PLState = 0;
  // The fragments of a permessage-deflate message are one deflate stream that only inflates
  // whole: such a message is delivered once, as its final fragment.
  if (PerMessageCompressed()) {
    if (!final) return;
    if (!InflateMessage(msg)) return;
  }
  bool onlyFragments = FragmentedMessages == frgOnlyFragmented;
  // frgOnlyFragmented: each event carries one frame, and a finished message leaves no trace
  // (a continuation frame after it has no message to continue).
  TAtExit after([&] {
    if (!onlyFragments) return;
    if (final) msg.Clear();
    else msg.ClearStream();
  });
  TBytesStream* stream = msg.Stream();
  stream->SetPosition(0);
  if (OnFragmented) {
    TEventScope scope(*this);
    OnFragmented(this, *stream, msg.OpCode, !final);
  }
  stream->Seek(0, soEnd);
}

bool TvrnWSConnection_Base_Net::InflateMessage(TvrnWSMsg& aMsg) {
  if (aMsg.Inflated || !Extensions()->Compression() || Extensions()->PerFrameCompression()) return true;
  if (!Inflate(*aMsg.Stream(), MaxMessageSize > 0 ? MaxMessageSize : INT64_MAX)) return false;
  aMsg.Inflated = true;
  return true;
}

bool TvrnWSConnection_Base_Net::Inflate(TStream& aStream, Int64 aMaxSize) {
  try {
    Extensions()->ReadStream(aStream, aMaxSize);
    return true;
  } catch (const TvrnWSMessageTooBig&) {
    ProtocolError(RSMessageTooBig, cCloseTooBig);
  } catch (const TvrnWSException& e) {
    ProtocolError(e.Message(), cCloseProtocolError);
  }
  return false;
}

void TvrnWSConnection_Base_Net::DoDispatchMessage() {
  TvrnWSMsg* msg = FCurrentMsg;
  // Handlers get the message's own stream: it is cleared when they return.
  TAtExit clear([msg] { msg->Clear(); });
  if (!IsControlOpCode(msg->OpCode) && !InflateMessage(*msg)) return;
  TBytesStream* stream = msg->Stream();
  stream->SetPosition(0);
  DoLogRecvMessage(msg->OpCode, stream);
  switch (msg->OpCode) {
    case opText: {
      // The connection's text buffer, taken out for the call: a message delivered from inside
      // the handler would only use a new one.
      TTextBuffer buffer(*this);
      std::string& text = buffer.Text();
      if (!DecodeText(stream->Memory(), static_cast<size_t>(stream->Size()), text)) return;
      DeliverText(text);
      break;
    }
    case opBinary:
      if (OnBinary) {
        TEventScope scope(*this);
        OnBinary(this, *stream);
      }
      break;
    case opClose: {
      FPeerCloseRead.store(true, std::memory_order_release);
      TEventScope scope(*this);
      CloseReceived();
      break;
    }
    case opPing: DoWriteStream(stream, opPong, false); break;
    case opPong: HandlePong(*msg); break;
    default: break;
  }
}

void TvrnWSConnection_Base_Net::DeliverText(const std::string& aText) {
  if (OnMessage) {
    TEventScope scope(*this);
    OnMessage(this, aText);
  }
}

void TvrnWSConnection_Base_Net::TTextBuffer::DropLargeText() { std::string().swap(FConnection.FText); }

// A pong that answers a ping of ours clears that ping and every older one (their pongs will not
// come now); any other pong, a heartbeat the peer sends unasked, is only noted.
void TvrnWSConnection_Base_Net::HandlePong(TvrnWSMsg& aMsg) {
  TBytesStream* stream = aMsg.Stream();
  std::string text(stream->Bytes().begin(), stream->Bytes().end());
  bool answered = false;
  {
    TvrnThreadListQueuePings::TLocked pings(*FQueuePings);
    int found = -1;
    for (int i = 0; i < pings.Count() && found < 0; ++i)
      if (pings[i]->Text == text) found = i;
    if (found >= 0) {
      for (int i = 0; i <= found; ++i) FreeObject(pings[i]);
      pings->Vector().erase(pings->Vector().begin(), pings->Vector().begin() + found + 1);
      answered = true;
    }
  }
  PongReceived(text, answered);
}

// ---------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------

bool TvrnWSConnection_Base_Net::IsValidUTF8(const uint8_t* aData, size_t aSize) {
  // A short text of plain ASCII, the common case, in one or two overlapping words.
  if (aSize >= 4 && aSize <= 8) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, aData, 4);
    std::memcpy(&tail, aData + aSize - 4, 4);
    if (((head | tail) & 0x80808080u) == 0) return true;
  }
  size_t i = 0;
  while (i < aSize) {
    if (i + 8 <= aSize) {
      uint64_t block;
      std::memcpy(&block, aData + i, 8);
      if ((block & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = aData[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // RFC 3629 well-formed sequences: the second byte's range depends on the lead byte.
    size_t more;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2;
      lo = 0xA0;
    } else if (c == 0xED) {
      more = 2;
      hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      more = 2;
    } else if (c == 0xF0) {
      more = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3;
      hi = 0x8F;
    } else {
      return false;
    }
    if (aSize - i - 1 < more) return false;
    if (aData[i + 1] < lo || aData[i + 1] > hi) return false;
    for (size_t k = 2; k <= more; ++k)
      if ((aData[i + k] & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

bool TvrnWSConnection_Base_Net::IsValidUTF8(TStream* aStream) {
  if (!ValidateUTF8 || !aStream || aStream->Size() == 0) return true;
  TvrnStreamBytes bytes(aStream);
  return IsValidUTF8(bytes.Data, bytes.Size);
}

bool TvrnWSConnection_Base_Net::DecodeText(const uint8_t* aData, size_t aSize, std::string& aText) {
  if (aSize) aText.assign(reinterpret_cast<const char*>(aData), aSize);
  else aText.clear();
  return AcceptText(aText);
}

bool TvrnWSConnection_Base_Net::AcceptText(std::string& aText) {
  if (IsValidUTF8(reinterpret_cast<const uint8_t*>(aText.data()), aText.size())) return true;
  // Text that is not UTF-8 fails the connection (RFC 6455 8.1), whatever ValidateUTF8 says and
  // wherever the bad byte is, a sequence cut by the end included; none of it is delivered.
  aText.clear();
  ProtocolError(RSInvalidUTF8, cCloseInvalidData);
  return false;
}

std::string TvrnWSConnection_Base_Net::DecodeUTF8Stream(TStream* aStream) {
  TvrnStreamBytes bytes(aStream);
  std::string text;
  DecodeText(bytes.Data, bytes.Size, text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Hixie-76, raw TCP and RFC 8441 readers
// ---------------------------------------------------------------------------------------------

void TvrnWSConnection_Base_Net::ResetHixie76Reader() {
  FHixie76State = 0;
  FHixie76Stream.reset();
}

// States: 0 between frames, 1 inside a text frame, 2 after an FF that may start the close.
bool TvrnWSConnection_Base_Net::DoReadHixie76() {
  Byte b;
  if (!ReadByte(b)) return false;
  switch (FHixie76State) {
    case 0:
      if (b == 0x00) FHixie76State = 1;
      else if (b == 0xFF) FHixie76State = 2;
      return true;
    case 2:
      FHixie76State = 0;
      if (b == 0x00) DoWriteHixie76("", opClose);
      return true;
    default:
      break;
  }
  if (b != 0xFF) {
    if (!FHixie76Stream) FHixie76Stream = MakeOwned<TBytesStream>();
    if (!WithinMaxSize(static_cast<UInt64>(FHixie76Stream->Size()) + 1)) {
      ProtocolError(RSMessageTooBig, cCloseTooBig);
      return true;
    }
    FHixie76Stream->Bytes().push_back(b);
    return true;
  }
  TIdBytes bytes;
  if (FHixie76Stream) bytes.swap(FHixie76Stream->Bytes());
  FHixie76Stream.reset();
  FHixie76State = 0;
  std::string text;
  if (!bytes.empty() && !DecodeText(bytes.data(), bytes.size(), text)) return true;
  if (OnMessage) {
    TEventScope scope(*this);
    OnMessage(this, text);
  }
  return true;
}

void TvrnWSConnection_Base_Net::DeliverRaw(TvrnWSMsg& aMsg) {
  TAtExit clear([&aMsg] { aMsg.ClearStream(); });
  TBytesStream* stream = aMsg.Stream();
  stream->SetPosition(0);
  if (OnBinary) {
    TEventScope scope(*this);
    OnBinary(this, *stream);
  }
}

bool TvrnWSConnection_Base_Net::DoReadTCP() {
  TIdBytes input;
  ReadBytes(input, -1);
  if (input.empty()) return false;
  DoReadTCPInput(input);
  return true;
}

void TvrnWSConnection_Base_Net::DoReadTCPInput(TIdBytes& aInput) {
  TvrnWSMsg& msg = *FDataMsg;
  const TIdBytes& marker = TCPEndOfFrame;
  switch (TCPEndOfFrameScanBuffer) {
    case eofScanNone:
      msg.ClearStream();
      msg.Stream()->Bytes().swap(aInput);
      DeliverRaw(msg);
      return;
    case eofScanLatestBytes: {
      TBytesStream* stream = msg.Stream();
      if (!WithinMaxSize(static_cast<UInt64>(stream->Size()) + aInput.size()))
        return ProtocolError(RSMessageTooBig, cCloseTooBig);
      stream->Bytes().insert(stream->Bytes().end(), aInput.begin(), aInput.end());
      // Only the end of this read is looked at: a marker split over two reads is missed.
      if (!marker.empty() && aInput.size() >= marker.size() &&
          std::equal(marker.begin(), marker.end(), aInput.end() - static_cast<std::ptrdiff_t>(marker.size())))
        DeliverRaw(msg);
      return;
    }
    case eofScanAllBytes: {
      if (!WithinMaxSize(msg.ReadBuffer.size() + aInput.size())) return ProtocolError(RSMessageTooBig, cCloseTooBig);
      msg.ReadBuffer.insert(msg.ReadBuffer.end(), aInput.begin(), aInput.end());
      if (marker.empty()) return;
      for (;;) {
        auto found = std::search(msg.ReadBuffer.begin(), msg.ReadBuffer.end(), marker.begin(), marker.end());
        if (found == msg.ReadBuffer.end()) return;
        auto end = found + static_cast<std::ptrdiff_t>(marker.size());
        TIdBytes rest(end, msg.ReadBuffer.end());
        msg.ReadBuffer.erase(end, msg.ReadBuffer.end());
        msg.ClearStream();
        msg.Stream()->Bytes().swap(msg.ReadBuffer);
        msg.ReadBuffer.swap(rest);
        DeliverRaw(msg);
        if (Disconnected()) return;
      }
    }
  }
}

bool TvrnWSConnection_Base_Net::DoReadRFC8441() {
  if (HTTP2TunnelStream() != 0) {
    // The transport's bytes go through the HTTP/2 reader; the tunnel's DATA is WebSocket.
    Integer before = RawBytesAvailable();
    TunnelPump();
    bool took = RawBytesAvailable() != before;
    if (!Disconnected() && HTTP2TunnelStream() != 0 && BytesAvailable() > 0) took = DoReadRFC6455(!Masked) || took;
    return took;
  }
  FScratch.clear();
  ReadBytes(FScratch, -1);
  bool took = !FScratch.empty();
  FScratch.clear();
  return took;
}

}  // namespace vrn
