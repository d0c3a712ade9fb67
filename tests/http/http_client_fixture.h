// Loopback peers for the HTTP client's tests: a scripted server that records every request it
// reads (head and body) and answers it with exact bytes, optionally as a CONNECT proxy that
// relays a granted tunnel to another port. One thread per connection, every wait bounded; the
// server stops and joins its threads when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtl/strings.h"
#include "rtl/sysutils.h"

namespace vrn::test {

struct TSeenRequest {
  std::string Head;  // request line and headers, each line ending in CR LF, without the empty line
  std::string Body;
  int Connection = 0;  // 1 for the first connection the server accepted, and so on
  std::string Line() const { return Head.substr(0, Head.find("\r\n")); }
  // The value of the first header named AName (ASCII case ignored), "" when absent.
  std::string Header(const std::string& AName) const {
    size_t pos = Head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < Head.size()) {
      size_t end = Head.find("\r\n", pos + 2);
      std::string line = Head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos && SameText(line.substr(0, colon), AName)) return Trim(line.substr(colon + 1));
      pos = end;
    }
    return {};
  }
  bool HasHeader(const std::string& AName) const { return Head.find("\r\n" + AName + ":") != std::string::npos; }
};

struct TScriptedReply {
  std::string Bytes;
  bool Close = false;        // close the connection after the reply
  int TunnelToPort = 0;      // after the reply, relay the connection to 127.0.0.1:port
  bool NoReply = false;      // read the request and answer nothing (the connection stays open)
};

class TScriptedServer {
 public:
  using THandler = std::function<TScriptedReply(const TSeenRequest&)>;

  explicit TScriptedServer(THandler AHandler) : FHandler(std::move(AHandler)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 16);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    Port = ntohs(addr.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TScriptedServer() {
    FStop = true;
    FAcceptor.join();
    {
      std::lock_guard<std::mutex> g(FLock);
      for (int fd : FOpen) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : FWorkers) t.join();
    ::close(FListen);
  }
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  std::vector<TSeenRequest> Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }
  int Connections() { return FConnections.load(); }
  std::string Url(const std::string& APath = "/") const { return "http://127.0.0.1:" + std::to_string(Port) + APath; }

  unsigned short Port = 0;

 private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number = ++FConnections;
      std::lock_guard<std::mutex> g(FLock);
      FOpen.push_back(fd);
      FWorkers.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  // Reads until the predicate holds on the buffer; false on close, error or stop (10 s at most).
  bool ReadUntil(int AFd, std::string& VBuffer, const std::function<bool()>& ADone) {
    uint64_t start = GetTickCount64();
    while (!ADone()) {
      if (FStop || GetTickCount64() - start > 10000) return false;
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      VBuffer.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  static void SendAll(int AFd, const std::string& AData) {
    size_t sent = 0;
    while (sent < AData.size()) {
      ssize_t n = ::send(AFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void Serve(int AFd, int ANumber) {
    std::string buffer;
    for (;;) {
      if (!ReadUntil(AFd, buffer, [&] { return buffer.find("\r\n\r\n") != std::string::npos; })) break;
      size_t end = buffer.find("\r\n\r\n");
      TSeenRequest request;
      request.Head = buffer.substr(0, end + 2);
      request.Connection = ANumber;
      buffer.erase(0, end + 4);
      size_t length = static_cast<size_t>(StrToInt64Def(request.Header("Content-Length"), 0));
      if (!ReadUntil(AFd, buffer, [&] { return buffer.size() >= length; })) break;
      request.Body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back(request);
      }
      TScriptedReply reply = FHandler(request);
      if (reply.NoReply) {
        ReadUntil(AFd, buffer, [] { return false; });
        break;
      }
      SendAll(AFd, reply.Bytes);
      if (reply.TunnelToPort) {
        Relay(AFd, reply.TunnelToPort, buffer);
        break;
      }
      if (reply.Close) break;
    }
    ::shutdown(AFd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(FLock);
    std::erase(FOpen, AFd);
    ::close(AFd);
  }

  void Relay(int AFd, int APort, const std::string& APending) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(APort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SendAll(up, APending);
      uint64_t last = GetTickCount64();
      while (!FStop && GetTickCount64() - last < 10000) {
        pollfd p[2] = {{AFd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        last = GetTickCount64();
        char buf[8192];
        int from = (p[0].revents & (POLLIN | POLLHUP)) ? AFd : up;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) break;
        SendAll(from == AFd ? up : AFd, std::string(buf, static_cast<size_t>(n)));
      }
    }
    ::close(up);
  }

  THandler FHandler;
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::thread FAcceptor;
  std::mutex FLock;
  std::vector<std::thread> FWorkers;
  std::vector<int> FOpen;
  std::vector<TSeenRequest> FRequests;
};

// A reply with the given status line, headers (each "Name: value") and body; Content-Length is
// added unless a header of that name or Transfer-Encoding is given or ANoLength is set.
inline std::string HttpReply(const std::string& AStatus, std::vector<std::string> AHeaders = {},
                             const std::string& ABody = "", bool ANoLength = false) {
  std::string out = AStatus + "\r\n";
  bool hasLength = ANoLength;
  for (const std::string& h : AHeaders) {
    if (StartsText("Content-Length:", h) || StartsText("Transfer-Encoding:", h)) hasLength = true;
    out += h + "\r\n";
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(ABody.size()) + "\r\n";
  return out + "\r\n" + ABody;
}

}  // namespace vrn::test
