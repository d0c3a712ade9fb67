/*
 * Negotiates WebSocket compression and then inflates and deflates a connection's messages.
 * DecodeExtensions tries each item of the handshake header on permessage-deflate and, while that
 * is inactive, on deflate-frame; the Active flags it leaves behind steer the later calls. On
 * reading, DecodeHeader has to see a frame's first byte before ReadStream runs, because it stores
 * the flag that decides whether the payload is inflated. On writing, WriteStream and EncodeHeader
 * both depend on Active alone. The base class passes streams through the zlib coders, and the
 * derived classes supply the parameters for each direction.
 */
#include "engine/extensions.h"

#include <zlib.h>

#include "engine/pack_helpers.h"

namespace vrn {

namespace {

const char* const cHeaderName = "Sec-WebSocket-Extensions: ";
const char* const cPerMessageDeflate = "permessage-deflate";
const char* const cDeflateFrame = "x-webkit-deflate-frame";
const char* const cClientMaxWindowBits = "client_max_window_bits";
const char* const cClientNoContextTakeover = "client_no_context_takeover";
const char* const cServerMaxWindowBits = "server_max_window_bits";
const char* const cServerNoContextTakeover = "server_no_context_takeover";

const char* const RSInvalidWindowBits = "Invalid Value for WindowBits %d";
const char* const RSErrorInflatingFrame = "Error Inflating Frame.";
const char* const RSErrorDeflatingFrame = "Error Deflating Frame.";
const char* const RSMessageTooBig = "Message too big.";

// A frame's first byte holds FIN (0x80), the three RSV bits (0x40, 0x20, 0x10) and the opcode in
// its low four bits, so 0xC1 is a final text frame with RSV1 set.
constexpr Byte cRSV1 = 0x40;
constexpr Byte cRSVBits = 0x70;

// The setters call this before they assign, so a rejected value leaves the field as it was. The
// range equals the one the coders accept in deflate.cpp.
void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw Exception(Format(RSInvalidWindowBits, {aValue}));
}

// Opcode of a frame's first byte: 0 continuation, 1 text, 2 binary, 8 and above control.
Byte OpcodeOf(Byte aByte) { return aByte & 0x0F; }
bool IsMessageStart(Byte aByte) { return OpcodeOf(aByte) == 1 || OpcodeOf(aByte) == 2; }
// Continuation frames (opcode 0) count here but not in IsMessageStart; that is the whole
// difference between the two extensions' RSV1 rules.
bool IsDataFrame(Byte aByte) { return OpcodeOf(aByte) <= 2; }

// A stream's whole content, read in place from a memory stream and copied from any other.
class TStreamContent {
 public:
  // For a memory stream this only borrows the buffer, so the stream must not be resized or swapped
  // while the object lives.
  explicit TStreamContent(TStream& aStream) {
    if (auto* m = dynamic_cast<TMemoryStream*>(&aStream)) {
      FData = m->Memory();
      FSize = static_cast<size_t>(m->Size());
      return;
    }
    // The caller's position does not matter: reading starts at 0 and covers the full size.
    aStream.SetPosition(0);
    FCopy.resize(static_cast<size_t>(aStream.Size()));
    if (!FCopy.empty()) aStream.ReadBuffer(FCopy.data(), static_cast<int64_t>(FCopy.size()));
    FData = FCopy.data();
    FSize = FCopy.size();
  }
  const uint8_t* Data() const { return FData; }
  size_t Size() const { return FSize; }

 private:
  const uint8_t* FData = nullptr;
  size_t FSize = 0;
  TBytes FCopy;
};

// Replaces a stream's content; a byte-array stream takes the bytes over without a copy.
void ReplaceContent(TStream& aStream, TBytes& aBytes) {
  if (auto* b = dynamic_cast<TBytesStream*>(&aStream)) {
    // The old content ends up in aBytes, which the callers then discard.
    b->Bytes().swap(aBytes);
    return;
  }
  // Emptying the stream first keeps the tail of a longer old content from surviving behind a
  // shorter new one.
  aStream.SetSize(0);
  aStream.SetPosition(0);
  if (!aBytes.empty()) aStream.WriteBuffer(aBytes.data(), static_cast<int64_t>(aBytes.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnWSExtension_Base
// ---------------------------------------------------------------------------------------------

void TvrnWSExtension_Base::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSExtension_Base*>(Source)) {
    // Active, the message flag and the coders stay the target's own, since a zlib window belongs
    // to one connection.
    FEnabled = src->FEnabled;
    return;
  }
  TPersistent::Assign(Source);
}

// FHeaderExtension must be filled beforehand: by the constructor for deflate-frame, by the
// override or DecodeExtension for permessage-deflate.
std::string TvrnWSExtension_Base::GetHeaderExtension() { return cHeaderName + FHeaderExtension; }

bool TvrnWSExtension_Base::DecodeExtension(const std::string& /*aExtension*/) { return false; }

void TvrnWSExtension_Base::Compress(TStream& aStream) {
  TBytes out;
  {
    // The inner scope ends the borrowed view before ReplaceContent swaps or resizes the buffer it
    // points into. If the coder throws, the stream's content has not been replaced.
    TStreamContent in(aStream);
    FDeflater.Compress(in.Data(), in.Size(), out, CompressSettings());
  }
  ReplaceContent(aStream, out);
  aStream.SetPosition(0);
}

void TvrnWSExtension_Base::Decompress(TStream& aStream, int64_t aMaxSize) {
  TBytes out;
  {
    TStreamContent in(aStream);
    FInflater.Decompress(in.Data(), in.Size(), out, DecompressSettings(), aMaxSize);
  }
  ReplaceContent(aStream, out);
  // Replacing by swap does not move the position, which could otherwise point past the end of the
  // new content.
  aStream.Seek(0, soEnd);
}

// ---------------------------------------------------------------------------------------------
// TvrnWSExtension_PerMessage_Deflate
// ---------------------------------------------------------------------------------------------

void TvrnWSExtension_PerMessage_Deflate::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSExtension_PerMessage_Deflate*>(Source)) {
    SetMode(src->Mode());
    SetEnabled(src->Enabled());
    // The window bits need no check here: the source holds either the default 15 or a value that
    // passed its setter. The header text is not copied, as it is rebuilt during the handshake.
    FServerMaxWindowBits = src->FServerMaxWindowBits;
    FServerNoContextTakeOver = src->FServerNoContextTakeOver;
    FClientMaxWindowBits = src->FClientMaxWindowBits;
    FClientNoContextTakeOver = src->FClientNoContextTakeOver;
    FMemLevel = src->FMemLevel;
    return;
  }
  TvrnWSExtension_Base::Assign(Source);
}

void TvrnWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int Value) {
  CheckWindowBits(Value);
  FServerMaxWindowBits = Value;
}

void TvrnWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int Value) {
  CheckWindowBits(Value);
  FClientMaxWindowBits = Value;
}

std::string TvrnWSExtension_PerMessage_Deflate::GetName() const {
  return Mode() == appClient ? std::string(cPerMessageDeflate) + "; " + cClientMaxWindowBits
                             : std::string(cPerMessageDeflate);
}

std::string TvrnWSExtension_PerMessage_Deflate::GetHeaderExtension() {
  if (Mode() == appClient) {
    // The name already offers client_max_window_bits: a value goes onto it, since a parameter
    // named twice makes a server decline the whole offer.
    FHeaderExtension = GetName();
    // The text is rebuilt on each call, so repeated calls do not pile up parameters. With client
    // bits 12 and server_no_context_takeover set, it becomes "permessage-deflate;
    // client_max_window_bits=12;server_no_context_takeover".
    if (FClientMaxWindowBits != 15) FHeaderExtension += "=" + IntToStr(FClientMaxWindowBits);
    if (FClientNoContextTakeOver) FHeaderExtension += std::string(";") + cClientNoContextTakeover;
    if (FServerMaxWindowBits != 15)
      FHeaderExtension += std::string(";") + cServerMaxWindowBits + "=" + IntToStr(FServerMaxWindowBits);
    if (FServerNoContextTakeOver) FHeaderExtension += std::string(";") + cServerNoContextTakeover;
  }
  return TvrnWSExtension_Base::GetHeaderExtension();
}

bool TvrnWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aExtension) {
  // Returning before anything is stored keeps the parameters of other extensions' items out of
  // these settings.
  if (!ContainsText(aExtension, cPerMessageDeflate)) return false;
  FHeaderExtension = GetName();
  TStringList parts;
  parts.Delimiter = ';';
  parts.StrictDelimiter = true;
  parts.SetDelimitedText(aExtension);
  for (int i = 0; i < parts.Count(); ++i) {
    std::string part = Trim(parts[i]);
    // Positions count from 1, and 0 means there is no "=". In "server_max_window_bits=10" eq is
    // 23, so the name is the first 22 characters and the value starts at 24.
    int64_t eq = Pos("=", part);
    std::string name = eq > 0 ? Trim(Copy(part, 1, eq - 1)) : part;
    std::string value = eq > 0 ? Trim(Copy(part, eq + 1)) : std::string();
    if (name == cClientMaxWindowBits) {
      // A bare client_max_window_bits only says that the client supports the parameter, so the
      // configured value stays and goes into the answer: with 12 configured,
      // ";client_max_window_bits=12" is appended.
      if (eq > 0) SetClientMaxWindowBits(StrToInt(value));
      FHeaderExtension += std::string(";") + cClientMaxWindowBits + "=" + IntToStr(FClientMaxWindowBits);
    } else if (name == cClientNoContextTakeover) {
      FClientNoContextTakeOver = true;
      FHeaderExtension += std::string(";") + cClientNoContextTakeover;
    } else if (name == cServerMaxWindowBits) {
      if (eq > 0) SetServerMaxWindowBits(StrToInt(value));
      FHeaderExtension += std::string(";") + cServerMaxWindowBits + "=" + IntToStr(FServerMaxWindowBits);
    } else if (name == cServerNoContextTakeover) {
      FServerNoContextTakeOver = true;
      FHeaderExtension += std::string(";") + cServerNoContextTakeover;
    }
  }
  return true;
}

void TvrnWSExtension_PerMessage_Deflate::DecodeHeader(Byte aByte) {
  // The message is the unit: only its first frame says whether it is compressed.
  if (IsMessageStart(aByte)) FMessageCompressed = (aByte & cRSV1) != 0;
}

// Each side compresses with the parameters of its own sending direction. Without a mode no
// direction is known, so this raises while the arguments are evaluated, before the deflater is
// entered and marked failed.
TvrnDeflateSettings TvrnWSExtension_PerMessage_Deflate::CompressSettings() const {
  switch (Mode()) {
    case appServer: return {1, FServerMaxWindowBits, FMemLevel, !FServerNoContextTakeOver};
    case appClient: return {1, FClientMaxWindowBits, FMemLevel, !FClientNoContextTakeOver};
    default: ECompressionError::RaiseException(Z_STREAM_ERROR);
  }
}

// Mirrors CompressSettings: with server_max_window_bits=10, the server deflates and the client
// inflates with 10. The pairs must stay crossed, because an inflater with a smaller window than
// the sender's cannot resolve distant references.
TvrnInflateSettings TvrnWSExtension_PerMessage_Deflate::DecompressSettings() const {
  switch (Mode()) {
    case appServer: return {FClientMaxWindowBits, !FClientNoContextTakeOver};
    case appClient: return {FServerMaxWindowBits, !FServerNoContextTakeOver};
    default: EDecompressionError::RaiseException(Z_STREAM_ERROR);
  }
}

// ---------------------------------------------------------------------------------------------
// TvrnWSExtension_DeflateFrame
// ---------------------------------------------------------------------------------------------

TvrnWSExtension_DeflateFrame::TvrnWSExtension_DeflateFrame() { FHeaderExtension = cDeflateFrame; }

void TvrnWSExtension_DeflateFrame::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSExtension_DeflateFrame*>(Source)) {
    SetMode(src->Mode());
    SetEnabled(src->Enabled());
    FWindowBits = src->FWindowBits;
    return;
  }
  TvrnWSExtension_Base::Assign(Source);
}

// Set this before the first message: a coder that sees different window bits rebuilds its zlib
// stream and loses the window that later messages may refer to.
void TvrnWSExtension_DeflateFrame::SetWindowBits(int Value) {
  CheckWindowBits(Value);
  FWindowBits = Value;
}

std::string TvrnWSExtension_DeflateFrame::GetName() const { return cDeflateFrame; }

bool TvrnWSExtension_DeflateFrame::DecodeExtension(const std::string& aExtension) {
  return ContainsText(aExtension, cDeflateFrame);
}

void TvrnWSExtension_DeflateFrame::DecodeHeader(Byte aByte) {
  // Every data frame is compressed on its own and says so itself.
  if (IsDataFrame(aByte)) FMessageCompressed = (aByte & cRSV1) != 0;
}

TvrnDeflateSettings TvrnWSExtension_DeflateFrame::CompressSettings() const {
  // Context takeover is fixed to true, so the stream is not reset between frames and a frame may
  // refer to earlier ones.
  return {Z_DEFAULT_COMPRESSION, FWindowBits, 1, true};
}

TvrnInflateSettings TvrnWSExtension_DeflateFrame::DecompressSettings() const {
  return {FWindowBits, true};
}

// ---------------------------------------------------------------------------------------------
// TvrnWSExtensions
// ---------------------------------------------------------------------------------------------

TvrnWSExtensions::TvrnWSExtensions()
    : FPerMessage_Deflate(MakeOwned<TvrnWSExtension_PerMessage_Deflate>()),
      FDeflateFrame(MakeOwned<TvrnWSExtension_DeflateFrame>()) {}

void TvrnWSExtensions::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSExtensions*>(Source)) {
    // Each extension's Assign below sets its mode again from its counterpart in the source.
    SetMode(src->FMode);
    FDeflateFrame->Assign(src->FDeflateFrame.get());
    FPerMessage_Deflate->Assign(src->FPerMessage_Deflate.get());
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnWSExtensions::SetMode(TwsApplicationMode Value) {
  // The extensions choose their parameters by their own mode, so all three copies have to change
  // together.
  FMode = Value;
  FPerMessage_Deflate->SetMode(Value);
  FDeflateFrame->SetMode(Value);
}

bool TvrnWSExtensions::PerFrameCompression() const {
  return FDeflateFrame->Active() && !FPerMessage_Deflate->Active();
}

TStringList* TvrnWSExtensions::List() {
  // The list is created once and reused: the pointer stays owned by this object, and the next call
  // rewrites its content.
  if (!FList) FList = MakeOwned<TStringList>();
  FList->Clear();
  if (FPerMessage_Deflate->Active()) FList->Add(cPerMessageDeflate);
  if (FDeflateFrame->Active()) FList->Add(cDeflateFrame);
  return FList.get();
}

void TvrnWSExtensions::DecodeExtensions(const std::string& aExtensions) {
  // Only commas split: spaces stay inside the items.
  TvrnDelimitedStringList items;
  items.SetDelimitedText(aExtensions);
  for (int i = 0; i < items.Count(); ++i) {
    std::string item = items[i];
    // The first matching item wins. Of "permessage-deflate; server_max_window_bits=10,
    // permessage-deflate" only the first is decoded, so the second cannot alter the agreed
    // parameters.
    if (FPerMessage_Deflate->Enabled() && !FPerMessage_Deflate->Active())
      FPerMessage_Deflate->SetActive(FPerMessage_Deflate->DecodeExtension(item));
    // An item ahead of permessage-deflate can still activate deflate-frame here, as in
    // "x-webkit-deflate-frame, permessage-deflate"; the check after the loop switches it off
    // again.
    if (FDeflateFrame->Enabled() && !FPerMessage_Deflate->Active())
      FDeflateFrame->SetActive(FDeflateFrame->DecodeExtension(item));
  }
  // Both active would compress every message twice, which no peer reads back.
  if (FPerMessage_Deflate->Active()) FDeflateFrame->SetActive(false);
  FExtensionNegotiated = Compression();
}

void TvrnWSExtensions::WriteHeader(TStrings* aHeader) {
  // The order puts permessage-deflate first in a client's offer, where order expresses preference.
  TvrnWSExtension_Base* extensions[2] = {FPerMessage_Deflate.get(), FDeflateFrame.get()};
  for (TvrnWSExtension_Base* e : extensions)
    if (FMode == appClient ? e->Enabled() : e->Active()) aHeader->Add(e->GetHeaderExtension());
}

void TvrnWSExtensions::DecodeHeader(Byte aByte) {
  if (FPerMessage_Deflate->Active()) FPerMessage_Deflate->DecodeHeader(aByte);
  if (FDeflateFrame->Active()) FDeflateFrame->DecodeHeader(aByte);
}

void TvrnWSExtensions::EncodeHeader(Byte& aByte) const {
  // Neither the opcode nor the frame's place in the message is tested, so the caller must pass
  // only frames that may carry the mark. For example, 0x81 becomes 0xC1.
  if (Compression()) aByte |= cRSV1;
}

bool TvrnWSExtensions::ValidRSV(Byte aByte) const {
  Byte rsv = aByte & cRSVBits;
  if (rsv == 0) return true;
  // Comparing all three bits at once also rejects RSV1 combined with another, such as 0x60.
  // Further down, 0xC0 (a continuation with RSV1) passes for deflate-frame but not for
  // permessage-deflate, and 0xC9 (a ping) passes for neither.
  if (rsv != cRSV1) return false;
  if (FPerMessage_Deflate->Active()) return IsMessageStart(aByte);
  if (FDeflateFrame->Active()) return IsDataFrame(aByte);
  return false;
}

void TvrnWSExtensions::ReadStream(TStream& aStream, int64_t aMaxSize) {
  try {
    // A message sent without RSV1 passes unchanged and does not touch the inflater's window.
    if (FPerMessage_Deflate->Active() && FPerMessage_Deflate->MessageCompressed())
      FPerMessage_Deflate->Decompress(aStream, aMaxSize);
    if (FDeflateFrame->Active() && FDeflateFrame->MessageCompressed())
      FDeflateFrame->Decompress(aStream, aMaxSize);
  } catch (const EDecompressionLimitError&) {
    // This handler has to precede the general one, as handlers are tried in order and the reader
    // needs to tell an oversized message from a corrupt one.
    TvrnWSMessageTooBig e(RSMessageTooBig);
    e.InnerException = std::current_exception();
    throw e;
  } catch (const std::exception&) {
    TvrnWSException e(RSErrorDeflatingFrame);
    e.InnerException = std::current_exception();
    throw e;
  }
}

void TvrnWSExtensions::WriteStream(TStream& aStream) {
  try {
    // The condition matches EncodeHeader's, so what is compressed is also marked. Empty messages
    // are not exempt: they become the single byte 00.
    if (FPerMessage_Deflate->Active()) FPerMessage_Deflate->Compress(aStream);
    if (FDeflateFrame->Active()) FDeflateFrame->Compress(aStream);
  } catch (const std::exception&) {
    TvrnWSException e(RSErrorInflatingFrame);
    // Keeps the original zlib error, with its code, reachable from the exception that the writer
    // sees.
    e.InnerException = std::current_exception();
    throw e;
  }
}

}  // namespace vrn
