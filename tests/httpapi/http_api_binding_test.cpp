// The HTTP Server API binding: the library loaded and its functions bound by name (a hidden
// library or function fails as on a system without it), and the response-record helpers.
#include <gtest/gtest.h>

#include "httpapi/http_api_binding.h"
#include "platform/layer_library.h"

using namespace vrn;

namespace {

// Checks the httpapi.dll binding by hiding the library or one function and calling through it, and
// the response helpers by reading back the record they fill. Known and Unknown turn the record's
// counted pointers into strings for comparison. The record points at the caller's body and header
// array instead of copying them, so these must outlive its use. Hiding reaches beyond a single
// test, so it is undone before the test ends.
std::string Known(const HTTP_RESPONSE_V2& r, int aIndex) {
  const HTTP_KNOWN_HEADER& k = r.Headers.KnownHeaders[aIndex];
  return k.pRawValue ? std::string(k.pRawValue, k.RawValueLength) : std::string();
}

// Does not check the index, so callers assert UnknownHeaderCount first. Joining with "=" makes a
// stray space in a name visible.
std::string Unknown(const HTTP_RESPONSE_V2& r, int aIndex) {
  const HTTP_UNKNOWN_HEADER& u = r.Headers.pUnknownHeaders[aIndex];
  return std::string(u.pName, u.NameLength) + "=" + std::string(u.pRawValue, u.RawValueLength);
}

TEST(HttpApiBinding, HiddenLibraryAndFunctionRaiseUntilTheyAreThere) {
  // Starts unbound, whatever earlier tests in this process have already loaded.
  ResetHttpApiBinding();
  SetLayerLibraryHidden("httpapi.dll", true);
  EXPECT_THROW(BindHttpApiLibrary(), Exception);
  EXPECT_THROW(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_CONFIG, nullptr), Exception);
  SetLayerLibraryHidden("httpapi.dll", false);
  // A failed load is tried again on the next call.
  EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_CONFIG, nullptr), NO_ERROR);
  EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_CONFIG, nullptr), NO_ERROR);
  // The platform's own result passes through.
  EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION{1, 0}, HTTP_INITIALIZE_SERVER, nullptr), ERROR_INVALID_PARAMETER);

  // The calls above have bound the library again, so it is reset before one function is hidden.
  ResetHttpApiBinding();
  SetLayerExportHidden("httpapi.dll", "HttpWaitForDisconnect", true);
  try {
    HttpWaitForDisconnect(nullptr, 1, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "httpapi.dll has no function HttpWaitForDisconnect");
  }
  SetLayerExportHidden("httpapi.dll", "HttpWaitForDisconnect", false);
}

TEST(HttpApiBinding, StatusAndBody) {
  HTTP_RESPONSE_V2 r{};
  std::string reason;
  // 299 has no standard reason phrase, so the number itself becomes the text.
  FillResponseStatus(r, 299, reason);
  EXPECT_EQ(r.StatusCode, 299);
  EXPECT_EQ(std::string(r.pReason, r.ReasonLength), "299");
  FillResponseStatus(r, 101, reason);
  EXPECT_EQ(std::string(r.pReason, r.ReasonLength), "Switching Protocols");

  HTTP_DATA_CHUNK chunk;
  const std::string empty, type = "text/plain", body = "hello";
  // An empty body attaches no chunk, and the content type passed along is left out as well.
  AttachResponseBody(r, chunk, empty, type);
  EXPECT_EQ(r.EntityChunkCount, 0);
  EXPECT_EQ(r.pEntityChunks, nullptr);
  EXPECT_EQ(Known(r, HttpHeaderContentType), "");
  AttachResponseBody(r, chunk, body, type);
  ASSERT_EQ(r.EntityChunkCount, 1);
  EXPECT_EQ(r.pEntityChunks, &chunk);
  // The chunk points into body itself, so the string must stay unchanged until the response has
  // been sent.
  EXPECT_EQ(chunk.FromMemory.pBuffer, body.data());
  EXPECT_EQ(chunk.FromMemory.BufferLength, 5u);
  EXPECT_EQ(Known(r, HttpHeaderContentType), "text/plain");
}

TEST(HttpApiBinding, HeaderLinesSortIntoTheRecord) {
  HTTP_RESPONSE_V2 r{};
  std::vector<HTTP_UNKNOWN_HEADER> unknown(64);
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: vrnWebSockets 4.5.0\r\n";
  // The status line yields no header. Upgrade and Server go to their known slots, while Connection
  // is kept as an unknown line although it has a slot, so two unknown lines remain.
  ParseResponseHeaders(r, reply, unknown);
  EXPECT_EQ(Known(r, HttpHeaderUpgrade), "websocket");
  EXPECT_EQ(Known(r, 26), "vrnWebSockets 4.5.0");
  EXPECT_EQ(Known(r, HttpHeaderConnection), "");
  ASSERT_EQ(r.Headers.UnknownHeaderCount, 2);
  EXPECT_EQ(Unknown(r, 0), "Connection=Upgrade");
  EXPECT_EQ(Unknown(r, 1), "Sec-WebSocket-Accept=s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  HTTP_RESPONSE_V2 cased{};
  // Names match in any case, but the space before the colon makes "Content-Type " another name,
  // which goes to the unknown lines. A tab ends a value, so "a\tb" is kept as "a".
  const std::string types = "content-type: text/html\r\nContent-Type : x\r\nX-Tab: a\tb\r\n";
  ParseResponseHeaders(cased, types, unknown);
  EXPECT_EQ(Known(cased, HttpHeaderContentType), "text/html");
  ASSERT_EQ(cased.Headers.UnknownHeaderCount, 2);
  EXPECT_EQ(Unknown(cased, 0), "Content-Type =x");
  EXPECT_EQ(Unknown(cased, 1), "X-Tab=a");

  // Past 63 unknown lines the array grows and keeps every line.
  HTTP_RESPONSE_V2 many{};
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  std::vector<HTTP_UNKNOWN_HEADER> small(64);
  ParseResponseHeaders(many, lines, small);
  ASSERT_EQ(many.Headers.UnknownHeaderCount, 100);
  // Growing from 64 entries to hold 100 can move the array, so the record must point at its final
  // place and not where it began.
  EXPECT_EQ(many.Headers.pUnknownHeaders, small.data());
  EXPECT_EQ(Unknown(many, 0), "X-0=v0");
  EXPECT_EQ(Unknown(many, 99), "X-99=v99");
}

}  // namespace
