/*
 * Writes the file parts of a multipart/form-data body to new files, using a file stream that
 * refuses existing names. ExtractFiles walks the body from delimiter to delimiter, keeping byte
 * offsets; Find and ReadText move the source stream's position themselves, so no step relies on
 * where the previous one left it. Each part's header yields a name, the name is reduced to a bare
 * file name, and WritePart copies the content range in blocks, so a large part is never held in
 * memory whole.
 */
#include "server/multipart_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "rtl/sysutils.h"
#include "server/http_helpers.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TvrnFileStream
// ---------------------------------------------------------------------------------------------

namespace {

// Retries when a signal interrupts the open; any other failure returns a negative value with errno
// still set for the caller.
int OpenExclusive(const std::string& aFileName, unsigned aPermissions) {
  int fd;
  do {
    fd = ::open(aFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, aPermissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[noreturn]] void RaiseCreate(const std::string& aFileName, int aError) {
  throw EFCreateError(Format("Cannot create file \"%s\". %s", {aFileName, SysErrorMessage(static_cast<uint32_t>(aError))}));
}

int CreateExclusive(const std::string& aFileName, unsigned aPermissions) {
  const int fd = OpenExclusive(aFileName, aPermissions);
  // errno goes in as an argument, so it is read before formatting the message can change it.
  if (fd < 0) RaiseCreate(aFileName, errno);
  return fd;
}

}  // namespace

// The file is opened while the base's arguments are evaluated, so a failure throws before any
// stream exists.
TvrnFileStream::TvrnFileStream(const std::string& aFileName, unsigned aPermissions)
    : TFileStream(CreateExclusive(aFileName, aPermissions), aFileName) {}

TvrnFileStream* TvrnFileStream::TryCreate(const std::string& aFileName, unsigned aPermissions) {
  const int fd = OpenExclusive(aFileName, aPermissions);
  if (fd < 0) {
    if (errno == EEXIST) return nullptr;
    RaiseCreate(aFileName, errno);
  }
  // fd has to stay an int: an unsigned value would select the public constructor, which would try
  // to create the file again.
  return new TvrnFileStream(aFileName, fd);
}

TvrnFileStream::~TvrnFileStream() {
  if (DeleteOnFree) ::unlink(FileName().c_str());
}

int64_t TvrnFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // The cap is all or nothing and counts from the current position: with MaxSize 10 at position 8,
  // 2 bytes pass and 3 write nothing.
  if (MaxSize >= 0 && Position() + Count > MaxSize) return 0;
  const char* p = static_cast<const char*>(Buffer);
  int64_t done = 0;
  // Short writes are continued; on a failure the count so far is returned.
  while (done < Count) {
    const int64_t w = TFileStream::Write(p + done, Count - done);
    if (w <= 0) break;
    done += w;
  }
  return done;
}

void TvrnFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(Handle(), static_cast<off_t>(NewSize)) != 0) throw EStreamError("Stream write error");
}

// ---------------------------------------------------------------------------------------------
// TvrnHTTPMultipartFormDataDecoder
// ---------------------------------------------------------------------------------------------

namespace {

// Each copy into a part's file moves at most this much.
constexpr Int64 cCopyBufferSize = 1048576;

}  // namespace

TvrnHTTPMultipartFormDataDecoder::TvrnHTTPMultipartFormDataDecoder(TComponent* aOwner) : TComponent(aOwner) {}

TvrnHTTPMultipartFormDataDecoder::~TvrnHTTPMultipartFormDataDecoder() = default;

// A match must lie wholly before aLimit, not just begin there.
Int64 TvrnHTTPMultipartFormDataDecoder::Find(TStream* aStream, const std::string& aPattern, Int64 aFrom,
                                             Int64 aLimit) {
  const Int64 size = aStream->Size();
  const Int64 end = aLimit < 0 ? size : std::min(size, aLimit);
  const Int64 m = static_cast<Int64>(aPattern.size());
  if (m == 0 || aFrom < 0) return -1;
  // At least twice the pattern, so that stepping back by m - 1 still moves forward. With
  // 100000-byte blocks and a 4-byte pattern, the second read starts at 99997.
  const Int64 block = std::max<Int64>(ReadBlockSize, m * 2);
  std::vector<char> buffer(static_cast<size_t>(block));
  for (Int64 pos = aFrom; pos + m <= end;) {
    const Int64 want = std::min(block, end - pos);
    aStream->SetPosition(pos);
    aStream->ReadBuffer(buffer.data(), want);
    auto hit = std::search(buffer.begin(), buffer.begin() + want, aPattern.begin(), aPattern.end());
    if (hit != buffer.begin() + want) return pos + (hit - buffer.begin());
    if (pos + want >= end) break;
    // A pattern cut by the block's end is found by the next read.
    pos += want - (m - 1);
  }
  return -1;
}

std::string TvrnHTTPMultipartFormDataDecoder::ReadText(TStream* aStream, Int64 aFrom, Int64 aCount) {
  std::string text(static_cast<size_t>(std::max<Int64>(aCount, 0)), '\0');
  if (aCount > 0) {
    aStream->SetPosition(aFrom);
    aStream->ReadBuffer(text.data(), aCount);
  }
  return text;
}

std::string TvrnHTTPMultipartFormDataDecoder::PartFileName(const std::string& aHeaderBlock) {
  TStringList lines;
  lines.SetText(aHeaderBlock);
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = lines.Strings(i);
    if (LowerCase(line).find("filename=") == std::string::npos) continue;
    bool found = false;
    return GetHeaderParameter(line, "filename", found);
  }
  return "";
}

std::string TvrnHTTPMultipartFormDataDecoder::SafeFileName(const std::string& aName) {
  const size_t cut = aName.find_last_of("/\\");
  std::string name = cut == std::string::npos ? aName : aName.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "";
  return name;
}

void TvrnHTTPMultipartFormDataDecoder::WritePart(TStream* aStream, Int64 aFrom, Int64 aTo, const std::string& aPath,
                                                 const std::string& aName) {
  std::string stem = aName, ext;
  const size_t dot = aName.rfind('.');
  // A leading dot starts no extension: ".profile" becomes ".profile (1)", while "a.tar.gz" becomes
  // "a.tar (1).gz".
  if (dot != std::string::npos && dot > 0) {
    stem = aName.substr(0, dot);
    ext = aName.substr(dot);
  }
  std::unique_ptr<TvrnFileStream> file;
  std::string fileName = aPath + aName;
  // Creating the file is itself the test for a free name, so no other upload can take it in
  // between. The plain name comes first, then " (1)" to " (1000)", after which it raises.
  for (int k = 1; !(file.reset(TvrnFileStream::TryCreate(fileName, 0644)), file); ++k) {
    if (k > 1000) RaiseCreate(aPath + aName, EEXIST);
    fileName = aPath + stem + " (" + std::to_string(k) + ")" + ext;
  }
  // Listed before the copy, so a file whose copy throws is in the list too.
  FExtractedFiles.Add(fileName);
  std::vector<char> buffer(static_cast<size_t>(std::min<Int64>(cCopyBufferSize, std::max<Int64>(aTo - aFrom, 1))));
  aStream->SetPosition(aFrom);
  for (Int64 left = aTo - aFrom; left > 0;) {
    const Int64 n = std::min<Int64>(left, static_cast<Int64>(buffer.size()));
    aStream->ReadBuffer(buffer.data(), n);
    file->WriteBuffer(buffer.data(), n);
    left -= n;
  }
}

void TvrnHTTPMultipartFormDataDecoder::ExtractFiles(TStream* aStream, const std::string& aBoundary,
                                                    const std::string& aPath) {
  FExtractedFiles.Clear();
  if (!aStream || aBoundary.empty()) return;
  const std::string delimiter = "--" + aBoundary;
  const Int64 dl = static_cast<Int64>(delimiter.size());
  const Int64 size = aStream->Size();
  Int64 d = Find(aStream, delimiter, 0, -1);
  while (d >= 0) {
    const Int64 afterDelimiter = d + dl;
    if (afterDelimiter + 2 <= size && ReadText(aStream, afterDelimiter, 2) == "--") return;
    // The extra 4 bytes leave room for the empty line after a header block of exactly
    // MaxPartHeaderSize.
    const Int64 headEnd = Find(aStream, "\r\n\r\n", afterDelimiter, afterDelimiter + MaxPartHeaderSize + 4);
    if (headEnd < 0) return;
    const std::string head = ReadText(aStream, afterDelimiter, headEnd - afterDelimiter);
    const Int64 contentStart = headEnd + 4;
    const Int64 next = Find(aStream, delimiter, contentStart, -1);
    if (next < 0) return;
    Int64 contentEnd = next;
    // The line break before a delimiter belongs to the delimiter: content from 100 with the next
    // delimiter at 107 ends at 105. The first test keeps an empty part from reaching back into its
    // header.
    if (next - 2 >= contentStart && ReadText(aStream, next - 2, 2) == "\r\n") contentEnd = next - 2;
    const std::string name = SafeFileName(PartFileName(head));
    if (!name.empty()) WritePart(aStream, contentStart, contentEnd, aPath, name);
    d = next;
  }
}

}  // namespace vrn
