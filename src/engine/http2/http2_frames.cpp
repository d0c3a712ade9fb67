// HTTP/2 frame classes: payload layouts of RFC 7540 section 6, their checks and their writers.
#include "engine/http2/http2_frames.h"

#include <algorithm>
#include <cstring>

#include "engine/http2/hpack.h"
#include "engine/http2/hpack_glue.h"
#include "rtl/sysutils.h"
#include "transport/text/header_list.h"

namespace vrn {

namespace {

// Parses and builds the payloads of HTTP/2 frames and raises a protocol exception when a received
// one breaks the rules. On the read side the owner calls ReadFlags before ReadPayload, because the
// padding, priority and ACK flags decide how the payload is checked and cut; ReadPayload then
// clears, validates and reads. HEADERS and PUSH_PROMISE keep just the compressed fragment, so
// decoding and ValidateHeaders are separate later calls on the complete block. On the write side
// DoWriteBytes builds a payload and passes it to DoWriteFrame or WriteHeaderBlock, which cut it
// into frames and hand the bytes to Emit; DATA instead waits for its queue to call
// WriteDataChunks. The header frames share one HPACK codec whose table changes with each block, so
// blocks must be encoded and decoded in the order they travel.
const char* const RSPaddingInvalid = "Padding Length is invalid.";
const char* const RSFrameSizeError = "Frame Size Error.";

// The defaults describe a connection error: stream 0, answered with GOAWAY. A stream error passes
// its stream and h2errRST_STREAM. Being noreturn, it lets the checks below run on without a return
// after a failure.
[[noreturn]] void FrameSizeError(const std::string& aMessage, Integer aStream = 0,
                                 Th2ErrorResponse aResponse = h2errGO_AWAY) {
  RaiseHTTP2Error(h2erFRAME_SIZE_ERROR, aMessage, aResponse, aStream);
}

[[noreturn]] void ProtocolError(const std::string& aMessage, Integer aStream = 0,
                                Th2ErrorResponse aResponse = h2errGO_AWAY) {
  RaiseHTTP2Error(h2erPROTOCOL_ERROR, aMessage, aResponse, aStream);
}

// Stops at the first character that is not a digit, so "200 OK" gives 200. Empty text and text
// that starts with a letter give 0, the same as a real 0.
Int64 LeadingDigits(const std::string& aText) {
  const std::string t = Trim(aText);
  Int64 v = 0;
  size_t i = 0;
  // 18 digits keep the value inside Int64.
  for (; i < t.size() && i < 18 && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// RFC 7230 token characters, lower case only (RFC 7540 8.1.2).
bool IsLowerTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the terminating NUL of the set, so without the c != 0 test a NUL octet
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Counter and base
// ---------------------------------------------------------------------------------------------

Integer TvrnHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  const bool write = FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite;
  // 0 means that none was given yet. Steps of 2 keep the parity of the start: with
  // LastStreamIdentifier at 5 the next one is 7.
  if (LastStreamIdentifier == 0) LastStreamIdentifier = write ? 1 : 2;
  else LastStreamIdentifier += 2;
  return LastStreamIdentifier;
}

// The overrides call this first and then cast the source to their own class, so a source of
// another frame class gives just these base fields. OnWriteBytes and FOffset are not copied: the
// target keeps its own output and write position.
void TvrnHTTP2_Frame_Base::Assign(const TPersistent* aSource) {
  const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Base*>(aSource);
  if (!src) return TPersistent::Assign(aSource);
  FFrameRole = src->FFrameRole;
  StreamIdentifier = src->StreamIdentifier;
  FrameLength = src->FrameLength;
}

// Nine octets: length in 3, type, flags, and the stream in 4 with the reserved top bit cleared. A
// 5-octet payload with flags 0x01 on stream 1 gives 00 00 05, the type octet, 01, 00 00 00 01. The
// length leaves out the header itself.
void TvrnHTTP2_Frame_Base::AppendFrameHeader(TIdBytes& aOut, size_t aLength, Th2FrameType aFrameType, Byte aFlags,
                                             Integer aStreamIdentifier) {
  AppendIntBE(aOut, static_cast<uint32_t>(aLength), 3);
  aOut.push_back(static_cast<Byte>(aFrameType));
  aOut.push_back(aFlags);
  AppendIntBE(aOut, static_cast<uint32_t>(aStreamIdentifier) & 0x7FFFFFFFu, 4);
}

// Example for DATA: 40000 octets with aMaxBytes 20000 give a frame of 16384 and one of 3616, both
// with aFlagsMore. The result is 20000, and FOffset stands at 20000 for the next call.
Int64 TvrnHTTP2_Frame_Base::DoWriteFrame(Th2FrameType aFrameType, Byte aFlagsLast, Byte aFlagsMore,
                                         Integer aStreamIdentifier, const TIdBytes& aPayload, Int64 aMaxBytes) {
  // DATA resumes where the last call stopped, as the peer's windows open. The other types start
  // again from the first octet, so the same object can be written more than once.
  if (aFrameType != h2ftDATA) FOffset = 0;
  Int64 remaining = static_cast<Int64>(aPayload.size()) - FOffset;
  if (remaining < 0) remaining = 0;
  TIdBytes out;
  out.reserve(static_cast<size_t>(std::min<Int64>(remaining, aMaxBytes > 0 ? aMaxBytes : cvrnHTTP2DefaultMaxFrameSize)) +
              cvrnHTTP2FrameHeaderSize * 2);
  // At least one frame: an empty body still carries its flags (END_STREAM).
  do {
    // The limit is the 16384 octets that any peer must accept, whatever larger MaxFrameSize the
    // peer has announced.
    Int64 chunk = std::min<Int64>(remaining, cvrnHTTP2DefaultMaxFrameSize);
    // With aMaxBytes at 0 this block is skipped, and the loop condition then ends the loop after a
    // single frame.
    if (aMaxBytes > 0) {
      chunk = std::min(chunk, aMaxBytes);
      aMaxBytes -= chunk;
    }
    remaining -= chunk;
    // remaining was lowered before this test, so the frame that empties the payload is the one
    // that gets aFlagsLast.
    AppendFrameHeader(out, static_cast<size_t>(chunk), aFrameType, remaining > 0 ? aFlagsMore : aFlagsLast,
                      aStreamIdentifier);
    const auto from = aPayload.begin() + static_cast<std::ptrdiff_t>(FOffset);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(chunk));
    FOffset += chunk;
  } while (remaining > 0 && aMaxBytes > 0);
  Emit(out);
  return remaining;
}

// The layout is the pad length octet, the fixed fields, the content, then the padding. With aSize
// 10, no fixed fields and a pad length of 3 the result is 7, so the content is octets 1 to 6. With
// 5 fixed octets a pad length of 4 is the largest that fits in 10 (4 + 1 + 5) and leaves the
// content empty.
size_t TvrnHTTP2_Frame_Base::PaddedEnd(const uint8_t* aData, size_t aSize, size_t aFixed, Byte& aPadLength) {
  // RFC 7540 6.1: padding that covers the payload (with its fixed fields) is a PROTOCOL_ERROR.
  if (aSize < 1 + aFixed) ProtocolError(RSPaddingInvalid);
  // The size test has to come first: with an empty payload there is no pad length octet to read.
  aPadLength = aData[0];
  if (static_cast<size_t>(aPadLength) + 1 + aFixed > aSize) ProtocolError(RSPaddingInvalid);
  return aSize - aPadLength;
}

// ---------------------------------------------------------------------------------------------
// DATA
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_Frame_Data::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  // The body source is owned by one frame and is not copied; MoveSourceTo hands it over. The write
  // position and Paced stay as they are in the target too.
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Data*>(aSource)) {
    EndStream = src->EndStream;
    FPadded = src->FPadded;
    FData = src->FData;
    StreamIdentifierRequest = src->StreamIdentifierRequest;
  }
}

// Kept apart from DoClear because ReadPayload clears the fields after ReadFlags has run. Resetting
// the flags there would lose FPadded just before it is needed.
void TvrnHTTP2_Frame_Data::DoClearFlags() {
  EndStream = false;
  FPadded = false;
}

void TvrnHTTP2_Frame_Data::DoClear() {
  FData.clear();
  FPadLength = 0;
  StreamIdentifierRequest = 0;
  Paced = false;
  // The offset counts into FData, so it goes back to 0 whenever FData is replaced here.
  FOffset = 0;
  FSource.reset();
  FSourceLeft = 0;
}

void TvrnHTTP2_Frame_Data::DoReadFlags(Byte aByte) {
  EndStream = (aByte & cvrnH2FlagEndStream) != 0;
  FPadded = (aByte & cvrnH2FlagPadded) != 0;
}

// DATA has no DoValidatePayload; the padding check happens here, inside PaddedEnd. Without padding
// the whole payload is body, and an empty one is allowed.
void TvrnHTTP2_Frame_Data::DoReadPayload(const uint8_t* aData, size_t aSize) {
  size_t from = 0, end = aSize;
  if (FPadded) {
    end = PaddedEnd(aData, aSize, 0, FPadLength);
    from = 1;
  }
  FData.assign(aData + from, aData + end);
}

// A source set earlier with SetSource is not touched and still follows the new Data.
void TvrnHTTP2_Frame_Data::SetStream(TStream* aStream) {
  FData.clear();
  FOffset = 0;
  // Returns before EndStream is set, so with nullptr the flag keeps its earlier value.
  if (!aStream) return;
  const Int64 size = aStream->Size();
  FData.resize(static_cast<size_t>(std::max<Int64>(size, 0)));
  aStream->SetPosition(0);
  if (size > 0) aStream->ReadBuffer(FData.data(), size);
  // Set after the read, so a read that raises leaves EndStream unchanged.
  EndStream = true;
}

// Writes nothing by itself. The handler decides when WriteDataChunks may run; without a handler
// the call has no effect.
void TvrnHTTP2_Frame_Data::DoWriteBytes() {
  if (OnWriteDataFrame) OnWriteDataFrame(this);
}

void TvrnHTTP2_Frame_Data::SetSource(TOwned<TStream> aSource, Int64 aSize) {
  FSource = std::move(aSource);
  // A null source forces the count to 0 and a negative size becomes 0. ReadPiece relies on this: a
  // count above 0 means that FSource is there to read.
  FSourceLeft = FSource ? std::max<Int64>(aSize, 0) : 0;
}

// Any source that aTarget held is replaced. The count here drops to 0 along with the pointer, so a
// later ReadPiece on this frame finds nothing to read, and WriteDataChunks no longer holds
// END_STREAM back for it.
void TvrnHTTP2_Frame_Data::MoveSourceTo(TvrnHTTP2_Frame_Data& aTarget) {
  aTarget.FSource = std::move(FSource);
  aTarget.FSourceLeft = FSourceLeft;
  FSourceLeft = 0;
}

// Replaces Data and its offset, so the earlier piece must be fully written first (Remaining() at
// 0), or its rest is lost. With 10 octets left, asking for 4 puts 4 in Data and leaves 6; asking
// for 20 gives 10.
void TvrnHTTP2_Frame_Data::ReadPiece(Int64 aCount) {
  const Int64 n = std::min(std::max<Int64>(aCount, 0), FSourceLeft);
  FOffset = 0;
  FData.resize(static_cast<size_t>(n));
  if (n == 0) return;
  // Taken from what is left first: a source that fails is not read again.
  FSourceLeft -= n;
  FSource->ReadBuffer(FData.data(), n);
  // Frees the source as soon as its last octet is in Data, without waiting for Clear.
  if (FSourceLeft == 0) FSource.reset();
}

Int64 TvrnHTTP2_Frame_Data::WriteDataChunks(Int64 aMaxBytes, Int64& aWritten) {
  const Int64 before = FOffset;
  // While the source still has octets, the end of Data is not the end of the body, so END_STREAM
  // is held back for a later piece. An empty Data with EndStream and no source gives one empty
  // frame with the flag, and aWritten is 0.
  const Byte last = EndStream && FSourceLeft == 0 ? cvrnH2FlagEndStream : 0;
  // The limit is kept at 1 or more because DoWriteFrame takes 0 as "one frame, no limit".
  const Int64 left = DoWriteFrame(h2ftDATA, last, 0, StreamIdentifier, FData, std::max<Int64>(aMaxBytes, 1));
  aWritten = FOffset - before;
  return left;
}

// ---------------------------------------------------------------------------------------------
// HEADERS and PUSH_PROMISE
// ---------------------------------------------------------------------------------------------

TStringList* TvrnHTTP2_Frame_HPACK_Base::Headers() {
  if (!FHeaders) FHeaders = MakeOwned<TStringList>();
  return FHeaders.get();
}

// Empties the list but keeps the object, so a pointer got from Headers() stays valid. The codec's
// table is left alone, since it belongs to the connection and not to one frame.
void TvrnHTTP2_Frame_HPACK_Base::DoClear() {
  if (FHeaders) FHeaders->Clear();
  FFragment.clear();
}

Integer TvrnHTTP2_Frame_HPACK_Base::NewStreamIdentifier() {
  if (FStreamIdentifierCounter) FNewStreamIdentifier = FStreamIdentifierCounter->GetNewIdentifier();
  return FNewStreamIdentifier;
}

// Works on decoded name=value lines: ":status=200" gives "200" for ":status". The "=" in the
// prefix keeps a name from matching a longer one that starts with it. The comparison is
// case-sensitive, so aName has to be in lower case like a valid HTTP/2 name.
std::string TvrnHTTP2_Frame_HPACK_Base::HeaderValue(const std::string& aName) {
  if (!FHeaders) return "";
  const std::string prefix = aName + "=";
  for (int i = 0; i < FHeaders->Count(); ++i) {
    const std::string line = FHeaders->Get(i);
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

// Encoding changes the codec's dynamic table, so a block that was encoded has to be sent, and in
// the same order; otherwise the peer's table no longer matches. A null list gives no fields.
TIdBytes TvrnHTTP2_Frame_HPACK_Base::EncodeHeaderBlock(TStrings* aHeaders) {
  THPACKFields fields;
  for (int i = 0; aHeaders && i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    if (line.empty()) continue;
    // A pseudo-header keeps its leading colon; the name ends at the next one.
    const size_t colon = line.find(':', 1);
    // The search starts at index 1, so ":status: 200" splits at index 7 into ":status" and "200".
    // A line without such a colon is left out of the block.
    if (colon == std::string::npos) continue;
    std::string name = LowerCase(Trim(line.substr(0, colon)));
    if (name.empty()) continue;
    fields.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  }
  // A table more than nine tenths full is cut to half (or, while it is below the peer's
  // limit, raised to that limit), so old entries go in one step; the block tells the peer.
  const Integer size = FHPACK->DynamicTableSize();
  // Int64 keeps the product from overflowing for large tables. With size and limit both 4096, more
  // than 3686 octets in use cuts the table to 2048; later, above 1843, it goes back up to 4096. A
  // table of size 0 is never above its bound and stays as it is.
  if (FHPACK->DynamicTableUsedSize() > Int64(size) * 9 / 10)
    FHPACK->SetDynamicTableSize(size < FHPACK->DynamicTableSizeLimit() ? FHPACK->DynamicTableSizeLimit() : size / 2);
  return HPACKEncodeFields(*FHPACK, fields);
}

// Needs the whole block, with the fragments of HEADERS or PUSH_PROMISE and their CONTINUATION
// frames joined. Blocks have to come in arrival order, including those whose headers nobody wants,
// since each may change the table that the next one refers to.
Int64 TvrnHTTP2_Frame_HPACK_Base::DecodeHeaderBlock(const TIdBytes& aBlock, Int64 aKeep) {
  return HPACKDecodeBlock(*FHPACK, aBlock, *Headers(), aKeep);
}

// Example: a block of 40000 octets without a prefix leaves as a first frame of 16384, a
// CONTINUATION of 16384 and a last CONTINUATION of 7232 with END_HEADERS. An empty block still
// gives one frame, holding just the prefix.
void TvrnHTTP2_Frame_HPACK_Base::WriteHeaderBlock(const TIdBytes& aPrefix, const TIdBytes& aBlock, Byte aFirstFlags) {
  // RFC 7540 6.10: a block longer than one frame continues in CONTINUATION frames of the same
  // stream, and only the last one carries END_HEADERS.
  const size_t maxChunk = cvrnHTTP2DefaultMaxFrameSize;
  TIdBytes out;
  out.reserve(aPrefix.size() + aBlock.size() + cvrnHTTP2FrameHeaderSize * (1 + aBlock.size() / maxChunk));
  size_t offset = 0;
  // The prefix counts against the frame limit: behind the 4 octets of a PUSH_PROMISE, 16380 octets
  // of the block fit.
  size_t first = std::min(aBlock.size(), maxChunk - aPrefix.size());
  const bool single = first == aBlock.size();
  // Only END_HEADERS is taken off when more frames follow. END_STREAM stays on the HEADERS frame,
  // as CONTINUATION has no such flag.
  AppendFrameHeader(out, aPrefix.size() + first, FrameType(),
                    static_cast<Byte>(single ? aFirstFlags : (aFirstFlags & ~cvrnH2FlagEndHeaders)), StreamIdentifier);
  out.insert(out.end(), aPrefix.begin(), aPrefix.end());
  out.insert(out.end(), aBlock.begin(), aBlock.begin() + static_cast<std::ptrdiff_t>(first));
  offset = first;
  while (offset < aBlock.size()) {
    const size_t chunk = std::min(aBlock.size() - offset, maxChunk);
    const bool last = offset + chunk == aBlock.size();
    AppendFrameHeader(out, chunk, h2ftCONTINUATION, last ? cvrnH2FlagEndHeaders : 0, StreamIdentifier);
    out.insert(out.end(), aBlock.begin() + static_cast<std::ptrdiff_t>(offset),
               aBlock.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    offset += chunk;
  }
  // No other frame may stand between these on the connection. Emitting them one by one would give
  // a handler the chance to put one there.
  Emit(out);
}

void TvrnHTTP2_Frame_Headers::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  // Copies the flags, not the header list, the fragment or the priority values.
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Headers*>(aSource)) {
    EndHeaders = src->EndHeaders;
    EndStream = src->EndStream;
    FPadded = src->FPadded;
    FPriority = src->FPriority;
  }
}

// EnableConnectProtocol is left out because it is a setting of the reader, not a flag of the
// frame.
void TvrnHTTP2_Frame_Headers::DoClearFlags() {
  EndHeaders = EndStream = FPadded = FPriority = false;
}

void TvrnHTTP2_Frame_Headers::DoClear() {
  TvrnHTTP2_Frame_HPACK_Base::DoClear();
  FPadLength = 0;
  FStreamDependency = 0;
  FWeight = 0;
}

void TvrnHTTP2_Frame_Headers::DoReadFlags(Byte aByte) {
  EndStream = (aByte & cvrnH2FlagEndStream) != 0;
  EndHeaders = (aByte & cvrnH2FlagEndHeaders) != 0;
  FPadded = (aByte & cvrnH2FlagPadded) != 0;
  FPriority = (aByte & cvrnH2FlagPriority) != 0;
}

// Runs before DoReadPayload and makes sure that the 5 priority octets exist before they are read.
// A payload that is too short is a PROTOCOL_ERROR when padded and a FRAME_SIZE_ERROR when not.
void TvrnHTTP2_Frame_Headers::DoValidatePayload(const uint8_t* aData, size_t aSize) {
  const size_t fixed = FPriority ? 5 : 0;
  Byte pad = 0;
  if (FPadded) PaddedEnd(aData, aSize, fixed, pad);
  else if (aSize < fixed) FrameSizeError(RSFrameSizeError);
}

// The order on the wire is pad length, 4 octets of dependency, 1 of weight, the fragment, the
// padding. pos steps over the optional parts that the flags announce.
void TvrnHTTP2_Frame_Headers::DoReadPayload(const uint8_t* aData, size_t aSize) {
  size_t pos = 0, end = aSize;
  if (FPadded) {
    end = PaddedEnd(aData, aSize, FPriority ? 5 : 0, FPadLength);
    pos = 1;
  }
  if (FPriority) {
    const uint32_t dep = ReadUInt32BE(aData + pos);
    FStreamDependency = static_cast<Integer>(dep);
    // Stored as sent, 0 to 255; RFC 7540 adds one to get a weight of 1 to 256.
    FWeight = aData[pos + 4];
    if (FStreamDependency > 0 && FStreamDependency == StreamIdentifier)
      ProtocolError("Stream cannot depends on itself.", StreamIdentifier);
    pos += 5;
  }
  // Still compressed, and it may end in the middle of a field when END_HEADERS is not set, so it
  // cannot be decoded alone in that case.
  FFragment.assign(aData + pos, aData + end);
}

// Gives 0 when the list has no ":status" line or its value does not start with a digit.
Integer TvrnHTTP2_Frame_Headers::Status() { return static_cast<Integer>(LeadingDigits(HeaderValue(":status"))); }

// A missing header and "content-length: 0" both give 0; a caller that must tell them apart has to
// look at HeaderValue.
Int64 TvrnHTTP2_Frame_Headers::ContentLength() { return LeadingDigits(HeaderValue("content-length")); }

std::string TvrnHTTP2_Frame_Headers::Charset() {
  std::string charset;
  DeleteHeaderParam(ContentType(), "charset", charset, QuoteHTTP);
  return charset;
}

// Works in two passes: the loop checks each line alone and collects the pseudo-header names, then
// the code after it checks those names as a set. The first broken rule raises. The list must
// already be decoded, as lines are split at "=".
void TvrnHTTP2_Frame_Headers::ValidateHeaders(TvrnHTTP2HeaderKind aKind) {
  TStringList* headers = Headers();
  std::vector<std::string> pseudo;
  bool regularSeen = false;
  std::string protocol, method;
  for (int i = 0; i < headers->Count(); ++i) {
    const std::string line = headers->Get(i);
    if (line.empty()) continue;
    const size_t eq = line.find('=', line[0] == ':' ? 1 : 0);
    // The first "=" splits the line, so ":path=/a?b=c" gives the name ":path" and the value
    // "/a?b=c".
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    const bool isPseudo = name[0] == ':';
    if (isPseudo && regularSeen) ProtocolError("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
    // Starts behind the leading colon of a pseudo-header, which is not a token character. A colon
    // further on in the name is refused.
    for (size_t k = isPseudo ? 1 : 0; k < name.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(name[k]);
      // IsLowerTokenChar would refuse these letters as well; this test just gives them a clearer
      // message.
      if (c >= 'A' && c <= 'Z') ProtocolError("HEADER name cannot contain UPPERCASE letters.");
      // A name outside the token set (a '=' or a blank) would break the list's own lines and an
      // HTTP/1 forward of it (RFC 7540 10.3).
      if (!IsLowerTokenChar(c)) ProtocolError("HEADER name is invalid.");
    }
    // The explicit length 3 is needed: built from the plain literal, the set would end before its
    // NUL and a NUL in a value would go unnoticed.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) ProtocolError("HEADER value is invalid.");
    if (!isPseudo) {
      regularSeen = true;
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
          name == "upgrade")
        ProtocolError("CONNECTION HEADER fields are not allowed.");
      if (name == "te" && Trim(value) != "trailers")
        ProtocolError("TE HEADER must not contain any value other than \"trailers\".");
      continue;
    }
    if (aKind == h2hkTrailers) ProtocolError("PSEUDO-HEADER field is Unknown.");
    const std::string v = Trim(value);
    bool valid = true;
    if (name == ":method") {
      // The match is exact and case-sensitive, so "get" or a method outside this list is a
      // protocol error.
      static const char* const methods[] = {"HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};
      valid = std::any_of(std::begin(methods), std::end(methods), [&](const char* m) { return v == m; });
      method = v;
    } else if (name == ":scheme" || name == ":path" || name == ":authority") {
      valid = !v.empty();
    } else if (name == ":status") {
      valid = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    } else if (name == ":protocol") {
      protocol = v;
    }
    if (!valid) ProtocolError("PSEUDO-HEADER " + name + " value \"" + v + "\" is invalid.");
    // Unknown pseudo-headers get this far with valid still true; the comparison with known below
    // refuses them.
    pseudo.push_back(name);
  }
  // The loop has already refused any pseudo-header in trailers, so there is no set left to check.
  if (aKind == h2hkTrailers) return;
  std::vector<std::string> known;
  if (aKind == h2hkRequest) {
    known = {":method", ":scheme", ":path", ":authority"};
    // Without this entry a request with ":protocol" fails as unknown, so the extended CONNECT
    // works just when it was enabled.
    if (EnableConnectProtocol) known.push_back(":protocol");
  } else {
    known = {":status"};
  }
  std::vector<std::string> required = aKind == h2hkRequest ? std::vector<std::string>{":method", ":scheme", ":path", ":authority"}
                                                           : std::vector<std::string>{":status"};
  // A plain CONNECT names only where to connect (RFC 7540 8.3); it is answered, not refused as
  // malformed.
  if (aKind == h2hkRequest && method == "CONNECT" && std::find(pseudo.begin(), pseudo.end(), ":protocol") == pseudo.end())
    required = {":method", ":authority"};
  for (const std::string& r : required)
    if (std::find(pseudo.begin(), pseudo.end(), r) == pseudo.end()) ProtocolError("PSEUDO-HEADER " + r + " not found.");
  // Sorting brings equal names together, so adjacent_find sees each repeat. The order of arrival
  // is no longer needed here.
  std::sort(pseudo.begin(), pseudo.end());
  if (std::adjacent_find(pseudo.begin(), pseudo.end()) != pseudo.end())
    ProtocolError("PSEUDO-HEADER field cannot be duplicated.");
  for (const std::string& p : pseudo)
    if (std::find(known.begin(), known.end(), p) == known.end()) ProtocolError("PSEUDO-HEADER field is Unknown.");
  // RFC 8441 4: ":protocol" belongs to a CONNECT.
  if (!protocol.empty() && method != "CONNECT") ProtocolError("PSEUDO-HEADER field is Unknown.");
}

void TvrnHTTP2_Frame_Headers::DoWriteBytes() {
  // 0 asks for a new stream. The number drawn stays in the object, so a second write goes to the
  // same stream unless the owner resets it.
  if (StreamIdentifier == 0) StreamIdentifier = NewStreamIdentifier();
  // Passed as if one frame were enough; WriteHeaderBlock moves END_HEADERS to the last
  // CONTINUATION when it is not.
  Byte flags = cvrnH2FlagEndHeaders;
  if (EndStream) flags |= cvrnH2FlagEndStream;
  WriteHeaderBlock(TIdBytes(), EncodeHeaderBlock(Headers()), flags);
}

void TvrnHTTP2_Frame_PushPromise::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_PushPromise*>(aSource)) {
    EndHeaders = src->EndHeaders;
    FPadded = src->FPadded;
  }
}

void TvrnHTTP2_Frame_PushPromise::DoClearFlags() { EndHeaders = FPadded = false; }

void TvrnHTTP2_Frame_PushPromise::DoClear() {
  TvrnHTTP2_Frame_HPACK_Base::DoClear();
  FPadLength = 0;
  FPromisedStreamid = 0;
}

void TvrnHTTP2_Frame_PushPromise::DoReadFlags(Byte aByte) {
  EndHeaders = (aByte & cvrnH2FlagEndHeaders) != 0;
  FPadded = (aByte & cvrnH2FlagPadded) != 0;
}

// The 4 fixed octets are the promised stream; checking them here lets DoReadPayload read them
// without a test of its own.
void TvrnHTTP2_Frame_PushPromise::DoValidatePayload(const uint8_t* aData, size_t aSize) {
  Byte pad = 0;
  if (FPadded) PaddedEnd(aData, aSize, 4, pad);
  else if (aSize < 4) FrameSizeError(RSFrameSizeError);
}

void TvrnHTTP2_Frame_PushPromise::DoReadPayload(const uint8_t* aData, size_t aSize) {
  size_t pos = 0, end = aSize;
  if (FPadded) {
    end = PaddedEnd(aData, aSize, 4, FPadLength);
    pos = 1;
  }
  // Drops the reserved top bit, so the identifier is never negative.
  FPromisedStreamid = static_cast<Integer>(ReadUInt32BE(aData + pos) & 0x7FFFFFFFu);
  FFragment.assign(aData + pos + 4, aData + end);
}

Th2Methods TvrnHTTP2_Frame_PushPromise::Method() {
  // The index found is cast to Th2Methods, so this order has to match the enum. An unknown or
  // missing method gives h2meHead.
  static const char* const methods[] = {"HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};
  const std::string m = HeaderValue(":method");
  for (size_t i = 0; i < std::size(methods); ++i)
    if (m == methods[i]) return static_cast<Th2Methods>(i);
  return h2meHead;
}

void TvrnHTTP2_Frame_PushPromise::DoWriteBytes() {
  Integer promised = 0;
  // The handler replaces the 0 with the stream that will carry the pushed response.
  // StreamIdentifier is a different one: the stream on which the promise itself is sent.
  if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(this, promised);
  FPromisedStreamid = promised;
  TIdBytes prefix;
  AppendIntBE(prefix, static_cast<uint32_t>(promised), 4);
  WriteHeaderBlock(prefix, EncodeHeaderBlock(Headers()), cvrnH2FlagEndHeaders);
}

// ---------------------------------------------------------------------------------------------
// PRIORITY, RST_STREAM
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_Frame_Priority::Assign(const TPersistent* aSource) {
  // This class does not override DoWriteBytes, so WriteBytes on a PRIORITY frame sends nothing.
  TvrnHTTP2_Frame_Base::Assign(aSource);
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Priority*>(aSource)) {
    FStreamDependency = src->FStreamDependency;
    FWeight = src->FWeight;
  }
}

void TvrnHTTP2_Frame_Priority::DoClear() {
  FStreamDependency = 0;
  FWeight = 0;
}

void TvrnHTTP2_Frame_Priority::DoValidatePayload(const uint8_t*, size_t aSize) {
  // RFC 7540 6.3: a stream error.
  if (aSize != 5) FrameSizeError(RSFrameSizeError, StreamIdentifier, h2errRST_STREAM);
}

void TvrnHTTP2_Frame_Priority::DoReadPayload(const uint8_t* aData, size_t) {
  // The exact size check of 5 has already run, so these 4 octets and the weight behind them exist.
  FStreamDependency = static_cast<Integer>(ReadUInt32BE(aData));
  FWeight = aData[4];
}

void TvrnHTTP2_Frame_RSTStream::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_RSTStream*>(aSource)) ErrorCode = src->ErrorCode;
}

void TvrnHTTP2_Frame_RSTStream::DoClear() {
  ErrorCode = 0;
  TargetStreamIdentifier = 0;
}

void TvrnHTTP2_Frame_RSTStream::DoValidatePayload(const uint8_t*, size_t aSize) {
  // Unlike a wrong PRIORITY size, this is a connection error, which is what the default arguments
  // give.
  if (aSize != 4) FrameSizeError(RSFrameSizeError);
}

void TvrnHTTP2_Frame_RSTStream::DoReadPayload(const uint8_t* aData, size_t) { ErrorCode = ReadUInt32BE(aData); }

void TvrnHTTP2_Frame_RSTStream::DoWriteBytes() {
  TIdBytes payload;
  AppendIntBE(payload, ErrorCode, 4);
  // The stream comes from TargetStreamIdentifier, so a value left in StreamIdentifier by a read
  // has no effect here.
  DoWriteFrame(h2ftRST_STREAM, 0, 0, TargetStreamIdentifier, payload, 0);
}

// ---------------------------------------------------------------------------------------------
// SETTINGS
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_Frame_Settings::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Settings*>(aSource)) {
    ACK = src->ACK;
    HeaderTableSize = src->HeaderTableSize;
    EnablePush = src->EnablePush;
    MaxConcurrentStreams = src->MaxConcurrentStreams;
    InitialWindowSize = src->InitialWindowSize;
    MaxFrameSize = src->MaxFrameSize;
    MaxHeaderListSize = src->MaxHeaderListSize;
    EnableConnectProtocol = src->EnableConnectProtocol;
    // Copied along with the values, so ApplyListedTo on the copy still knows which of them the
    // peer sent.
    FListed = src->FListed;
  }
}

// Sets the protocol's defaults; 2147483647 stands for the two values that have no limit at the
// start. ReadPayload calls this before each read, so afterwards a value that the frame did not
// list is a default and not the peer's current one. ACK stays, as it comes from the flags read
// before.
void TvrnHTTP2_Frame_Settings::DoClear() {
  HeaderTableSize = 4096;
  EnablePush = true;
  MaxConcurrentStreams = 2147483647;
  InitialWindowSize = 65535;
  MaxFrameSize = 16384;
  MaxHeaderListSize = 2147483647;
  EnableConnectProtocol = false;
  FListed = 0;
}

// Example: aTarget has HeaderTableSize 8192 and a new frame lists just the initial window size.
// The frame's own HeaderTableSize is then 4096 from DoClear, and copying it would undo the earlier
// setting.
void TvrnHTTP2_Frame_Settings::ApplyListedTo(TvrnHTTP2_Frame_Settings& aTarget) const {
  if (Listed(cvrnH2SettingsHeaderTableSize)) aTarget.HeaderTableSize = HeaderTableSize;
  if (Listed(cvrnH2SettingsEnablePush)) aTarget.EnablePush = EnablePush;
  if (Listed(cvrnH2SettingsMaxConcurrentStreams)) aTarget.MaxConcurrentStreams = MaxConcurrentStreams;
  if (Listed(cvrnH2SettingsInitialWindowSize)) aTarget.InitialWindowSize = InitialWindowSize;
  if (Listed(cvrnH2SettingsMaxFrameSize)) aTarget.MaxFrameSize = MaxFrameSize;
  if (Listed(cvrnH2SettingsMaxHeaderListSize)) aTarget.MaxHeaderListSize = MaxHeaderListSize;
  if (Listed(cvrnH2SettingsEnableConnectProtocol)) aTarget.EnableConnectProtocol = EnableConnectProtocol;
}

void TvrnHTTP2_Frame_Settings::DoValidatePayload(const uint8_t*, size_t aSize) {
  if (ACK && aSize > 0) FrameSizeError("When Settings FRAME has ACK enabled, payload must be empty.");
  if (!ACK && aSize % 6 != 0) FrameSizeError("SETTINGS FRAME: Payload must be multiple of 6 octets.");
}

// Each entry is 2 octets of identifier and 4 of value: 00 03 00 00 00 64 sets MaxConcurrentStreams
// to 100. Entries apply in order, so the last of a repeated identifier wins. An empty payload
// lists nothing.
void TvrnHTTP2_Frame_Settings::DoReadPayload(const uint8_t* aData, size_t aSize) {
  for (size_t pos = 0; pos + 6 <= aSize; pos += 6) {
    const uint16_t id = static_cast<uint16_t>((aData[pos] << 8) | aData[pos + 1]);
    const uint32_t value = ReadUInt32BE(aData + pos + 2);
    // RFC 7540 6.5.2 and RFC 8441 3: the codes of values out of range.
    switch (id) {
      // The wire value has 32 unsigned bits; the cap keeps it from turning negative in Integer.
      // The other two uncapped settings below are treated alike.
      case cvrnH2SettingsHeaderTableSize: HeaderTableSize = static_cast<Integer>(std::min<uint32_t>(value, 0x7FFFFFFF)); break;
      case cvrnH2SettingsEnablePush:
        if (value > 1) ProtocolError("Invalid value Enable Push");
        EnablePush = value == 1;
        break;
      case cvrnH2SettingsMaxConcurrentStreams:
        MaxConcurrentStreams = static_cast<Integer>(std::min<uint32_t>(value, 0x7FFFFFFF));
        break;
      case cvrnH2SettingsInitialWindowSize:
        if (value > 0x7FFFFFFFu) RaiseHTTP2Error(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size", h2errGO_AWAY, 0);
        InitialWindowSize = static_cast<Integer>(value);
        break;
      case cvrnH2SettingsMaxFrameSize:
        if (value < 16384 || value > 16777215) ProtocolError("Invalid Max Frame Size");
        MaxFrameSize = static_cast<Integer>(value);
        break;
      case cvrnH2SettingsMaxHeaderListSize:
        MaxHeaderListSize = static_cast<Integer>(std::min<uint32_t>(value, 0x7FFFFFFF));
        break;
      case cvrnH2SettingsEnableConnectProtocol:
        if (value > 1) ProtocolError("Invalid value Enable Connect Protocol");
        EnableConnectProtocol = value == 1;
        break;
      default: continue;  // unknown identifiers are ignored (RFC 7540 6.5.2)
    }
    // The continue for unknown identifiers skips this line, so id is at most 8 here. An identifier
    // of 32 or more would make the shift undefined.
    FListed |= 1u << id;
  }
}

// The defaults tested here must stay equal to those in DoClear, or a changed value would silently
// not be sent. With just InitialWindowSize set to 1048576 the result is 00 04 00 10 00 00. All
// defaults give an empty payload, which is a valid SETTINGS frame.
TIdBytes TvrnHTTP2_Frame_Settings::EncodeSettings() const {
  TIdBytes out;
  auto add = [&out](uint16_t aId, uint32_t aValue) {
    AppendIntBE(out, aId, 2);
    AppendIntBE(out, aValue, 4);
  };
  if (HeaderTableSize != 4096) add(cvrnH2SettingsHeaderTableSize, static_cast<uint32_t>(HeaderTableSize));
  if (!EnablePush) add(cvrnH2SettingsEnablePush, 0);
  if (MaxConcurrentStreams != 2147483647)
    add(cvrnH2SettingsMaxConcurrentStreams, static_cast<uint32_t>(MaxConcurrentStreams));
  if (InitialWindowSize != 65535) add(cvrnH2SettingsInitialWindowSize, static_cast<uint32_t>(InitialWindowSize));
  if (MaxFrameSize != 16384) add(cvrnH2SettingsMaxFrameSize, static_cast<uint32_t>(MaxFrameSize));
  if (MaxHeaderListSize != 2147483647) add(cvrnH2SettingsMaxHeaderListSize, static_cast<uint32_t>(MaxHeaderListSize));
  if (EnableConnectProtocol) add(cvrnH2SettingsEnableConnectProtocol, 1);
  return out;
}

void TvrnHTTP2_Frame_Settings::DoWriteBytes() {
  // An ACK goes out without entries, whatever the fields hold, since a receiver must refuse one
  // with a payload. SETTINGS belongs to the connection, hence stream 0.
  if (ACK) DoWriteFrame(h2ftSETTINGS, cvrnH2FlagAck, cvrnH2FlagAck, 0, TIdBytes(), 0);
  else DoWriteFrame(h2ftSETTINGS, 0, 0, 0, EncodeSettings(), 0);
}

// ---------------------------------------------------------------------------------------------
// PING, GOAWAY, WINDOW_UPDATE, CONTINUATION
// ---------------------------------------------------------------------------------------------

void TvrnHTTP2_Frame_Ping::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  // Takes over the ACK flag but not the 8 payload octets.
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Ping*>(aSource)) ACK = src->ACK;
}

void TvrnHTTP2_Frame_Ping::SetPayLoad(const std::string& aText) {
  // Zeroed first so that a text shorter than 8 octets leaves nothing of the previous payload
  // behind it.
  PayLoad.fill(0);
  std::memcpy(PayLoad.data(), aText.data(), std::min<size_t>(aText.size(), PayLoad.size()));
}

void TvrnHTTP2_Frame_Ping::DoValidatePayload(const uint8_t*, size_t aSize) {
  // The exact size is also what makes the fixed copy of 8 octets in DoReadPayload stay inside the
  // payload.
  if (aSize != 8) FrameSizeError("PING FRAME: Frame size must be 8 octets.");
}

void TvrnHTTP2_Frame_Ping::DoReadPayload(const uint8_t* aData, size_t) { std::memcpy(PayLoad.data(), aData, 8); }

void TvrnHTTP2_Frame_Ping::DoWriteBytes() {
  // A reply has to return the 8 octets of the ping it answers, so the owner must put them in
  // PayLoad before it writes with ACK set.
  DoWriteFrame(h2ftPING, ACK ? cvrnH2FlagAck : 0, 0, 0, TIdBytes(PayLoad.begin(), PayLoad.end()), 0);
}

void TvrnHTTP2_Frame_GoAway::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_GoAway*>(aSource)) {
    LastStreamid = src->LastStreamid;
    ErrorCode = src->ErrorCode;
    AdditionalDebugData = src->AdditionalDebugData;
  }
}

void TvrnHTTP2_Frame_GoAway::DoClear() {
  LastStreamid = 0;
  ErrorCode = 0;
  AdditionalDebugData.clear();
}

void TvrnHTTP2_Frame_GoAway::DoValidatePayload(const uint8_t*, size_t aSize) {
  // 8 octets are the last stream and the error code. This minimum also keeps aSize - 8 in
  // DoReadPayload from wrapping around.
  if (aSize < 8) FrameSizeError(RSFrameSizeError);
}

void TvrnHTTP2_Frame_GoAway::DoReadPayload(const uint8_t* aData, size_t aSize) {
  LastStreamid = static_cast<Integer>(ReadUInt32BE(aData) & 0x7FFFFFFFu);
  ErrorCode = ReadUInt32BE(aData + 4);
  // Built from pointer and length, so debug data with a NUL inside is kept whole; exactly 8 octets
  // of payload give an empty string.
  AdditionalDebugData.assign(reinterpret_cast<const char*>(aData) + 8, aSize - 8);
}

void TvrnHTTP2_Frame_GoAway::DoWriteBytes() {
  TIdBytes payload;
  AppendIntBE(payload, static_cast<uint32_t>(LastStreamid) & 0x7FFFFFFFu, 4);
  AppendIntBE(payload, ErrorCode, 4);
  payload.insert(payload.end(), AdditionalDebugData.begin(), AdditionalDebugData.end());
  DoWriteFrame(h2ftGOAWAY, 0, 0, 0, payload, 0);
}

void TvrnHTTP2_Frame_WindowUpdate::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_WindowUpdate*>(aSource))
    WindowSizeIncrement = src->WindowSizeIncrement;
}

void TvrnHTTP2_Frame_WindowUpdate::DoValidatePayload(const uint8_t* aData, size_t aSize) {
  // Must come before the increment is read below, which needs all 4 octets.
  if (aSize != 4) FrameSizeError("WINDOW UPDATE FRAME: Payload must be 4 octets.");
  // RFC 7540 6.9: an increment of 0 is a stream error on a stream, a connection error on 0;
  // the reserved bit is ignored.
  if ((ReadUInt32BE(aData) & 0x7FFFFFFFu) == 0)
    ProtocolError("WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^31-1", StreamIdentifier,
                  StreamIdentifier > 0 ? h2errRST_STREAM : h2errGO_AWAY);
}

void TvrnHTTP2_Frame_WindowUpdate::DoReadPayload(const uint8_t* aData, size_t) {
  // After the mask and the zero check the value is between 1 and 2147483647 and fits Integer.
  WindowSizeIncrement = static_cast<Integer>(ReadUInt32BE(aData) & 0x7FFFFFFFu);
}

void TvrnHTTP2_Frame_WindowUpdate::DoWriteBytes() {
  TIdBytes payload;
  AppendIntBE(payload, static_cast<uint32_t>(WindowSizeIncrement) & 0x7FFFFFFFu, 4);
  // StreamIdentifier 0 widens the window of the whole connection, any other value that of one
  // stream.
  DoWriteFrame(h2ftWINDOW_UPDATE, 0, 0, StreamIdentifier, payload, 0);
}

void TvrnHTTP2_Frame_Continuation::Assign(const TPersistent* aSource) {
  TvrnHTTP2_Frame_Base::Assign(aSource);
  // Copies the flag but not the fragment. On the write side CONTINUATION frames come from
  // WriteHeaderBlock, and this class writes nothing itself.
  if (const auto* src = dynamic_cast<const TvrnHTTP2_Frame_Continuation*>(aSource)) FEndHeaders = src->FEndHeaders;
}

}  // namespace vrn
