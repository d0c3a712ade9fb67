/*
 * Moves bytes between callers and memory or a file through one interface of Read, Write and Seek.
 * ReadBuffer, WriteBuffer, CopyFrom and the default Size are built on those three, so a new stream
 * type gets them by supplying the primitives. Transfers start at the stream's current position and
 * move it on, so the order of calls matters: after writing, seek back before reading the same
 * bytes. Loading and saving files goes through a short-lived TFileStream whose destructor closes
 * the descriptor.
 */
#include "rtl/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TStream
// ---------------------------------------------------------------------------------------------

int64_t TStream::Read(TBytes& Buffer, int64_t Offset, int64_t Count) {
  if (Offset < 0 || Count <= 0 || Offset > static_cast<int64_t>(Buffer.size())) return 0;
  Count = std::min<int64_t>(Count, static_cast<int64_t>(Buffer.size()) - Offset);
  return Read(Buffer.data() + Offset, Count);
}

int64_t TStream::Write(const TBytes& Buffer, int64_t Offset, int64_t Count) {
  if (Offset < 0 || Count <= 0 || Offset > static_cast<int64_t>(Buffer.size())) return 0;
  Count = std::min<int64_t>(Count, static_cast<int64_t>(Buffer.size()) - Offset);
  return Write(Buffer.data() + Offset, Count);
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // Read may return less than asked without being at the end, so the loop asks for the
    // remainder; a result of 0 or less ends it with an exception. Bytes read before that stay in
    // Buffer, and the position has moved past them.
    int64_t got = Read(p, Count);
    if (got <= 0) throw EReadError("Stream read error");
    p += got;
    Count -= got;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    int64_t put = Write(p, Count);
    if (put <= 0) throw EWriteError("Stream write error");
    p += put;
    Count -= put;
  }
}

void TStream::ReadBuffer(TBytes& Buffer, int64_t Count) {
  if (Count > static_cast<int64_t>(Buffer.size())) throw EReadError("Stream read error");
  ReadBuffer(Buffer.data(), Count);
}

void TStream::WriteBuffer(const TBytes& Buffer, int64_t Count) {
  if (Count > static_cast<int64_t>(Buffer.size())) throw EWriteError("Stream write error");
  WriteBuffer(Buffer.data(), Count);
}

int64_t TStream::Size() {
  // The length is found by seeking to the end, so the old position is saved first and put back.
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

int64_t TStream::CopyFrom(TStream* Source, int64_t Count) {
  if (Count == 0) {
    // Count 0 means the whole source, so it is rewound first: the reads below start at Source's
    // position. A positive count copies from where Source stands and raises if the data runs out.
    Source->SetPosition(0);
    Count = Source->Size();
  }
  constexpr int64_t kChunk = 61440;
  TBytes buf(static_cast<size_t>(std::min(Count, kChunk)));
  int64_t done = 0;
  while (Count > 0) {
    int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(buf.size()));
    Source->ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
    done += n;
  }
  return done;
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream
// ---------------------------------------------------------------------------------------------

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // Negative when the position lies past the end, which Seek allows; that reads as end of data.
  int64_t avail = static_cast<int64_t>(FData.size()) - FPosition;
  if (Count <= 0 || avail <= 0) return 0;
  int64_t n = std::min(Count, avail);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition < 0) return 0;
  int64_t end = FPosition + Count;
  // Overwrites in place and grows the data just where the write runs past the end: 4 bytes at
  // position 8 of a 10-byte stream make it 12 long.
  if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soBeginning: FPosition = Offset; break;
    case soCurrent: FPosition += Offset; break;
    case soEnd: FPosition = static_cast<int64_t>(FData.size()) + Offset; break;
  }
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FData.resize(static_cast<size_t>(NewSize));
  // Shrinking pulls the position back to the new end; growing leaves it where it was.
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream* Stream) {
  Stream->SetPosition(0);
  int64_t n = Stream->Size();
  // Sizing comes first so that FData has room for the n bytes read straight into it.
  SetSize(n);
  if (n > 0) Stream->ReadBuffer(FData.data(), n);
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&f);
}

void TMemoryStream::SaveToStream(TStream* Stream) {
  if (!FData.empty()) Stream->WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream f(FileName, fmCreate);
  SaveToStream(&f);
}

std::string TStringStream::ReadString(int64_t Count) {
  int64_t avail = static_cast<int64_t>(FData.size()) - FPosition;
  int64_t n = std::max<int64_t>(0, std::min(Count, avail));
  std::string r(FData.begin() + FPosition, FData.begin() + FPosition + n);
  FPosition += n;
  return r;
}

// ---------------------------------------------------------------------------------------------
// TFileStream
// ---------------------------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& AFileName, uint16_t Mode, unsigned Permissions)
    : FFileName(AFileName) {
  // fmCreate covers several bits, so the test compares the whole mask. An existing file is emptied
  // by O_TRUNC, and the handle can be read as well as written.
  if ((Mode & fmCreate) == fmCreate) {
    FHandle = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, Permissions);
    if (FHandle < 0)
      throw EFCreateError(Format("Cannot create file \"%s\". %s", {AFileName, SysErrorMessage(errno)}));
    return;
  }
  int flags = O_CLOEXEC;
  // The low two bits hold the access mode; the share bits lie above them and play no part.
  switch (Mode & 3) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  FHandle = ::open(AFileName.c_str(), flags);
  if (FHandle < 0)
    throw EFOpenError(Format("Cannot open file \"%s\". %s", {AFileName, SysErrorMessage(errno)}));
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  ssize_t r;
  do {
    // A signal can interrupt the call before data moves, so EINTR is retried; other errors come
    // back as 0, which ReadBuffer turns into EReadError.
    r = ::read(FHandle, Buffer, static_cast<size_t>(Count));
  } while (r < 0 && errno == EINTR);
  return r < 0 ? 0 : r;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  ssize_t r;
  do {
    r = ::write(FHandle, Buffer, static_cast<size_t>(Count));
  } while (r < 0 && errno == EINTR);
  return r < 0 ? 0 : r;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : (Origin == soCurrent ? SEEK_CUR : SEEK_END);
  off_t r = ::lseek(FHandle, Offset, whence);
  return r < 0 ? -1 : r;
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, NewSize) != 0) RaiseLastOSError();
  // ftruncate leaves the file offset alone, so a position past the new end is moved back, as
  // TMemoryStream does.
  if (Position() > NewSize) Seek(NewSize, soBeginning);
}

}  // namespace vrn
