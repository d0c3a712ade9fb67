// The request engine on a loopback port, with handlers the test sets before it starts, and a
// plain response a handler can send.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/loopback_ports.h"
#include "common/wait_until.h"
#include "httpapi/http_api_engine.h"
#include "platform/http_server_api_fixture.h"

namespace vrn::test {

struct TEngineFixture {
  // The engine made suspended with aThreads pool threads; Start() after setting handlers.
  explicit TEngineFixture(Integer aThreads = 2) {
    SetHttpApiWildcardAddress("127.0.0.1");
    Engine = Make<TvrnHTTPServerAPI>(true, aThreads);
    Number = FreePort();
    Url = "http://127.0.0.1:" + std::to_string(Number) + "/";
  }
  ~TEngineFixture() {
    if (Engine) Engine->Free();
  }
  void Start() {
    EXPECT_EQ(Engine->AddUrl(Url), 0);
    Engine->Start();
  }
  void FreeEngine() {
    if (Engine) Engine->Free();
    Engine = nullptr;
  }

  TvrnHTTPServerAPI* Engine = nullptr;
  int Number = 0;
  std::string Url;
};

// A whole response to a request: status and body, the connection closed afterwards.
inline uint32_t AnswerRequest(const TvrnHTTPAPIContext& aContext, uint16_t aStatus, const std::string& aBody) {
  HTTP_RESPONSE_V2 r{};
  std::string reason;
  FillResponseStatus(r, aStatus, reason);
  HTTP_DATA_CHUNK chunk;
  const std::string type = "text/plain";
  AttachResponseBody(r, chunk, aBody, type);
  uint32_t sent = 0;
  return HttpSendHttpResponse(aContext.reqqueue, aContext.request->RequestId, HTTP_SEND_RESPONSE_FLAG_DISCONNECT, &r,
                              nullptr, &sent, nullptr, 0, nullptr, nullptr);
}

inline std::string GetRequest(const std::string& aPath, const std::string& aExtra = "") {
  return "GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + aExtra + "\r\n";
}

}  // namespace vrn::test
