/*
 * Builds a multipart/form-data body on demand. Fields are added first, each holding either a text
 * value or a stream; reading then walks them in order, puts each part header into a buffer, takes
 * the data from that buffer or from a stream, and ends with the closing delimiter. Size works out
 * the same bytes without keeping them, so FieldSize and PrepareField must agree byte for byte.
 * Change fields before the first read or after a seek to 0, because progress is kept as a field
 * index plus buffer state.
 */
#include "http/multipart_stream.h"

#include "http/header_coder.h"
#include "http/http_header_info.h"
#include "transport/text/charsets.h"
#include "transport/text/mime_table.h"
#include "transport/text/coder_mime.h"
#include "transport/text/header_list.h"

namespace vrn {

namespace {

const TIdBytes CRLFBytes = {'\r', '\n'};

void Append(TIdBytes& VDest, const TIdBytes& ASrc) { VDest.insert(VDest.end(), ASrc.begin(), ASrc.end()); }

// Lines end at LF, CR or CR LF; the ending is not part of the line.
template <class F>
void ForEachLine(const TIdBytes& AData, F AOnLine) {
  // With "a\r\nb" the calls are (0, 1) and (3, 4): the LF after a CR is skipped, so the pair
  // counts as one ending. Two endings in a row give an empty line, but an ending at the very end
  // of the data adds no further line.
  size_t start = 0, i = 0, n = AData.size();
  while (i < n) {
    if (AData[i] == '\r' || AData[i] == '\n') {
      AOnLine(start, i);
      if (AData[i] == '\r' && i + 1 < n && AData[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < n) AOnLine(start, n);
}

TIdBytes ReadRest(TStream* AStream) {
  TIdBytes data;
  uint8_t chunk[65536];
  for (;;) {
    int64_t n = AStream->Read(chunk, sizeof chunk);
    // A short read is not the end of the stream; just zero or a negative count stops the loop.
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Quoted-printable
// ---------------------------------------------------------------------------------------------

void TIdEncoderQuotedPrintable::Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes) {
  (void)ABytes;
  TIdBytes data = ReadRest(ASrcStream);
  std::string out;
  ForEachLine(data, [&](size_t AFrom, size_t ATo) {
    // Width of the current output line. It restarts at 0 after a soft break too, so a "." that
    // lands there is encoded like one at the start of a source line.
    size_t counter = 0;
    for (size_t i = AFrom; i < ATo; ++i) {
      uint8_t b = data[i];
      std::string piece;
      // A blank may stay literal inside a line, but one before the line ending could be stripped
      // in transport, so "a " becomes "a=20".
      bool last = i + 1 == ATo;
      if (b >= '!' && b <= '~' && b != '=' && !(b == '.' && counter == 0)) piece = std::string(1, static_cast<char>(b));
      else if ((b == ' ' || b == '\t') && !last) piece = std::string(1, static_cast<char>(b));
      else piece = "=" + ByteToHexStr(b);
      out += piece;
      counter += piece.size();
      // The check follows a whole piece, so an escape is never split. The widest case is 69
      // columns plus a 3-character escape, 72, and the "=" makes 73, within the 76 that
      // quoted-printable allows.
      if (counter >= 70) {
        out += "=\r\n";
        counter = 0;
      }
    }
    // The last line gets CR LF even if the source had none: "a" gives "a\r\n". FieldSize and
    // PrepareField rely on this and add no CR LF of their own after quoted-printable data.
    out += "\r\n";
  });
  ADestStream->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
}

// ---------------------------------------------------------------------------------------------
// TIdFormDataField
// ---------------------------------------------------------------------------------------------

TIdFormDataField::TIdFormDataField(TCollection* ACollection) : TCollectionItem(ACollection) {
  Integer cs = SystemDefaultCharset();
  if (cs == IdCharsetISO88591) {
    FHeaderEncoding = 'Q';
    FHeaderCharSet = "ISO-8859-1";
  } else {
    FHeaderEncoding = 'B';
    FHeaderCharSet = cs == IdCharsetUNICODE11 ? "UTF-8" : CharsetName(cs);
  }
}

TIdFormDataField::~TIdFormDataField() { ReleaseStream(); }

// Frees the stream only if the field owns it, then resets both members, so a second call does
// nothing and a stream set later starts out as not owned.
void TIdFormDataField::ReleaseStream() {
  if (FCanFreeFieldStream && FFieldStream) FFieldStream->Free();
  FFieldStream = nullptr;
  FCanFreeFieldStream = false;
}

TIdMultiPartFormDataStream* TIdFormDataField::Owner() const {
  auto* fields = static_cast<TIdFormDataFields*>(Collection());
  return fields ? fields->MultipartFormDataStream() : nullptr;
}

void TIdFormDataField::SetFieldName(const std::string& AValue) {
  CheckHeaderText(std::string(), AValue);
  FFieldName = AValue;
}

void TIdFormDataField::SetFileName(const std::string& AValue) {
  CheckHeaderText(std::string(), AValue);
  // The whole value has been checked before the path is cut. A value ending in a separator leaves
  // an empty name, and FormatHeader then writes no filename parameter.
  size_t p = AValue.find_last_of("/\\");
  FFileName = p == std::string::npos ? AValue : AValue.substr(p + 1);
}

const std::string& TIdFormDataField::FieldValue() const {
  if (FFieldStream) throw EIdInvalidObjectType(RSMFDInvalidObjectType);
  return FFieldValue;
}

void TIdFormDataField::SetFieldValue(const std::string& AValue) {
  // A field holds a value or a stream, not both: setting a value drops the stream, and
  // SetFieldStream clears the value.
  ReleaseStream();
  FFieldValue = AValue;
}

TStream* TIdFormDataField::FieldStream() const {
  if (!FFieldStream) throw EIdInvalidObjectType(RSMFDInvalidObjectType);
  return FFieldStream;
}

void TIdFormDataField::SetFieldStream(TStream* AValue) {
  if (!AValue) throw EIdInvalidObjectType(RSMFDInvalidObjectType);
  // Without this return, setting an owned stream again would free it in ReleaseStream and then
  // store the dangling pointer.
  if (AValue == FFieldStream) return;
  ReleaseStream();
  FFieldValue.clear();
  FFieldStream = AValue;
}

void TIdFormDataField::SetContentType(const std::string& AValue) {
  CheckHeaderText(std::string(), AValue);
  std::string value = AValue;
  // The default type depends on FFileName, so the file name has to be set before an empty content
  // type is passed.
  if (value.empty()) value = FFileName.empty() ? "application/octet-stream" : LookupFileMIMEType(FFileName);
  std::string charset;
  // The charset is taken out of the type and kept apart, because FormatHeader appends it itself:
  // "text/html; charset=utf-8" is stored as "text/html" and "utf-8". A text type with no charset
  // from either source falls back to us-ascii.
  FContentType = DeleteHeaderParam(value, "charset", charset, QuoteMIME);
  if (!charset.empty()) FCharset = charset;
  else if (FCharset.empty() && MediaTypeIs(FContentType, "text")) FCharset = "us-ascii";
}

void TIdFormDataField::SetCharset(const std::string& AValue) {
  CheckHeaderText(std::string(), AValue);
  FCharset = AValue;
}

void TIdFormDataField::SetContentTransfer(const std::string& AValue) {
  if (!AValue.empty() &&
      FindInStrArray(AValue, {"7bit", "8bit", "binary", "quoted-printable", "base64"}, false) < 0)
    throw EIdUnsupportedTransfer(RSMFDInvalidTransfer);
  FContentTransfer = AValue;
}

void TIdFormDataField::SetHeaderCharSet(const std::string& AValue) {
  CheckHeaderText(std::string(), AValue);
  FHeaderCharSet = AValue;
}

void TIdFormDataField::SetHeaderEncoding(char AValue) {
  // Upper-cased before both checks, so 'b' counts as the current 'B' and lower-case letters are
  // accepted.
  char v = UpCase(AValue);
  if (v == FHeaderEncoding) return;
  if (v != 'Q' && v != 'B' && v != '8') throw EIdUnsupportedEncoding(RSMFDInvalidEncoding);
  FHeaderEncoding = v;
}

int TIdFormDataField::TransferIndex() const {
  // The order of this list is a contract: FieldSize, PrepareField and ValueBytes test the index by
  // number. It must also hold the same names as the list in SetContentTransfer, or an accepted
  // value would come back as -1.
  return FindInStrArray(FContentTransfer, {"7bit", "8bit", "binary", "quoted-printable", "base64"}, false);
}

TIdBytes TIdFormDataField::ValueBytes() const {
  int t = TransferIndex();
  return TextToBytes(FFieldValue, t <= 0 ? SharedASCIIEncoding() : EncodingForCharset(FCharset));
}

// The boundary comes from Owner(), so the field must belong to a stream's collection. FieldSize
// counts this result and PrepareField sends it, which keeps the two in step.
TIdBytes TIdFormDataField::FormatHeader() const {
  // A double quote would end the quoted name early; RFC 7578 has it percent-encoded.
  auto name = [&](const std::string& AName) {
    return EncodeHeaderText(ReplaceEvery(AName, "\"", "%22"), "", FHeaderEncoding, FHeaderCharSet);
  };
  std::string h = "--" + Owner()->Boundary() + "\r\n";
  h += "Content-Disposition: form-data; name=\"" + name(FFieldName) + "\"";
  if (!FFileName.empty()) h += "; filename=\"" + name(FFileName) + "\"";
  h += "\r\n";
  if (!FContentType.empty()) {
    h += "Content-Type: " + FContentType;
    if (!FCharset.empty()) h += "; charset=\"" + FCharset + "\"";
    h += "\r\n";
  }
  if (!FContentTransfer.empty()) h += "Content-Transfer-Encoding: " + FContentTransfer + "\r\n";
  // The blank line that separates the part header from the data.
  h += "\r\n";
  // Built as 8-bit text: each character is one byte of the header.
  return Shared8BitEncoding()->GetBytes(h);
}

Int64 TIdFormDataField::FieldSize() {
  Int64 size = static_cast<Int64>(FormatHeader().size());
  int t = TransferIndex();
  if (FFieldStream) {
    if (t == 3 || t == 4) {
      // Measuring an encoded stream means running the encoder over it from the start; the position
      // is put back afterwards so that the caller's stream appears untouched.
      Int64 saved = FFieldStream->Position();
      FFieldStream->SetPosition(0);
      TIdCalculateSizeStream counter;
      if (t == 3) {
        auto enc = MakeOwned<TIdEncoderQuotedPrintable>(nullptr);
        enc->Encode(FFieldStream, &counter);
      } else {
        auto enc = MakeOwned<TIdEncoderMIME>(nullptr);
        enc->Encode(FFieldStream, &counter);
        // Room for the CR LF after the data, which the base64 encoder does not write. The
        // quoted-printable branch adds nothing, as its output already ends with one.
        size += 2;
      }
      FFieldStream->SetPosition(saved);
      size += counter.Size();
    } else {
      // The whole stream counts, whatever its current position, because PrepareField rewinds it
      // before sending. The 2 is the CR LF that DoReadBytes appends.
      size += FFieldStream->Size() + 2;
    }
  } else if (FFieldValue.empty()) {
    // An empty value still sends its closing CR LF, with quoted-printable as well, since
    // PrepareField then skips the encoder.
    size += 2;
  } else if (t == 3) {
    TBytesStream src(ValueBytes());
    TIdCalculateSizeStream counter;
    MakeOwned<TIdEncoderQuotedPrintable>(nullptr)->Encode(&src, &counter);
    size += counter.Size();
  } else if (t == 4) {
    size += static_cast<Int64>(TIdEncoder3to4::EncodedLength(ValueBytes().size())) + 2;
  } else {
    size += static_cast<Int64>(ValueBytes().size()) + 2;
  }
  return size;
}

TIdFormDataFields::TIdFormDataFields(TIdMultiPartFormDataStream* AStream)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TIdFormDataField(c); }), FStream(AStream) {}

// ---------------------------------------------------------------------------------------------
// TIdMultiPartFormDataStream
// ---------------------------------------------------------------------------------------------

TIdMultiPartFormDataStream::TIdMultiPartFormDataStream() : FFields(std::make_unique<TIdFormDataFields>(this)) {
  // Random rather than from the clock: a boundary must not be guessable or occur in the content.
  uint8_t random[15];
  GetRandomBytes(random, sizeof random);
  FBoundary = "--------";
  // Each random byte gives one digit, for example 237 % 10 = 7 gives '7'. With the 8 dashes the
  // boundary is 23 characters long.
  for (uint8_t r : random) FBoundary += static_cast<char>('0' + r % 10);
  FRequestContentType = "multipart/form-data; boundary=" + FBoundary;
}

TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() {
  CloseInputStream();
  FFields.reset();
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const std::string& AFieldName,
                                                           const std::string& AFieldValue,
                                                           const std::string& ACharset,
                                                           const std::string& AContentType,
                                                           const std::string& AFileName) {
  TIdFormDataField* field = FFields->Add();
  try {
    field->SetFieldName(AFieldName);
    field->SetFileName(AFileName);
    field->SetFieldValue(AFieldValue);
    // The default type is stored directly, because SetContentType would also set the charset to
    // us-ascii for a text type. A charset passed explicitly is applied afterwards and so wins over
    // one inside AContentType.
    if (!AContentType.empty()) field->SetContentType(AContentType);
    else field->FContentType = "text/plain";
    if (!ACharset.empty()) field->SetCharset(ACharset);
    field->SetContentTransfer("quoted-printable");
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const std::string& AFieldName,
                                                           const std::string& AContentType,
                                                           const std::string& ACharset, TStream* AFieldValue,
                                                           const std::string& AFileName) {
  if (!AFieldValue) throw EIdInvalidObjectType(RSMFDInvalidObjectType);
  TIdFormDataField* field = FFields->Add();
  try {
    field->SetFieldName(AFieldName);
    field->SetFileName(AFileName);
    field->SetFieldStream(AFieldValue);
    field->SetContentType(AContentType.empty() ? LookupFileMIMEType(AFileName) : AContentType);
    if (!ACharset.empty()) field->SetCharset(ACharset);
    field->SetContentTransfer("binary");
  } catch (...) {
    // Removes the half-filled field so that a refused name or type leaves no part behind. The
    // caller's stream survives, as the field does not own it.
    delete field;
    throw;
  }
  return field;
}

TIdFormDataField* TIdMultiPartFormDataStream::AddObject(const std::string& AFieldName,
                                                        const std::string& AContentType,
                                                        const std::string& ACharset, TObject* AFileData,
                                                        const std::string& AFileName) {
  // A null AFileData also gives a null cast result and raises the same error as an object of the
  // wrong class.
  auto* stream = dynamic_cast<TStream*>(AFileData);
  if (!stream) throw EIdInvalidObjectType(RSMFDInvalidObjectType);
  return AddFormField(AFieldName, AContentType, ACharset, stream, AFileName);
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFile(const std::string& AFieldName, const std::string& AFileName,
                                                      const std::string& AContentType) {
  auto* file = new TIdReadFileExclusiveStream(AFileName);
  TIdFormDataField* field;
  try {
    field = FFields->Add();
  } catch (...) {
    // Until a field holds the file nobody else would free it.
    file->Free();
    throw;
  }
  // Owned from here on, so freeing the field frees the file.
  field->FFieldStream = file;
  field->FCanFreeFieldStream = true;
  try {
    field->SetFieldName(AFieldName);
    field->SetFileName(AFileName);
    field->SetContentType(AContentType.empty() ? LookupFileMIMEType(AFileName) : AContentType);
    field->SetContentTransfer("binary");
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TIdMultiPartFormDataStream::Clear() {
  FInitialized = false;
  FFields->Clear();
  // After the fields are gone FInputStream may point to a freed file, but CloseInputStream touches
  // the stream only when FFreeInputStream is set, which is the case for encoded copies alone.
  CloseInputStream();
  FCurrentItem = 0;
  FPosition = 0;
  FSize = 0;
  FInternalBuffer.clear();
  FBufferPos = 0;
}

void TIdMultiPartFormDataStream::CloseInputStream() {
  if (FFreeInputStream && FInputStream) FInputStream->Free();
  FInputStream = nullptr;
  FFreeInputStream = false;
}

void TIdMultiPartFormDataStream::Restart() {
  CloseInputStream();
  // Clearing this flag is enough to start over: the next DoReadBytes resets the field index and
  // the buffer.
  FInitialized = false;
  FPosition = 0;
}

Int64 TIdMultiPartFormDataStream::CalculateSize() {
  if (FFields->Count() == 0) return 0;
  Int64 size = 0;
  for (int i = 0; i < FFields->Count(); ++i) size += FFields->GetFormDataField(i)->FieldSize();
  // The closing delimiter is "--", the boundary, "--" and CR LF, so 6 bytes besides the boundary:
  // 23 + 6 = 29.
  return size + static_cast<Int64>(FBoundary.size()) + 6;
}

int64_t TIdMultiPartFormDataStream::Size() {
  FSize = CalculateSize();
  return FSize;
}

void TIdMultiPartFormDataStream::PrepareField(TIdFormDataField* AField) {
  Append(FInternalBuffer, AField->FormatHeader());
  int t = AField->TransferIndex();
  if (AField->FFieldStream) {
    TStream* source = AField->FFieldStream;
    source->SetPosition(0);
    if (t == 3 || t == 4) {
      // Encoded data is produced in full into a temporary stream that this object owns; data sent
      // as it stands is read straight from the field's stream.
      auto* temp = new TMemoryStream();
      try {
        if (t == 3) {
          MakeOwned<TIdEncoderQuotedPrintable>(nullptr)->Encode(source, temp);
        } else {
          MakeOwned<TIdEncoderMIME>(nullptr)->Encode(source, temp);
          temp->WriteBuffer(CRLFBytes.data(), 2);
        }
      } catch (...) {
        delete temp;
        throw;
      }
      source->SetPosition(0);
      temp->SetPosition(0);
      FInputStream = temp;
      FFreeInputStream = true;
    } else {
      FInputStream = source;
      FFreeInputStream = false;
    }
    // FCurrentItem is not advanced here: DoReadBytes does that once the stream is used up. Text
    // values are complete at this point and advance it below.
    return;
  }
  // Text values are small: their data goes straight into the buffer.
  if (!AField->FFieldValue.empty()) {
    TIdBytes value = AField->ValueBytes();
    if (t == 3) {
      TBytesStream src(value);
      TBytesStream dest;
      MakeOwned<TIdEncoderQuotedPrintable>(nullptr)->Encode(&src, &dest);
      Append(FInternalBuffer, dest.Bytes());
      ++FCurrentItem;
      return;
    }
    if (t == 4) {
      std::string b64 = TIdEncoderMIME::EncodeBytes(value);
      FInternalBuffer.insert(FInternalBuffer.end(), b64.begin(), b64.end());
    } else {
      Append(FInternalBuffer, value);
    }
  }
  Append(FInternalBuffer, CRLFBytes);
  ++FCurrentItem;
}

Integer TIdMultiPartFormDataStream::DoReadBytes(TIdBytes& VBuffer, Integer AOffset, Integer ACount) {
  // The first read after construction, Clear or a seek to 0 resets the progress, dropping what an
  // interrupted read left in the buffer.
  if (!FInitialized) {
    FInitialized = true;
    CloseInputStream();
    FCurrentItem = 0;
    FInternalBuffer.clear();
    FBufferPos = 0;
  }
  // An empty form is an empty body, as its size says.
  if (FFields->Count() == 0) return 0;
  Integer total = 0;
  while (total < ACount) {
    // The buffer goes before the stream, because PrepareField fills both and the part header must
    // come out ahead of the data.
    if (FBufferPos < FInternalBuffer.size()) {
      size_t n = std::min<size_t>(FInternalBuffer.size() - FBufferPos, static_cast<size_t>(ACount - total));
      std::copy_n(FInternalBuffer.begin() + static_cast<std::ptrdiff_t>(FBufferPos), n,
                  VBuffer.begin() + AOffset + total);
      FBufferPos += n;
      total += static_cast<Integer>(n);
      if (FBufferPos == FInternalBuffer.size()) {
        FInternalBuffer.clear();
        FBufferPos = 0;
      }
      continue;
    }
    if (FInputStream) {
      int64_t n = FInputStream->Read(VBuffer.data() + AOffset + total, ACount - total);
      if (n > 0) {
        total += static_cast<Integer>(n);
        continue;
      }
      if (FFreeInputStream) {
        CloseInputStream();  // its data already ends with CR LF
      } else {
        // Leaves the caller's stream at its start and lets go of it without freeing; the CR LF
        // that ends raw data is then queued in the buffer.
        FInputStream->SetPosition(0);
        FInputStream = nullptr;
        Append(FInternalBuffer, CRLFBytes);
      }
      ++FCurrentItem;
      continue;
    }
    if (FCurrentItem < FFields->Count()) {
      PrepareField(FFields->GetFormDataField(FCurrentItem));
      continue;
    }
    // With two fields, index 2 queues the closing delimiter and index 3 means finished, so later
    // reads return 0 until a restart.
    if (FCurrentItem == FFields->Count()) {
      std::string close = "--" + FBoundary + "--\r\n";
      FInternalBuffer.assign(close.begin(), close.end());
      FBufferPos = 0;
      ++FCurrentItem;
      continue;
    }
    break;
  }
  FPosition += total;
  return total;
}

Integer TIdMultiPartFormDataStream::DoWriteBytes(const TIdBytes&, Integer, Integer) {
  throw EIdUnsupportedOperation(RSUnsupportedOperation);
}

void TIdMultiPartFormDataStream::DoSetSize(Int64) { throw EIdUnsupportedOperation(RSUnsupportedOperation); }

Int64 TIdMultiPartFormDataStream::DoSeek(Int64 AOffset, TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case soBeginning:
      // Going back to the start is the one real move. Seeking to the end with offset 0 reports the
      // size without changing the read position, and other seeks just return the current position.
      if (AOffset == 0) {
        Restart();
        return 0;
      }
      return FPosition;
    case soCurrent:
      return FPosition;
    case soEnd:
      if (AOffset == 0) return Size();
      return FPosition;
  }
  return 0;
}

}  // namespace vrn
