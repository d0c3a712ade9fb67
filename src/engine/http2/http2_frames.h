// One class per HTTP/2 frame type (RFC 7540 section 6): each holds a frame's fields, reads them
// from a received payload with the checks that belong to its type, and serialises itself
// through the common writer DoWriteFrame. A frame reader or writer (TvrnHTTP2_Frame,
// http2_frame.h) owns one object of each class; the HEADERS and PUSH_PROMISE objects share its
// HPACK codec and stream-identifier counter, which they do not own.
//
// Payload checks raise TvrnHTTP2Exception with the RFC 7540 code; the frame's bytes leave as one
// array through OnWriteBytes. No object here takes a lock: the owner serialises its use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/http2/http2_request.h"
#include "engine/http2/http2_types.h"
#include "rtl/classes.h"
#include "rtl/streams.h"
#include "rtl/strings.h"

namespace vrn {

class TvrnHTTP2_HPACK;

// Size of a frame header, and the largest payload any peer must accept.
constexpr Integer cvrnHTTP2FrameHeaderSize = 9;
constexpr Integer cvrnHTTP2DefaultMaxFrameSize = 16384;
constexpr Int64 cvrnHTTP2MaxWindowSize = 2147483647;

// Flag bits.
constexpr Byte cvrnH2FlagEndStream = 0x01;
constexpr Byte cvrnH2FlagAck = 0x01;
constexpr Byte cvrnH2FlagEndHeaders = 0x04;
constexpr Byte cvrnH2FlagPadded = 0x08;
constexpr Byte cvrnH2FlagPriority = 0x20;

// The server line of HTTP/2 responses.
constexpr const char* cvrnHTTP2ServerValue = "vrnWebSockets 4.5.0";

using TvrnHTTP2WriteBytesEvent = std::function<void(TObject* Sender, const TIdBytes& aBytes)>;
// Supplies the promised stream of a PUSH_PROMISE being written (starts at 0).
using TvrnHTTP2RequestPushPromisedIdEvent = std::function<void(TObject* Sender, Integer& aStreamIdentifier)>;

// Hands out new stream identifiers: 1, 3, 5, ... for the write roles, 2, 4, 6, ... for the read
// roles.
class TvrnHTTP2_StreamIdentifierCounter : public TObject {
 public:
  explicit TvrnHTTP2_StreamIdentifierCounter(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}
  VRN_CLASSNAME(TvrnHTTP2_StreamIdentifierCounter)
  Integer LastStreamIdentifier = 0;
  Integer GetNewIdentifier();

 private:
  Th2FrameRole FFrameRole;
};

class TvrnHTTP2_Frame_Base : public TPersistent {
 public:
  explicit TvrnHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}
  VRN_CLASSNAME(TvrnHTTP2_Frame_Base)

  virtual Th2FrameType FrameType() const = 0;
  Th2FrameRole FrameRole() const { return FFrameRole; }
  // Read: from the header; write: the stream to write on.
  Integer StreamIdentifier = 0;
  // Length from the frame header (read side).
  Integer FrameLength = 0;
  TvrnHTTP2WriteBytesEvent OnWriteBytes;

  // From another frame: the same class copies its own fields; any frame gives the base fields.
  void Assign(const TPersistent* aSource) override;
  void Clear() { DoClear(); }
  void ClearFlags() { DoClearFlags(); }
  void ReadFlags(Byte aByte) {
    ClearFlags();
    DoReadFlags(aByte);
  }
  // Clears the fields, checks the payload and reads it. Raises TvrnHTTP2Exception.
  void ReadPayload(const uint8_t* aData, size_t aSize) {
    Clear();
    DoValidatePayload(aData, aSize);
    DoReadPayload(aData, aSize);
  }
  void ReadPayload(const TIdBytes& aBytes) { ReadPayload(aBytes.data(), aBytes.size()); }
  void WriteBytes() { DoWriteBytes(); }
  // Bytes of the outgoing payload already written (DATA keeps it between calls).
  Int64 Offset() const { return FOffset; }

  // The generic writer: frames of at most 16384 payload octets (aMaxBytes > 0: no more than
  // that many payload octets in all; 0: exactly one frame), flags aFlagsMore on every frame but
  // the one that ends the payload, which gets aFlagsLast; always at least one frame. All go out
  // in one OnWriteBytes call. The result is the payload still unwritten.
  Int64 DoWriteFrame(Th2FrameType aFrameType, Byte aFlagsLast, Byte aFlagsMore, Integer aStreamIdentifier,
                     const TIdBytes& aPayload, Int64 aMaxBytes);
  // Appends one frame header.
  static void AppendFrameHeader(TIdBytes& aOut, size_t aLength, Th2FrameType aFrameType, Byte aFlags,
                                Integer aStreamIdentifier);

 protected:
  virtual void DoClearFlags() {}
  virtual void DoClear() {}
  virtual void DoReadFlags(Byte /*aByte*/) {}
  virtual void DoValidatePayload(const uint8_t* /*aData*/, size_t /*aSize*/) {}
  virtual void DoReadPayload(const uint8_t* /*aData*/, size_t /*aSize*/) {}
  virtual void DoWriteBytes() {}
  void Emit(const TIdBytes& aBytes) {
    if (OnWriteBytes) OnWriteBytes(this, aBytes);
  }
  // Where a PADDED payload's content ends; raises PROTOCOL_ERROR when the padding does not fit
  // (aFixed: octets of fixed fields after the pad length).
  size_t PaddedEnd(const uint8_t* aData, size_t aSize, size_t aFixed, Byte& aPadLength);

  Int64 FOffset = 0;

 private:
  Th2FrameRole FFrameRole;
};

// DATA. Written through the send-side flow-control queue: WriteBytes fires OnWriteDataFrame and
// the queue calls WriteDataChunks within the peer's windows.
class TvrnHTTP2_Frame_Data : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_Data)
  Th2FrameType FrameType() const override { return h2ftDATA; }
  void Assign(const TPersistent* aSource) override;

  bool EndStream = false;
  bool Padded() const { return FPadded; }
  Byte PadLength() const { return FPadLength; }
  // Body bytes (padding removed).
  TIdBytes& Data() { return FData; }
  const TIdBytes& Data() const { return FData; }
  std::string DataString() const { return StringOf(FData); }
  // The request stream a response answers.
  Integer StreamIdentifierRequest = 0;
  // A reply written while its request (or the push that follows one) was being raised: the
  // session hands its peer no new request while much is held for it, so the DATA queue does not
  // hold it to its bound (TvrnHTTP2_Write_Data_Frames::MaxHeld). Cleared with the frame.
  bool Paced = false;
  TNotifyEvent OnWriteDataFrame;

  // Data := the stream's whole content from position 0 and EndStream := true; nullptr only
  // empties Data.
  void SetStream(TStream* aStream);
  // The rest of the body, after Data, kept in aSource (owned) and read from its current
  // position as the peer's windows open: aSize octets of it. A body sent this way is never in
  // memory whole. Clear frees the source.
  void SetSource(TOwned<TStream> aSource, Int64 aSize);
  // Moves the source (and what is left of it) to aTarget.
  void MoveSourceTo(TvrnHTTP2_Frame_Data& aTarget);
  // Octets of the source not read yet.
  Int64 SourceLeft() const { return FSourceLeft; }
  // Data := the next aCount octets of the source (no more than it has); raises the source's
  // read error (EReadError for a source that ends early).
  void ReadPiece(Int64 aCount);
  // Writes DATA frames of what is left of Data, at most aMaxBytes payload octets (> 0);
  // aWritten gets how many. END_STREAM goes on the frame that ends the body when EndStream and
  // no source is left. Returns what is left of Data.
  Int64 WriteDataChunks(Int64 aMaxBytes, Int64& aWritten);
  // Bytes of Data still to write.
  Int64 Remaining() const { return static_cast<Int64>(FData.size()) - FOffset; }

 protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(Byte aByte) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;

 private:
  bool FPadded = false;
  Byte FPadLength = 0;
  TIdBytes FData;
  TOwned<TStream> FSource;
  Int64 FSourceLeft = 0;
};

// Base of HEADERS and PUSH_PROMISE: the codec and counter they share with their reader or writer.
class TvrnHTTP2_Frame_HPACK_Base : public TvrnHTTP2_Frame_Base {
 public:
  TvrnHTTP2_Frame_HPACK_Base(TvrnHTTP2_HPACK* aHPACK, TvrnHTTP2_StreamIdentifierCounter* aCounter,
                             Th2FrameRole aFrameRole)
      : TvrnHTTP2_Frame_Base(aFrameRole), FHPACK(aHPACK), FStreamIdentifierCounter(aCounter) {}
  VRN_CLASSNAME(TvrnHTTP2_Frame_HPACK_Base)

  // Field lines: decoded lists hold name=value; lists to encode hold "name: value" (pseudo-headers
  // as ":status: 200"). Created on first use, owned.
  TStringList* Headers();
  // The header block fragment of the frame read last (padding and fixed fields removed).
  const TIdBytes& Fragment() const { return FFragment; }
  TvrnHTTP2_HPACK* HPACK() const { return FHPACK; }
  // The next identifier of the counter, or the last one given when there is no counter.
  Integer NewStreamIdentifier();
  // The HPACK block of aHeaders ("name: value" lines). Names are lower-cased.
  TIdBytes EncodeHeaderBlock(TStrings* aHeaders);
  // Decodes a complete block into Headers (name=value lines); the list's decoded size. A list
  // larger than aKeep is decoded (for the table) but leaves Headers empty. A malformed block is
  // a COMPRESSION_ERROR connection error.
  Int64 DecodeHeaderBlock(const TIdBytes& aBlock, Int64 aKeep = INT64_MAX);
  // The value of the first line named aName (decoded list), or ''.
  std::string HeaderValue(const std::string& aName);

 protected:
  void DoClear() override;
  TvrnHTTP2_HPACK* FHPACK;
  TvrnHTTP2_StreamIdentifierCounter* FStreamIdentifierCounter;
  Integer FNewStreamIdentifier = 0;
  TIdBytes FFragment;
  // Writes aBlock as this frame's type and, past 16384 octets, CONTINUATION frames (the last one
  // with END_HEADERS), in one OnWriteBytes call. aPrefix goes in front of the block in the first
  // frame (the promised stream of a PUSH_PROMISE).
  void WriteHeaderBlock(const TIdBytes& aPrefix, const TIdBytes& aBlock, Byte aFirstFlags);

 private:
  TOwned<TStringList> FHeaders;
};

// What a decoded header list is checked as.
enum TvrnHTTP2HeaderKind : uint8_t { h2hkRequest, h2hkResponse, h2hkTrailers };

class TvrnHTTP2_Frame_Headers : public TvrnHTTP2_Frame_HPACK_Base {
 public:
  using TvrnHTTP2_Frame_HPACK_Base::TvrnHTTP2_Frame_HPACK_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_Headers)
  Th2FrameType FrameType() const override { return h2ftHEADERS; }
  void Assign(const TPersistent* aSource) override;

  bool EndHeaders = false;
  bool EndStream = false;
  bool Padded() const { return FPadded; }
  bool Priority() const { return FPriority; }
  Byte PadLength() const { return FPadLength; }
  Integer StreamDependency() const { return FStreamDependency; }
  Byte Weight() const { return FWeight; }
  // Whether a request may carry RFC 8441's ":protocol" (the reader announced it).
  bool EnableConnectProtocol = false;

  // Derived from the decoded list.
  std::string Method() { return HeaderValue(":method"); }
  Integer Status();
  std::string Location() { return HeaderValue("location"); }
  std::string ContentType() { return HeaderValue("content-type"); }
  // The "charset" parameter of "content-type" ('' without one).
  std::string Charset();
  Int64 ContentLength();

  // Checks the decoded list (RFC 7540 8.1.2): pseudo-headers first, known and not repeated,
  // required ones present, names lower-case tokens, values without NUL, CR or LF, no
  // connection-specific fields, "te" only "trailers". PROTOCOL_ERROR connection error.
  void ValidateHeaders(TvrnHTTP2HeaderKind aKind);

 protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(Byte aByte) override;
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;

 private:
  bool FPadded = false;
  bool FPriority = false;
  Byte FPadLength = 0;
  Integer FStreamDependency = 0;
  Byte FWeight = 0;
};

class TvrnHTTP2_Frame_Priority : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_Priority)
  Th2FrameType FrameType() const override { return h2ftPRIORITY; }
  void Assign(const TPersistent* aSource) override;
  Integer StreamDependency() const { return FStreamDependency; }
  Byte Weight() const { return FWeight; }

 protected:
  void DoClear() override;
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;

 private:
  Integer FStreamDependency = 0;
  Byte FWeight = 0;
};

class TvrnHTTP2_Frame_RSTStream : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_RSTStream)
  Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
  void Assign(const TPersistent* aSource) override;
  uint32_t ErrorCode = 0;
  // The stream a written RST_STREAM names (the base's StreamIdentifier is the one read).
  Integer TargetStreamIdentifier = 0;

 protected:
  void DoClear() override;
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;
};

// SETTINGS identifiers.
enum : uint16_t {
  cvrnH2SettingsHeaderTableSize = 1,
  cvrnH2SettingsEnablePush = 2,
  cvrnH2SettingsMaxConcurrentStreams = 3,
  cvrnH2SettingsInitialWindowSize = 4,
  cvrnH2SettingsMaxFrameSize = 5,
  cvrnH2SettingsMaxHeaderListSize = 6,
  cvrnH2SettingsEnableConnectProtocol = 8
};

class TvrnHTTP2_Frame_Settings : public TvrnHTTP2_Frame_Base {
 public:
  explicit TvrnHTTP2_Frame_Settings(Th2FrameRole aFrameRole) : TvrnHTTP2_Frame_Base(aFrameRole) { DoClear(); }
  VRN_CLASSNAME(TvrnHTTP2_Frame_Settings)
  Th2FrameType FrameType() const override { return h2ftSETTINGS; }
  void Assign(const TPersistent* aSource) override;

  bool ACK = false;
  Integer HeaderTableSize = 4096;
  bool EnablePush = true;
  Integer MaxConcurrentStreams = 2147483647;
  Integer InitialWindowSize = 65535;
  Integer MaxFrameSize = 16384;
  Integer MaxHeaderListSize = 2147483647;
  bool EnableConnectProtocol = false;

  // Whether the frame read last listed identifier aId (1..8): only listed values change a
  // peer's settings.
  bool Listed(uint16_t aId) const { return aId < 16 && (FListed & (1u << aId)) != 0; }
  // Copies into aTarget the values this frame listed.
  void ApplyListedTo(TvrnHTTP2_Frame_Settings& aTarget) const;
  // The entries of the values that differ from the defaults, in identifier order.
  TIdBytes EncodeSettings() const;

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoClear() override;
  void DoReadFlags(Byte aByte) override { ACK = (aByte & cvrnH2FlagAck) != 0; }
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;

 private:
  uint32_t FListed = 0;
};

class TvrnHTTP2_Frame_PushPromise : public TvrnHTTP2_Frame_HPACK_Base {
 public:
  using TvrnHTTP2_Frame_HPACK_Base::TvrnHTTP2_Frame_HPACK_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_PushPromise)
  Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
  void Assign(const TPersistent* aSource) override;

  bool EndHeaders = false;
  bool Padded() const { return FPadded; }
  Byte PadLength() const { return FPadLength; }
  Integer PromisedStreamid() const { return FPromisedStreamid; }
  std::string URL() { return HeaderValue(":path"); }
  Th2Methods Method();
  TvrnHTTP2RequestPushPromisedIdEvent OnRequestPromisedStreamId;

 protected:
  void DoClearFlags() override;
  void DoClear() override;
  void DoReadFlags(Byte aByte) override;
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;

 private:
  bool FPadded = false;
  Byte FPadLength = 0;
  Integer FPromisedStreamid = 0;
};

using TvrnHTTP2PingPayload = std::array<Byte, 8>;

class TvrnHTTP2_Frame_Ping : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_Ping)
  Th2FrameType FrameType() const override { return h2ftPING; }
  void Assign(const TPersistent* aSource) override;
  bool ACK = false;
  TvrnHTTP2PingPayload PayLoad{};
  // Copies up to 8 octets of aText (the rest zero).
  void SetPayLoad(const std::string& aText);

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoClear() override { PayLoad.fill(0); }
  void DoReadFlags(Byte aByte) override { ACK = (aByte & cvrnH2FlagAck) != 0; }
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;
};

class TvrnHTTP2_Frame_GoAway : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_GoAway)
  Th2FrameType FrameType() const override { return h2ftGOAWAY; }
  void Assign(const TPersistent* aSource) override;
  Integer LastStreamid = 0;
  uint32_t ErrorCode = 0;
  std::string AdditionalDebugData;

 protected:
  void DoClear() override;
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;
};

class TvrnHTTP2_Frame_WindowUpdate : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_WindowUpdate)
  Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
  void Assign(const TPersistent* aSource) override;
  Integer WindowSizeIncrement = 0;

 protected:
  void DoClear() override { WindowSizeIncrement = 0; }
  void DoValidatePayload(const uint8_t* aData, size_t aSize) override;
  void DoReadPayload(const uint8_t* aData, size_t aSize) override;
  void DoWriteBytes() override;
};

class TvrnHTTP2_Frame_Continuation : public TvrnHTTP2_Frame_Base {
 public:
  using TvrnHTTP2_Frame_Base::TvrnHTTP2_Frame_Base;
  VRN_CLASSNAME(TvrnHTTP2_Frame_Continuation)
  Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
  void Assign(const TPersistent* aSource) override;
  bool EndHeaders() const { return FEndHeaders; }
  // The header block fragment.
  const TIdBytes& PayLoad() const { return FPayLoad; }

 protected:
  void DoClearFlags() override { FEndHeaders = false; }
  void DoClear() override { FPayLoad.clear(); }
  void DoReadFlags(Byte aByte) override { FEndHeaders = (aByte & cvrnH2FlagEndHeaders) != 0; }
  void DoReadPayload(const uint8_t* aData, size_t aSize) override { FPayLoad.assign(aData, aData + aSize); }

 private:
  bool FEndHeaders = false;
  TIdBytes FPayLoad;
};

}  // namespace vrn
