// The HTTP client against our own HTTP server over loopback: keep-alive, bodies both ways,
// redirects with cookies, Basic authentication and form parameters; and content decoding
// through a compressor given to the client.
#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http_client_fixture.h"
#include "http_server_fixture.h"
#include "rtl/datetime.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// The handler plays a small site whose replies spell out what the server received, so that each
// test can check the request by comparing one string. It is assigned before Start, so it is in
// place when the first request arrives.
struct HttpClientOwnServerTest : ::testing::Test, THTTPServerFixture {
  void SetUp() override {
    Handler = [](TIdContext*, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
      if (Rq->Document == "/echo") {
        std::string body = Rq->PostStream() ? ReadTextFromStream(Rq->PostStream(), -1, Shared8BitEncoding()) : "";
        // The reply is the verb, the body and parameter "a", parted by single spaces. With an
        // empty body the two spaces meet, which is why a GET of /echo?a=1 gives "GET  1".
        Rs->ContentText = Rq->Command + " " + body + " " + Rq->Params()->Values("a");
      } else if (Rq->Document == "/login") {
        TIdCookie* c = Rs->Cookies()->Add();
        c->CookieName = "sid";
        c->Value = "42";
        c->Path = "/";
        // The cookie travels in the same response as the redirect, so /home sees it only if the
        // client stores it before it follows.
        Rs->Redirect("/home");
      } else if (Rq->Document == "/home") {
        Rs->ContentText = "home " + Rq->RawHeaders()->GetValue("Cookie");
      } else if (Rq->Document == "/private") {
        if (Rq->AuthExists && Rq->AuthUsername == "user" && Rq->AuthPassword == "pass") {
          Rs->ContentText = "welcome";
        } else {
          // The realm goes with the 401 and gives the client a challenge to answer. Without a
          // challenge it would have no scheme for a second attempt.
          Rs->AuthRealm = "own";
          Rs->SetResponseNo(401);
        }
      } else {
        Rs->SetResponseNo(404);
        Rs->ContentText = "none";
      }
    };
    Server->KeepAlive = true;
    Start();
    Http = MakeOwned<TIdHTTP>(nullptr);
    Http->SetReadTimeout(10000);
  }
  TOwned<TIdHTTP> Http;
};

// "Decodes" by reversing the bytes, so the test sees that the compressor was used on the raw
// body and what it made reached the caller.
class TReversingCompressor : public TIdZLibCompressorBase {
 public:
  using TIdZLibCompressorBase::TIdZLibCompressorBase;
  // Takes what is left from the current position of AIn, not the whole stream, and appends the
  // reversed bytes to AOut.
  void DecompressGZipStream(TStream* AIn, TStream* AOut) override {
    std::string s(static_cast<size_t>(AIn->Size() - AIn->Position()), '\0');
    AIn->ReadBuffer(s.data(), static_cast<int64_t>(s.size()));
    std::reverse(s.begin(), s.end());
    AOut->WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
  }
  void DecompressDeflateStream(TStream* AIn, TStream* AOut) override { DecompressGZipStream(AIn, AOut); }
  // The remaining overrides do nothing, since the only encoded reply in the test is marked gzip.
  void DeflateStream(TStream*, TStream*, TIdCompressionLevel) override {}
  void InflateStream(TStream*, TStream*) override {}
  void CompressStream(TStream*, TStream*, TIdCompressionLevel, Integer, Integer, Integer) override {}
  void DecompressStream(TStream*, TStream*, Integer) override {}
  void CompressFTPToIO(TStream*, TIdIOHandler*, TIdCompressionLevel, Integer, Integer, Integer) override {}
  void DecompressFTPFromIO(TIdIOHandler*, TStream*, Integer) override {}
};

}  // namespace

TEST_F(HttpClientOwnServerTest, KeepAliveAndBodiesBothWays) {
  EXPECT_EQ(Http->Get(Url("/echo?a=1")), "GET  1");
  // Keeps the POSTs in HTTP/1.1, where they would otherwise switch to HTTP/1.0.
  Http->HTTPOptions.Include(hoKeepOrigProtocol);
  TStringStream body(std::string(100000, 'x'));
  EXPECT_EQ(Http->Post(Url("/echo?a=2"), &body), "POST " + std::string(100000, 'x') + " 2");
  TStringList form;
  form.Add("a=from form");
  EXPECT_EQ(Http->Post(Url("/echo"), &form), "POST  from form");  // the server takes a form body as parameters
  EXPECT_TRUE(Http->Connected());
  try {
    Http->Get(Url("/missing"));
    FAIL();
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.ErrorMessage, "none");
  }
  // The error reply above had its body read into ErrorMessage, so the next request must again find
  // its own reply and not the rest of the 404.
  EXPECT_EQ(Http->Get(Url("/echo?a=3")), "GET  3");
}

TEST_F(HttpClientOwnServerTest, RedirectCarriesTheNewCookie) {
  Http->HandleRedirects = true;
  // The handler copies the Cookie header into the text, so "sid=42" shows that the followed
  // request already carried the cookie set by the redirect.
  EXPECT_EQ(Http->Get(Url("/login")), "home sid=42");
  EXPECT_EQ(Http->RedirectCount(), 1);
}

TEST_F(HttpClientOwnServerTest, BasicAuthenticationRound) {
  Http->HTTPOptions.Include(hoInProcessAuth);
  Http->Request()->Username = "user";
  Http->Request()->Password = "pass";
  EXPECT_EQ(Http->Get(Url("/private")), "welcome");
  // The first request goes out without credentials and gets the 401, the second carries them. A
  // count of 1 would mean they were sent unasked, 3 that a round was wasted.
  EXPECT_EQ(Requests.load(), 2);
}

TEST(HttpClientCompressorTest, EncodedBodiesGoThroughAReadyCompressor) {
  std::string acceptEncoding;
  TScriptedServer server([&](const TSeenRequest& r) {
    acceptEncoding = r.Header("Accept-Encoding");
    return TScriptedReply{HttpReply("HTTP/1.1 200 OK", {"Content-Encoding: gzip"}, "olleh")};
  });
  auto http = MakeOwned<TIdHTTP>(nullptr);
  http->SetReadTimeout(5000);
  EXPECT_EQ(http->Get(server.Url("/")), "olleh");  // no compressor: the bytes as they came
  // Without a compressor the client offers no encoding, yet the server sends one anyway; the body
  // is then passed on undecoded and not refused.
  EXPECT_EQ(acceptEncoding, "");
  {
    // The inner scope destroys the compressor while the client lives on. The client must let go of
    // its pointer by then, or a later request would use a dead object.
    TOwned<TReversingCompressor> compressor(Make<TReversingCompressor>(nullptr));
    http->SetCompressor(compressor.get());
    EXPECT_EQ(http->Get(server.Url("/")), "hello");
    EXPECT_EQ(acceptEncoding, "deflate, gzip, identity");
  }
  EXPECT_EQ(http->Compressor(), nullptr);  // forgotten when it went
}
