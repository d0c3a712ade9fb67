// Streams: the abstract TStream with memory, byte-array, string and file streams.
#pragma once

#include <string>

#include "rtl/sysutils.h"
#include "rtl/types.h"

namespace vrn {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  VRN_CLASSNAME(TStream)
  // Reads up to Count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes up to Count bytes; returns how many were written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Read(TBytes& Buffer, int64_t Offset, int64_t Count);
  int64_t Write(const TBytes& Buffer, int64_t Offset, int64_t Count);
  // Read or write exactly Count bytes, else raise EReadError "Stream read error" /
  // EWriteError "Stream write error".
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  void ReadBuffer(TBytes& Buffer, int64_t Count);
  void WriteBuffer(const TBytes& Buffer, int64_t Count);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);
  // Copies Count bytes from Source's position; Count 0 copies the whole of Source from its
  // start. Returns the bytes copied.
  int64_t CopyFrom(TStream* Source, int64_t Count);
};

// A stream over memory that it owns and grows on demand.
class TMemoryStream : public TStream {
 public:
  VRN_CLASSNAME(TMemoryStream)
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;
  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void LoadFromStream(TStream* Stream);
  void LoadFromFile(const std::string& FileName);
  void SaveToStream(TStream* Stream);
  void SaveToFile(const std::string& FileName);

 protected:
  TBytes FData;  // always exactly Size bytes long
  int64_t FPosition = 0;
};

// A memory stream whose contents are a byte array (Bytes() is exactly Size long).
class TBytesStream : public TMemoryStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes ABytes) { FData = std::move(ABytes); }
  VRN_CLASSNAME(TBytesStream)
  const TBytes& Bytes() const { return FData; }
  TBytes& Bytes() { return FData; }
};

// A memory stream holding one byte per character of a string.
class TStringStream : public TBytesStream {
 public:
  TStringStream() = default;
  explicit TStringStream(const std::string& AString) : TBytesStream(BytesOf(AString)) {}
  VRN_CLASSNAME(TStringStream)
  std::string DataString() const { return StringOf(FData); }
  void WriteString(const std::string& S) { WriteBuffer(S.data(), static_cast<int64_t>(S.size())); }
  // Reads up to Count bytes from the position as a string.
  std::string ReadString(int64_t Count);
};

enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A stream over a file. Opening raises EFOpenError "Cannot open file \"%s\". %s" and
// creating EFCreateError "Cannot create file \"%s\". %s". Share modes are accepted and ignored.
// Files are created with the given permission bits (default 0644), close-on-exec.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& AFileName, uint16_t Mode, unsigned Permissions = 0644);
  ~TFileStream() override;
  VRN_CLASSNAME(TFileStream)
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 protected:
  // Over a descriptor the caller opened; the stream closes it.
  TFileStream(int AHandle, const std::string& AFileName) : FFileName(AFileName), FHandle(AHandle) {}

 private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace vrn
