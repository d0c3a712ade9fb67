// A stand-in for the external load balancer, on 127.0.0.1 (the kernel picks the port): it
// answers a client's "GET /vrn@lb@client@get@binding" with BindingReply, and takes a server's
// link ("GET /vrn@load_balancer_client" upgraded to a WebSocket), recording every message the
// link sends and sending messages down it. It can refuse links for a while, or take them and
// never answer. Each connection runs on a thread of its own; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/handshake.h"
#include "rtl/sysutils.h"

namespace vrn::test {

class TBalancerStandIn {
 public:
  // What a received message was.
  struct TMessage {
    bool Binary;
    std::string Data;
  };
  enum TLinkMode { lmAccept, lmRefuse, lmSilent };

  TBalancerStandIn() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(FListener, 16) == 0 &&
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      Port = ntohs(addr.sin_port);
    FAcceptThread = std::thread([this] { AcceptLoop(); });
  }
  ~TBalancerStandIn() {
    FStop.store(true);
    FAcceptThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(FLock);
      threads.swap(FThreads);
    }
    for (std::thread& t : threads) t.join();
    ::close(FListener);
  }
  TBalancerStandIn(const TBalancerStandIn&) = delete;
  TBalancerStandIn& operator=(const TBalancerStandIn&) = delete;

  Word Port = 0;
  // The body of the binding answer ('' : an empty 200 answer).
  void SetBindingReply(const std::string& aText) {
    std::lock_guard<std::mutex> g(FLock);
    FBindingReply = aText;
  }
  std::atomic<TLinkMode> LinkMode{lmAccept};
  // Links that completed their upgrade.
  std::atomic<int> Links{0};

  // Request lines seen, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }
  // Messages the links sent, in order.
  std::vector<TMessage> Messages() {
    std::lock_guard<std::mutex> g(FLock);
    return FMessages;
  }
  // The texts among them.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const TMessage& m : Messages())
      if (!m.Binary) texts.push_back(m.Data);
    return texts;
  }
  void ClearMessages() {
    std::lock_guard<std::mutex> g(FLock);
    FMessages.clear();
  }
  bool HasLink() {
    std::lock_guard<std::mutex> g(FLock);
    return FLink >= 0;
  }

  // A frame down the current link; false without one.
  bool Send(const std::string& aData, bool aBinary = false) {
    std::string frame(1, static_cast<char>(0x80 | (aBinary ? 2 : 1)));
    const size_t n = aData.size();
    if (n < 126) {
      frame += static_cast<char>(n);
    } else if (n < 65536) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    frame += aData;
    std::lock_guard<std::mutex> g(FLock);
    return FLink >= 0 && SendAll(FLink, frame);
  }
  // Ends the current link without a close frame (as a balancer that goes away).
  void DropLink() {
    std::lock_guard<std::mutex> g(FLock);
    if (FLink >= 0) ::shutdown(FLink, SHUT_RDWR);
  }

 private:
  static bool SendAll(int aFd, const std::string& aData) {
    size_t sent = 0;
    while (sent < aData.size()) {
      const ssize_t n = ::send(aFd, aData.data() + sent, aData.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits for input up to 50 ms at a time until it comes (true), the peer ends or the stand-in
  // stops (false).
  bool WaitInput(int aFd) {
    while (!FStop.load()) {
      pollfd p{aFd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  bool ReadExact(int aFd, std::string& aOut, size_t aCount) {
    aOut.clear();
    while (aOut.size() < aCount) {
      if (!WaitInput(aFd)) return false;
      char buf[4096];
      const ssize_t n = ::recv(aFd, buf, std::min(sizeof buf, aCount - aOut.size()), 0);
      if (n <= 0) return false;
      aOut.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void AcceptLoop() {
    while (WaitInput(FListener)) {
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(FLock);
      FThreads.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard<std::mutex> g2(FLock);
        if (FLink == fd) FLink = -1;
        ::close(fd);
      });
    }
  }

  void Serve(int aFd) {
    std::string head, c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 16384 || !ReadExact(aFd, c, 1)) return;
      head += c;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> g(FLock);
      FRequests.push_back(line);
    }
    if (line.rfind("GET /vrn@lb@client@get@binding ", 0) == 0) {
      std::string reply;
      {
        std::lock_guard<std::mutex> g(FLock);
        reply = FBindingReply;
      }
      SendAll(aFd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
      return;
    }
    if (line.rfind("GET /vrn@load_balancer_client ", 0) != 0) {
      SendAll(aFd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const TLinkMode mode = LinkMode.load();
    if (mode == lmRefuse) {
      SendAll(aFd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (mode == lmSilent) {
      while (WaitInput(aFd) && ReadExact(aFd, c, 1)) {
      }
      return;
    }
    const size_t at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    {
      std::lock_guard<std::mutex> g(FLock);
      SendAll(aFd,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
                  TvrnWSHandshake::GetSecWebSocketAccept(key) + "\r\n\r\n");
      FLink = aFd;
    }
    ++Links;
    ReadFrames(aFd);
  }

  // The link's frames (masked), until a close or the end.
  void ReadFrames(int aFd) {
    std::string h, ext, mask, payload, message;
    bool binary = false;
    while (ReadExact(aFd, h, 2)) {
      const int op = h[0] & 0x0F;
      const bool fin = (h[0] & 0x80) != 0;
      uint64_t n = static_cast<unsigned char>(h[1]) & 0x7F;
      if (n == 126 || n == 127) {
        if (!ReadExact(aFd, ext, n == 126 ? 2 : 8)) return;
        n = 0;
        for (char b : ext) n = (n << 8) | static_cast<unsigned char>(b);
      }
      if ((h[1] & 0x80) && !ReadExact(aFd, mask, 4)) return;
      if (n > (64u << 20) || !ReadExact(aFd, payload, static_cast<size_t>(n))) return;
      if (h[1] & 0x80)
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (op == 8) {
        std::lock_guard<std::mutex> g(FLock);
        SendAll(aFd, std::string("\x88\x00", 2));
        return;
      }
      if (op == 9) {
        std::lock_guard<std::mutex> g(FLock);
        SendAll(aFd, std::string(1, '\x8A') + static_cast<char>(payload.size()) + payload);
        continue;
      }
      if (op == 1 || op == 2) {
        binary = op == 2;
        message.clear();
      }
      if (op > 2) continue;
      message += payload;
      if (!fin) continue;
      std::lock_guard<std::mutex> g(FLock);
      FMessages.push_back({binary, message});
    }
  }

  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::thread FAcceptThread;
  std::mutex FLock;
  std::vector<std::thread> FThreads;
  std::vector<std::string> FRequests;
  std::vector<TMessage> FMessages;
  std::string FBindingReply;
  int FLink = -1;
};

}  // namespace vrn::test
