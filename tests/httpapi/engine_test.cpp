// The request engine: new requests reach OnConnect on the pool, requests that cannot be handed
// over or whose dispatch raises leave no context behind (and none is released twice), the
// receive loop ends before the pool goes, and the settings it passes to the API.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "engine/ws_types.h"
#include "engine_fixture.h"

#ifdef VRN_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace vrn;
using namespace vrn::test;

namespace {

// Drives TvrnHTTPServerAPI through raw client connections: a test sets its callbacks on the
// fixture's engine, calls Start, then sends requests and reads each reply to the close. The
// callbacks run on the engine's own threads, so the counters and flags they share with the test
// are atomics. A context may be released a little after the client has its reply, so the checks on
// ContextCount poll with WaitUntil. An idle engine still holds the context of its pending receive,
// which is why the leak checks accept 1 and not only 0.
TEST(HttpApiEngine, MissingLibraryIsReported) {
  SetLayerLibraryHidden("httpapi.dll", true);
  try {
    Make<TvrnHTTPServerAPI>(true, 1)->Free();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unable to find httpapi.dll");
  }
  SetLayerLibraryHidden("httpapi.dll", false);
}

#ifdef VRN_ASAN
// A released context is freed memory under AddressSanitizer, not kept for reuse: a use after
// release is reported where it happens.
TEST(HttpApiEngine, ReleasedContextsAreFreedUnderAddressSanitizer) {
  // Checked before and after the release, so the poison can only come from FreeHTTPAPIContext. The
  // query reads the sanitizer's own records and does not touch the freed memory, so the old
  // pointer may still be passed to it.
  TvrnHTTPAPIContext* context = NewHTTPAPIContext(mthSendHttpResponse, nullptr);
  ASSERT_FALSE(__asan_address_is_poisoned(context));
  FreeHTTPAPIContext(context);
  EXPECT_TRUE(__asan_address_is_poisoned(context));
}
#endif

TEST(HttpApiEngine, RequestsReachOnConnectOnAPoolThread) {
  // No pool size makes one pool thread.
  TEngineFixture f(0);
  ASSERT_EQ(f.Engine->FThreadPool->ThreadCount(), 1);
  std::atomic<int> startups{0};
  std::atomic<TThreadID> receiveThread{0}, poolThread{0};
  std::string path;
  f.Engine->OnStartup = [&](TObject*) {
    receiveThread = GetCurrentThreadId();
    ++startups;
  };
  f.Engine->OnConnect = [&](TObject*, TvrnHTTPAPIContext& c) {
    poolThread = GetCurrentThreadId();
    // Copied out by its length, since the request record belongs to the context, which is gone
    // once the request has been served.
    path.assign(c.request->pRawUrl, c.request->RawUrlLength);
    // The handler gets the very context that received the request, so its method still names the
    // receive.
    EXPECT_EQ(c.method, mthReceiveHttpRequest);
    EXPECT_EQ(c.iocompletition, f.Engine->FThreadPool->FIOCompletition);
    EXPECT_EQ(AnswerRequest(c, 200, "served"), NO_ERROR);
  };
  f.Start();
  TRawClient client(f.Number);
  ASSERT_TRUE(client.Send(GetRequest("/a/b?c=d")));
  const std::string reply = client.ReadToClose();
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\n\r\nserved"), std::string::npos);
  EXPECT_EQ(path, "/a/b?c=d");
  EXPECT_EQ(startups.load(), 1);
  EXPECT_NE(poolThread.load(), receiveThread.load());
  // With one pool thread the list must equal the single id seen in OnConnect. This ties the
  // handler to the pool, where the check above only shows it was not the receiving thread.
  EXPECT_EQ(f.Engine->FThreadPool->ThreadsID(), std::vector<TThreadID>{poolThread.load()});
  // Only the receive waiting for the next request holds a context.
  EXPECT_TRUE(WaitUntil([&] { return f.Engine->ContextCount() == 1; }));
}

TEST(HttpApiEngine, HeadsTooLongForTheBufferLeaveNoContextBehind) {
  TEngineFixture f;
  // Set before Start, so that the first receive already uses it. The long header line alone is 8 +
  // 2000 + 2 = 2010 octets, nearly eight times the 256 asked for here.
  f.Engine->SetReadBufferSize(256);
  std::atomic<int> connects{0};
  f.Engine->OnConnect = [&](TObject*, TvrnHTTPAPIContext&) { ++connects; };
  f.Start();
  const std::string longHead = GetRequest("/", "X-Long: " + std::string(2000, 'x') + "\r\n");
  // Repeated so that a leak adds up: one context lost for each refused request would leave about
  // 40, far above the limit of 1 checked below.
  for (int i = 0; i < 40; ++i) {
    TRawClient client(f.Number);
    ASSERT_TRUE(client.Send(longHead));
    EXPECT_EQ(client.ReadToClose().substr(0, 12), "HTTP/1.1 431") << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return f.Engine->ContextCount() <= 1; }));
  EXPECT_EQ(connects.load(), 0);
}

TEST(HttpApiEngine, DispatchThatRaisesReleasesItsContextOnce) {
  TEngineFixture f;
  std::atomic<int> raised{0};
  std::atomic<bool> fail{true};
  f.Engine->OnConnect = [&](TObject*, TvrnHTTPAPIContext& c) {
    if (fail) {
      ++raised;
      throw std::runtime_error("handler failed");
    }
    AnswerRequest(c, 200, "after");
  };
  f.Start();
  // Keeps all 20 connections open while their handlers raise, so the contexts have to go because
  // of the exception and not because a client left.
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TRawClient>(f.Number));
    ASSERT_TRUE(clients.back()->Send(GetRequest("/fail")));
  }
  // All 20 must have raised before fail is cleared. A request dispatched later would be answered
  // instead, and the count would stop short of 20.
  ASSERT_TRUE(WaitUntil([&] { return raised.load() == 20; }));
  EXPECT_TRUE(WaitUntil([&] { return f.Engine->ContextCount() <= 1; }));
  // The pool goes on serving.
  fail = false;
  TRawClient next(f.Number);
  ASSERT_TRUE(next.Send(GetRequest("/ok")));
  EXPECT_NE(next.ReadToClose().find("after"), std::string::npos);
  // Freeing the engine releases nothing a second time (the sanitizer build would say so).
  f.FreeEngine();
}

TEST(HttpApiEngine, ReceiveLoopEndsBeforeThePoolGoes) {
  TEngineFixture f;
  std::atomic<int> shutdowns{0};
  std::atomic<bool> poolAlive{false};
  f.Engine->OnShutdown = [&](TObject*) {
    // Looked at inside the callback because the engine and its pool no longer exist once
    // FreeEngine returns.
    poolAlive = f.Engine->FThreadPool && f.Engine->FThreadPool->FIOCompletition != nullptr;
    ++shutdowns;
  };
  f.Engine->OnConnect = [&](TObject*, TvrnHTTPAPIContext& c) { AnswerRequest(c, 200, "x"); };
  f.Start();
  {
    TRawClient client(f.Number);
    ASSERT_TRUE(client.Send(GetRequest("/")));
    client.ReadToClose();
  }
  f.FreeEngine();
  // Read without waiting: FreeEngine may return only after the receive loop has run OnShutdown.
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_TRUE(poolAlive.load());
}

TEST(HttpApiEngine, AnAsynchronousHandlerThatTakesCompletionsReleasesThem) {
  TEngineFixture f;
  std::atomic<int> taken{0}, connects{0};
  // Setting Handled takes the completion over: OnConnect is not called for it, and the handler now
  // owns the context and has to release it itself.
  f.Engine->OnAsynchronous = [&](TObject*, TvrnHTTPAPIContext& c, bool& Handled) {
    EXPECT_EQ(c.method, mthReceiveHttpRequest);
    ++taken;
    AnswerRequest(c, 204, "");
    // Comes after the answer, which still needs the context; c must not be used from here on.
    f.Engine->ReleaseContext(&c);
    Handled = true;
  };
  f.Engine->OnConnect = [&](TObject*, TvrnHTTPAPIContext&) { ++connects; };
  f.Start();
  TRawClient client(f.Number);
  ASSERT_TRUE(client.Send(GetRequest("/")));
  EXPECT_EQ(client.ReadToClose().substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(connects.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return f.Engine->ContextCount() <= 1; }));
}

TEST(HttpApiEngine, SettingsAndTheirRefusals) {
  TEngineFixture f;
  // Returns the text of a TvrnWSException, or "no exception" when the call went through, so a
  // refusal that is missing shows up as a plain string difference. An exception of another type
  // passes through and fails the test.
  auto message = [](const std::function<void()>& aCall) {
    try {
      aCall();
    } catch (const TvrnWSException& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { f.Engine->LogStart("", hltW3C, "x", hlrDaily, 0, {}, {}); }), "LogStart(aLogFolder=\"\")");
  const std::string tooLong(213, 'd');
  EXPECT_EQ(message([&] { f.Engine->LogStart(tooLong, hltW3C, "x", hlrDaily, 0, {}, {}); }),
            "aLogFolder is too long for LogStart(" + tooLong + ")");
  const std::string folder = ::testing::TempDir() + "vrn_engine_log";
  f.Engine->LogStart(folder, hltW3C, "vrnWebSockets 4.5.0", hlrDaily, 0, {}, {});
  EXPECT_NE(f.Engine->LogData(), nullptr);
  f.Engine->LogStop();
  EXPECT_EQ(f.Engine->LogData(), nullptr);
  // These three calls have no expectation of their own: a refusal would raise, and the exception
  // would fail the test.
  f.Engine->SetTimeouts(120, 120, 120, 120, 120, 150);
  f.Engine->SetMaxConnections(0);
  f.Engine->SetMaxBandwidth(100);
  EXPECT_EQ(message([&] { f.Engine->ConfigureSSLCert("0.0.0.0", 443, "", ""); }), "Error SSL Hash not found.");
  // A URL the API refuses raises its text.
  EXPECT_EQ(message([&] { f.Engine->AddUrl("no url"); }), Win32ErrorMessage(ERROR_INVALID_PARAMETER));
}

TEST(HttpApiEngine, CertificateBindingReplacesTheAddressesBinding) {
  // The process id keeps test processes running at the same time out of each other's bindings
  // file.
  const std::string dir = ::testing::TempDir() + "vrn_engine_sslcert_" + std::to_string(getpid());
  setenv("VRN_HTTPAPI_CONFIG_DIR", dir.c_str(), 1);
  TEngineFixture f;
  const std::string hash = "00112233445566778899AABBCCDDEEFF00112233";
  f.Engine->ConfigureSSLCert("127.0.0.1", 4433, hash, "");
  // Same address and port as the first call, so this hash must take the other's place. It is given
  // in lower case and looked for in upper case below, which also pins how the file spells it.
  f.Engine->ConfigureSSLCert("127.0.0.1", 4433, "ffeeddccbbaa99887766554433221100ffeeddcc", "MY");
  std::ifstream file(HttpApiConfigDirectory() + "/sslcert.conf");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The first hash starts and ends with these digits and the second does not contain them. A file
  // that could not be read would pass here too, but then fails the next check.
  EXPECT_EQ(text.find("00112233"), std::string::npos);
  EXPECT_NE(text.find("FFEEDDCCBBAA99887766554433221100FFEEDDCC"), std::string::npos);
  unsetenv("VRN_HTTPAPI_CONFIG_DIR");
}

}  // namespace
