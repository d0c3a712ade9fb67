// TIdIOHandler: the blocking, transport-independent read and write interface every connection
// speaks through. It keeps the input buffer the transport fills, an optional write buffer that
// joins writes into one send, an optional chain of intercepts that see every byte, and a default
// text encoding; every typed read and write is built here on six transport operations that a
// descendant supplies (socket handlers in io_handler_socket.h; the completion-port and TLS
// handlers derive from those). A TCP connection owns its handler.
//
// Threads: one thread reads at a time and writers are serialised by their caller (the WebSocket
// connection's lock), so one reader and one writer may run at once; reads use the input buffer,
// writes the write buffer. Close, Connected and the closed state may come from any thread: the
// state flags are atomic and the write buffer is guarded, so a close from outside cannot tear a
// frame that a writer is building.
//
// Waits are milliseconds: a positive value is a limit, -2 no limit, 0 a poll; -1 given to a read
// means ReadTimeout, and a ReadTimeout of -1 or 0 means no limit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "rtl/streams.h"
#include "rtl/strings.h"
#include "transport/core/text_encoding.h"
#include "transport/io/buffer.h"
#include "transport/socket/network_component.h"
#include "transport/socket/socket_handle.h"

namespace vrn {

class TIdConnectionIntercept;
class TIdIOHandler;
class TvrnNet_IOHandler_IOCP;

VRN_EXCEPTION(EIdIOHandler, EIdException)
VRN_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler)
VRN_EXCEPTION(EIdIOHandlerStreamDataTooLarge, EIdIOHandler)

constexpr const char* RSReadTimeout = "Read timed out.";
constexpr const char* RSNotConnected = "Not Connected";
constexpr const char* RSClosedSocket = "Disconnected.";
constexpr const char* RSReadLnMaxLineLengthExceeded = "Max line length exceeded.";
constexpr const char* RSReadLnWaitMaxAttemptsExceeded = "Max line read attempts exceeded.";
constexpr const char* RSRequiresLargeStream = "Set LargeStream to True to send streams greater than 2GB";
constexpr const char* RSNoDataToRead = "No data to read.";
constexpr const char* RSDataTooLarge = "Data is too large for stream";
constexpr const char* RSFileNotFound = "File \"%s\" not found";
constexpr const char* RSObjectTypeNotSupported = "Object type not supported.";
constexpr const char* RSMaxCaptureLineExceeded = "Maximum number of line allowed exceeded";
constexpr const char* RSIOHandlerTypeNotInstalled = "No IOHandler of type %s is installed.";
// Received bytes that a character read cannot make into exactly one character.
constexpr const char* RSInvalidCharSequence = "Received bytes do not form one character.";

enum TIdMaxLineAction : uint8_t { maException, maSplit };

constexpr Integer IdMaxLineLengthDefault = 16 * 1024;
constexpr Integer IdRecvBufferSizeDefault = 32 * 1024;
constexpr Integer IdSendBufferSizeDefault = 32 * 1024;
constexpr Integer IdMaxCapturedLinesDefault = -1;
// What ReadDataFromSourceWithin answers when nothing came within its limit.
constexpr Integer IdReadTimedOut = -2;
constexpr const char* LF = "\n";
constexpr const char* CR = "\r";
constexpr const char* EOL = "\r\n";

// ---------------------------------------------------------------------------------------------
// Class references of I/O handlers, for the process-wide registry.
// ---------------------------------------------------------------------------------------------

struct TIdIOHandlerClassInfo {
  std::string ClassName;
  TIdIOHandler* (*Create)(TComponent* AOwner);  // nullptr for an abstract class
  void (*ThrowPointer)();                       // throws a null pointer of the class
  bool (*CatchesPointer)(void (*AThrow)());     // whether that pointer converts to this class
};
using TIdIOHandlerClass = const TIdIOHandlerClassInfo*;

// The class name of a C++ type, without its namespace.
std::string IdTypeName(const std::type_info& AType);

template <class T>
TIdIOHandlerClass IOHandlerClassOf() {
  static const TIdIOHandlerClassInfo info{
      IdTypeName(typeid(T)),
      [] {
        if constexpr (std::is_abstract_v<T>) return static_cast<TIdIOHandler* (*)(TComponent*)>(nullptr);
        else return +[](TComponent* AOwner) -> TIdIOHandler* { return Make<T>(AOwner); };
      }(),
      [] { throw static_cast<T*>(nullptr); },
      [](void (*AThrow)()) {
        try {
          AThrow();
        } catch (T*) {
          return true;
        } catch (...) {
          // Not a T: that is the answer.
        }
        return false;
      }};
  return &info;
}

// Whether AClass is ABase or derives from it.
bool IOHandlerClassInheritsFrom(TIdIOHandlerClass AClass, TIdIOHandlerClass ABase);

class TIdIOHandler : public TIdComponent {
 public:
  explicit TIdIOHandler(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  ~TIdIOHandler() override;
  VRN_CLASSNAME(TIdIOHandler)
  // Closes the handler (through the most derived Close) before it goes.
  void BeforeDestruction() override;

  // ----- The class registry -----
  static void RegisterIOHandler(TIdIOHandlerClass AClass);
  template <class T>
  static void RegisterIOHandler() {
    RegisterIOHandler(IOHandlerClassOf<T>());
  }
  // Makes AClass the default class and registers it.
  static void SetDefaultClass(TIdIOHandlerClass AClass);
  // An instance of the default class owned by AOwner; EIdException "No IOHandler of type %s is
  // installed." when there is none.
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
  // An instance, without owner, of the most recently registered class that is ABaseType or
  // derives from it; nil when none. The caller frees it.
  static TIdIOHandler* TryMakeIOHandler(TIdIOHandlerClass ABaseType, TComponent* AOwner = nullptr);
  // As TryMakeIOHandler; raises "No IOHandler of type %s is installed." when nothing fits.
  static TIdIOHandler* MakeIOHandler(TIdIOHandlerClass ABaseType, TComponent* AOwner = nullptr);

  // ----- Lifecycle and state -----
  virtual void Open();
  virtual void Close();
  // Only marks the peer as gone; the next CheckForDisconnect closes the transport.
  virtual void CloseGracefully();
  // A write on the transport was cut by the send time-out (a send waited it out, or the
  // transport was closed for it, TIdSocketHandle::CloseForSendTimeOut): a write that fails
  // then fails as a time-out (WSAETIMEDOUT), whatever else the transport saw meanwhile (the
  // peer's end of its sending side). The base: never.
  virtual bool SendsTimedOut() { return false; }
  // An orderly end of what we send, before the owner closes: a layer with an end of its own
  // sends it behind what was written (TLS's close notice), taking only the room the socket has
  // at once; nothing for a plain transport, whose close is its end. Never raises.
  virtual void EndSendingOrderly() {}
  virtual bool Connected();
  // When the peer has closed, closes the handler; when asked to raise and (AIgnoreBuffer or
  // nothing is buffered) raises EIdConnClosedGracefully.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) = 0;
  // Whether bytes arrived within ATimeout (they are then in the input buffer), whatever is
  // buffered already. It reads at once and waits only while nothing has arrived; a read of 0
  // bytes is the peer's close, so no liveness probe comes first. Never raises for a time-out or
  // a close (a reset or an abort counts as a close: the handler is closed).
  virtual bool CheckForDataOnSource(Integer ATimeout = 0);
  // Whether data can be read within AMSec; the base answers false.
  virtual bool Readable(Integer AMSec = IdTimeoutDefault);
  // Run by a server I/O handler after an accepted connection was given to this handler.
  virtual void AfterAccept() {}
  // This handler as a completion-port handler, or nullptr: a handler's kind never changes, and
  // per-message paths ask it without a cast.
  virtual TvrnNet_IOHandler_IOCP* CompletionPortHandler() { return nullptr; }
  // A negative transfer result as an error code (or raise); RaiseIOError raises for a code.
  virtual Integer CheckIOResult(Integer ALastResult) = 0;
  [[noreturn]] virtual void RaiseIOError(Integer AError) = 0;
  // The one read step every read uses: waits up to ATimeout for the transport and appends what
  // it gives to the input buffer. Returns the count, 0 when the peer closed, -1 for a time-out
  // that is not raised.
  virtual Integer FillInputBuffer(bool ARaiseExceptionIfDisconnected, Integer ATimeout,
                                  bool ARaiseExceptionOnTimeout);
  // Reads of the transport made so far (each FillInputBuffer read, whatever it gave). A caller
  // that saw it change knows a read has looked at the transport since, and the handler's state
  // (Opened, ClosedGracefully) tells what it found: no probe of its own is needed.
  UInt64 TransportReads() const { return FTransportReads.load(std::memory_order_relaxed); }

  // ----- Reads -----
  std::string ReadLn(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string ReadLn(const std::string& ATerminator, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // A line ending in ATerminator (empty: LF; with LF a CR before it is dropped too). A time-out
  // returns "" with ReadLnTimedout set; a line over the limit raises
  // EIdReadLnMaxLineLengthExceeded, or with maSplit returns its first part.
  virtual std::string ReadLn(const std::string& ATerminator, Integer ATimeout, Integer AMaxLineLength = -1,
                             const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string ReadLnSplit(bool& AWasSplit, const std::string& ATerminator = LF, Integer ATimeout = IdTimeoutDefault,
                          Integer AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator, const std::string& ADelim = ".",
                        const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // The first non-empty line (trimmed) within AFailCount lines; EIdReadTimeout on a time-out,
  // EIdReadLnWaitMaxAttemptsExceeded after AFailCount empty lines.
  virtual std::string ReadLnWait(Integer AFailCount = 2147483647, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // One character; bytes that do not make exactly one raise EIdException.
  char16_t ReadChar(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  Byte ReadByte();
  std::string ReadString(Integer ABytes, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // With AConvert the bytes are in network order (big-endian), else in host order.
  Word ReadUInt16(bool AConvert = true);
  int16_t ReadInt16(bool AConvert = true);
  Cardinal ReadUInt32(bool AConvert = true);
  Integer ReadInt32(bool AConvert = true);
  UInt64 ReadUInt64(bool AConvert = true);
  Int64 ReadInt64(bool AConvert = true);
  Word ReadWord(bool AConvert = true) { return ReadUInt16(AConvert); }
  int16_t ReadSmallInt(bool AConvert = true) { return ReadInt16(AConvert); }
  Cardinal ReadLongWord(bool AConvert = true) { return ReadUInt32(AConvert); }
  Integer ReadLongInt(bool AConvert = true) { return ReadInt32(AConvert); }
  // AReadLinesCount < 0: the count is read first (4 bytes, network order).
  void ReadStrings(TStrings* ADest, Integer AReadLinesCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // AByteCount > 0: exactly that many bytes (appended, or written from index 0); < 0: whatever
  // is buffered, reading once when nothing is. A time-out raises EIdReadTimeout, a close
  // EIdConnClosedGracefully (the bytes stay buffered).
  virtual void ReadBytes(TIdBytes& VBuffer, Integer AByteCount, bool AAppend = true);
  // AByteCount bytes into AStream (nil: dropped); -1 without AReadUntilDisconnect reads a count
  // first (8 bytes with LargeStream, else 4, network order); a negative count reads until the
  // peer closes. The stream grows with what arrives and is cut to its position at the end.
  virtual void ReadStream(TStream* AStream, Int64 AByteCount = -1, bool AReadUntilDisconnect = false);
  // Reads until the encoded AString is in the input buffer; returns the text before it.
  std::string WaitFor(const std::string& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                      const IIdTextEncodingPtr& AByteEncoding = nullptr, Integer ATimeout = IdTimeoutDefault);
  // Lines up to a line "." (dot transparency on), or up to ADelim.
  void Capture(TStream* ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStrings* ADest, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStream* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStrings* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStream* ADest, Integer& VLineCount, const std::string& ADelim = ".", bool AUsesDotTransparency = true,
               const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Capture(TStrings* ADest, Integer& VLineCount, const std::string& ADelim = ".",
               bool AUsesDotTransparency = true, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // The body of every Capture; ADest is a TStrings or a TStream, else EIdObjectTypeNotSupported.
  virtual void CaptureLines(TObject* ADest, Integer& VLineCount, const std::string& ADelim,
                            bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding);
  // Removes AByteCount bytes of input, reading as needed.
  void Discard(Int64 AByteCount);
  // Drops everything until the peer closes.
  void DiscardAll();
  // Everything until the peer closes, decoded; "" when not connected. Never raises.
  virtual std::string AllData(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Terminal-style line entry with echo, backspace and tab handling.
  virtual std::string InputLn(const std::string& AMask = "", bool AEcho = true, Integer ATabWidth = 8,
                              Integer AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void InputBufferToStream(TStream* AStream, Integer AByteCount = -1);
  bool InputBufferIsEmpty() const { return !FInputBuffer || FInputBuffer->Size() == 0; }

  // ----- Writes -----
  // The byte write every other write ends in: ALength -1 means to the end.
  virtual void Write(const TIdBytes& ABuffer, Integer ALength = -1, Integer AOffset = 0);
  virtual void Write(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Write(const char* AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    Write(std::string(AOut), AByteEncoding);
  }
  void Write(Byte AValue);
  void Write(char AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // With AConvert in network byte order, else in host order.
  void Write(Word AValue, bool AConvert = true);
  void Write(int16_t AValue, bool AConvert = true);
  void Write(Cardinal AValue, bool AConvert = true);
  void Write(Integer AValue, bool AConvert = true);
  void Write(UInt64 AValue, bool AConvert = true);
  void Write(Int64 AValue, bool AConvert = true);
  // Every line with WriteLn, optionally after the line count, sent at once.
  virtual void Write(TStrings* AValue, bool AWriteLinesCount = false, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // ASize < 0: from the position to the end; 0: the whole stream from its start; > 0: that many
  // bytes. With AWriteByteCount the size goes first (8 bytes with LargeStream, else 4).
  virtual void Write(TStream* AStream, Int64 ASize = 0, bool AWriteByteCount = false);
  virtual void WriteLn(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void WriteLn(const char* AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
    WriteLn(std::string(AOut), AByteEncoding);
  }
  void WriteLn(const IIdTextEncodingPtr& AByteEncoding = nullptr) { WriteLn(std::string(), AByteEncoding); }
  virtual void WriteLnRFC(const std::string& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator = true,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Sends the file whole; the file's size. EIdFileNotFound "File "%s" not found" when missing.
  virtual Int64 WriteFile(const std::string& AFile, bool AEnableTransferFile = false);
  // Sends at once, bypassing the write buffer; a partial send is continued, never reported.
  void WriteDirect(const TIdBytes& ABuffer, Integer ALength = -1, Integer AOffset = 0);
  // Writes ABuffer whole as WriteDirect does when nothing has to see the bytes on their way: a
  // handler that sends them as they are (see SendsStraight), no intercept, no write buffer, no
  // work count open and no anti-freeze in use. False, with nothing written, when Write must
  // take them.
  bool WriteStraight(const uint8_t* AData, Integer ALength);
  bool WriteStraight(const TIdBytes& ABuffer) { return WriteStraight(ABuffer.data(), static_cast<Integer>(ABuffer.size())); }

  // Write buffering: between Open and Close writes collect in the write buffer. With a
  // threshold above 0 it is flushed in pieces of that size as it fills; -1 waits for Flush or
  // Close. Close sends what is left; Cancel drops it; Clear drops it and buffering goes on.
  virtual void WriteBufferOpen(Integer AThreshold);
  void WriteBufferOpen() { WriteBufferOpen(-1); }
  virtual void WriteBufferFlush(Integer AByteCount);
  void WriteBufferFlush() { WriteBufferFlush(-1); }
  virtual void WriteBufferClose();
  virtual void WriteBufferClear();
  virtual void WriteBufferCancel();
  bool WriteBufferingActive() const;

  // ----- Properties -----
  std::string Destination() { return CurrentDestination(); }
  void SetDestination(const std::string& AValue) { AssignDestination(AValue); }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { AssignHost(AValue); }
  Integer Port() const { return FPort; }
  void SetPort(Integer AValue) { AssignPort(AValue); }
  // The first intercept of the chain; not owned, forgotten when it is destroyed.
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* AValue) { AssignIntercept(AValue); }
  Integer MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(Integer AValue) { FMaxLineLength = AValue; }
  TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
  Integer RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(Integer AValue) { FRecvBufferSize = AValue; }
  Integer SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(Integer AValue) { FSendBufferSize = AValue; }
  Integer ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(Integer AValue) { FConnectTimeout = AValue; }
  Integer ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(Integer AValue) { FReadTimeout = AValue; }
  bool LargeStream() const { return FLargeStream; }
  void SetLargeStream(bool AValue) { FLargeStream = AValue; }
  Integer MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(Integer AValue) { FMaxCapturedLines = AValue; }
  const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
  // nil means the suite's default encoding.
  void SetDefStringEncoding(const IIdTextEncodingPtr& AValue);
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  // Takes ACount bytes from the head of the input buffer as its Remove does, with the read
  // progress reported only while it is counted (no call per message otherwise).
  void RemoveInput(Integer ACount) {
    // Inline: the frame reader takes every message this way.
    if (!FInputBuffer) return;
    FInputBuffer->RemoveQuietly(ACount);
    // What the buffer's own notice would do (see PrepareComponent): nothing unless counted.
    if (WorkCounted(wmRead)) DoWork(wmRead, ACount);
  }
  bool Opened() const { return FOpened.load(std::memory_order_acquire); }
  bool ClosedGracefully() const { return FClosedGracefully.load(std::memory_order_acquire); }
  // With AValue the peer's orderly end (a read of 0 bytes) ends reading only: the handler still
  // reports the close to readers, but keeps its transport for writes under way or to come (a
  // thread writing a long message goes on) until its owner closes it (Close). Off by default:
  // the end closes the transport at the next CheckForDisconnect. Handlers without a blocking
  // transport of their own (the completion port) keep their own rule.
  void SetKeepTransportAtPeerEnd(bool AValue) { FKeepTransportAtPeerEnd.store(AValue, std::memory_order_relaxed); }
  // The peer has ended its sending side and the transport is kept (SetKeepTransportAtPeerEnd):
  // nothing more is read, writes go on.
  bool InputEndedOnly() {
    return FKeepTransportAtPeerEnd.load(std::memory_order_relaxed) && ClosedGracefully() && Opened() &&
           TransportAvailable();
  }
  bool ReadLnTimedout() const { return FReadLnTimedout; }
  Integer WriteBufferThreshold() const { return FWriteBufferThreshold; }

 protected:
  // Whether this handler's kind hands written bytes to the transport as they are (asked once).
  virtual bool SendsStraight() { return false; }
  // Sends up to ALength bytes at AData as WriteDataToTarget does (a count, or Id_SOCKET_ERROR with
  // the socket error set); only called when SendsStraight.
  virtual Integer SendStraight(const uint8_t* AData, Integer ALength);
  // Set by a handler whose SendStraight fails (WSAESHUTDOWN) whenever no socket is bound, so that
  // WriteStraight need not ask CheckForDisconnect before every send.
  bool FSendFailsUnbound = false;
  // WriteStraight's loop after a first send that did not take all of ALength (ASent, or an error).
  [[gnu::noinline]] void SendStraightRest(const uint8_t* AData, Integer ALength, Integer ASent);
  // A write that did not go whole: raises the time-out when the send time-out cut it
  // (SendsTimedOut), else checks the link as CheckForDisconnect(true, AIgnoreBuffer) does.
  void CheckForDisconnectInWrite(bool AIgnoreBuffer);
  // Whether this handler's kind reads the transport's bytes as they are (asked once).
  virtual bool ReceivesStraight() { return false; }
  // Receives up to ALength bytes into VData within ATimeout as ReadDataFromSourceWithin does;
  // only called when ReceivesStraight.
  virtual Integer ReceiveStraightWithin(uint8_t* VData, Integer ALength, Integer ATimeout);
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  virtual std::string CurrentDestination() { return FDestination; }
  virtual void AssignDestination(const std::string& AValue) { FDestination = AValue; }
  virtual void AssignHost(const std::string& AValue) { FHost = AValue; }
  virtual void AssignPort(Integer AValue) { FPort = AValue; }
  virtual void AssignIntercept(TIdConnectionIntercept* AValue);
  // Fill VBuffer (its length is the chunk size) from the transport: the count, 0 when the peer
  // closed, below 0 on an error.
  virtual Integer ReadDataFromSource(TIdBytes& VBuffer) = 0;
  // ReadDataFromSource after waiting up to ATimeout (resolved: -2 no limit, 0 a poll) for the
  // transport; IdReadTimedOut when nothing came in time. The base waits with Readable; a
  // handler whose read can carry the limit itself overrides it (one system call, not two), and
  // may also answer a time-out as a failed read whose CheckIOResult is WSAETIMEDOUT.
  virtual Integer ReadDataFromSourceWithin(TIdBytes& VBuffer, Integer ATimeout);
  // Send the range: the count taken (may be less), below 0 on an error.
  virtual Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) = 0;
  virtual bool TransportAvailable() = 0;

  // The encoding a text operation uses.
  const IIdTextEncodingPtr& TextEncoding(const IIdTextEncodingPtr& AByteEncoding) const;
  // -1 becomes ReadTimeout, and a ReadTimeout of -1 or 0 no limit (-2).
  Integer ResolveTimeout(Integer ATimeout) const;
  void SetClosedGracefully(bool AValue) { FClosedGracefully.store(AValue, std::memory_order_release); }
  void SetOpened(bool AValue) { FOpened.store(AValue, std::memory_order_release); }

  bool FReadLnSplit = false;
  bool FReadLnTimedout = false;

 private:
  // Moves what the input buffer holds (at most VRemaining when counting) to AStream.
  void DrainInputBuffer(TStream* AStream, bool ACounting, Int64& VRemaining);
  // ReceivesStraight, and no anti-freeze in use.
  bool ReceivesStraightNow();
  // FillInputBuffer past its straight read: after one that brought nothing (AStraight, with its
  // count), or the general read.
  [[gnu::noinline]] Integer FillInputBufferAfter(bool ARaiseExceptionIfDisconnected, Integer ATimeout,
                                                 bool ARaiseExceptionOnTimeout, bool AStraight, Integer ACount);
  // Whether the write buffer holds at least the threshold (above 0).
  bool WriteBufferOverThreshold();

  std::string FDestination;
  std::string FHost;
  Integer FPort = 0;
  TIdConnectionIntercept* FIntercept = nullptr;
  Integer FMaxLineLength = IdMaxLineLengthDefault;
  TIdMaxLineAction FMaxLineAction = maException;
  Integer FRecvBufferSize = IdRecvBufferSizeDefault;
  // Receive area reused by every read of the reader thread, so a read allocates nothing.
  TIdBytes FRecvChunk;
  Integer FSendBufferSize = IdSendBufferSizeDefault;
  Integer FConnectTimeout = 0;
  Integer FReadTimeout = IdTimeoutDefault;
  bool FLargeStream = false;
  Integer FMaxCapturedLines = IdMaxCapturedLinesDefault;
  IIdTextEncodingPtr FDefStringEncoding;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  std::atomic<UInt64> FTransportReads{0};
  std::atomic<bool> FOpened{false};
  std::atomic<bool> FClosedGracefully{false};
  std::atomic<bool> FKeepTransportAtPeerEnd{false};
  // The write buffer is kept between buffering periods; FWriteBuffering says whether one is on
  // (changed under the lock; a write that finds it off goes out without the lock, writers being
  // serialised by their caller).
  mutable std::mutex FWriteBufferLock;
  std::unique_ptr<TIdBuffer> FWriteBuffer;
  std::atomic<bool> FWriteBuffering{false};
  // SendsStraight, asked on the first write: 0 not yet, 1 yes, 2 no.
  std::atomic<uint8_t> FStraightKind{0};
  // ReceivesStraight, asked on the first read: 0 not yet, 1 yes, 2 no.
  std::atomic<uint8_t> FReceiveKind{0};
  Integer FWriteBufferThreshold = 0;
};

}  // namespace vrn
