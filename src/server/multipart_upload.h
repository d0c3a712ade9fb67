// Uploads kept in files: TvrnFileStream, the temporary file a multipart/form-data body is
// collected in, and TvrnHTTPMultipartFormDataDecoder, which writes every file part of such a
// body into a file of its own.
//
// The servers create one decoder per finished upload (no owner), call ExtractFiles once and
// free it; the decoder keeps nothing of the body between calls.
#pragma once

#include <string>

#include "rtl/classes.h"
#include "rtl/streams.h"
#include "rtl/strings.h"

namespace vrn {

// A file stream over a file it created itself: creation fails when the name exists already
// (O_CREAT | O_EXCL), so two uploads can never share one file. Owner-only permissions. The file
// stays when the stream goes unless DeleteOnFree is set (an upload that is still a temporary:
// one cut off or refused halfway leaves nothing behind). MaxSize >= 0 caps what may be written:
// a write past it raises EWriteError "Stream write error" and writes nothing.
class TvrnFileStream : public TFileStream {
 public:
  // Raises EFCreateError "Cannot create file \"%s\". %s" when the file cannot be created
  // (an existing name among the reasons).
  explicit TvrnFileStream(const std::string& aFileName, unsigned aPermissions = 0600);
  ~TvrnFileStream() override;
  VRN_CLASSNAME(TvrnFileStream)
  // A new stream, or nullptr when a file of that name exists already; other failures raise.
  static TvrnFileStream* TryCreate(const std::string& aFileName, unsigned aPermissions = 0600);

  // Writes all of Buffer or as much as the file takes; nothing past MaxSize.
  int64_t Write(const void* Buffer, int64_t Count) override;
  void SetSize(int64_t NewSize) override;
  Int64 MaxSize = -1;
  bool DeleteOnFree = false;

 private:
  TvrnFileStream(const std::string& aFileName, int aHandle) : TFileStream(aHandle, aFileName) {}
};

// Decodes a multipart/form-data body held in a stream and writes its file parts to files.
class TvrnHTTPMultipartFormDataDecoder : public TComponent {
 public:
  explicit TvrnHTTPMultipartFormDataDecoder(TComponent* aOwner = nullptr);
  ~TvrnHTTPMultipartFormDataDecoder() override;
  VRN_CLASSNAME(TvrnHTTPMultipartFormDataDecoder)

  // Bytes read and searched at a time.
  Integer ReadBlockSize = 100000;
  // The longest header block a part may have (bytes); a part whose empty line does not come
  // within it ends the decoding, so a body of endless header lines costs a bounded search.
  Integer MaxPartHeaderSize = 65536;

  // Decodes the body in aStream from position 0 (the stream stays the caller's). aBoundary is
  // the Content-Type's boundary without the leading "--"; aPath is put in front of every file
  // name (a folder ending in a path separator). Every part with a file name goes to a new file
  // named aPath + the name's last path component; a name that is empty, "." or "..", or holds a
  // control character, is not written. A name that exists already is not replaced: the part
  // goes to "name (1).ext", "name (2).ext", ... Form fields are skipped. Decoding ends at the
  // closing delimiter or the end of the body; a last part without a delimiter after it is not
  // written. Raises EFCreateError for a file that cannot be created (earlier files stay).
  void ExtractFiles(TStream* aStream, const std::string& aBoundary, const std::string& aPath);
  // The files the last ExtractFiles wrote, full names in the order written.
  TStringList* ExtractedFiles() { return &FExtractedFiles; }

  // The part's file name as its header block gives it ('' when it has none): the first line
  // holding "filename=" (case ignored), its parameter named filename.
  static std::string PartFileName(const std::string& aHeaderBlock);
  // aName reduced to what may be created inside a folder: its last "/" or "\\" component; ''
  // for a name that is empty, "." or "..", or holds a control character.
  static std::string SafeFileName(const std::string& aName);

 private:
  // The first position >= aFrom (and before aLimit, -1: the end) where aPattern begins; -1 when
  // none. Reads blocks of ReadBlockSize that overlap by the pattern's length less one.
  Int64 Find(TStream* aStream, const std::string& aPattern, Int64 aFrom, Int64 aLimit);
  std::string ReadText(TStream* aStream, Int64 aFrom, Int64 aCount);
  // Copies [aFrom, aTo) of aStream to a new file for aName under aPath.
  void WritePart(TStream* aStream, Int64 aFrom, Int64 aTo, const std::string& aPath, const std::string& aName);

  TStringList FExtractedFiles;
};

}  // namespace vrn
