// Request bodies of the HTTP client: the quoted-printable encoder and the multipart/form-data
// stream (RFC 7578), which produces its body part by part as it is read, so that files are
// never held in memory whole. The stream owns its fields; a field owns its data stream only
// when AddFile opened it. One thread uses a stream at a time.
#pragma once

#include <memory>
#include <string>

#include "rtl/classes.h"
#include "transport/core/exceptions.h"
#include "transport/core/global.h"
#include "transport/text/coder.h"

namespace vrn {

VRN_EXCEPTION(EIdInvalidObjectType, EIdException)
VRN_EXCEPTION(EIdUnsupportedTransfer, EIdException)
VRN_EXCEPTION(EIdUnsupportedEncoding, EIdException)
VRN_EXCEPTION(EIdUnsupportedOperation, EIdException)

constexpr const char* RSMFDInvalidObjectType =
    "Unsupported object type. You can assign only one of the following types or their descendants: TStrings, "
    "TStream.";
constexpr const char* RSMFDInvalidTransfer =
    "Unsupported transfer type. You can assign only an empty string or one of the following values: 7bit, 8bit, "
    "binary, quoted-printable, base64.";
constexpr const char* RSMFDInvalidEncoding = "Unsupported encoding. You can assign only one of the following values: Q, B, 8.";
constexpr const char* RSUnsupportedOperation = "Unsupported operation.";

// Quoted-printable, line by line: soft breaks at 70 columns, a blank at a line's end and a "."
// at an output line's start encoded, every line ended with CR LF.
class TIdEncoderQuotedPrintable : public TIdEncoder, public TIdEncoderClassOps<TIdEncoderQuotedPrintable> {
 public:
  using TIdEncoder::TIdEncoder;
  VRN_CLASSNAME(TIdEncoderQuotedPrintable)
  using TIdEncoder::Encode;
  // Encodes from the source's position to its end; ABytes is not used.
  void Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) override;
};

class TIdMultiPartFormDataStream;
class TIdFormDataFields;

class TIdFormDataField : public TCollectionItem {
 public:
  explicit TIdFormDataField(TCollection* ACollection);
  ~TIdFormDataField() override;
  VRN_CLASSNAME(TIdFormDataField)

  // Names and header values refuse CR, LF and NUL (EIdHTTPHeaderInjection).
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& AValue);
  const std::string& FileName() const { return FFileName; }
  // Keeps only the name part of a path ("/" and "\" both separate).
  void SetFileName(const std::string& AValue);
  // Raises EIdInvalidObjectType while a stream is set.
  const std::string& FieldValue() const;
  void SetFieldValue(const std::string& AValue);
  // Raises EIdInvalidObjectType while none is set.
  TStream* FieldStream() const;
  // A caller's stream, not owned; nil raises EIdInvalidObjectType.
  void SetFieldStream(TStream* AValue);
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& AValue);
  const std::string& Charset() const { return FCharset; }
  void SetCharset(const std::string& AValue);
  const std::string& ContentTransfer() const { return FContentTransfer; }
  void SetContentTransfer(const std::string& AValue);
  const std::string& HeaderCharSet() const { return FHeaderCharSet; }
  void SetHeaderCharSet(const std::string& AValue);
  char HeaderEncoding() const { return FHeaderEncoding; }
  // 'Q', 'B' or '8' (any case); the current value again changes nothing.
  void SetHeaderEncoding(char AValue);
  // Bytes of this part in the body.
  Int64 FieldSize();
  bool HasStream() const { return FFieldStream != nullptr; }

 private:
  friend class TIdMultiPartFormDataStream;
  TIdMultiPartFormDataStream* Owner() const;
  // The part header as bytes (the names in their header encoding).
  TIdBytes FormatHeader() const;
  // -1 (none or unknown), 0 7bit, 1 8bit, 2 binary, 3 quoted-printable, 4 base64.
  int TransferIndex() const;
  // The value's bytes in the field's charset, ASCII for transfers -1 and 0.
  TIdBytes ValueBytes() const;
  void ReleaseStream();

  std::string FFieldName;
  std::string FFileName;
  std::string FFieldValue;
  TStream* FFieldStream = nullptr;
  bool FCanFreeFieldStream = false;
  std::string FContentType;
  std::string FCharset;
  std::string FContentTransfer;
  std::string FHeaderCharSet;
  char FHeaderEncoding = 'B';
};

class TIdFormDataFields : public TCollection {
 public:
  explicit TIdFormDataFields(TIdMultiPartFormDataStream* AStream);
  VRN_CLASSNAME(TIdFormDataFields)
  TIdFormDataField* Add() { return static_cast<TIdFormDataField*>(TCollection::Add()); }
  TIdFormDataField* GetFormDataField(int AIndex) const { return static_cast<TIdFormDataField*>(Items(AIndex)); }
  TIdMultiPartFormDataStream* MultipartFormDataStream() const { return FStream; }

 private:
  TIdMultiPartFormDataStream* FStream;
};

class TIdMultiPartFormDataStream : public TIdBaseStream {
 public:
  TIdMultiPartFormDataStream();
  ~TIdMultiPartFormDataStream() override;
  VRN_CLASSNAME(TIdMultiPartFormDataStream)

  // "--------" and 15 random digits.
  const std::string& Boundary() const { return FBoundary; }
  // "multipart/form-data; boundary=" + Boundary.
  const std::string& RequestContentType() const { return FRequestContentType; }
  TIdFormDataFields* Fields() const { return FFields.get(); }

  TIdFormDataField* AddFormField(const std::string& AFieldName, const std::string& AFieldValue,
                                 const std::string& ACharset = "", const std::string& AContentType = "",
                                 const std::string& AFileName = "");
  // A caller's stream, sent as it stands ("binary"); nil raises EIdInvalidObjectType.
  TIdFormDataField* AddFormField(const std::string& AFieldName, const std::string& AContentType,
                                 const std::string& ACharset, TStream* AFieldValue, const std::string& AFileName = "");
  // AFileData must be a stream (EIdInvalidObjectType otherwise).
  TIdFormDataField* AddObject(const std::string& AFieldName, const std::string& AContentType,
                              const std::string& ACharset, TObject* AFileData, const std::string& AFileName = "");
  // Opens the file read-only (its open error is raised before a field is added); the field owns it.
  TIdFormDataField* AddFile(const std::string& AFieldName, const std::string& AFileName,
                            const std::string& AContentType = "");
  void Clear();

  int64_t Size() override;

 protected:
  Integer DoReadBytes(TIdBytes& VBuffer, Integer AOffset, Integer ACount) override;
  Integer DoWriteBytes(const TIdBytes& ABuffer, Integer AOffset, Integer ACount) override;
  Int64 DoSeek(Int64 AOffset, TSeekOrigin AOrigin) override;
  void DoSetSize(Int64 ASize) override;

 private:
  Int64 CalculateSize();
  // The part header goes to the buffer and the data is made ready: a stream to read, or bytes
  // in the buffer for text values.
  void PrepareField(TIdFormDataField* AField);
  void CloseInputStream();
  void Restart();

  TStream* FInputStream = nullptr;
  bool FFreeInputStream = false;
  std::string FBoundary;
  std::string FRequestContentType;
  Integer FCurrentItem = 0;
  bool FInitialized = false;
  TIdBytes FInternalBuffer;
  size_t FBufferPos = 0;
  Int64 FPosition = 0;
  Int64 FSize = 0;
  std::unique_ptr<TIdFormDataFields> FFields;
};

}  // namespace vrn
