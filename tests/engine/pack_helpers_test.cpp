/*
 * Pins down the helper functions the engine relies on for IDs, ticks, dates, text matching,
 * digests, encodings, stream framing, request classification and URL parsing. Most tests feed
 * literal input and compare exact output, including malformed input and what is left of the
 * arguments after a failure. The digest test switches the crypto library off and then puts a fake
 * in its place, so both paths are compared with the same expected values. The hand-off test
 * depends on running on the main thread, because work queued by its worker threads runs only when
 * this thread pumps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/wait_until.h"
#include "engine/pack_helpers.h"
#include "transport/fake_digest_provider.h"
#include "transport/crypto/hash.h"
#include "transport/text/header_list.h"
#include "transport/core/tls_provider_hooks.h"

using namespace vrn;

// A GUID has 128 bits, which gives 32 hex digits with no dashes or braces.
TEST(PackHelpers, NewGuidHexIs32UpperHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string g = NewGuidHex();
    ASSERT_EQ(g.size(), 32u) << g;
    for (char c : g) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
    seen.insert(g);
  }
  // The set drops duplicates, so a size of 50 means that no value was repeated.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PackHelpers, TicksElapsedAcrossA32BitWrap) {
  // From 0xFFFFFFF0 it takes 16 ticks to reach the wrap and 16 more to reach 0x10, together 0x20.
  // Only the low 32 bits are compared, so the test leaves the upper half of the result open.
  Int64 elapsed = TicksElapsed(0xFFFFFFF0u, 0x10u);
  EXPECT_EQ(static_cast<uint32_t>(elapsed), 0x20u);
  EXPECT_EQ(TicksElapsed(100, 350), 250);
  Int64 a = TickCountNow();
  EXPECT_GE(TickCountNow(), a);
}

TEST(PackHelpers, DateProgramFolderAndNumbers) {
  // One day is 86400 seconds and one more second makes 86401. The flag true says that the value is
  // already UTC.
  EXPECT_EQ(DateTimeToUnixText(EncodeDateTime(1970, 1, 2, 0, 0, 1, 0), true), "86401");
  // The UTC date is turned into local time and handed over with the flag false, which converts it
  // back. The result is therefore the same in whatever time zone the test runs.
  TDateTime local = UTCToLocal(EncodeDate(2020, 1, 1));
  EXPECT_EQ(DateTimeToUnixText(local, false), "1577836800");
  std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // The trailing slash lets callers append a file name directly.
  EXPECT_EQ(folder.back(), '/');
  // The number does not fit in 32 bits, so a conversion by way of a plain int would fail here.
  EXPECT_EQ(TextToInt64("-9000000000", 7), -9000000000LL);
  EXPECT_THROW(TextToInt64("twelve", 12), EConvertError);  // the default is not used
}

TEST(PackHelpers, TextHelpers) {
  EXPECT_EQ(ReplaceAllStr("a-b-c", "-", "+"), "a+b+c");
  EXPECT_EQ(ReplaceAllStr("aAa", "a", ""), "A");  // case-sensitive
  EXPECT_TRUE(ContainsNoCase("Upgrade: WebSocket", "upgrade: websocket"));
  EXPECT_FALSE(ContainsNoCase("Upgrade", "websocket"));
  EXPECT_TRUE(StartsWithNoCase("GET /x HTTP/1.1", "get "));
  // A text shorter than the prefix is no match, and the comparison must not read past its end.
  EXPECT_FALSE(StartsWithNoCase("GE", "GET"));

  TvrnDelimitedStringList list;
  // Only the comma separates entries. The space stays inside "a b", where an ordinary TStringList
  // would split on it too unless told to be strict.
  list.SetDelimitedText("a b,c");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "a b");
  EXPECT_EQ(list[1], "c");
}

// Matching ignores case, even inside a set such as [a-c]. A star may stand for nothing, while a
// question mark needs exactly one character: in "GET /path HTTP/1.1" it takes the space after
// /path, and in "GET /path" nothing is left for it. A set without a closing bracket is taken
// literally, so "[x" matches itself.
TEST(PackHelpers, MatchesWildcard) {
  struct {
    const char* text;
    const char* mask;
    bool match;
  } cases[] = {
      {"GET /chat HTTP/1.1", "*HTTP/1.*", true},
      {"get /chat http/1.1", "GET *", true},
      {"POST /vrn/xhr/ABC", "POST /vrn/xhr/*", true},
      {"POST /vrn/xhr", "POST /vrn/xhr/*", false},
      {"GET /path?x HTTP/1.1", "*GET*/path?*", true},
      {"GET /path HTTP/1.1", "*GET*/path?*", true},
      {"GET /path", "*GET*/path?*", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"b1", "[a-c][0-9]", true},
      {"B1", "[a-c][0-9]", true},
      {"d1", "[a-c][0-9]", false},
      {"d1", "[!a-c]1", true},
      {"[x", "[x", true},
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
  };
  // The last row has many stars and a final letter that never occurs. A matcher that retried every
  // way of dividing the text among the stars would take very long to answer false.
  for (auto& c : cases) EXPECT_EQ(MatchesWildcard(c.text, c.mask), c.match) << c.text << " ~ " << c.mask;
}

// The delimiter is found without regard to case, and "xx" cuts at "XX". With the flag true, the
// token and its delimiter are removed from the input; with false the input stays as it was.
TEST(PackHelpers, CutTokenNoCase) {
  std::string in = "nameXXvalueXXrest";
  EXPECT_EQ(CutTokenNoCase(in, "xx", true), "name");
  EXPECT_EQ(in, "valueXXrest");
  EXPECT_EQ(CutTokenNoCase(in, "xx", false), "value");
  EXPECT_EQ(in, "valueXXrest");

  std::string spaced = "GET /x";
  EXPECT_EQ(CutTokenNoCase(spaced, " ", true), "GET");
  EXPECT_EQ(spaced, "/x");

  std::string whole = "no delimiter";
  EXPECT_EQ(CutTokenNoCase(whole, ";", false), "no delimiter");
  EXPECT_EQ(whole, "no delimiter");
  // Without a delimiter the whole text is the token, so removing it leaves an empty string.
  EXPECT_EQ(CutTokenNoCase(whole, ";", true), "no delimiter");
  EXPECT_EQ(whole, "");
}

TEST(PackHelpers, MainThreadHandOffWithOwner) {
  // Only the address of this variable matters: it is the key under which the queued calls are
  // filed and later removed.
  int owner = 0;
  std::atomic<int> ran{0};
  std::atomic<bool> queued{false};
  std::thread worker([&] {
    QueueToMainThread(&owner, [&] { ++ran; });
    queued = true;
  });
  // The main thread does not pump while it waits in join, so the queued call is still pending when
  // the worker is gone.
  worker.join();
  ASSERT_TRUE(queued);
  TThread::RemoveQueuedEvents(&owner);  // the owner went before the main thread got to it
  // Pumping gives the call a chance to run if it is still queued; without this step the zero below
  // would prove nothing.
  vrn::test::PumpFor(20);
  EXPECT_EQ(ran.load(), 0);

  // The worker is held until the main thread has run its call, so the main thread has to pump in
  // WaitUntil before it joins. Joining first would leave both waiting for each other. The sum
  // reaches 10 only if the call ran on the main thread.
  std::thread sync([&] { SynchronizeWithMainThread(&owner, [&] { ran += IsMainThread() ? 10 : 1; }); });
  EXPECT_TRUE(vrn::test::WaitUntil([&] { return ran.load() == 10; }));
  sync.join();
  QueueToMainThread(&owner, [&] { ++ran; });  // on the main thread it runs at once
  EXPECT_EQ(ran.load(), 11);
}

// ---------------------------------------------------------------------------------------------
// Digests, base64 and hexadecimal, text, packing, classifiers, URLs
// ---------------------------------------------------------------------------------------------

namespace {

// Takes each char as one byte with no text conversion, so values of 0x80 and above arrive
// unchanged.
TIdBytes Raw(const std::string& s) { return TIdBytes(s.begin(), s.end()); }
// The expected digests are written in lower case, so the hex text is brought to the same form.
std::string Lower(const TIdBytes& b) { return LowerCase(BytesToHexStr(b)); }

}  // namespace

TEST(PackHelpers, SHA2FallbackHashesTheGivenBytes) {
  struct TCase {
    std::string Input;
    const char* SHA256;
    const char* SHA384;
    const char* SHA512;
  };
  const TCase cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      // Bytes of 0x80 and above are hashed as they are, not re-encoded as text.
      {std::string("\x80\xff\xc3\xa9", 4), "f3614fd97f11371afb0a57b0766597bba5fb304f74bd88054c401cd8ab26c8ca",
       "a3b801b8814b77bd1ebc9590f8b7d34d2b517a9d3998f4b0ed4a7dc6e7229bfec20d8226685f534718972562bb37c644",
       "acd4310df9a8c64786c004117ed304ac178c25b2c595200e5217bf12ec0e1f8adc51589d2d5b2862f907f05a15105c8d8b5ccf912e89f0afa5c378e0b56dcd9d"},
  };
  // Static, so the loader lambda can count without a capture.
  static int loads = 0;
  // The loader reports failure, which sends the digests below to the built-in code.
  SetOpenSSLLoader([] { ++loads; return false; });
  for (const auto& c : cases) {
    EXPECT_EQ(Lower(SHA256Digest(Raw(c.Input))), c.SHA256);
    EXPECT_EQ(Lower(SHA384Digest(Raw(c.Input))), c.SHA384);
    EXPECT_EQ(Lower(SHA512Digest(Raw(c.Input))), c.SHA512);
  }
  SetOpenSSLLoader(nullptr);
  // Two inputs with three digests each make six calls.
  EXPECT_EQ(loads, 6);  // each helper makes sure OpenSSL is loaded first

  vrn::test::TFakeProviderScope library;  // the library path gives the same values
  for (const auto& c : cases) EXPECT_EQ(Lower(SHA256Digest(Raw(c.Input))), c.SHA256);
  // The fallback would give the same digests, so equal values alone do not show which path ran.
  // One Final per input shows that the library did the work.
  EXPECT_EQ(vrn::test::TFakeDigestProvider::Finals, 2);
  vrn::test::TFakeDigestProvider::FailUpdate = true;  // a library failure never reaches the caller
  EXPECT_EQ(Lower(SHA512Digest(Raw(cases[1].Input))), cases[1].SHA512);
}

TEST(PackHelpers, HexAndBase64) {
  // Digits are read in pairs and either case is accepted. The fifth digit has no partner and is
  // dropped.
  EXPECT_EQ(HexToBytes("0aFf7"), (TIdBytes{0x0A, 0xFF}));
  EXPECT_EQ(HexToText("41e9"), "A\xE9");
  EXPECT_THROW(HexToBytes("zz"), EConvertError);
  // The hex text is decoded first, so this is the MD5 of the three bytes "abc" and not of the six
  // digits.
  EXPECT_EQ(MD5HexOfHexText("616263"), "900150983CD24FB0D6963F7D28E17F72");
  // The handshake's accept value from the SHA-1 of the RFC 6455 example key and GUID.
  const std::string digestHex =
      TIdHashSHA1().HashStringAsHex("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  // The 40 digits become 20 bytes and then 28 base64 characters. Encoding the hex text itself
  // would give 56 characters.
  EXPECT_EQ(HexToBase64(digestHex), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // For text that is already UTF-8 the flag makes no difference: both calls encode the bytes C3
  // A9.
  EXPECT_EQ(EncodeBase64Text("\xC3\xA9", true), "w6k=");
  EXPECT_EQ(EncodeBase64Text("\xC3\xA9", false), "w6k=");
  EXPECT_EQ(DecodeBase64Text("w6k="), "\xC3\xA9");
  EXPECT_EQ(DecodeBase64Text("gP8="), "\x80\xFF");  // bytes kept as they are
  EXPECT_EQ(StringMemoryToBytes("<a/>"), Raw("<a/>"));
}

TEST(PackHelpers, JSONEscapingAndUTF8) {
  // The two bytes C3 A9 are decoded to the code point 00E9 before they are escaped, so they give
  // one escape and not two.
  EXPECT_EQ(EscapeJSONString("a\tb\"c\xC3\xA9"), "a\\tb\\\"c\\u00E9");
  EXPECT_EQ(EscapeJSONString("/\\\b\f\n\r\x01\x7F"), "\\/\\\\\\b\\f\\n\\r\\u0001\\u007F");
  // A code point above FFFF becomes a surrogate pair. 1F600 less 10000 is F600; its upper ten bits
  // 3D give D83D and its lower ten bits 200 give DE00.
  EXPECT_EQ(EscapeJSONString("\xF0\x9F\x98\x80"), "\\uD83D\\uDE00");
  // An invalid byte is replaced by FFFD, and the characters around it survive.
  EXPECT_EQ(EscapeJSONString("x\xFFy"), "x\\uFFFDy");
  EXPECT_EQ(EscapeJSONString(""), "");

  const std::string text = "na\xC3\xAFve \xE2\x82\xAC";
  EXPECT_EQ(UTF8BytesToString(StringToUTF8Bytes(text)), text);
  EXPECT_EQ(UTF8BytesToString({0x61, 0xFF}), "a\xEF\xBF\xBD");
  TMemoryStream stream;
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  // After the write the stream stands at its end, so the helper has to read from the start by
  // itself to return the whole text.
  EXPECT_EQ(UTF8StreamToString(&stream), text);
}

TEST(PackHelpers, ByteAndStreamHelpers) {
  char buf[] = "abcdef";
  // The source comes first and the destination second. Copying forward byte by byte would read
  // bytes already overwritten and give "aaaaaf".
  MoveBytes(buf, buf + 1, 4);  // overlapping
  EXPECT_STREQ(buf, "aabcdf");
  MoveBytes(buf, buf + 1, 0);
  MoveBytes(buf, buf + 1, -3);
  EXPECT_STREQ(buf, "aabcdf");
  TIdBytes dest{1};
  AppendByteArray({2, 3}, dest);
  EXPECT_EQ(dest, (TIdBytes{1, 2, 3}));

  TStringStream s("0123456789");
  // The position is moved off zero to show that the last three bytes are counted from the end of
  // the stream and not from where it stands.
  s.SetPosition(4);
  TrimStreamToLast(&s, 3);
  EXPECT_EQ(s.DataString(), "789");
  EXPECT_EQ(s.Position(), 0);
  // Asking for more than the stream holds keeps all of it.
  TrimStreamToLast(&s, 10);
  EXPECT_EQ(s.DataString(), "789");
  TrimStreamToLast(&s, 0);
  EXPECT_EQ(s.DataString(), "");
}

TEST(PackHelpers, PackAndUnpackTextWithStream) {
  // Packing puts the text in front of what the stream already holds, after a length of ten decimal
  // digits: 10 + 3 + 2 gives 15 bytes. Unpacking takes the digits and the text off again and
  // leaves the original two bytes.
  TBytesStream stream(TIdBytes{0x01, 0x02});
  PackTextWithStream("abc", &stream);
  EXPECT_EQ(stream.Bytes(), Raw(std::string("0000000003abc\x01\x02", 15)));
  EXPECT_EQ(stream.Position(), 0);
  std::string text;
  UnpackTextWithStream(&stream, text);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(stream.Bytes(), (TIdBytes{0x01, 0x02}));
  EXPECT_EQ(stream.Position(), 0);

  // An empty text (a broadcast's empty guid) round-trips: the ten digits are stripped.
  PackTextWithStream("", &stream);
  EXPECT_EQ(stream.Size(), 12);
  UnpackTextWithStream(&stream, text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(stream.Bytes(), (TIdBytes{0x01, 0x02}));

  // Non-ASCII text keeps its bytes.
  PackTextWithStream("\xC3\xA9", &stream);
  UnpackTextWithStream(&stream, text);
  EXPECT_EQ(text, "\xC3\xA9");

  // A prefix that is no number leaves everything as it was.
  const TIdBytes malformed = Raw("00000x0003abcdef");
  TBytesStream bad(malformed);
  bad.SetPosition(5);
  // The old value shows that the output is cleared even when the prefix cannot be read.
  text = "stale";
  UnpackTextWithStream(&bad, text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(bad.Bytes(), malformed);
  EXPECT_EQ(bad.Position(), 5);
  // The sign makes ten characters that a lenient number parser would accept as -3, so the prefix
  // has to be checked for digits.
  const TIdBytes signedPrefix = Raw("-000000003abc");
  TBytesStream negative(signedPrefix);
  UnpackTextWithStream(&negative, text);
  EXPECT_EQ(negative.Bytes(), signedPrefix);

  // Too short for the digits, or for the length they give: a read error, nothing changed.
  TBytesStream shortStream(Raw("00003"));
  EXPECT_THROW(UnpackTextWithStream(&shortStream, text), EReadError);
  EXPECT_EQ(shortStream.Bytes(), Raw("00003"));
  // The prefix promises 99 bytes and three follow. The length is checked before anything is
  // removed, so the stream stays whole.
  TBytesStream truncated(Raw("0000000099abc"));
  EXPECT_THROW(UnpackTextWithStream(&truncated, text), EReadError);
  EXPECT_EQ(truncated.Bytes(), Raw("0000000099abc"));
}

TEST(PackHelpers, RequestClassifiers) {
  // Returns an owning pointer. A list built inside an assertion lives until that full expression
  // ends, so passing its get() there is valid.
  auto headers = [](std::initializer_list<std::string> lines) {
    auto list = std::make_unique<TIdHeaderList>(QuoteHTTP);
    for (const auto& l : lines) list->Add(l);
    return list;
  };
  auto ws = headers({"GET /chat?x=1 HTTP/1.1", "Host: h", "upgrade: WebSocket", "Connection: Upgrade"});
  EXPECT_TRUE(IsHTTP1Request(ws.get()));
  EXPECT_TRUE(IsWebSocketRequest(ws.get()));
  EXPECT_EQ(GetRequestLineGET(ws.get()), "GET /chat?x=1 HTTP/1.1");
  EXPECT_EQ(GetRequestLinePOST(ws.get()), "");
  // The path keeps its query. The GET and POST helpers each answer for their own method and return
  // an empty string for the other.
  EXPECT_EQ(GetRequestPathGET(ws.get()), "/chat?x=1");
  EXPECT_EQ(GetRequestPathPOST(ws.get()), "");
  EXPECT_TRUE(RequestLineHasSegment(ws.get(), "chat"));
  EXPECT_FALSE(RequestLineHasSegment(ws.get(), "room"));
  EXPECT_FALSE(HasAuthorizationHeader(ws.get()));
  EXPECT_EQ(GetBearerToken(ws.get()), "");
  EXPECT_EQ(GetBasicCredentials(ws.get()), "");

  // Each of these three requests misses one condition: the Upgrade header, the GET method, or HTTP
  // version 1.
  EXPECT_FALSE(IsWebSocketRequest(headers({"GET / HTTP/1.1", "Host: h"}).get()));
  EXPECT_FALSE(IsWebSocketRequest(headers({"POST / HTTP/1.1", "Upgrade: websocket"}).get()));
  EXPECT_FALSE(IsWebSocketRequest(headers({"GET / HTTP/2.0", "Upgrade: websocket"}).get()));
  EXPECT_FALSE(IsHTTP1Request(headers({}).get()));

  EXPECT_TRUE(IsSessionRequest(headers({"GET /vrn/req/auth/session/u/p HTTP/1.1"}).get()));
  EXPECT_TRUE(IsURLAuthentication(headers({"get /VRN/auth/url/u/p HTTP/1.1"}).get()));
  EXPECT_TRUE(IsSessionAuthentication(headers({"GET /vrn/auth/session/id HTTP/1.1"}).get()));
  EXPECT_FALSE(IsSessionAuthentication(headers({"POST /vrn/auth/session/id HTTP/1.1"}).get()));
  auto xhr = headers({"POST /vrn/xhr/0123 HTTP/1.1", "Content-Length: 3"});
  EXPECT_TRUE(IsXHRRequest(xhr.get()));
  EXPECT_FALSE(IsProtocolPostRequest(xhr.get()));
  EXPECT_EQ(GetRequestPathPOST(xhr.get()), "/vrn/xhr/0123");
  EXPECT_TRUE(IsProtocolPostRequest(headers({"POST /vrn/protocol/chat HTTP/1.1"}).get()));
  EXPECT_TRUE(IsFlashPolicyRequest(headers({"<policy-file-request/>"}).get()));
  // The policy request has to be the entire line, so one trailing space is enough to refuse it.
  EXPECT_FALSE(IsFlashPolicyRequest(headers({"<policy-file-request/> "}).get()));
  EXPECT_TRUE(IsEventStreamRequest(headers({"GET /e HTTP/1.1", "accept: TEXT/event-stream"}).get()));
  // The Accept value is compared as a whole, without regard to case; a list that merely contains
  // the type does not count.
  EXPECT_FALSE(IsEventStreamRequest(headers({"GET /e HTTP/1.1", "Accept: text/event-stream, */*"}).get()));
  EXPECT_EQ(GetRequestFileName("GET /js/vrn/client.js HTTP/1.1"), "client.js");
  EXPECT_EQ(GetRequestFileName("GET /plain HTTP/1.1"), "plain");

  auto basic = headers({"GET / HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"});
  EXPECT_TRUE(HasAuthorizationHeader(basic.get()));
  EXPECT_TRUE(HasBasicAuthorization(basic.get()));
  EXPECT_EQ(GetBasicCredentials(basic.get()), "user:pass");
  EXPECT_EQ(GetBearerToken(headers({"Authorization: Bearer abc"}).get()), "abc");
  EXPECT_EQ(GetBearerToken(headers({"authorization=Bearer xyz"}).get()), "xyz");  // an HTTP/2 name=value line
  // The name is also found inside the request line, so a query parameter called authorization
  // counts.
  EXPECT_TRUE(HasAuthorizationHeader(headers({"GET /?authorization=x HTTP/1.1"}).get()));

  EXPECT_TRUE(IsRequestForPath(headers({"GET /api/v1?x HTTP/1.1"}).get(), "/api/v1", "GET"));
  EXPECT_FALSE(IsRequestForPath(headers({"GET /api/v1"}).get(), "/api/v1", "GET"));  // nothing follows
  TStringList h2;
  h2.Add(":method=GET");
  // The path is compared as a prefix, so /api/v1 also covers /api/v1/items.
  h2.Add(":path=/api/v1/items");
  EXPECT_TRUE(IsRequestForPath(&h2, "/api/v1", "POST"));
  EXPECT_FALSE(IsRequestForPath(&h2, "/other", "GET"));

  // The preface is 24 bytes long and further data may follow it. The explicit length of 26 is
  // needed because the zero bytes would otherwise end the literal; the next check is two bytes
  // short of a preface.
  EXPECT_TRUE(IsHTTP2Preface(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00", 26)));
  EXPECT_FALSE(IsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n"));
}

TEST(PackHelpers, URLs) {
  std::string host = "untouched";
  Integer port = -1;
  bool tls = false;
  EXPECT_TRUE(ParseURLHostPort("WsS://example.org:8443", host, port, tls));
  EXPECT_TRUE(tls);
  EXPECT_EQ(host, "example.org");
  EXPECT_EQ(port, 8443);
  EXPECT_TRUE(ParseURLHostPort("ws://h:80", host, port, tls));
  EXPECT_FALSE(tls);
  // Reset so the checks below can tell whether a failed parse wrote to host.
  host = "untouched";
  EXPECT_FALSE(ParseURLHostPort("ws://h", host, port, tls));
  EXPECT_FALSE(ParseURLHostPort("ws://[::1]:80", host, port, tls));
  EXPECT_EQ(host, "untouched");
  // What follows the last colon is "80/path", which is no number. The conversion throws before
  // host is assigned.
  EXPECT_THROW(ParseURLHostPort("ws://h:80/path", host, port, tls), EConvertError);
  EXPECT_EQ(host, "untouched");

  // The user, the password and the fragment are dropped. The path keeps its document name, and the
  // query comes back without its question mark.
  std::string protocol, p, path, params;
  SplitURLParts("wss://u:pw@h:9000/a/b/c.html?q=1#f", protocol, host, p, path, params);
  EXPECT_EQ(protocol + "|" + host + "|" + p + "|" + path + "|" + params, "wss|h|9000|/a/b/c.html|q=1");
}
