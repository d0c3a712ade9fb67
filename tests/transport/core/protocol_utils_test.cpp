/*
 * Checks path joining, text search from the end, host name tests, 32-bit rotation, file sizes and
 * the local computer name. The inputs are mostly fixed; the last two tests also use the machine's
 * temp directory and host name.
 */
#include "transport/core/protocol_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "rtl/streams.h"
#include "rtl/sysutils.h"

using namespace vrn;

TEST(ProtocolUtils, ResolveRelativePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* result;
  };
  // The base counts as a directory even without a trailing slash, and a path starting with one
  // replaces it. Steps up are resolved and stop at the top, while "./" is kept as it stands.
  const Case cases[] = {
      {"/a/b/", "../c", "/a/c"},
      {"/a/b", "c/", "/a/b/c/"},
      {"/a", "/x", "/x"},
      {"/a//b/", "./c", "/a/b/./c"},
      {"", "", ""},
      {"/a/b/", "", "/a/b/"},
      {"/a/b/", "..", "/a"},
      {"/a/", "../../x", "/x"},  // never above the top
      {"/", "..", ""},
      {"", "../x", "../x"},
      {"/a/b", "c", "/a/b/c"},
      {"/a/b/", "../../../", "/"},
      {"/a/b/", "..x/c", "/a/b/..x/c"},  // "..x" is a name, not a step up
      {"/a/b/", "c/..", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(ResolveRelativePath(c.base, c.path), c.result);
  }
  EXPECT_EQ(ResolveRelativePath("C:\\a\\b", "..\\c", '\\'), "C:\\a\\c");
}

TEST(ProtocolUtils, TextRoutines) {
  EXPECT_EQ(ReverseTextPos("ab", "xABxab", -1), 5);
  // The search ignores case, and the last argument is the highest position at which a match may
  // start; -1 means the end.
  EXPECT_EQ(ReverseTextPos("ab", "xABxab", 4), 2);
  EXPECT_EQ(ReverseTextPos("ab", "xABxab", 1), 0);
  EXPECT_EQ(ReverseTextPos("ab", "xABxab", 0), 0);
  EXPECT_EQ(ReverseTextPos("ab", "xABxab", 99), 5);
  EXPECT_EQ(ReverseTextPos("abcdefg", "abc", -1), 0);
  EXPECT_EQ(RightPart("abc", 5), "abc");
  EXPECT_EQ(RightPart("abc", 2), "bc");
  EXPECT_EQ(RightPart("abc", 0), "");
  EXPECT_EQ(RightPart("abc", -1), "abc");
}

TEST(ProtocolUtils, IsNonIPHost) {
  EXPECT_TRUE(IsNonIPHost("mail.local"));
  EXPECT_TRUE(IsNonIPHost("localhost"));
  EXPECT_TRUE(IsNonIPHost("1.example.com"));
  EXPECT_FALSE(IsNonIPHost("10.0.0.1"));
  EXPECT_FALSE(IsNonIPHost("::1"));
  EXPECT_FALSE(IsNonIPHost("fe80::1"));
  EXPECT_FALSE(IsNonIPHost(".mail.local"));
  EXPECT_FALSE(IsNonIPHost(""));  // reads as an IPv4 text without error
}

TEST(ProtocolUtils, RotateLeft32) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
  // Counts work modulo 32, so 36 turns by 4, and a negative count turns right.
  EXPECT_EQ(RotateLeft32(0x12345678u, -4), 0x81234567u);
}

TEST(ProtocolUtils, FileSizeFromPath) {
  EXPECT_EQ(FileSizeFromPath("C:"), -1);
  EXPECT_EQ(FileSizeFromPath("C:\\"), -1);
  EXPECT_EQ(FileSizeFromPath(GetTempDir()), -1);
  const std::string name = GetTempDir() + "vrn_protocol_utils_test_" + std::to_string(getpid());
  EXPECT_EQ(FileSizeFromPath(name), -1);
  {
    // The scope closes the file, so its size is final when asked for.
    TFileStream f(name, fmCreate);
    f.WriteBuffer("12345", 5);
  }
  EXPECT_EQ(FileSizeFromPath(name), 5);
  DeleteFile(name);
}

TEST(ProtocolUtils, LocalComputerName) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string host = buf;
  host = host.substr(0, host.find('.'));
  // Only a name shorter than 15 characters, without its domain, is returned; a longer one gives an
  // empty text.
  EXPECT_EQ(LocalComputerName(), host.size() < 15 ? host : "");
}
