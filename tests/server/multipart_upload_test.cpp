// The multipart upload decoder over bodies built in memory, and the exclusive upload file:
// every file part comes out byte for byte whatever the block size, names never leave the target
// folder or replace a file, and hostile bodies end the decoding within bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/expect_raises.h"
#include "server/multipart_upload.h"

namespace vrn::test {
namespace {

std::string ReadWholeFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}


// A folder of its own per test, with a sub-folder the decoder writes to.
struct TUploadFolder {
  TUploadFolder() {
    std::string pattern = "/tmp/vrn-upload-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    Root = pattern + "/";
    Save = Root + "save/";
    ::mkdir(Save.c_str(), 0700);
  }
  ~TUploadFolder() { std::system(("rm -rf '" + Root + "'").c_str()); }
  // The names in the save folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    ListInto(names);
    return names;
  }
  void ListInto(std::vector<std::string>& aNames) const {
    FILE* p = popen(("ls -A '" + Save + "'").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      aNames.push_back(s);
    }
    if (p) pclose(p);
  }
  std::string Root, Save;
};

const std::string cBoundary = "----vrnBoundary7MA4YWxk";

std::string FilePart(const std::string& aDisposition, const std::string& aContent,
                     const std::string& aType = "application/octet-stream") {
  return "--" + cBoundary + "\r\nContent-Disposition: " + aDisposition + "\r\nContent-Type: " + aType + "\r\n\r\n" +
         aContent + "\r\n";
}

std::string FieldPart(const std::string& aName, const std::string& aValue) {
  return "--" + cBoundary + "\r\nContent-Disposition: form-data; name=\"" + aName + "\"\r\n\r\n" + aValue + "\r\n";
}

std::string Closing() { return "--" + cBoundary + "--\r\n"; }

// Bytes that look like line ends and dashes but hold no delimiter.
std::string SeededBinary(size_t aSize, unsigned aSeed) {
  std::string out(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) {
    aSeed = aSeed * 1103515245u + 12345u;
    out[i] = static_cast<char>((aSeed >> 16) & 0xFF);
    if (i % 97 == 0) out[i] = '\r';
    if (i % 97 == 1) out[i] = '\n';
    if (i % 97 == 2 || i % 97 == 3) out[i] = '-';
  }
  return out;
}

void Decode(const std::string& aBody, const std::string& aPath, Integer aBlockSize = 100000,
            TvrnHTTPMultipartFormDataDecoder* aDecoder = nullptr) {
  TStringStream body(aBody);
  body.SetPosition(body.Size());  // the position is irrelevant: decoding starts at 0
  TOwned<TvrnHTTPMultipartFormDataDecoder> own;
  if (!aDecoder) {
    own = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
    aDecoder = own.get();
  }
  aDecoder->ReadBlockSize = aBlockSize;
  aDecoder->ExtractFiles(&body, cBoundary, aPath);
}

TEST(MultipartUploadDecoder, FilePartsComeOutByteForByteWhateverTheBlockSize) {
  const std::string first = SeededBinary(250000, 1), second = SeededBinary(3, 2) + "\r\n";
  const std::string body = FilePart("form-data; name=\"a\"; filename=\"one.bin\"", first) + FieldPart("note", "hello") +
                           FilePart("form-data; name=\"b\"; filename=\"two.bin\"", second) + Closing();
  // Blocks smaller than the delimiter, cutting it everywhere, and larger than the body.
  for (Integer block : {1, 7, 23, 4096, 100000, 1000000}) {
    TUploadFolder folder;
    TOwned<TvrnHTTPMultipartFormDataDecoder> decoder = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
    Decode(body, folder.Save, block, decoder.get());
    EXPECT_EQ(folder.Files(), (std::vector<std::string>{"one.bin", "two.bin"})) << block;
    EXPECT_EQ(ReadWholeFile(folder.Save + "one.bin"), first) << block;
    EXPECT_EQ(ReadWholeFile(folder.Save + "two.bin"), second) << block;
    ASSERT_EQ(decoder->ExtractedFiles()->Count(), 2);
    EXPECT_EQ(decoder->ExtractedFiles()->Strings(0), folder.Save + "one.bin");
  }
}

TEST(MultipartUploadDecoder, FileNames) {
  struct TCase {
    const char* Disposition;
    const char* Expected;  // '' = the part is not written
  } cases[] = {
      {"form-data; name=\"f\"; filename=\"report.pdf\"", "report.pdf"},
      {"form-data; name=\"f\"; filename=report.pdf", "report.pdf"},
      // A quoted name is a quoted string: its spaces stay.
      {"form-data; name=\"f\"; filename=\"my file.txt\"", "my file.txt"},
      {"form-data; name=\"f\"; FILENAME=\"upper.txt\"", "upper.txt"},
      // A field named like the parameter is not the file name.
      {"form-data; name=\"filename_x\"; filename=\"real.txt\"", "real.txt"},
      // Only the extended form: no file name.
      {"form-data; name=\"f\"; filename*=UTF-8''ext.txt", ""},
      {"form-data; name=\"f\"; filename=\"\"", ""},
      // Path parts go; only the last component stays.
      {"form-data; name=\"f\"; filename=\"../../escape.txt\"", "escape.txt"},
      {"form-data; name=\"f\"; filename=\"/etc/passwd\"", "passwd"},
      {"form-data; name=\"f\"; filename=\"..\\\\..\\\\win.txt\"", "win.txt"},
      {"form-data; name=\"f\"; filename=\"C:\\\\x\\\\drive.txt\"", "drive.txt"},
      {"form-data; name=\"f\"; filename=\"..\"", ""},
      {"form-data; name=\"f\"; filename=\"a/..\"", ""},
      {"form-data; name=\"f\"; filename=\".\"", ""},
      {"form-data; name=\"f\"; filename=\"bad\x01name\"", ""},
  };
  for (const TCase& c : cases) {
    TUploadFolder folder;
    Decode(FilePart(c.Disposition, "data") + Closing(), folder.Save);
    const std::vector<std::string> files = folder.Files();
    if (std::string(c.Expected).empty()) {
      EXPECT_TRUE(files.empty()) << c.Disposition;
    } else {
      EXPECT_EQ(files, std::vector<std::string>{c.Expected}) << c.Disposition;
      EXPECT_EQ(ReadWholeFile(folder.Save + c.Expected), "data");
    }
    // Nothing ever lands beside the save folder.
    FILE* p = popen(("ls -A '" + folder.Root + "'").c_str(), "r");
    char line[256];
    std::string listing;
    while (p && fgets(line, sizeof line, p)) listing += line;
    if (p) pclose(p);
    EXPECT_EQ(listing, "save\n") << c.Disposition;
  }
}

TEST(MultipartUploadDecoder, ExistingFilesAreNeverReplaced) {
  TUploadFolder folder;
  std::ofstream(folder.Save + "same.txt") << "already there";
  const std::string body = FilePart("form-data; name=\"a\"; filename=\"same.txt\"", "first") +
                           FilePart("form-data; name=\"b\"; filename=\"same.txt\"", "second") +
                           FilePart("form-data; name=\"c\"; filename=\"noext\"", "x") +
                           FilePart("form-data; name=\"d\"; filename=\"noext\"", "y") + Closing();
  Decode(body, folder.Save);
  EXPECT_EQ(ReadWholeFile(folder.Save + "same.txt"), "already there");
  EXPECT_EQ(ReadWholeFile(folder.Save + "same (1).txt"), "first");
  EXPECT_EQ(ReadWholeFile(folder.Save + "same (2).txt"), "second");
  EXPECT_EQ(ReadWholeFile(folder.Save + "noext"), "x");
  EXPECT_EQ(ReadWholeFile(folder.Save + "noext (1)"), "y");
}

TEST(MultipartUploadDecoder, BodiesThatYieldNothing) {
  struct TCase {
    const char* Name;
    std::string Body;
  } cases[] = {
      {"only fields", FieldPart("a", "1") + FieldPart("b", "2") + Closing()},
      {"no delimiter", "just some bytes\r\n\r\nwithout any boundary"},
      {"empty body", ""},
      {"last part not closed", FilePart("form-data; name=\"a\"; filename=\"cut.txt\"", "no end")},
      {"closing delimiter first", Closing() + FilePart("form-data; name=\"a\"; filename=\"late.txt\"", "x") + Closing()},
      // Header lines that never end: the search stops after MaxPartHeaderSize.
      {"endless part headers",
       "--" + cBoundary + "\r\n" + std::string(300000, 'h') + "\r\n\r\n" + "x\r\n" + Closing()},
  };
  for (const TCase& c : cases) {
    TUploadFolder folder;
    TOwned<TvrnHTTPMultipartFormDataDecoder> decoder = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
    Decode(c.Body, folder.Save, 4096, decoder.get());
    EXPECT_TRUE(folder.Files().empty()) << c.Name;
    EXPECT_EQ(decoder->ExtractedFiles()->Count(), 0) << c.Name;
  }
}

TEST(MultipartUploadDecoder, APartWithoutHeadersAndAnEmptyFile) {
  TUploadFolder folder;
  // A part that starts with its empty line has no headers, so no file name: skipped. An empty
  // file part gives an empty file.
  const std::string body = "--" + cBoundary + "\r\n\r\nbare\r\n" +
                           FilePart("form-data; name=\"e\"; filename=\"empty.txt\"", "") + Closing();
  Decode(body, folder.Save);
  EXPECT_EQ(folder.Files(), std::vector<std::string>{"empty.txt"});
  EXPECT_EQ(ReadWholeFile(folder.Save + "empty.txt"), "");
}

TEST(MultipartUploadDecoder, AFolderThatCannotTakeTheFileRaises) {
  TUploadFolder folder;
  const std::string missing = folder.Root + "missing/";
  TStringStream body(FilePart("form-data; name=\"a\"; filename=\"x.txt\"", "x") + Closing());
  TOwned<TvrnHTTPMultipartFormDataDecoder> decoder = MakeOwned<TvrnHTTPMultipartFormDataDecoder>(nullptr);
  EXPECT_THROW(decoder->ExtractFiles(&body, cBoundary, missing), EFCreateError);
}

TEST(UploadFileStream, CreationIsExclusiveAndWritesAreCapped) {
  TUploadFolder folder;
  const std::string name = folder.Save + "u.vrn_ps";
  TOwned<TvrnFileStream> stream(TvrnFileStream::TryCreate(name));
  ASSERT_TRUE(stream);
  // The same name again: refused, the first stream's file untouched.
  EXPECT_EQ(TvrnFileStream::TryCreate(name), nullptr);
  EXPECT_THROW(TvrnFileStream another(name), EFCreateError);
  stream->MaxSize = 5;
  stream->WriteBuffer("abc", 3);
  EXPECT_THROW(stream->WriteBuffer("def", 3), EWriteError);
  stream->WriteBuffer("de", 2);
  stream.reset();
  EXPECT_EQ(ReadWholeFile(name), "abcde");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vrn::test
