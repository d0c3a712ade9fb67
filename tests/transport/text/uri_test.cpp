#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <string>

#include "transport/text/uri.h"

using namespace vrn;

namespace {

std::string Parts(const TIdURI& u) {
  return u.Protocol() + "|" + u.Username() + "|" + u.Password() + "|" + u.Host() + "|" + u.Port() + "|" +
         u.Path() + "|" + u.Document() + "|" + u.Params() + "|" + u.Bookmark() + "|" +
         (u.IPVersion() == Id_IPv6 ? "6" : "4");
}

TEST(URI, SplitsAndRebuilds) {
  struct TCase {
    const char* Text;
    const char* Parts;
    const char* Full;  // GetFullURI with both optional fields
    const char* URI;   // the read accessor
  };
  const TCase cases[] = {
      {"http://user:pass@host.example:8080/a/b/doc.html?x=1&y=2#frag",
       "http|user|pass|host.example|8080|/a/b/|doc.html|x=1&y=2|frag|4",
       "http://user:pass@host.example:8080/a/b/doc.html?x=1&y=2#frag",
       "http://host.example:8080/a/b/doc.html?x=1&y=2"},
      {"ws://host", "ws|||host||/||||4", "ws://host/", "ws://host/"},
      {"HTTP://h:80/", "HTTP|||h|80|/||||4", "HTTP://h/", "HTTP://h/"},
      {"https://h:443/p", "https|||h|443|/|p|||4", "https://h/p", "https://h/p"},
      {"HTTPS://h:80/", "HTTPS|||h|80|/||||4", "HTTPS://h:80/", "HTTPS://h:80/"},
      {"ftp://h:021/", "ftp|||h|021|/||||4", "ftp://h:021/", "ftp://h:021/"},
      {"wss://[::1]:9000/chat?room=1", "wss|||::1|9000|/|chat|room=1||6", "wss://[::1]:9000/chat?room=1",
       "wss://[::1]:9000/chat?room=1"},
      {"http://[fe80::1%25eth0]/", "http|||fe80::1%25eth0||/||||6", "http://[fe80::1%25eth0]/",
       "http://[fe80::1%25eth0]/"},
      {"http://u@h/#top", "http|u||h||/|||top|4", "http://u@h/#top", "http://h/"},
      {"http://:secret@h/", "http|||h||/||||4", "http://h/", "http://h/"},
      {"http://a@b@h/", "http|a@b||h||/||||4", "http://a@b@h/", "http://h/"},
  };
  for (const auto& c : cases) {
    TIdURI uri(c.Text);
    EXPECT_EQ(Parts(uri), c.Parts) << c.Text;
    if (c.Full) {
      EXPECT_EQ(uri.GetFullURI(), c.Full) << c.Text;
      EXPECT_EQ(uri.URI(), c.URI) << c.Text;
      EXPECT_EQ(uri.LastURI(), c.Full);
    }
  }
}

TEST(URI, RelativeTextsAndOddities) {
  TIdURI rel("/dir/sub/doc.php?a=1#b");
  EXPECT_EQ(Parts(rel), "|||||/dir/sub/|doc.php|a=1|b|4");
  EXPECT_EQ(rel.GetPathAndParams(), "/dir/sub/doc.php?a=1");
  EXPECT_RAISES(rel.GetFullURI(), EIdURIException, "Protocol field is empty");
  TIdURI noHost;
  noHost.SetProtocol("http");
  EXPECT_THROW(noHost.URI(), EIdURIException);

  // Backslashes become slashes up to the query; not after it.
  TIdURI back("http://h\\a\\b.txt?q=\\x");
  EXPECT_EQ(back.Path(), "/a/");
  EXPECT_EQ(back.Document(), "b.txt");
  EXPECT_EQ(back.Params(), "q=\\x");

  // A "://" in a query is taken as the end of the scheme.
  TIdURI odd("/p?u=http://h/x");
  EXPECT_EQ(odd.Protocol(), "/p?u=http");
  EXPECT_EQ(odd.Host(), "h");

  // Setting URI again clears every part.
  TIdURI reused("wss://[::1]:1/a?b#c");
  reused.SetURI("doc");
  EXPECT_EQ(Parts(reused), "||||||doc|||4");
}

TEST(URI, NormalizePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h\\a\\b?x\\y#z\\w", "http://h/a/b?x\\y#z\\w"},
      {"http:\\\\h\\a", "http:\\\\h/a"},
      {"a\\b#c\\d", "a/b#c\\d"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string s = in;
    TIdURI::NormalizePath(s);
    EXPECT_EQ(s, out) << in;
  }
}

TEST(URI, URLDecode) {
  EXPECT_EQ(TIdURI::URLDecode("a%20b"), "a b");
  EXPECT_EQ(TIdURI::URLDecode("%u00E9t%C3%A9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(TIdURI::URLDecode("a+b"), "a+b");
  EXPECT_EQ(TIdURI::URLDecode("x%zzy"), "xy");    // an escape that does not convert is dropped
  EXPECT_EQ(TIdURI::URLDecode("x%uZZZZy"), "xy");
  EXPECT_EQ(TIdURI::URLDecode("end%"), "end");
  EXPECT_EQ(TIdURI::URLDecode("end%4"), "end\x04");
  EXPECT_EQ(TIdURI::URLDecode("end%u4"), "end\x04");
  EXPECT_EQ(TIdURI::URLDecode("caf\xC3\xA9"), "caf\xC3\xA9");  // text passes through as it is
  EXPECT_EQ(TIdURI::URLDecode("%E9", Shared8BitEncoding()), "\xC3\xA9");
}

TEST(URI, Encoding) {
  EXPECT_EQ(TIdURI::ParamsEncode("a b"), "a%20b");
  EXPECT_EQ(TIdURI::ParamsEncode("%41%zz"), "%41%25zz");
  EXPECT_EQ(TIdURI::ParamsEncode("a+b/c"), "a+b/c");
  EXPECT_EQ(TIdURI::PathEncode("a+b/c"), "a%2Bb/c");
  EXPECT_EQ(TIdURI::ParamsEncode("<\"#{}|\\^[]`*>"), "%3C%22%23%7B%7D%7C%5C%5E%5B%5D%60%2A%3E");
  EXPECT_EQ(TIdURI::PathEncode("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf%C3%A9%20%F0%9F%98%80");
  EXPECT_EQ(TIdURI::PathEncode("caf\xC3\xA9", Shared8BitEncoding()), "caf%E9");
  EXPECT_EQ(TIdURI::PathEncode("\xFF"), "%EF%BF%BD");  // a stray byte is one invalid character
  EXPECT_EQ(TIdURI::URLEncode("http://u:p@h/a b/c d.txt?q=x y#frag"), "http://h/a%20b/c%20d.txt?q=x%20y");
}

TEST(URI, CharacterHelpers) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  EXPECT_EQ(UTF16CharSizeAt(s, 1), 1);
  EXPECT_EQ(UTF16CharSizeAt(s, 2), 2);
  EXPECT_EQ(UTF16CharSizeAt(s, 4), 4);
  EXPECT_EQ(UTF16CharSizeAt(s, 8), 1);
  EXPECT_EQ(UTF16CharSizeAt(s, 9), 0);
  EXPECT_EQ(UTF16CodePointAt(s, 2), 0xE9u);
  EXPECT_EQ(UTF16CodePointAt(s, 4), 0x1F600u);
  EXPECT_EQ(UTF16CodePointAt(s, 8), 0xFFFDu);
  // Overlong forms and surrogates are invalid; a cut sequence is one character.
  EXPECT_EQ(UTF16CharSizeAt("\xE0\x80\x80", 1), 1);
  EXPECT_EQ(UTF16CharSizeAt("\xED\xA0\x80", 1), 1);
  EXPECT_EQ(UTF16CharSizeAt("\xF0\x9F\x98", 1), 3);
  EXPECT_EQ(UTF16CodePointAt("\xF0\x9F\x98", 1), 0xFFFDu);
  EXPECT_TRUE(SetContainsChar("abc", 'b'));
  EXPECT_FALSE(SetContainsChar("abc", 'd'));
}

}  // namespace
