// A WebSocket server on 127.0.0.1 (the kernel picks the port) for the server tests, and the
// raw-socket side of an exchange: the upgrade request, reading the reply head, client frames
// (masked) out and server frames in. Every wait is bounded.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/event_recorder.h"
#include "common/wait_until.h"
#include "server/ws_http_server.h"
#include "server/ws_server.h"
#include "transport/raw_peer.h"
#include "transport/socket/stack.h"

namespace vrn::test {

// The RFC 6455 section 1.3 sample key and its answer.
constexpr const char* cSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* cSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An upgrade request head for aPath with extra lines.
inline std::string UpgradeRequest(const std::string& aPath = "/chat", const std::vector<std::string>& aExtra = {},
                                  const std::string& aKey = cSampleKey) {
  std::string head = "GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: " + aKey + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& line : aExtra) head += line + "\r\n";
  return head + "\r\n";
}

// The server tests run twice: on the thread-per-connection transport and, with
// VRN_TEST_SERVER_IOHANDLER=iocp in the environment, on the completion-port engine.
inline bool CompletionPortRun() {
  const char* kind = std::getenv("VRN_TEST_SERVER_IOHANDLER");
  return kind && std::string(kind) == "iocp";
}

// Puts a server on the completion-port engine, with few threads (tests run in parallel).
inline void UseCompletionPort(TvrnWSServer_Net_Base& aServer) {
  aServer.IOHandlerOptions()->IOHandlerType = iohIOCP;
  aServer.IOHandlerOptions()->IOCP()->IOCPThreads = 2;
  aServer.IOHandlerOptions()->IOCP()->WorkOpThreads = 4;
}

// What a server records of its events: "log" (disconnects and what tests add) and "error".
struct TServerEvents : TEventRecorder {
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  bool HasError(const std::string& aText) const { return Has("error", aText); }
  // The error events' texts, one a line.
  std::string Errors() const {
    std::string all;
    for (const std::string& e : Get("error")) all += e + "\n";
    return all;
  }
};

// A server of class TServer on 127.0.0.1 (the kernel picks the port, on the run's engine once
// started) that records its errors.
template <class TServer>
struct TLoopbackServerFixture {
  TLoopbackServerFixture() {
    TIdStack::IncUsage();
    Server.reset(Make<TServer>(nullptr));
    Server->SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->OnError = [this](TvrnWSConnection*, const std::string& e) { Events.Add("error", e); };
  }
  ~TLoopbackServerFixture() {
    Server.reset();
    TIdStack::DecUsage();
  }
  void Start() {
    if (CompletionPortRun()) UseCompletionPort(*Server);
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }

  TOwned<TServer> Server;
  TServerEvents Events;
  Word Port = 0;
};

// An echo server: texts and binaries come back as they came.
struct TServerFixture : TLoopbackServerFixture<TvrnWebSocketServer> {
  TServerFixture() {
    Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
    Server->OnBinary = [](TvrnWSConnection* c, TMemoryStream& d) { c->WriteData(&d); };
    Server->OnConnect = [this](TvrnWSConnection*) { ++Events.Connects; };
    Server->OnDisconnect = [this](TvrnWSConnection*, Integer) {
      ++Events.Disconnects;
      Events.Add("log", "disconnect");
    };
  }
  // A raw client that sent aRequest and read the reply head (up to its empty line).
  std::string Upgrade(TRawPeer& aPeer, const std::string& aRequest = UpgradeRequest()) {
    if (!aPeer.Connect(Port) || !aPeer.Send(aRequest)) return "";
    return ReadHead(aPeer);
  }
  // The reply head, up to its empty line; what came when the peer closed or the time ran out.
  static std::string ReadHead(TRawPeer& aPeer, int aTimeoutMs = 5000) {
    std::string head;
    uint64_t start = GetTickCount64();
    while (head.find("\r\n\r\n") == std::string::npos) {
      int left = aTimeoutMs - static_cast<int>(GetTickCount64() - start);
      pollfd p{aPeer.Fd(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char c;
      ssize_t n = ::recv(aPeer.Fd(), &c, 1, 0);
      if (n <= 0) break;
      head += c;
    }
    return head;
  }
};

// A WebSocket and HTTP server; Base is its http:// URL once started.
struct TWSHTTPServerFixture : TLoopbackServerFixture<TvrnWSHTTPServer> {
  TWSHTTPServerFixture() {
    // Loaded machines (sanitizers, parallel tests) may take a while to bring a request in.
    Server->RequestTimeOut = 30000;
  }
  void Start() {
    TLoopbackServerFixture::Start();
    Base = "http://127.0.0.1:" + std::to_string(Port);
  }

  std::string Base;
};

// An HTTP/2 frame as a peer writes it: the 9-octet header, then aPayload.
inline std::string HTTP2Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const std::string& aPayload) {
  std::string f;
  f += static_cast<char>((aPayload.size() >> 16) & 0xFF);
  f += static_cast<char>((aPayload.size() >> 8) & 0xFF);
  f += static_cast<char>(aPayload.size() & 0xFF);
  f += static_cast<char>(aType);
  f += static_cast<char>(aFlags);
  for (int i = 3; i >= 0; --i) f += static_cast<char>((aStream >> (8 * i)) & 0xFF);
  return f + aPayload;
}

// One HTTP/2 frame from a raw peer, or an empty type 0xFF on time-out.
struct THTTP2PeerFrame {
  uint8_t Type = 0xFF;
  uint8_t Flags = 0;
  uint32_t Stream = 0;
  std::string Payload;
};

inline THTTP2PeerFrame ReadHTTP2Frame(TRawPeer& aPeer, int aTimeoutMs = 5000) {
  THTTP2PeerFrame f;
  const std::string h = aPeer.Receive(9, aTimeoutMs);
  if (h.size() < 9) return f;
  const size_t len = (size_t(uint8_t(h[0])) << 16) | (size_t(uint8_t(h[1])) << 8) | uint8_t(h[2]);
  f.Type = uint8_t(h[3]);
  f.Flags = uint8_t(h[4]);
  f.Stream = (uint32_t(uint8_t(h[5]) & 0x7F) << 24) | (uint32_t(uint8_t(h[6])) << 16) | (uint32_t(uint8_t(h[7])) << 8) |
             uint8_t(h[8]);
  f.Payload = len ? aPeer.Receive(len, aTimeoutMs) : "";
  return f;
}

// A masked client frame.
inline std::string ClientFrame(uint8_t aOpCode, const std::string& aPayload, bool aFin = true) {
  std::string frame;
  frame += static_cast<char>((aFin ? 0x80 : 0) | aOpCode);
  const size_t n = aPayload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(key, 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(aPayload[i] ^ key[i % 4]);
  return frame;
}

// One unmasked server frame read from aPeer; false when none came in time.
inline bool ReadServerFrame(TRawPeer& aPeer, uint8_t& aOpCode, std::string& aPayload, int aTimeoutMs = 5000) {
  std::string head = aPeer.Receive(2, aTimeoutMs);
  if (head.size() < 2) return false;
  aOpCode = static_cast<uint8_t>(head[0]) & 0x0F;
  uint64_t n = static_cast<uint8_t>(head[1]) & 0x7F;
  if (n >= 126) {
    std::string ext = aPeer.Receive(n == 126 ? 2 : 8, aTimeoutMs);
    n = 0;
    for (char c : ext) n = (n << 8) | static_cast<uint8_t>(c);
  }
  aPayload = n ? aPeer.Receive(n, aTimeoutMs) : "";
  return aPayload.size() == n;
}

}  // namespace vrn::test
