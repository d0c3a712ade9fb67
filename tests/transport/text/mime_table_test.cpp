// The MIME table: built-in list, the system's table, lookups both ways and the add rules.
#include "transport/text/mime_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "transport/core/exceptions.h"

namespace vrn {
namespace {

std::unique_ptr<TIdMimeTable> BuiltInTable() {
  std::unique_ptr<TIdMimeTable> t(Make<TIdMimeTable>(false));
  t->LoadTypesFromOS = false;
  return t;
}

TEST(MimeTable, BuiltInListAnswers) {
  auto t = BuiltInTable();
  struct {
    const char* File;
    const char* Type;
  } cases[] = {{"page.HTML", "text/html"},        {"dir.d/archive.tar.gz", "application/x-gzip"},
               {"README", "application/octet-stream"}, {"image.png", "image/x-png"},
               {"song.mp3", "audio/x-mpg"},       {"list.m3u", "audio/mpegurl"},
               {"x.xml", "text/xml"},             {"a.js", "text/javascript"},
               {"b.mht", "message/rfc822"},       {"c.unknownext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(t->GetFileMIMEType(c.File), c.Type) << c.File;
  EXPECT_EQ(t->GetDefaultFileExt("text/html"), ".htm");
  EXPECT_EQ(t->GetDefaultFileExt("TEXT/CSS"), ".css");
  EXPECT_EQ(t->GetDefaultFileExt("no/such"), "");
  EXPECT_EQ(t->Count(), 372);
  TStringList lines;
  FillDefaultMimeTypes(&lines, false);
  EXPECT_EQ(lines.Count(), 384);
  EXPECT_EQ(lines.Strings(0), ".nml=animation/narrative");
  EXPECT_EQ(lines.Strings(383), ".mht=message/rfc822");
}

TEST(MimeTable, AddRulesAndStrings) {
  auto t = BuiltInTable();
  TStringList lines;
  lines.Add("no separator");
  lines.Add("TXT=Text/Plain");
  lines.Add("txt=other/type");
  lines.Add("=x/y");
  t->LoadFromStrings(&lines, '=');
  EXPECT_EQ(t->Count(), 1);
  EXPECT_EQ(t->GetFileMIMEType("a.txt"), "text/plain");
  EXPECT_THROW(t->AddMimeType(".txt", "a/b", true), EIdException);
  EXPECT_THROW(t->AddMimeType("", "a/b", true), EIdException);
  EXPECT_THROW(t->AddMimeType("abc", "", true), EIdException);
  t->AddMimeType("abc", "A/B", false);
  TStringList out;
  t->SaveToStrings(&out, ':');
  EXPECT_EQ(out.Text(), ".txt:text/plain\r\n.abc:a/b\r\n");
}

TEST(MimeTable, SystemTableReplacesBuiltInTypesAndAMissingFileIsNoError) {
  char path[] = "/tmp/vrn_mime_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << "# comment\nimage/png\t\tpng\nApplication/X-Custom  cst1 cst2\n\ntext/plain\n";
  }
  TStringList lines;
  FillDefaultMimeTypes(&lines, true, path);
  std::remove(path);
  std::unique_ptr<TIdMimeTable> t(Make<TIdMimeTable>(false));
  t->LoadFromStrings(&lines, '=');
  EXPECT_EQ(t->GetFileMIMEType("a.png"), "image/png");
  EXPECT_EQ(t->GetFileMIMEType("a.CST2"), "application/x-custom");
  TStringList missing;
  FillDefaultMimeTypes(&missing, true, "/nonexistent/mime.types");
  EXPECT_EQ(missing.Count(), 384);
}

TEST(MimeTable, BuildCacheHandlerAloneFillsTheTable) {
  std::unique_ptr<TIdMimeTable> t(Make<TIdMimeTable>(false));
  int calls = 0;
  t->OnBuildCache = [&](TObject*) { ++calls; };
  EXPECT_EQ(t->GetFileMIMEType("a.html"), "application/octet-stream");
  EXPECT_EQ(t->GetFileMIMEType("b.html"), "application/octet-stream");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vrn
