/*
 * Reads pull bytes from the transport into one input buffer and take lines, numbers, text and
 * streams out of it; writes encode values to bytes and send them at once or gather them in a write
 * buffer first. A read that needs more bytes goes through FillInputBuffer, which passes them
 * through the intercept if one is set. Ordinary writes end in WriteDirect, while WriteStraight
 * bypasses intercept and write buffer and declines when either is in use. The opened flag, the
 * graceful-close flag and the unread input together decide whether work goes on or raises. A
 * locked registry of handler classes creates handlers by base type.
 */
#include "transport/io/io_handler.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/socket_errors.h"
#include "rtl/strings.h"
#include "transport/core/base_component.h"
#include "transport/core/global.h"
#include "transport/io/intercept.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Class references and the registry
// ---------------------------------------------------------------------------------------------

std::string IdTypeName(const std::type_info& AType) {
  // The demangler hands back a malloc'd string or null, hence the plain free below, which accepts
  // both. When it fails, the raw type name is used instead.
  int status = 0;
  char* demangled = abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : AType.name();
  std::free(demangled);
  // Cutting after the last "::" turns "vrn::TIdIOHandler" into "TIdIOHandler"; a name without a
  // scope is returned whole.
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

bool IOHandlerClassInheritsFrom(TIdIOHandlerClass AClass, TIdIOHandlerClass ABase) {
  // Ancestry is tested by giving the thrower of AClass to the catcher of ABase, so the order of
  // the two matters. A null on either side counts as no relation and is never dereferenced.
  return AClass && ABase && ABase->CatchesPointer(AClass->ThrowPointer);
}

namespace {

// Lock guards both other fields. Classes keeps the order of registration, which TryMakeIOHandler
// walks backwards.
struct TIOHandlerRegistry {
  std::mutex Lock;
  std::vector<TIdIOHandlerClass> Classes;
  TIdIOHandlerClass Default = nullptr;
};

TIOHandlerRegistry& Registry() {
  // A function-local static is built on first use, so a class registered during static
  // initialisation of another unit still finds the registry ready. The language makes that first
  // construction thread-safe.
  static TIOHandlerRegistry registry;
  return registry;
}

[[noreturn]] void RaiseNotInstalled(const std::string& AClassName) {
  throw EIdException(FormatInvariant(RSIOHandlerTypeNotInstalled, {AClassName}));
}

// Big-endian bytes of the low AWidth bytes of AValue.
TIdBytes NetworkBytes(UInt64 AValue, int AWidth) {
  TIdBytes bytes(static_cast<size_t>(AWidth));
  // Filled from the last byte back: 0x1234 with a width of 2 puts 0x34 at index 1, shifts right by
  // 8 and puts 0x12 at index 0.
  for (int i = AWidth - 1; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<Byte>(AValue);
    AValue >>= 8;
  }
  return bytes;
}

UInt64 FromNetworkBytes(const TIdBytes& ABytes, int AWidth) {
  UInt64 value = 0;
  // The first byte is the most significant: 0x12 then 0x34 gives 0x12, then 0x12 shifted left by 8
  // and joined with 0x34, which is 0x1234. ABytes must hold at least AWidth bytes, as no length is
  // checked here.
  for (int i = 0; i < AWidth; ++i) value = (value << 8) | ABytes[static_cast<size_t>(i)];
  return value;
}

}  // namespace

void TIdIOHandler::RegisterIOHandler(TIdIOHandlerClass AClass) {
  TIOHandlerRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  // A repeated registration is ignored, and it does not move the class up in precedence either.
  if (std::find(r.Classes.begin(), r.Classes.end(), AClass) == r.Classes.end()) r.Classes.push_back(AClass);
}

void TIdIOHandler::SetDefaultClass(TIdIOHandlerClass AClass) {
  {
    // The inner block drops the lock before RegisterIOHandler takes it again. The mutex is not
    // recursive, so holding it across that call would hang the thread.
    TIOHandlerRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.Lock);
    r.Default = AClass;
  }
  RegisterIOHandler(AClass);
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  TIdIOHandlerClass cls;
  {
    TIOHandlerRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.Lock);
    // Only the pointer is fetched under the lock. Create runs after its release, so a constructor
    // may itself use the registry.
    cls = r.Default;
  }
  if (!cls || !cls->Create) RaiseNotInstalled(cls ? cls->ClassName : "TIdIOHandler");
  return cls->Create(AOwner);
}

TIdIOHandler* TIdIOHandler::TryMakeIOHandler(TIdIOHandlerClass ABaseType, TComponent* AOwner) {
  (void)AOwner;  // the instance is the caller's, not the owner's
  std::vector<TIdIOHandlerClass> classes;
  {
    TIOHandlerRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.Lock);
    // A copy of the list is searched, which keeps the type tests and Create outside the lock and
    // is unaffected by registrations made meanwhile.
    classes = r.Classes;
  }
  // The newest registration wins: if A and then B were registered and both derive from ABaseType,
  // B is made. A class without Create is passed over, and a null ABaseType matches nothing.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it)
    if ((*it)->Create && IOHandlerClassInheritsFrom(*it, ABaseType)) return (*it)->Create(nullptr);
  return nullptr;
}

TIdIOHandler* TIdIOHandler::MakeIOHandler(TIdIOHandlerClass ABaseType, TComponent* AOwner) {
  TIdIOHandler* handler = TryMakeIOHandler(ABaseType, AOwner);
  // The fixed name covers a null base type, which leads here because it matches no class and has
  // no name to read.
  if (!handler) RaiseNotInstalled(ABaseType ? ABaseType->ClassName : "TIdIOHandler");
  return handler;
}

// ---------------------------------------------------------------------------------------------
// Construction and state
// ---------------------------------------------------------------------------------------------

void TIdIOHandler::PrepareComponent() {
  TIdComponent::PrepareComponent();
  FMaxLineLength = IdMaxLineLengthDefault;
  FMaxLineAction = maException;
  FRecvBufferSize = IdRecvBufferSizeDefault;
  FSendBufferSize = IdSendBufferSizeDefault;
  FConnectTimeout = 0;
  FReadTimeout = IdTimeoutDefault;
  FLargeStream = false;
  FMaxCapturedLines = IdMaxCapturedLinesDefault;
  FDefStringEncoding = SharedDefaultEncoding();
  // Read progress is counted as bytes are consumed, not as they arrive.
  FInputBuffer = std::make_unique<TIdBuffer>(
      TIdBufferBytesRemoved([this](TObject*, Integer ABytes) { DoWork(wmRead, ABytes); }));
}

TIdIOHandler::~TIdIOHandler() = default;

void TIdIOHandler::BeforeDestruction() {
  try {
    Close();
  } catch (...) {
    // Going away anyway; an intercept that fails to hear of it changes nothing.
  }
  TIdComponent::BeforeDestruction();
}

void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

// Keeps the free notification paired with the pointer: it is withdrawn from the old intercept and
// requested from the new one, so that Notification can clear FIntercept if the intercept is
// destroyed first. Null just detaches.
void TIdIOHandler::AssignIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = AValue;
  if (FIntercept) FIntercept->FreeNotification(this);
}

void TIdIOHandler::SetDefStringEncoding(const IIdTextEncodingPtr& AValue) {
  FDefStringEncoding = AValue ? AValue : SharedDefaultEncoding();
}

// The caller's encoding comes first, then the handler's default, then ASCII. The result is a
// reference to the one picked and not a copy, so a caller's argument must stay alive as long as
// the result is used.
const IIdTextEncodingPtr& TIdIOHandler::TextEncoding(const IIdTextEncodingPtr& AByteEncoding) const {
  if (AByteEncoding) return AByteEncoding;
  if (FDefStringEncoding) return FDefStringEncoding;
  return SharedASCIIEncoding();
}

// Zero has two meanings here. As an argument it passes through and asks for no waiting, but as
// FReadTimeout it means no limit, like IdTimeoutDefault. With FReadTimeout at 5000, a call with
// IdTimeoutDefault waits up to 5000.
Integer TIdIOHandler::ResolveTimeout(Integer ATimeout) const {
  if (ATimeout != IdTimeoutDefault) return ATimeout;
  return FReadTimeout == IdTimeoutDefault || FReadTimeout == 0 ? IdTimeoutInfinite : FReadTimeout;
}

void TIdIOHandler::Open() {
  // Leftovers of an earlier connection are dropped before the handler counts as open, so the first
  // read can't return bytes from the previous peer and no old output is sent to the new one.
  SetClosedGracefully(false);
  WriteBufferClear();
  FInputBuffer->Clear();
  SetOpened(true);
}

void TIdIOHandler::Close() {
  // The intercept hears of the close while the handler still counts as open. Gathered but unsent
  // output is dropped below, whereas the input buffer is left alone so that received bytes can
  // still be read; Open clears it.
  if (FIntercept) FIntercept->Disconnect();
  SetOpened(false);
  WriteBufferClear();
}

void TIdIOHandler::CloseGracefully() { SetClosedGracefully(true); }

bool TIdIOHandler::Readable(Integer AMSec) {
  (void)AMSec;
  // The base has no source to wait on. Until a descendant overrides this, a read with a limited
  // time-out is reported as timed out by ReadDataFromSourceWithin.
  return false;
}

bool TIdIOHandler::Connected() {
  CheckForDisconnect(false, false);
  // Unread input keeps a closed connection counted as connected until it is consumed.
  return Opened() && ((!ClosedGracefully() && FInputBuffer) || !InputBufferIsEmpty());
}

// ---------------------------------------------------------------------------------------------
// The read step
// ---------------------------------------------------------------------------------------------

Integer TIdIOHandler::ReadDataFromSourceWithin(TIdBytes& VBuffer, Integer ATimeout) {
  // Without a limit the read itself waits (and wakes on a close from another thread), so the
  // readiness wait would only cost a system call per read.
  if (ATimeout >= 0 && !Readable(ATimeout)) return IdReadTimedOut;
  return ReadDataFromSource(VBuffer);
}

Integer TIdIOHandler::FillInputBuffer(bool ARaiseExceptionIfDisconnected, Integer ATimeout,
                                      bool ARaiseExceptionOnTimeout) {
  // Both paths below take the time-out as final, so IdTimeoutDefault has to be turned into a real
  // limit here.
  ATimeout = ResolveTimeout(ATimeout);
  // Nothing to see the bytes on their way: straight from the socket into the input buffer. While
  // the socket is open and not closed gracefully, the checks before the first read have nothing
  // to do, and a read that brought data has shown the connection alive: only a read that failed
  // or found the end goes the general way (FillInputBufferAfter, kept apart so that this path
  // sets up no more than it uses).
  if (!FIntercept && ReceivesStraightNow() && Opened() && !ClosedGracefully() && TransportAvailable()) {
    // At least one byte is requested, since a buffer size of 0 would produce an empty read that
    // looks like the peer's end.
    const Integer want = std::max<Integer>(FRecvBufferSize, 1);
    const Integer count = ReceiveStraightWithin(FInputBuffer->ReceiveRoom(want), want, ATimeout);
    FTransportReads.fetch_add(1, std::memory_order_relaxed);
    if (count > 0) {
      // Makes the bytes placed in the room from ReceiveRoom part of the input. On any other
      // outcome nothing is committed and the buffer's content stays as it was.
      FInputBuffer->Received(count);
      return count;
    }
    return FillInputBufferAfter(ARaiseExceptionIfDisconnected, ATimeout, ARaiseExceptionOnTimeout, true, count);
  }
  return FillInputBufferAfter(ARaiseExceptionIfDisconnected, ATimeout, ARaiseExceptionOnTimeout, false, 0);
}

// The general read step. With AStraight the first pass uses ACount, the outcome of a straight read
// already made, and later passes read through the chunk buffer. Returns the number of bytes added
// to the input buffer, 0 when the input has ended, or -1 for a time-out the caller did not want
// raised.
Integer TIdIOHandler::FillInputBufferAfter(bool ARaiseExceptionIfDisconnected, Integer ATimeout,
                                           bool ARaiseExceptionOnTimeout, bool AStraight, Integer ACount) {
  const Integer want = std::max<Integer>(FRecvBufferSize, 1);
  bool straight = AStraight;
  Integer count = ACount;
  if (straight) {
    if (count == IdReadTimedOut) {
      if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
      return -1;
    }
  } else {
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    // A transport kept past the peer's end has nothing more to read: its end is the answer.
    if (InputEndedOnly()) return 0;
    if (!TransportAvailable()) {
      if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
      return 0;
    }
  }
  do {
    // Bytes the transport gave but an intercept kept to itself are no close.
    bool swallowed = false;
    if (straight) {
      // The straight read's outcome, taken once.
      straight = false;
    } else if (Opened()) {
      count = 0;
      if (TransportAvailable()) {
        // The chunk buffer is kept between calls and rebuilt only when the wanted size changes,
        // which saves zeroing it for each read.
        if (FRecvChunk.size() != static_cast<size_t>(want)) FRecvChunk.assign(static_cast<size_t>(want), 0);
        count = ReadDataFromSourceWithin(FRecvChunk, ATimeout);
        FTransportReads.fetch_add(1, std::memory_order_relaxed);
        if (count == IdReadTimedOut) {
          if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
          return -1;
        }
        if (count > 0) {
          if (FIntercept) {
            // The intercept gets a chunk cut to the received length and may change both its bytes
            // and its size. If 100 bytes come in and it leaves 60, then 60 are buffered and
            // returned; if it leaves none, the loop reads again.
            TIdBytes chunk(FRecvChunk.begin(), FRecvChunk.begin() + count);
            FIntercept->Receive(chunk);
            count = static_cast<Integer>(chunk.size());
            swallowed = count == 0;
            if (count > 0) FInputBuffer->Write(chunk);
          } else {
            FInputBuffer->Write(FRecvChunk, count, 0);
          }
        }
      } else if (ARaiseExceptionIfDisconnected) {
        throw EIdClosedSocket(RSClosedSocket);
      }
    } else {
      count = 0;
      if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
    }
    if (count < 0) {
      Integer code = CheckIOResult(count);
      // A time-out reported by the socket itself is handled like one from the readiness wait: the
      // connection stays open and the caller may try again.
      if (code == WSAETIMEDOUT) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      }
      SetClosedGracefully(true);
      Close();
      // Unread input holds this error back, so that a caller can first consume what arrived before
      // the failure. With an empty buffer there is nothing left to wait for and the code is
      // raised.
      if (ARaiseExceptionIfDisconnected && InputBufferIsEmpty()) RaiseIOError(code);
      count = 0;
    }
    // A read of zero bytes marks the peer's end. A chunk emptied by the intercept is excepted,
    // because treating it as a close would cut off a live connection.
    if (count == 0 && !swallowed) SetClosedGracefully(true);
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  } while (count == 0 && TransportAvailable() && !InputEndedOnly());
  return count;
}

// Tells whether a read within ATimeout brought new bytes. Input that was already buffered does not
// count, so a caller has to look at the buffer separately.
bool TIdIOHandler::CheckForDataOnSource(Integer ATimeout) {
  if (!FInputBuffer) return false;
  try {
    // A closed handler has nothing more to give; an open one is read at once, and a peer that
    // has gone shows in that read.
    if (!Opened()) return false;
    return FillInputBuffer(false, ATimeout, false) > 0;
  } catch (const EIdConnClosedGracefully&) {
    // Closed by another thread between the checks: no data, and no error either.
    return false;
  } catch (const EIdSocketError& e) {
    // A reset or an abort ends the connection as a close does.
    const Integer code = e.LastError();
    if (code != WSAECONNRESET && code != WSAECONNABORTED && code != WSAESHUTDOWN) throw;
    // Closing leaves the input buffer untouched, so what came before the reset can still be read.
    SetClosedGracefully(true);
    Close();
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, Integer AByteCount, bool AAppend) {
  Assert(FInputBuffer != nullptr, "The I/O handler has no input buffer");
  // The count picks the mode: positive waits for exactly that many bytes, negative takes whatever
  // is there and makes one read attempt if nothing is, and 0 returns with VBuffer unchanged even
  // when AAppend is false.
  if (AByteCount > 0) {
    // Nothing is extracted until the full count is present, so a time-out leaves the partial bytes
    // for a later call. With 3 bytes buffered and 8 wanted, reading goes on to a size of 8 or
    // more, and the surplus stays buffered. The disconnect check ignores the buffer because a
    // short remainder cannot meet the request.
    while (FInputBuffer->Size() < AByteCount) {
      if (FillInputBuffer(false, IdTimeoutDefault, true) > 0 && FInputBuffer->Size() >= AByteCount) break;
      CheckForDisconnect(true, true);
    }
    FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend);
  } else if (AByteCount < 0) {
    if (FInputBuffer->Size() == 0) {
      FillInputBuffer(false, IdTimeoutDefault, false);  // ReadTimeout, with 0 meaning no limit
      CheckForDisconnect(true, true);
    }
    if (FInputBuffer->Size() > 0) FInputBuffer->ExtractToBytes(VBuffer, -1, AAppend);
  }
}

std::string TIdIOHandler::ReadLn(const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(LF, IdTimeoutDefault, -1, AByteEncoding);
}

std::string TIdIOHandler::ReadLn(const std::string& ATerminator, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLn(ATerminator, IdTimeoutDefault, -1, AByteEncoding);
}

// Searches the input buffer for the terminator and reads more until it turns up or a limit is hit.
// A time-out returns an empty string with FReadLnTimedout set and leaves the bytes buffered;
// callers must test the flag to tell this from an empty line.
std::string TIdIOHandler::ReadLn(const std::string& ATerminator, Integer ATimeout, Integer AMaxLineLength,
                                 const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& enc = TextEncoding(AByteEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  const std::string terminator = ATerminator.empty() ? std::string(LF) : ATerminator;
  const bool lfOnly = terminator == LF;
  // The buffer holds raw bytes, so the terminator is searched for in its encoded form and its
  // length is counted in bytes.
  const TIdBytes term = TextToBytes(terminator, enc);
  const Integer termLen = static_cast<Integer>(term.size());
  FReadLnSplit = false;
  FReadLnTimedout = false;
  const UInt64 start = ReadTickCount64();
  Integer searchFrom = 0;
  Integer found = -1;
  for (;;) {
    Integer size = FInputBuffer->Size();
    if (size > 0) {
      found = searchFrom < size ? FInputBuffer->IndexOf(term, searchFrom) : -1;
      // The next search starts early enough to find a terminator split across two reads.
      searchFrom = std::max(size - termLen + 1, 0);
    }
    // Without a match, searchFrom is the earliest place a terminator could still start. With a
    // limit of 100 and a 2-byte terminator, 101 buffered bytes give 100, which may still become a
    // line of exactly 100; 102 give 101, which is too long.
    if (AMaxLineLength > 0 && (found > AMaxLineLength || (found == -1 && searchFrom > AMaxLineLength))) {
      if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded(RSReadLnMaxLineLengthExceeded);
      FReadLnSplit = true;
      // The first AMaxLineLength bytes are returned as a piece, and the rest, with its terminator,
      // stays buffered for the next call.
      return FInputBuffer->ExtractToString(AMaxLineLength, enc);
    }
    if (found >= 0) break;
    CheckForDisconnect(true, true);
    // There are two ways to time out: one read waited its full time without data, or reads kept
    // bringing bytes until the time since the start was used up. The second stops a slow trickle
    // from renewing the limit with each byte.
    if (FillInputBuffer(true, ATimeout, false) == -1) FReadLnTimedout = true;
    else if (ATimeout >= 0 && TicksSince64(start) >= static_cast<UInt64>(ATimeout)) FReadLnTimedout = true;
    if (FReadLnTimedout) return "";
  }
  TIdBytes line;
  FInputBuffer->ExtractToBytes(line, found + termLen, false);
  Integer lineLen = found;
  // A CR before the LF is dropped only when the terminator is the plain LF. For "abc\r\n" found is
  // 4, the byte at index 3 is the CR, and the length falls to 3. The test for found > 0 keeps an
  // empty line from indexing before the start.
  if (lfOnly && found > 0 && line[static_cast<size_t>(found - 1)] == '\r') --lineLen;
  return BytesToText(line, 0, lineLen, enc);
}

std::string TIdIOHandler::ReadLnSplit(bool& AWasSplit, const std::string& ATerminator, Integer ATimeout,
                                      Integer AMaxLineLength, const IIdTextEncodingPtr& AByteEncoding) {
  // Splitting is a setting of the handler and not a parameter of ReadLn, so it is switched for
  // this call and put back on both exits. AWasSplit is left untouched when ReadLn throws.
  TIdMaxLineAction saved = FMaxLineAction;
  FMaxLineAction = maSplit;
  std::string line;
  try {
    line = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding);
  } catch (...) {
    FMaxLineAction = saved;
    throw;
  }
  FMaxLineAction = saved;
  AWasSplit = FReadLnSplit;
  return line;
}

std::string TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding) {
  return ReadLnRFC(VMsgEnd, LF, ".", AByteEncoding);
}

std::string TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator, const std::string& ADelim,
                                    const IIdTextEncodingPtr& AByteEncoding) {
  std::string line = ReadLn(ALineTerminator, AByteEncoding);
  // The delimiter is compared before the leading dot is removed. With the default "." a lone dot
  // ends the message, while ".." is a text line that becomes ".".
  VMsgEnd = line == ADelim;
  if (!VMsgEnd && StartsStr("..", line)) line.erase(0, 1);
  return line;
}

std::string TIdIOHandler::ReadLnWait(Integer AFailCount, const IIdTextEncodingPtr& AByteEncoding) {
  // An AFailCount of 3 reads at most three lines; lines that are blank after trimming use up an
  // attempt. A time-out raises at once instead of counting as a blank line, and a count of 0 or
  // less raises without reading.
  for (Integer attempts = 0; attempts < AFailCount; ++attempts) {
    std::string line = Trim(ReadLn(AByteEncoding));
    if (!line.empty()) return line;
    if (FReadLnTimedout) throw EIdReadTimeout(RSReadTimeout);
  }
  throw EIdReadLnWaitMaxAttemptsExceeded(RSReadLnWaitMaxAttemptsExceeded);
}

char16_t TIdIOHandler::ReadChar(const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& enc = TextEncoding(AByteEncoding);
  const Integer maxBytes = std::max<Integer>(enc->GetMaxByteCount(2), 1);
  TIdBytes bytes;
  // Bytes are added one by one and the whole sequence is decoded again each time. In UTF-8, 0xC3
  // alone is incomplete, so 0xA9 is read too and the pair gives one character. maxBytes bounds how
  // much an undecodable sequence can consume.
  for (Integer i = 0; i < maxBytes; ++i) {
    bytes.push_back(ReadByte());
    TIdWideChars chars = enc->GetChars(bytes);
    if (chars.empty() || std::find(chars.begin(), chars.end(), u'\uFFFD') != chars.end()) continue;
    // The peer chose these bytes: anything but one character is its error, not ours.
    if (chars.size() != 1) break;
    return chars[0];
  }
  // Also reached when the bytes decode to more than one UTF-16 unit, such as a surrogate pair. The
  // bytes read so far are already consumed.
  throw EIdException(RSInvalidCharSequence);
}

Byte TIdIOHandler::ReadByte() {
  TIdBytes b;
  ReadBytes(b, 1, false);
  return b[0];
}

std::string TIdIOHandler::ReadString(Integer ABytes, const IIdTextEncodingPtr& AByteEncoding) {
  // Answered without touching the connection. A negative count must not reach ReadBytes, where it
  // would mean whatever is available.
  if (ABytes <= 0) return "";
  TIdBytes bytes;
  ReadBytes(bytes, ABytes, false);
  return BytesToText(bytes, 0, ABytes, TextEncoding(AByteEncoding));
}

Word TIdIOHandler::ReadUInt16(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 2, false);
  // With AConvert the bytes are in network order, so 0x01 0x02 reads as 258. The 32-bit and 64-bit
  // reads follow the same pattern.
  return AConvert ? static_cast<Word>(FromNetworkBytes(b, 2)) : ReadUInt16At(b);
}

// The cast keeps the bits and reads them as signed: 0xFFFF becomes -1.
int16_t TIdIOHandler::ReadInt16(bool AConvert) { return static_cast<int16_t>(ReadUInt16(AConvert)); }

Cardinal TIdIOHandler::ReadUInt32(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 4, false);
  return AConvert ? static_cast<Cardinal>(FromNetworkBytes(b, 4)) : ReadUInt32At(b);
}

Integer TIdIOHandler::ReadInt32(bool AConvert) { return static_cast<Integer>(ReadUInt32(AConvert)); }

UInt64 TIdIOHandler::ReadUInt64(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 8, false);
  return AConvert ? FromNetworkBytes(b, 8) : ReadUInt64At(b);
}

Int64 TIdIOHandler::ReadInt64(bool AConvert) { return static_cast<Int64>(ReadUInt64(AConvert)); }

void TIdIOHandler::ReadStrings(TStrings* ADest, Integer AReadLinesCount, const IIdTextEncodingPtr& AByteEncoding) {
  // A negative count means the number of lines comes first as a 32-bit integer in network order,
  // the form Write sends for a string list with AWriteLinesCount.
  if (AReadLinesCount < 0) AReadLinesCount = ReadInt32(true);
  ADest->BeginUpdate();
  try {
    for (Integer i = 0; i < AReadLinesCount; ++i) ADest->Add(ReadLn(AByteEncoding));
  } catch (...) {
    // BeginUpdate has to be matched on the failing path too. Lines added before the failure stay
    // in ADest.
    ADest->EndUpdate();
    throw;
  }
  ADest->EndUpdate();
}

// Moves buffered bytes to the stream, or drops them when there is none. With counting on, no more
// than VRemaining is taken: of 500 buffered bytes with 200 remaining, 200 leave and 300 stay for
// the next read.
void TIdIOHandler::DrainInputBuffer(TStream* AStream, bool ACounting, Int64& VRemaining) {
  Int64 n = FInputBuffer->Size();
  if (ACounting) n = std::min(n, VRemaining);
  if (n <= 0) return;
  if (AStream) FInputBuffer->ExtractToStream(AStream, static_cast<Integer>(n));
  else FInputBuffer->Remove(static_cast<Integer>(n));
  if (ACounting) VRemaining -= n;
}

void TIdIOHandler::ReadStream(TStream* AStream, Int64 AByteCount, bool AReadUntilDisconnect) {
  Int64 remaining = AByteCount;
  // The size comes first on the wire, 8 bytes with FLargeStream and 4 without, so both ends must
  // agree on that setting. It matches the prefix written by Write for a stream with
  // AWriteByteCount.
  if (AByteCount == -1 && !AReadUntilDisconnect) remaining = FLargeStream ? ReadInt64(true) : ReadInt32(true);
  // The count may come from the peer: the stream grows with what actually arrives, in chunks
  // of at most RecvBufferSize, instead of being sized to an announced length up front.
  if (AStream && remaining > -1 && std::numeric_limits<Int64>::max() - AStream->Position() < remaining)
    throw EIdIOHandlerStreamDataTooLarge(RSDataTooLarge);
  const bool untilDisconnect = AReadUntilDisconnect || remaining < 0;
  const bool counting = !untilDisconnect;
  BeginWork(wmRead, counting ? remaining : 0);
  try {
    // Bytes received earlier go out first, and they may cover the whole count so that no read is
    // made.
    DrainInputBuffer(AStream, counting, remaining);
    while (untilDisconnect || remaining > 0) {
      Integer got;
      try {
        // When reading until disconnect, the peer's end is the normal finish and is reported by
        // the return value, not raised.
        got = FillInputBuffer(!AReadUntilDisconnect, IdTimeoutDefault, true);
      } catch (...) {
        // What arrived before the failure is still handed to the stream before the error goes on.
        DrainInputBuffer(AStream, counting, remaining);
        throw;
      }
      if (got < 1) {
        CheckForDisconnect(false, false);
        DrainInputBuffer(AStream, counting, remaining);
        break;
      }
      TIdAntiFreezeBase::DoProcess(true);
      DrainInputBuffer(AStream, counting, remaining);
    }
  } catch (...) {
    EndWork(wmRead);
    if (AStream && AStream->Size() > AStream->Position()) AStream->SetSize(AStream->Position());
    throw;
  }
  EndWork(wmRead);
  // A stream that was longer than the data written to it is cut at the current position, so no old
  // tail follows the new content. The failing path does the same.
  if (AStream && AStream->Size() > AStream->Position()) AStream->SetSize(AStream->Position());
}

std::string TIdIOHandler::WaitFor(const std::string& AString, bool ARemoveFromBuffer, bool AInclusive,
                                  const IIdTextEncodingPtr& AByteEncoding, Integer ATimeout) {
  const IIdTextEncodingPtr& enc = TextEncoding(AByteEncoding);
  const TIdBytes target = TextToBytes(AString, enc);
  const Integer targetLen = static_cast<Integer>(target.size());
  Integer searchFrom = 0;
  for (;;) {
    Integer size = FInputBuffer->Size();
    Integer found = size > 0 && searchFrom < size ? FInputBuffer->IndexOf(target, searchFrom) : -1;
    if (found >= 0) {
      // The text before the match leaves the buffer in each case. With "ab>cd" buffered and ">"
      // awaited, removing leaves "cd" and returns "ab>" or "ab" depending on AInclusive; not
      // removing leaves ">cd" with the same two results.
      if (AInclusive && ARemoveFromBuffer) return FInputBuffer->ExtractToString(found + targetLen, enc);
      std::string result = FInputBuffer->ExtractToString(found, enc);
      if (ARemoveFromBuffer) FInputBuffer->Remove(targetLen);
      if (AInclusive) result += AString;
      return result;
    }
    // The next search backs up by the target's length less one, to catch a target split across
    // reads. For a 3-byte target with 10 bytes buffered it starts at 8. Unlike ReadLn, a time-out
    // here is raised.
    searchFrom = std::max(size - targetLen + 1, 0);
    FillInputBuffer(true, ATimeout, true);
  }
}

// These overloads only fill in defaults and choose whether the line count is reported;
// CaptureLines does the work and tells a string list from a stream at run time.
void TIdIOHandler::Capture(TStream* ADest, const IIdTextEncodingPtr& AByteEncoding) {
  Capture(ADest, ".", true, AByteEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, const IIdTextEncodingPtr& AByteEncoding) {
  Capture(ADest, ".", true, AByteEncoding);
}

void TIdIOHandler::Capture(TStream* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  Integer count;
  CaptureLines(ADest, count, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  Integer count;
  CaptureLines(ADest, count, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::Capture(TStream* ADest, Integer& VLineCount, const std::string& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
  CaptureLines(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, Integer& VLineCount, const std::string& ADelim,
                           bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding) {
  CaptureLines(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::CaptureLines(TObject* ADest, Integer& VLineCount, const std::string& ADelim,
                                bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding) {
  VLineCount = 0;
  auto* strings = dynamic_cast<TStrings*>(ADest);
  auto* stream = dynamic_cast<TStream*>(ADest);
  // Checked before BeginWork and BeginUpdate, so there is nothing to undo. A null destination
  // fails both casts and ends here as well.
  if (!strings && !stream) throw EIdObjectTypeNotSupported(RSObjectTypeNotSupported);
  const IIdTextEncodingPtr& enc = TextEncoding(AByteEncoding);
  BeginWork(wmRead, 0);
  if (strings) strings->BeginUpdate();
  // Undoes BeginUpdate and BeginWork in reverse order, and must run once on either exit to keep
  // both balanced.
  auto finish = [&] {
    if (strings) strings->EndUpdate();
    EndWork(wmRead);
  };
  try {
    for (;;) {
      std::string line = ReadLn(enc);
      // A timed-out read returns "", which would pass for an empty delimiter: a block cut off
      // by the time-out must not be taken as complete.
      if (ReadLnTimedout()) throw EIdReadTimeout(RSReadTimeout);
      if (line == ADelim) break;
      // The delimiter has been tested by now and never counts as a line. A limit of 0 or less
      // turns the check off.
      if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines)
        throw EIdMaxCaptureLineExceeded(RSMaxCaptureLineExceeded);
      if (AUsesDotTransparency && StartsStr("..", line)) line.erase(0, 1);
      ++VLineCount;
      if (strings) {
        strings->Add(line);
      } else {
        // Lines arrive without their terminator, so EOL is put back after each one, whatever
        // ending the peer used.
        TIdBytes bytes = TextToBytes(line + EOL, enc);
        WriteBytesToStream(stream, bytes);
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TIdIOHandler::Discard(Int64 AByteCount) {
  Assert(AByteCount >= 0, "Discard count must not be negative");
  if (AByteCount == 0) return;
  BeginWork(wmRead, AByteCount);
  try {
    for (;;) {
      // Bounded by what is left to drop, by the largest Integer that Remove can take, and by what
      // is buffered. Dropping 100 with 30 buffered removes 30 and leaves 70 for the following
      // reads.
      Int64 n = std::min<Int64>({AByteCount, 2147483647, FInputBuffer->Size()});
      FInputBuffer->Remove(static_cast<Integer>(n));
      AByteCount -= n;
      if (AByteCount <= 0) break;
      if (FillInputBuffer(false, IdTimeoutDefault, true) < 1) CheckForDisconnect(true, true);
    }
  } catch (...) {
    EndWork(wmRead);
    throw;
  }
  EndWork(wmRead);
}

void TIdIOHandler::DiscardAll() {
  BeginWork(wmRead, 0);
  try {
    FInputBuffer->Clear();
    for (;;) {
      // The loop has no exit of its own: the end of the connection is raised as
      // EIdConnClosedGracefully, which the first handler below takes as the normal finish. Other
      // errors are passed on after the work is ended.
      if (FillInputBuffer(false, IdTimeoutDefault, true) < 1) CheckForDisconnect(true, true);
      else FInputBuffer->Clear();
      TIdAntiFreezeBase::DoProcess(true);
    }
  } catch (const EIdConnClosedGracefully&) {
    FInputBuffer->Clear();
  } catch (...) {
    FInputBuffer->Clear();
    EndWork(wmRead);
    throw;
  }
  EndWork(wmRead);
}

std::string TIdIOHandler::AllData(const IIdTextEncodingPtr& AByteEncoding) {
  // A closed connection with unread input still counts as connected, so that input is returned and
  // not lost.
  if (!Connected()) return "";
  BeginWork(wmRead, 0);
  try {
    // Only a return of 0, the end of input, stops this. A silence of 250 ms gives -1 and the loop
    // goes on, so a peer that stays connected keeps the call waiting.
    while (FillInputBuffer(false, 250, false) != 0) {
    }
  } catch (...) {
    // Whatever arrived before the failure is still returned.
  }
  EndWork(wmRead);
  return InputBufferAsString(AByteEncoding);
}

std::string TIdIOHandler::InputLn(const std::string& AMask, bool AEcho, Integer ATabWidth, Integer AMaxLineLength,
                                  const IIdTextEncodingPtr& AByteEncoding) {
  const IIdTextEncodingPtr& enc = TextEncoding(AByteEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  auto echo = [&](const std::u16string& AText) {
    if (AEcho && !AText.empty()) Write(enc->GetBytes(AText.data(), static_cast<Integer>(AText.size())));
  };
  std::u16string line;
  for (;;) {
    char16_t c = ReadChar(enc);
    if (c == u'\n') break;
    // Once the line is over the limit, further characters are read and thrown away up to the
    // newline, so the rest of a long line can't turn up in the next read. Backspace has no effect
    // from then on.
    if (static_cast<Integer>(line.size()) > AMaxLineLength) continue;
    switch (c) {
      case 8:  // backspace
        if (!line.empty()) {
          line.pop_back();
          // Steps back, overwrites the character with a space and steps back again, which wipes it
          // from a terminal.
          echo(u"\b \b");
        }
        break;
      case 9:  // tab
        if (ATabWidth > 0) {
          // Pads to the next tab stop: with a width of 8 and 3 characters present this gives 5
          // spaces, and exactly on a stop it gives a full 8.
          size_t count = static_cast<size_t>(ATabWidth) - line.size() % static_cast<size_t>(ATabWidth);
          std::u16string spaces(count, u' ');
          line += spaces;
          echo(spaces);
        } else {
          line += c;
          echo(std::u16string(1, c));
        }
        break;
      case 10:
      case 13:
      case 27:
        break;
      default:
        line += c;
        // With a mask, each character is echoed as the mask text, so what is typed stays hidden
        // while the line keeps the real character.
        if (AMask.empty()) echo(std::u16string(1, c));
        else if (AEcho) Write(AMask, enc);
    }
  }
  while (!line.empty() && (line.back() == u'\r' || line.back() == u'\n')) line.pop_back();
  if (AEcho) WriteLn(enc);
  // The line is kept in UTF-16 while it is edited, and the result is UTF-8 whatever encoding the
  // bytes came in.
  TIdBytes utf8 = SharedUTF8Encoding()->GetBytes(line.data(), static_cast<Integer>(line.size()));
  return std::string(utf8.begin(), utf8.end());
}

std::string TIdIOHandler::InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding) {
  return FInputBuffer->ExtractToString(-1, TextEncoding(AByteEncoding));
}

void TIdIOHandler::InputBufferToStream(TStream* AStream, Integer AByteCount) {
  FInputBuffer->ExtractToStream(AStream, AByteCount);
}

// ---------------------------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------------------------

void TIdIOHandler::Write(const TIdBytes& ABuffer, Integer ALength, Integer AOffset) {
  Integer length = BytesRangeLength(ABuffer, ALength, AOffset);
  if (length <= 0) return;
  // A look without the lock keeps the unbuffered case cheap. The flag is read again under the lock
  // below, because another thread may have ended buffering in between.
  if (!FWriteBuffering.load(std::memory_order_acquire)) {
    WriteDirect(ABuffer, length, AOffset);
    return;
  }
  bool buffered;
  {
    std::lock_guard<std::mutex> g(FWriteBufferLock);
    buffered = FWriteBuffering;
    if (buffered) {
      FWriteBuffer->Write(ABuffer, length, AOffset);
      // With a threshold of 0 or less the bytes wait until someone flushes or closes the buffer.
      if (FWriteBufferThreshold <= 0) return;
    }
  }
  if (!buffered) {
    WriteDirect(ABuffer, length, AOffset);
    return;
  }
  while (WriteBufferOverThreshold()) WriteBufferFlush(FWriteBufferThreshold);
}

// Asked anew before each flush in Write, because the lock is not held while sending. With a
// threshold of 1000 and 2500 bytes gathered, two flushes of 1000 go out and 500 stay.
bool TIdIOHandler::WriteBufferOverThreshold() {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  return FWriteBuffering && FWriteBufferThreshold > 0 && FWriteBuffer->Size() >= FWriteBufferThreshold;
}

void TIdIOHandler::Write(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  if (AOut.empty()) return;
  Write(TextToBytes(AOut, TextEncoding(AByteEncoding)));
}

void TIdIOHandler::Write(Byte AValue) { Write(TIdBytes{AValue}); }

void TIdIOHandler::Write(char AValue, const IIdTextEncodingPtr& AByteEncoding) {
  Write(std::string(1, AValue), AByteEncoding);
}

void TIdIOHandler::Write(Word AValue, bool AConvert) {
  Write(AConvert ? NetworkBytes(AValue, 2) : UInt16ToBytes(AValue));
}

// Signed values go out with their bits unchanged through the unsigned overload, so -1 is sent as
// 0xFF 0xFF.
void TIdIOHandler::Write(int16_t AValue, bool AConvert) { Write(static_cast<Word>(AValue), AConvert); }

void TIdIOHandler::Write(Cardinal AValue, bool AConvert) {
  Write(AConvert ? NetworkBytes(AValue, 4) : UInt32ToBytes(AValue));
}

void TIdIOHandler::Write(Integer AValue, bool AConvert) { Write(static_cast<Cardinal>(AValue), AConvert); }

void TIdIOHandler::Write(UInt64 AValue, bool AConvert) {
  Write(AConvert ? NetworkBytes(AValue, 8) : UInt64ToBytes(AValue));
}

void TIdIOHandler::Write(Int64 AValue, bool AConvert) { Write(static_cast<UInt64>(AValue), AConvert); }

void TIdIOHandler::Write(TStrings* AValue, bool AWriteLinesCount, const IIdTextEncodingPtr& AByteEncoding) {
  // Buffering is opened only if it was not already on, and only then closed or cancelled here;
  // otherwise the lines join the caller's buffer. The threshold of -1 holds them all back until
  // the close.
  const bool opened = !WriteBufferingActive();
  if (opened) WriteBufferOpen(-1);
  try {
    if (AWriteLinesCount) Write(static_cast<Integer>(AValue->Count()), true);
    for (int i = 0; i < AValue->Count(); ++i) WriteLn(AValue->Get(i), AByteEncoding);
    if (opened) WriteBufferClose();
  } catch (...) {
    if (opened) WriteBufferCancel();
    throw;
  }
}

void TIdIOHandler::Write(TStream* AStream, Int64 ASize, bool AWriteByteCount) {
  Int64 size;
  // The sign of ASize picks the range. For a 100-byte stream at position 40, -1 sends the
  // remaining 60, 0 rewinds and sends all 100, and 25 sends 25 from position 40.
  if (ASize < 0) {
    size = AStream->Size() - AStream->Position();
  } else if (ASize == 0) {
    AStream->SetPosition(0);
    size = AStream->Size();
  } else {
    size = ASize;
  }
  if (AWriteByteCount) {
    if (FLargeStream) {
      Write(size, true);
    } else {
      // The short prefix is a signed 32-bit integer, so a larger size can't be announced. This is
      // raised before any byte is written.
      if (size > 2147483647) throw EIdIOHandlerRequiresLargeStream(RSRequiresLargeStream);
      Write(static_cast<Integer>(size), true);
    }
  }
  BeginWork(wmWrite, size);
  try {
    TIdBytes chunk(static_cast<size_t>(std::max<Integer>(FSendBufferSize, 1)));
    while (size > 0) {
      Int64 want = std::min<Int64>(size, static_cast<Int64>(chunk.size()));
      Int64 got = AStream->Read(chunk.data(), want);
      // The stream ended before the promised size. Stopping quietly would leave a peer that was
      // told the size waiting for the rest.
      if (got < 1) throw EIdNoDataToRead(RSNoDataToRead);
      Write(chunk, static_cast<Integer>(got), 0);
      size -= got;
    }
  } catch (...) {
    EndWork(wmWrite);
    throw;
  }
  EndWork(wmWrite);
}

void TIdIOHandler::WriteLn(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  Write(AOut + EOL, AByteEncoding);
}

void TIdIOHandler::WriteLnRFC(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding) {
  // A leading dot is doubled, so ".x" goes out as "..x" and a text line of "." can't end the
  // message early. ReadLnRFC takes the extra dot off again.
  WriteLn(StartsStr(".", AOut) ? "." + AOut : AOut, AByteEncoding);
}

void TIdIOHandler::WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator,
                                   const IIdTextEncodingPtr& AByteEncoding) {
  for (int i = 0; i < AStrings->Count(); ++i) WriteLnRFC(AStrings->Get(i), AByteEncoding);
  // Written with WriteLn on purpose: WriteLnRFC would double the dot and the message would not
  // end.
  if (AWriteTerminator) WriteLn(".", AByteEncoding);
}

Int64 TIdIOHandler::WriteFile(const std::string& AFile, bool AEnableTransferFile) {
  (void)AEnableTransferFile;
  if (!FileExists(AFile)) throw EIdFileNotFound(FormatInvariant(RSFileNotFound, {AFile}));
  TIdReadFileExclusiveStream stream(AFile);
  // A size of 0 sends the file from its start to its end, here without a length in front.
  Write(&stream, 0, false);
  return stream.Size();
}

void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, Integer ALength, Integer AOffset) {
  // The peer's end of its sending side does not end what we send (see InputEndedOnly).
  if (!InputEndedOnly()) CheckForDisconnect(true, true);
  Integer remaining = BytesRangeLength(ABuffer, ALength, AOffset);
  const TIdBytes* data = &ABuffer;
  Integer position = AOffset;
  // Declared outside the block below because data may point at it for the whole send loop.
  TIdBytes copy;
  if (FIntercept) {
    // Intercepts may rewrite what they are given: they get a copy.
    copy = CopyBytesRange(ABuffer, remaining, AOffset);
    FIntercept->Send(copy);
    data = &copy;
    position = 0;
    // The intercept may have changed the length as well, so the loop follows the size of the copy.
    // An emptied copy sends nothing.
    remaining = static_cast<Integer>(copy.size());
  }
  while (remaining > 0) {
    // The transport may take only part: if 600 of 1000 bytes go, position becomes 600 and the next
    // pass offers the other 400.
    Integer sent = WriteDataToTarget(*data, position, remaining);
    if (sent < 0) {
      // Cut by the send time-out: a time-out, whatever the transport's state says.
      if (SendsTimedOut()) RaiseIOError(WSAETIMEDOUT);
      Integer code = CheckIOResult(sent);
      // A time-out leaves the connection open, while any other code marks it closed and closes it
      // before raising.
      if (code != WSAETIMEDOUT) {
        SetClosedGracefully(true);
        Close();
      }
      RaiseIOError(code);
    }
    TIdAntiFreezeBase::DoProcess(false);
    if (sent == 0) SetClosedGracefully(true);
    position += sent;
    remaining -= sent;
    // A close seen (by the reader, say) once every byte has left does not fail this write, and
    // neither does the peer's end of its sending side while the transport is kept for writing.
    if (sent == 0 || (remaining > 0 && !InputEndedOnly())) CheckForDisconnectInWrite(false);
    // Progress is counted in bytes actually sent, which after an intercept may differ from the
    // length the caller passed.
    DoWork(wmWrite, sent);
  }
}

void TIdIOHandler::CheckForDisconnectInWrite(bool AIgnoreBuffer) {
  // Tested first so that a write cut by the send time-out is reported as a time-out and not as a
  // lost connection.
  if (SendsTimedOut()) RaiseIOError(WSAETIMEDOUT);
  CheckForDisconnect(true, AIgnoreBuffer);
}

// Stands in for handlers without a straight path. It answers with an error because 0 would be
// taken for a closed connection.
Integer TIdIOHandler::SendStraight(const uint8_t* /*AData*/, Integer /*ALength*/) { return Id_SOCKET_ERROR; }

Integer TIdIOHandler::ReceiveStraightWithin(uint8_t* /*VData*/, Integer /*ALength*/, Integer /*ATimeout*/) {
  return Id_SOCKET_ERROR;
}

bool TIdIOHandler::ReceivesStraightNow() {
  // Holds 0 while the question has not been asked, then 1 for yes or 2 for no, so the virtual
  // answer is fetched once and reused. A descendant's ReceivesStraight must therefore not depend
  // on state that changes later.
  uint8_t kind = FReceiveKind.load(std::memory_order_relaxed);
  if (kind == 0) {
    kind = ReceivesStraight() ? 1 : 2;
    FReceiveKind.store(kind, std::memory_order_relaxed);
  }
  // An anti-freeze wants the readiness wait the general read makes.
  return kind == 1 && !TIdAntiFreezeBase::ShouldUse();
}

// False means nothing was sent and the caller has to use the ordinary Write; true means the whole
// range went out. Failures are raised.
bool TIdIOHandler::WriteStraight(const uint8_t* AData, Integer ALength) {
  uint8_t kind = FStraightKind.load(std::memory_order_relaxed);
  if (kind == 0) {
    kind = SendsStraight() ? 1 : 2;
    FStraightKind.store(kind, std::memory_order_relaxed);
  }
  // Each of these needs something the straight send leaves out: an intercept must see the bytes,
  // buffered output must keep its place in the order, and counted work or an anti-freeze must be
  // served during the send.
  if (kind != 1 || FIntercept || FWriteBuffering.load(std::memory_order_acquire) || WorkCounted(wmWrite) ||
      TIdAntiFreezeBase::ShouldUse())
    return false;
  // A handler whose send fails when no socket is bound leaves that check to a failed send: only
  // the peer's seen end is looked at first.
  if (!FSendFailsUnbound) CheckForDisconnect(true, true);
  else if (ClosedGracefully() && !InputEndedOnly()) CheckForDisconnect(true, true);
  // The socket usually takes the whole frame at once; the rest of the loop is out of line.
  if (ALength <= 0) return true;
  const Integer sent = SendStraight(AData, ALength);
  if (sent != ALength) SendStraightRest(AData, ALength, sent);
  return true;
}

// Carries on from a first send that was short or failed. Each pass deals with the last outcome
// before sending again: with 600 of 1000 bytes taken, data moves on by 600 and 400 are offered
// next.
void TIdIOHandler::SendStraightRest(const uint8_t* AData, Integer ALength, Integer ASent) {
  const uint8_t* data = AData;
  Integer remaining = ALength;
  Integer sent = ASent;
  for (;;) {
    if (sent < 0) {
      // What the link check raises for a socket gone comes first, as it would have before the
      // send (a time-out that cut the write before that).
      if (FSendFailsUnbound && !InputEndedOnly()) CheckForDisconnectInWrite(true);
      // Needed again for the cases in which the link check above was skipped.
      if (SendsTimedOut()) RaiseIOError(WSAETIMEDOUT);
      Integer code = CheckIOResult(sent);
      if (code != WSAETIMEDOUT) {
        SetClosedGracefully(true);
        Close();
      }
      RaiseIOError(code);
    }
    if (sent == 0) SetClosedGracefully(true);
    data += sent;
    remaining -= sent;
    if (sent == 0 || (remaining > 0 && !InputEndedOnly())) CheckForDisconnectInWrite(false);
    if (remaining <= 0) return;
    sent = SendStraight(data, remaining);
  }
}

void TIdIOHandler::WriteBufferOpen(Integer AThreshold) {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  // Opening while already buffering drops what was gathered and not yet sent.
  if (FWriteBuffer) FWriteBuffer->Clear();
  else FWriteBuffer = std::make_unique<TIdBuffer>();
  // Set only after the buffer exists and under the lock, so a writer that sees the flag there also
  // finds a buffer.
  FWriteBuffering = true;
  FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(Integer AByteCount) {
  TIdBytes data;
  {
    std::lock_guard<std::mutex> g(FWriteBufferLock);
    if (!FWriteBuffering || FWriteBuffer->Size() == 0) return;
    // Asking for more than is buffered, or for a negative count, takes everything.
    if (AByteCount < 0 || AByteCount > FWriteBuffer->Size()) AByteCount = -1;
    FWriteBuffer->ExtractToBytes(data, AByteCount, false);
  }
  // Sent after the lock is released: a failed send can call Close, which takes the same
  // non-recursive lock in WriteBufferClear, and other threads can go on filling the buffer
  // meanwhile.
  WriteDirect(data);
}

void TIdIOHandler::WriteBufferClose() {
  try {
    WriteBufferFlush(-1);
  } catch (...) {
    // A failed flush still ends buffering and drops the rest, so later writes do not pile up
    // behind an error that was already reported.
    std::lock_guard<std::mutex> g(FWriteBufferLock);
    FWriteBuffering = false;
    if (FWriteBuffer) FWriteBuffer->Clear();
    throw;
  }
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  FWriteBuffering = false;
  if (FWriteBuffer) FWriteBuffer->Clear();
}

// Drops the gathered bytes but leaves buffering and its threshold as they are; WriteBufferClose is
// what ends it.
void TIdIOHandler::WriteBufferClear() {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  if (FWriteBuffer) FWriteBuffer->Clear();
}

void TIdIOHandler::WriteBufferCancel() {
  // Clearing first leaves the flush inside WriteBufferClose with nothing to send, so the close
  // merely switches buffering off.
  WriteBufferClear();
  WriteBufferClose();
}

bool TIdIOHandler::WriteBufferingActive() const {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  return FWriteBuffering;
}

}  // namespace vrn
