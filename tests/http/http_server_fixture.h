// An HTTP server on 127.0.0.1 (the kernel picks the port) for the HTTP tests, the raw-socket
// side of an exchange (send bytes, read one reply or everything up to the close), and the
// outside programs the interoperability tests run. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "http/http_server.h"
#include "rtl/sysutils.h"
#include "transport/raw_peer.h"
#include "transport/socket/stack.h"

namespace vrn::test {

struct THTTPServerFixture {
  THTTPServerFixture() {
    TIdStack::IncUsage();
    Server.reset(Make<TIdHTTPServer>(nullptr));
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* Rq, TIdHTTPResponseInfo* Rs) {
      ++Requests;
      if (Handler) Handler(C, Rq, Rs);
    };
    Server->OnCommandOther = Server->OnCommandGet;
    Server->OnException = [this](TIdContext*, Exception& E) {
      std::lock_guard<std::mutex> g(Lock);
      Errors.push_back(E.ClassName() + ": " + E.Message());
    };
  }
  ~THTTPServerFixture() {
    Server.reset();
    TIdStack::DecUsage();
  }
  void Start() {
    Server->SetActive(true);
    Port = Server->Bindings()->Items(0)->Port();
  }
  std::string Url(const std::string& APath = "/") const { return "http://127.0.0.1:" + std::to_string(Port) + APath; }
  std::vector<std::string> GetErrors() {
    std::lock_guard<std::mutex> g(Lock);
    return Errors;
  }

  TOwned<TIdHTTPServer> Server;
  std::function<void(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*)> Handler;
  std::atomic<int> Requests{0};
  std::mutex Lock;
  std::vector<std::string> Errors;
  // Read by the server's threads (the TLS port query) while the test sets it after the start.
  std::atomic<Word> Port{0};
};

// Everything the server sends until it closes (or the time runs out).
inline std::string ReadAll(TRawPeer& APeer, int ATimeoutMs = 5000) { return APeer.Receive(1u << 30, ATimeoutMs); }

// Sends ARequest on a new connection and returns all the server sent until it closed.
inline std::string Exchange(Word APort, const std::string& ARequest, int ATimeoutMs = 5000) {
  TRawPeer peer;
  if (!peer.Connect(APort) || !peer.Send(ARequest)) return "<no connection>";
  return ReadAll(peer, ATimeoutMs);
}

// One reply: the head up to its empty line, then Content-Length bytes of body.
inline std::string ReadReply(TRawPeer& APeer, int ATimeoutMs = 5000) {
  std::string head;
  uint64_t start = GetTickCount64();
  while (head.find("\r\n\r\n") == std::string::npos) {
    int left = ATimeoutMs - static_cast<int>(GetTickCount64() - start);
    pollfd p{APeer.Fd(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return head;
    char c;
    if (::recv(APeer.Fd(), &c, 1, 0) <= 0) return head;
    head += c;
  }
  size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return head;
  size_t length = std::stoul(head.substr(at + 16));
  return head + APeer.Receive(length, ATimeoutMs);
}

// The status line of a reply.
inline std::string StatusLine(const std::string& AReply) { return AReply.substr(0, AReply.find("\r\n")); }

// The body after the head.
inline std::string BodyOf(const std::string& AReply) {
  size_t at = AReply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : AReply.substr(at + 4);
}

}  // namespace vrn::test
