// The HTTP listener as its server reaches it (bound by name from "httpapi.dll"), a server set
// up on a loopback port, and a raw loopback client that writes and reads bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/loopback_ports.h"
#include "common/wait_until.h"
#include "platform/completion_port.h"
#include "platform/http_server_api.h"
#include "platform/layer_library.h"

namespace vrn::test {

// The sixteen entries, looked up the way the server binds them.
struct THttpApi {
#define VRN_ENTRY(name) httpapifn::name* name = Bind<httpapifn::name>(#name);
  template <class F>
  static F* Bind(const char* AName) {
    return reinterpret_cast<F*>(GetLayerProc(LoadLayerLibrary("httpapi.dll"), AName));
  }
  VRN_ENTRY(HttpInitialize)
  VRN_ENTRY(HttpTerminate)
  VRN_ENTRY(HttpCreateServerSession)
  VRN_ENTRY(HttpCreateUrlGroup)
  VRN_ENTRY(HttpCreateRequestQueue)
  VRN_ENTRY(HttpSetServerSessionProperty)
  VRN_ENTRY(HttpSetUrlGroupProperty)
  VRN_ENTRY(HttpAddUrlToUrlGroup)
  VRN_ENTRY(HttpRemoveUrlFromUrlGroup)
  VRN_ENTRY(HttpReceiveHttpRequest)
  VRN_ENTRY(HttpReceiveRequestEntityBody)
  VRN_ENTRY(HttpSendHttpResponse)
  VRN_ENTRY(HttpSendResponseEntityBody)
  VRN_ENTRY(HttpWaitForDisconnect)
  VRN_ENTRY(HttpSetServiceConfiguration)
  VRN_ENTRY(HttpDeleteServiceConfiguration)
#undef VRN_ENTRY
};

inline const THttpApi& Api() {
  static const THttpApi api;
  return api;
}

// A received request in a buffer of the size the server gives (16384 + 864 bytes).
struct TReceived {
  explicit TReceived(size_t ABytes = 16384 + 864) : Buffer(ABytes / 8) {}
  std::vector<uint64_t> Buffer;
  uint32_t Result = 0;
  uint32_t Bytes = 0;
  HTTP_REQUEST_V2* Request() { return reinterpret_cast<HTTP_REQUEST_V2*>(Buffer.data()); }
  std::string Known(int AId) {
    const HTTP_KNOWN_HEADER& k = Request()->Headers.KnownHeaders[AId];
    return std::string(k.pRawValue ? k.pRawValue : "", k.RawValueLength);
  }
};

// A listener with one session, URL group and request queue (associated with a completion
// port), listening on http://127.0.0.1:<Port>/ unless told otherwise.
class THttpApiServer {
 public:
  explicit THttpApiServer(bool AAddDefaultUrl = true) {
    const THttpApi& api = Api();
    // Wildcard hosts listen on loopback only in tests.
    SetHttpApiWildcardAddress("127.0.0.1");
    EXPECT_EQ(api.HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG, nullptr), 0u);
    EXPECT_EQ(api.HttpCreateServerSession(HTTPAPI_VERSION_2, &Session, 0), 0u);
    EXPECT_EQ(api.HttpCreateUrlGroup(Session, &Group, 0), 0u);
    EXPECT_EQ(api.HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &Queue), 0u);
    HTTP_BINDING_INFO binding{{1}, Queue};
    EXPECT_EQ(api.HttpSetUrlGroupProperty(Group, HttpServerBindingProperty, &binding, sizeof binding), 0u);
    Port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    EXPECT_EQ(CreateIoCompletionPort(Queue, Port, 7, 2), Port);
    if (AAddDefaultUrl) {
      Number = FreePort();
      EXPECT_EQ(AddUrl("http://127.0.0.1:" + std::to_string(Number) + "/"), 0u);
    }
  }
  ~THttpApiServer() {
    if (Queue) CloseHandle(Queue);
    CloseHandle(Port);
    Api().HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  }
  THttpApiServer(const THttpApiServer&) = delete;
  THttpApiServer& operator=(const THttpApiServer&) = delete;

  uint32_t AddUrl(const std::string& AUrl, HTTP_URL_CONTEXT AContext = 0) const {
    return Api().HttpAddUrlToUrlGroup(Group, AUrl.c_str(), AContext, 0);
  }
  void SetTimeouts(uint16_t AEntityBody, uint16_t AIdle, uint16_t AHeaderWait, uint16_t ARequestQueue = 0) const {
    HTTP_TIMEOUT_LIMIT_INFO t{};
    t.Flags.Present = 1;
    t.EntityBody = AEntityBody;
    t.IdleConnection = AIdle;
    t.HeaderWait = AHeaderWait;
    t.RequestQueue = ARequestQueue;
    EXPECT_EQ(Api().HttpSetUrlGroupProperty(Group, HttpServerTimeoutsProperty, &t, sizeof t), 0u);
  }

  // Takes the next request, waiting at most AMs (then the queue is closed to end the wait).
  void Receive(TReceived& VInto, uint32_t AMs = 10000) {
    auto done = std::async(std::launch::async, [&] {
      return Api().HttpReceiveHttpRequest(Queue, HTTP_NULL_ID, 0, VInto.Request(),
                                          static_cast<uint32_t>(VInto.Buffer.size() * 8), &VInto.Bytes, nullptr);
    });
    if (done.wait_for(std::chrono::milliseconds(AMs * cSlowBuildFactor)) != std::future_status::ready) {
      ADD_FAILURE() << "no request came";
      CloseHandle(Queue);
      Queue = nullptr;
    }
    VInto.Result = done.get();
  }

  // A plain response: status, reason, body, extra unknown headers.
  uint32_t Respond(HTTP_REQUEST_ID AId, uint16_t AStatus, const std::string& ABody, uint32_t AFlags = 0,
                   std::vector<std::pair<std::string, std::string>> AHeaders = {}, TOverlapped* AOverlapped = nullptr) {
    HTTP_RESPONSE_V2 r{};
    r.Version = HTTP_VERSION{1, 1};
    r.StatusCode = AStatus;
    const std::string reason = AStatus == 101 ? "Switching Protocols" : "OK";
    r.pReason = reason.c_str();
    r.ReasonLength = static_cast<uint16_t>(reason.size());
    std::vector<HTTP_UNKNOWN_HEADER> unknown;
    for (auto& h : AHeaders)
      unknown.push_back(HTTP_UNKNOWN_HEADER{static_cast<uint16_t>(h.first.size()),
                                            static_cast<uint16_t>(h.second.size()), h.first.c_str(), h.second.c_str()});
    r.Headers.UnknownHeaderCount = static_cast<uint16_t>(unknown.size());
    r.Headers.pUnknownHeaders = unknown.data();
    HTTP_DATA_CHUNK chunk{};
    if (!ABody.empty()) {
      chunk.FromMemory.pBuffer = const_cast<char*>(ABody.data());
      chunk.FromMemory.BufferLength = static_cast<uint32_t>(ABody.size());
      r.EntityChunkCount = 1;
      r.pEntityChunks = &chunk;
    }
    uint32_t sent = 0;
    return Api().HttpSendHttpResponse(Queue, AId, AFlags, &r, nullptr, &sent, nullptr, 0, AOverlapped, nullptr);
  }
  uint32_t SendEntity(HTTP_REQUEST_ID AId, const std::string& ABytes, uint32_t AFlags,
                      TOverlapped* AOverlapped = nullptr) {
    HTTP_DATA_CHUNK chunk{};
    chunk.FromMemory.pBuffer = const_cast<char*>(ABytes.data());
    chunk.FromMemory.BufferLength = static_cast<uint32_t>(ABytes.size());
    uint32_t sent = 0;
    return Api().HttpSendResponseEntityBody(Queue, AId, AFlags, 1, &chunk, AOverlapped ? nullptr : &sent, nullptr,
                                            0, AOverlapped, nullptr);
  }

  HTTP_SERVER_SESSION_ID Session = 0;
  HTTP_URL_GROUP_ID Group = 0;
  HANDLE Queue = nullptr;
  HANDLE Port = nullptr;
  int Number = 0;
};

// A completion taken from a port.
struct TCompletion {
  bool Ok = false;
  uint32_t Bytes = 0;
  NativeUInt Key = 0;
  TOverlapped* Overlapped = nullptr;
  uint32_t Error = 0;
};

inline TCompletion TakeCompletion(HANDLE APort, uint32_t AMs = 10000) {
  TCompletion c;
  c.Ok = GetQueuedCompletionStatus(APort, &c.Bytes, &c.Key, &c.Overlapped, AMs * cSlowBuildFactor);
  if (!c.Ok) c.Error = GetLastError();
  return c;
}

// A WebSocket upgrade request, as a client sends it.
inline const std::string kUpgradeRequest =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// An upgraded stream as a server keeps it: its request, and a receive and a disconnect waiting
// on the port.
struct TUpgradedStream {
  TOverlapped Receive{};
  TOverlapped Disconnect{};
  HTTP_REQUEST_ID Request = 0;
  char Buffer[256];
};

// Answers an upgrade the way the server does: 101 sent opaque, a wait for the disconnect and
// the first receive, both on the port.
inline void AnswerUpgrade(THttpApiServer& AServer, const HTTP_REQUEST_V2& ARequest, TUpgradedStream& VStream) {
  VStream.Request = ARequest.RequestId;
  ASSERT_EQ(AServer.Respond(VStream.Request, 101, "", HTTP_SEND_RESPONSE_FLAG_OPAQUE | HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
                            {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}),
            0u);
  ASSERT_EQ(Api().HttpWaitForDisconnect(AServer.Queue, ARequest.ConnectionId, &VStream.Disconnect), ERROR_IO_PENDING);
  ASSERT_EQ(Api().HttpReceiveRequestEntityBody(AServer.Queue, VStream.Request, 0, VStream.Buffer,
                                               sizeof VStream.Buffer, nullptr, &VStream.Receive),
            ERROR_IO_PENDING);
}

// A raw client on 127.0.0.1.
class TRawClient {
 public:
  explicit TRawClient(int APort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(APort));
    Connected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int Fd() const { return FFd; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool Send(const std::string& AData) {
    size_t at = 0;
    while (at < AData.size()) {
      const ssize_t n = ::send(FFd, AData.data() + at, AData.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until AEnough holds for what came, the peer closes, or AMs pass; what came is kept.
  std::string ReadUntil(const std::function<bool(const std::string&)>& AEnough, uint32_t AMs = 10000) {
    const uint64_t end = GetTickCount64() + AMs * cSlowBuildFactor;
    while (!AEnough(Data) && !PeerClosed) {
      const uint64_t now = GetTickCount64();
      if (now >= end) break;
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<uint64_t>(end - now, 100))) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) PeerClosed = true;
      else Data.append(buf, static_cast<size_t>(n));
    }
    return Data;
  }
  std::string ReadToClose(uint32_t AMs = 10000) {
    return ReadUntil([](const std::string&) { return false; }, AMs);
  }
  // A whole response head (and AExtra more bytes after it) has come.
  std::string ReadHead(size_t AExtra = 0, uint32_t AMs = 10000) {
    return ReadUntil(
        [&](const std::string& s) {
          const size_t end = s.find("\r\n\r\n");
          return end != std::string::npos && s.size() >= end + 4 + AExtra;
        },
        AMs);
  }

  bool Connected = false;
  bool PeerClosed = false;
  std::string Data;

 private:
  int FFd = -1;
};

}  // namespace vrn::test
