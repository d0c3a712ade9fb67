// Request bodies: quoted-printable lines and the multipart/form-data stream, byte for byte,
// with its size agreeing with what it reads, restarts, the field setters' checks, and names
// that must not break the part header.
#include <gtest/gtest.h>

#include <regex>

#include "http/http_header_info.h"
#include "http/multipart_stream.h"

using namespace vrn;

namespace {

// Turns short inputs into encoded bytes in memory and compares them with hand-written text,
// without a server. QP runs the quoted-printable encoder on one string, while ReadAll drains a
// form stream through a buffer of a chosen size. The form tests fill a stream with fields, ask it
// for its boundary, build the expected body around that, and then compare both the bytes and the
// reported size. The boundary has to come from the stream under test, because it differs from one
// stream to the next.
std::string QP(const std::string& AIn) {
  TStringStream src(AIn), dest;
  MakeOwned<TIdEncoderQuotedPrintable>(nullptr)->Encode(&src, &dest);
  return dest.DataString();
}

// Reads until Read returns nothing more, appending just the bytes it reported, since the last read
// may fill less than the buffer. A small AChunk makes the stream stop and resume inside headers,
// boundaries and encoded data.
std::string ReadAll(TStream* AStream, int64_t AChunk = 4096) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(AChunk));
  for (;;) {
    int64_t n = AStream->Read(buf.data(), AChunk);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

TEST(MimeQuotedPrintableTest, EncodesLineByLine) {
  // 200 characters come out as 70 + 70 + 60: a soft break ("=" and CRLF) after the first two
  // pieces and a plain CRLF after the last.
  std::string letters(200, 'x');
  struct Case {
    std::string In;
    std::string Out;
  } cases[] = {
      {letters, std::string(70, 'x') + "=\r\n" + std::string(70, 'x') + "=\r\n" + std::string(60, 'x') + "\r\n"},
      {"a b ", "a b=20\r\n"},
      {"a\t", "a=09\r\n"},
      {".start\r\nnext.", "=2Estart\r\nnext.\r\n"},
      {"1+1=2", "1+1=3D2\r\n"},
      {"caf\xE9\x01", "caf=E9=01\r\n"},
      {"a\rb\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"", ""},
  };
  // A blank is escaped at the end of a line, so "a b " keeps its inner space, and a dot at the
  // start of one, so "next." keeps its dot. A lone CR, a lone LF and a CRLF each become one CRLF,
  // and empty input gives no line at all.
  for (const Case& c : cases) EXPECT_EQ(QP(c.In), c.Out) << c.In;
}

TEST(MimeMultipartTest, OneTextFieldReadsAsDocumentedAndSizeAgrees) {
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  s->AddFormField("a", "1");
  const std::string b = s->Boundary();
  const std::string expected = "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"a\"\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n"
                               "\r\n"
                               "1\r\n"
                               "--" + b + "--\r\n";
  // The size is asked for before anything is read, so it has to be worked out without using up the
  // body that the next check reads in full.
  EXPECT_EQ(s->Size(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(ReadAll(s.get()), expected);
  EXPECT_EQ(s->Position(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(s->RequestContentType(), "multipart/form-data; boundary=" + b);
  // The boundary itself is eight hyphens and 15 digits; the delimiter lines in the body put two
  // more hyphens in front of it.
  EXPECT_TRUE(std::regex_match(b, std::regex("-{8}[0-9]{15}"))) << b;
  EXPECT_NE(MakeOwned<TIdMultiPartFormDataStream>()->Boundary(), b);
}

TEST(MimeMultipartTest, MixedFieldsByteForByteInAnyReadSize) {
  // The length is given because the text starts with a NUL: 3 raw bytes, 7 for " binary" and 2 for
  // CRLF make 12. Both sources are declared before the form, which works on them through pointers,
  // so they outlive it.
  TStringStream file(std::string("\x00\x01\xFF binary\r\n", 12));
  TStringStream b64src("hello");
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  s->AddFormField("text", "caf\xC3\xA9", "utf-8");
  // With no type given, the .bin name leads to application/octet-stream and binary transfer, and
  // the directory is cut from the file name.
  s->AddFormField("upload", "", "", &file, "/tmp/dir/data.bin");
  TIdFormDataField* b64 = s->AddFormField("enc", "text/plain", "", &b64src);
  b64->SetContentTransfer("BASE64");
  s->AddFormField("empty", "");
  // An empty transfer encoding drops that header line and sends the value as it is.
  s->AddFormField("raw", "v", "", "", "")->SetContentTransfer("");
  const std::string b = s->Boundary();
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"text\"\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"data.bin\"\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
      std::string("\x00\x01\xFF binary\r\n", 12) + "\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"enc\"\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n"
      "Content-Transfer-Encoding: BASE64\r\n\r\naGVsbG8=\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"empty\"\r\nContent-Type: text/plain\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"raw\"\r\nContent-Type: text/plain\r\n\r\nv\r\n"
      "--" + b + "--\r\n";
  EXPECT_EQ(s->Size(), static_cast<int64_t>(expected.size()));
  // Sizes 1, 7 and 64 split the parts at many different places, and 65536 takes the whole body in
  // one buffer.
  for (int64_t chunk : {1, 7, 64, 65536}) {
    EXPECT_EQ(s->Seek(0, soBeginning), 0);
    EXPECT_EQ(ReadAll(s.get(), chunk), expected) << chunk;
    // After a full read the sources stand at 0 again, so the same streams serve the next round.
    EXPECT_EQ(file.Position(), 0);
    EXPECT_EQ(b64src.Position(), 0);
  }
  EXPECT_EQ(s->Seek(0, soEnd), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(s->Seek(5, soBeginning), static_cast<int64_t>(expected.size()));  // only 0 restarts
  EXPECT_THROW(s->Write("x", 1), EIdUnsupportedOperation);
  EXPECT_THROW(s->SetSize(1), EIdUnsupportedOperation);
}

// Without fields there is not even a closing boundary line.
TEST(MimeMultipartTest, AnEmptyFormReadsNothing) {
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  EXPECT_EQ(s->Size(), 0);
  EXPECT_EQ(ReadAll(s.get()), "");
}

TEST(MimeMultipartTest, NamesCannotBreakThePartHeader) {
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  TIdFormDataField* f = s->AddFormField("a\"b", "1", "", "", "x\"y.txt");
  f->SetHeaderEncoding('8');
  std::string body = ReadAll(s.get());
  // A quote inside a name would end the quoted parameter early, so it is written as %22.
  EXPECT_NE(body.find("name=\"a%22b\"; filename=\"x%22y.txt\"\r\n"), std::string::npos) << body;

  // CRLF, a lone LF and a NUL are each refused. The last string needs its length, or it would end
  // at the NUL.
  for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_THROW(s->AddFormField(bad, "1"), EIdHTTPHeaderInjection) << bad;
  }
  EXPECT_THROW(s->AddFormField("n", "1", "", "", "f\r\n.txt"), EIdHTTPHeaderInjection);
  EXPECT_THROW(s->AddFormField("n", "1", "", "text/plain\r\nX: y"), EIdHTTPHeaderInjection);
  EXPECT_THROW(s->AddFormField("n", "1", "utf-8\r\n"), EIdHTTPHeaderInjection);
  // The setter makes the check too, so a field already in the form cannot be given a line break
  // later.
  EXPECT_THROW(f->SetHeaderCharSet("x\ny"), EIdHTTPHeaderInjection);
  TStringStream nul(std::string("\0", 1));
  // The NUL being refused is the one in the name; this covers the overload that takes a stream.
  EXPECT_THROW(s->AddFormField(std::string("n\0", 2), "", "", &nul), EIdHTTPHeaderInjection);
  // A refused field is not left behind.
  EXPECT_EQ(s->Fields()->Count(), 1);
  // A value may hold anything: it is data, not header.
  s->AddFormField("v", "line1\r\nline2");
  EXPECT_EQ(s->Fields()->Count(), 2);
}

TEST(MimeMultipartTest, NonAsciiNamesAreEncodedWords) {
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  // The literal is split before "e" because the hex escape would otherwise take that letter as
  // another digit.
  s->AddFormField("gr\xC3\xBC\xC3\x9F" "e", "1");
  std::string body = ReadAll(s.get());
  EXPECT_NE(body.find("name=\"=?UTF-8?B?Z3LDvMOfZQ==?=\""), std::string::npos) << body;
  // The size has to count the encoded word, which is longer than the 7 bytes of the name.
  EXPECT_EQ(s->Size(), static_cast<int64_t>(body.size()));
}

TEST(MimeMultipartTest, FieldSettersCheckTheirValues) {
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  TIdFormDataField* f = s->AddFormField("a", "1");
  try {
    f->SetContentTransfer("gzip");
    FAIL();
  } catch (const EIdUnsupportedTransfer& e) {
    EXPECT_STREQ(e.what(), RSMFDInvalidTransfer);
  }
  f->SetContentTransfer("BASE64");
  EXPECT_EQ(f->ContentTransfer(), "BASE64");

  EXPECT_EQ(f->HeaderEncoding(), 'B');
  f->SetHeaderEncoding('B');  // the current value again is no change, not an error
  // A lower-case letter is accepted and kept in upper case.
  f->SetHeaderEncoding('q');
  EXPECT_EQ(f->HeaderEncoding(), 'Q');
  EXPECT_THROW(f->SetHeaderEncoding('x'), EIdUnsupportedEncoding);

  // A charset inside the type is split off into Charset; a text type that names none, as for the
  // second field below, gets us-ascii.
  f->SetContentType("text/html; charset=utf-8");
  EXPECT_EQ(f->ContentType(), "text/html");
  EXPECT_EQ(f->Charset(), "utf-8");
  TIdFormDataField* g = s->AddFormField("b", "1");
  g->SetContentType("text/plain");
  EXPECT_EQ(g->Charset(), "us-ascii");
  // Backslashes count as path separators here as well, whatever the platform.
  g->SetFileName("C:\\dir\\name.txt");
  EXPECT_EQ(g->FileName(), "name.txt");
  g->SetContentType("");
  EXPECT_EQ(g->ContentType(), "text/plain");

  // A field holds either text or a stream, and asking for the kind it does not hold throws.
  // Setting the other kind switches it, as the steps below do in both directions.
  EXPECT_THROW(f->FieldStream(), EIdInvalidObjectType);
  TStringStream data("d");
  f->SetFieldStream(&data);
  EXPECT_THROW(f->FieldValue(), EIdInvalidObjectType);
  EXPECT_THROW(f->SetFieldStream(nullptr), EIdInvalidObjectType);
  // The cast gives the null the stream type, so the call reaches the overload that has to refuse
  // it.
  EXPECT_THROW(s->AddFormField("n", "", "", static_cast<TStream*>(nullptr)), EIdInvalidObjectType);
  TStringList notAStream;
  EXPECT_THROW(s->AddObject("n", "", "", &notAStream), EIdInvalidObjectType);
  f->SetFieldValue("back to text");
  EXPECT_EQ(f->FieldValue(), "back to text");
}

TEST(MimeMultipartTest, AddFileOwnsTheFileAndAMissingFileAddsNothing) {
  // The process id keeps test runs that share the temporary directory from using the same file.
  std::string path = GetTempDir() + "/vrn_mime_multipart_test_" + IntToStr(getpid()) + ".txt";
  {
    // The inner block closes the file before AddFile opens it by name.
    TFileStream f(path, fmCreate);
    f.WriteBuffer("file body", 9);
  }
  auto s = MakeOwned<TIdMultiPartFormDataStream>();
  s->AddFile("f", path);
  std::string body = ReadAll(s.get());
  EXPECT_NE(body.find("filename=\"" + ExtractFileName(path) + "\"\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\r\n\r\nfile body\r\n--"), std::string::npos) << body;
  EXPECT_EQ(s->Size(), static_cast<int64_t>(body.size()));
  // The form holds the file it opened, so it is destroyed before the file is deleted.
  s.reset();
  DeleteFile(path);
  auto t = MakeOwned<TIdMultiPartFormDataStream>();
  // The path was deleted just above, so opening it fails, and the form must stay without a
  // half-made field.
  EXPECT_THROW(t->AddFile("f", path), EFOpenError);
  EXPECT_EQ(t->Fields()->Count(), 0);
}
