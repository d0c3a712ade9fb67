// The HTTP listener's network side: the I/O threads, accepting, reading heads and bodies,
// opaque streams, time-outs and the end of connections (see
// platform/http_server_api_internal.h for the objects and the lock order; a connection's output
// is in http_server_api_output.cpp, the request's layout in http_server_api_request.cpp).
#include <arpa/inet.h>
#include <pthread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "platform/http_server_api_internal.h"
#include "rtl/sysutils.h"

namespace vrn::httpapi {

namespace {

// A queue holds at most this many requests nobody has taken yet.
constexpr size_t cMaxWaiting = 1000;
// How long a closed connection waits for the peer to close its side.
constexpr uint64_t cDrainMs = 2000;
constexpr int cTickMs = 250;
constexpr uint64_t cListenerTag = uint64_t(1) << 63;
constexpr size_t cReadChunk = 16384;

uint64_t Now() { return GetTickCount64(); }

uint64_t Seconds(uint32_t ASeconds) { return uint64_t(ASeconds) * 1000; }

void WakeLoop(TLoop& ALoop) {
  uint64_t one = 1;
  (void)!::write(ALoop.Wake, &one, sizeof one);
}

// The descriptor goes to its loop thread, which closes it: nobody uses it after this.
void Kill(TConn& c) {
  if (c.State == csClosed) return;
  c.State = csClosed;
  c.DeadlineAt.store(0);
  c.StallAt.store(0);
  SetFull(c, false);
  if (c.Fd >= 0) ::shutdown(c.Fd, SHUT_RDWR);
  TLoop& loop = *c.Loop;
  {
    std::lock_guard<std::mutex> g(loop.Lock);
    loop.Dead.push_back(c.shared_from_this());
  }
  // Out of the port's set before the loop closes the descriptor (it takes the lock held here).
  if (c.Attached) {
    DetachIocpSource(c.Attached);
    c.Attached.reset();
  }
  WakeLoop(loop);
}

// What the loop watches: everything, or only room to send (and errors) while a port's waiters
// serve the input. Output that waits for the peer is sent by the loop thread either way, so it
// goes out whether or not a thread waits on the port (as a kernel's listener would send it).
bool WatchOnLoop(TConn& c, bool AOutputOnly) {
  epoll_event ev{};
  ev.events = (AOutputOnly ? EPOLLOUT : EPOLLIN | EPOLLOUT | EPOLLRDHUP) | EPOLLET;
  ev.data.ptr = &c;
  return ::epoll_ctl(c.Loop->Epoll, EPOLL_CTL_MOD, c.Fd, &ev) == 0;
}

// What a readiness report means for the connection, on whichever thread serves it.
void OnReady(TConn& c, uint32_t AEvents, TPackets& VPackets) {
  if (AEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.Readable = true;
  if (AEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.PeerEnded = true;
  if (AEvents & EPOLLERR) {
    EndConn(c, false, VPackets);
    return;
  }
  Pump(c, VPackets);
  // Both directions closed: nothing more can be said on this connection.
  if ((AEvents & EPOLLHUP) && c.State != csClosed) EndConn(c, false, VPackets);
  // A peer's end of sending (its FIN here; its close_notify shows at the next read) ends
  // nothing it is sent: a finite answer (a body sent in pieces) goes on until the program ends
  // it, whether or not output waits at this moment. An answer that never ends by itself (an
  // event stream) ends with it (WatchPeerEnd). A peer that has gone answers what reaches it
  // with a reset, and the send that meets it ends the connection.
}

void CompleteReceive(TConn& c, uint32_t AResult, TPackets& VPackets) {
  if (!c.RecvPending) return;
  c.RecvPending = false;
  TReceive& r = c.Recv;
  if (r.Overlapped) {
    VPackets.push_back(TPacketOut{r.Port, r.Key, r.Overlapped, r.Got, AResult});
  } else {
    r.Done = true;
    r.Result = AResult;
    c.Changed.notify_all();
  }
}

void Unregister(TConn& c, bool AConnectionToo) {
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.ConnLock);
  if (c.RequestId != 0) {
    auto it = k.ByRequest.find(c.RequestId);
    if (it != k.ByRequest.end() && it->second.get() == &c) k.ByRequest.erase(it);
  }
  if (AConnectionToo) {
    auto it = k.ByConnection.find(c.Id);
    if (it != k.ByConnection.end() && it->second.get() == &c) k.ByConnection.erase(it);
  }
}

void LeaveQueue(TConn& c) {
  if (c.State != csQueued || !c.Queue) return;
  std::lock_guard<std::mutex> g(c.Queue->Lock);
  auto& waiting = c.Queue->Waiting;
  for (auto it = waiting.begin(); it != waiting.end(); ++it)
    if (it->get() == &c) {
      waiting.erase(it);
      break;
    }
}

// One read of at most AWant bytes from the socket into the input (through the TLS session for
// https). >0: bytes the input gained; 0: the peer closed; -1: nothing there now; -2: failed.
int FillIn(TConn& c, size_t AWant, TPackets& VPackets);

void Drain(TConn& c) {
  char sink[4096];
  while (c.Readable) {
    ssize_t n = ::recv(c.Fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN)) {
      c.Readable = false;
      return;
    }
    Kill(c);
    return;
  }
}

}  // namespace

void StartDrain(TConn& c) {
  ::shutdown(c.Fd, SHUT_WR);
  c.State = csDraining;
  SetDeadline(c, dlDrain, cDrainMs);
}

std::string HttpDateText() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = ::time(nullptr);
  tm g{};
  ::gmtime_r(&t, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

namespace {

// The route of a request on its endpoint, under the kernel's configuration lock.
const TRoute* FindRoute(const TEndpoint& AEndpoint, const std::string& AHost, const std::string& APath,
                        bool& VHostKnown) {
  const TRoute* best[3] = {nullptr, nullptr, nullptr};
  bool hosts[3] = {false, false, false};
  for (const TRoute& r : AEndpoint.Routes) {
    if (r.HostKind == hkNamed && r.Host != AHost) continue;
    hosts[r.HostKind] = true;
    const bool matches = APath.compare(0, r.Path.size(), r.Path) == 0 ||
                         (APath.size() + 1 == r.Path.size() && r.Path.compare(0, APath.size(), APath) == 0);
    if (!matches) continue;
    const TRoute*& b = best[r.HostKind];
    if (!b || r.Path.size() > b->Path.size()) b = &r;
  }
  VHostKnown = hosts[0] || hosts[1] || hosts[2];
  // Strong wildcards first; a named host before the weak wildcard.
  if (hosts[hkStrong]) return best[hkStrong];
  if (hosts[hkNamed]) return best[hkNamed];
  return best[hkWeak];
}

void ResetRequest(TConn& c) {
  c.RequestId = 0;
  c.HeadText.clear();
  c.CookedUrl.clear();
  c.Group.reset();
  c.Queue.reset();
  c.Log.reset();
  c.BodyMode = TConn::bmNone;
  c.BodyLeft = 0;
  c.Chunks = TChunkedDecoder();
  c.BodyDone = true;
  c.BodyTimed = false;
  c.BodyBytes = 0;
  c.HeadSent = false;
  c.ResponseDone = false;
  c.EndsWithPeer = false;
  c.Status = 0;
  c.LogIt = false;
  c.Logged = false;
  c.LogUser.clear();
  c.SentBytes = 0;
  c.ContinueDue = false;
}

void OnHead(TConn& c, size_t AEnd, TPackets& VPackets) {
  c.HeadText.assign(c.In.Data(), AEnd);
  c.In.Consume(AEnd);
  c.ScanFrom = 0;
  switch (ParseRequestHead(c.HeadText, c.Head)) {
    case hvOk:
      break;
    case hvTooLarge:
      Refuse(c, 413, VPackets);
      return;
    case hvNotImplemented:
      Refuse(c, 501, VPackets);
      return;
    case hvVersion:
      Refuse(c, 505, VPackets);
      return;
    default:
      Refuse(c, 400, VPackets);
      return;
  }
  std::string query;
  const std::string path = CookedPath(c.Head.Target, query);
  std::string lowerPath = path;
  for (char& ch : lowerPath)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  const int hostIndex = c.Head.Known[HttpHeaderHost];
  const std::string_view hostField = hostIndex >= 0 ? c.Head.Fields[hostIndex].Value : std::string_view();
  const std::string host = hostField.empty() ? c.LocalText : HostOfField(hostField);

  TKernel& k = Kernel();
  {
    std::shared_lock<std::shared_mutex> g(k.Lock);
    bool hostKnown = false;
    const TRoute* route = FindRoute(*c.Endpoint, host, lowerPath, hostKnown);
    if (!route) {
      g.unlock();
      Refuse(c, hostKnown ? 404 : 400, VPackets);
      return;
    }
    c.Group = route->Group;
    c.Queue = route->Group->Queue;
    c.UrlContext = route->Context;
    c.Limits = route->Group->Timeouts;
    c.MaxOutput = route->Group->MaxOutput.load(std::memory_order_relaxed);
    c.Basic = route->Group->Basic;
    c.Log = route->Group->Log;
  }
  if (!c.Queue) {
    Refuse(c, 503, VPackets);
    return;
  }

  // The cooked URL always names the port the request came to.
  std::string authority = host.find(':') == std::string::npos ? host : "[" + host + "]";
  authority += ":" + std::to_string(c.LocalPort);
  c.CookedUrl = (c.Endpoint->Secure ? "https://" : "http://") + authority;
  c.CookedHostLength = static_cast<uint16_t>(authority.size());
  c.CookedPathLength = static_cast<uint16_t>(path.size());
  c.CookedQueryLength = static_cast<uint16_t>(query.size());
  c.CookedUrl += path;
  c.CookedUrl += query;

  if (c.Head.Chunked) {
    c.BodyMode = TConn::bmChunked;
    c.BodyDone = false;
  } else if (c.Head.HasContentLength && c.Head.ContentLength > 0) {
    c.BodyMode = TConn::bmLength;
    c.BodyLeft = c.Head.ContentLength;
    c.BodyDone = false;
  }
  c.ContinueDue = c.Head.ExpectContinue && !c.BodyDone;
  c.KeepAlive = c.Head.KeepAlive;
  c.Started = Now();
  c.RequestId = ++k.NextRequestId;
  {
    std::unique_lock<std::shared_mutex> g(k.ConnLock);
    k.ByRequest.emplace(c.RequestId, c.shared_from_this());
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(c.Queue->Lock);
    if (!c.Queue->Closed && c.Queue->Waiting.size() < cMaxWaiting) {
      c.Queue->Waiting.push_back(c.shared_from_this());
      queued = true;
    }
  }
  if (!queued) {
    Unregister(c, false);
    Refuse(c, 503, VPackets);
    return;
  }
  c.State = csQueued;
  c.Queue->Ready.notify_one();
  SetDeadline(c, dlQueue, Seconds(c.Limits.RequestQueue));
}

// Reads and parses heads while the connection waits for one.
void ReadHeads(TConn& c, TPackets& VPackets) {
  while (c.State == csHead) {
    // Blank lines before a request line are allowed (some clients end a body with one).
    if (c.ScanFrom == 0)
      while (!c.In.Empty() && (c.In.Data()[0] == '\r' || c.In.Data()[0] == '\n')) c.In.Consume(1);
    if (!c.In.Empty()) {
      if (!CouldBeRequestStart(c.In.View())) {
        // Not HTTP: no use waiting for the end of a head that will never come.
        Refuse(c, 400, VPackets);
        return;
      }
      const size_t end = FindHeadEnd(c.In.View(), c.ScanFrom);
      if (end > cMaxHeadBytes || (end == 0 && c.In.Size() > cMaxHeadBytes)) {
        Refuse(c, 431, VPackets);
        return;
      }
      if (end > 0) {
        OnHead(c, end, VPackets);
        return;
      }
    }
    if (!c.Readable) return;
    const bool wasEmpty = c.In.Empty();
    const int r = FillIn(c, std::min(cReadChunk, cMaxHeadBytes + 1024 - c.In.Size()), VPackets);
    if (r == -1) return;
    if (r <= 0) {
      // The peer went before (or in the middle of) a request: nothing to answer. After its
      // orderly end what it was sent (a kept-alive reply still queued) still goes out.
      EndConn(c, r == 0, VPackets);
      return;
    }
    // A kept-alive connection's next head has its own time from its first byte (a new
    // connection's runs from the accept).
    if (wasEmpty && !c.In.Empty() && c.DeadlineKind == dlIdle) SetDeadline(c, dlHead, Seconds(c.Limits.HeaderWait));
  }
}

void ServeBody(TConn& c, TPackets& VPackets) {
  TReceive& r = c.Recv;
  for (;;) {
    while (!c.In.Empty() && !c.BodyDone && r.Got < r.Length) {
      size_t n;
      if (c.BodyMode == TConn::bmLength) {
        n = static_cast<size_t>(std::min<uint64_t>({c.In.Size(), c.BodyLeft, r.Length - r.Got}));
        std::memcpy(r.Buffer + r.Got, c.In.Data(), n);
        c.In.Consume(n);
        c.BodyLeft -= n;
        if (c.BodyLeft == 0) c.BodyDone = true;
      } else {
        size_t used = 0;
        n = c.Chunks.Decode(c.In.Data(), c.In.Size(), r.Buffer + r.Got, r.Length - r.Got, used);
        c.In.Consume(used);
        if (c.Chunks.Failed()) {
          // The body's coding broke: the request cannot be read to its end.
          if (c.HeadSent) EndConn(c, false, VPackets);
          else Refuse(c, 400, VPackets);
          return;
        }
        if (c.Chunks.Done()) c.BodyDone = true;
      }
      r.Got += static_cast<uint32_t>(n);
      c.BodyBytes += n;
    }
    if (c.BodyDone || r.Got == r.Length || (r.Got > 0 && !r.Fill)) {
      if (c.BodyDone) {
        c.BodyTimed = false;
        if (c.DeadlineKind == dlBody) SetDeadline(c, dlNone, 0);
      }
      CompleteReceive(c, r.Got == 0 && c.BodyDone ? ERROR_HANDLE_EOF : NO_ERROR, VPackets);
      return;
    }
    if (!c.Readable) return;
    const int got = FillIn(c, 65536, VPackets);
    if (got == -1) return;
    if (got <= 0) {
      EndConn(c, false, VPackets);
      return;
    }
  }
}

// An answer that never ends by itself (EndsWithPeer) ends at the peer's end of sending: its
// request was read whole, and nothing the peer sends after it is served (the answer is
// delimited by the connection's end), so what comes is read and dropped until that end. An
// orderly end (a FIN, TLS's close_notify) ends the connection once what waits for the peer has
// gone, over TLS with our own notice; a broken one at once.
void WatchPeerEnd(TConn& c, TPackets& VPackets) {
  while (c.Readable && c.State == csActive) {
    const int got = FillIn(c, cReadChunk, VPackets);
    c.In.Clear();
    if (got == -1) return;
    if (got <= 0) {
      EndConn(c, got == 0, VPackets);
      return;
    }
  }
}

void ServeOpaque(TConn& c, TPackets& VPackets) {
  TReceive& r = c.Recv;
  for (;;) {
    if (!c.In.Empty()) {
      const size_t n = std::min<size_t>(c.In.Size(), r.Length);
      std::memcpy(r.Buffer, c.In.Data(), n);
      c.In.Consume(n);
      r.Got = static_cast<uint32_t>(n);
      CompleteReceive(c, NO_ERROR, VPackets);
      return;
    }
    if (!c.Readable) return;
    if (!c.Tls) {
      // Straight into the caller's buffer: no copy on the stream's way in.
      ssize_t n;
      do n = ::recv(c.Fd, r.Buffer, r.Length, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n > 0) {
        r.Got = static_cast<uint32_t>(n);
        // A read that left room found the socket empty: the next receive waits for the report
        // of new bytes instead of trying a read that finds none.
        // (Not once the peer's end was reported: that report does not come again.)
        if (r.Got < r.Length && !c.PeerEnded) c.Readable = false;
        CompleteReceive(c, NO_ERROR, VPackets);
        return;
      }
      if (n < 0 && (errno == EAGAIN)) {
        c.Readable = false;
        return;
      }
      // The stream ended: the receive fails and the connection goes.
      EndConn(c, n == 0, VPackets);
      return;
    }
    const int got = FillIn(c, cReadChunk, VPackets);
    if (got == -1) return;
    if (got <= 0) {
      EndConn(c, got == 0, VPackets);
      return;
    }
  }
}

int FillIn(TConn& c, size_t AWant, TPackets& VPackets) {
  if (AWant == 0) AWant = 1;
  if (!c.Tls) {
    char* at = c.In.Reserve(AWant);
    ssize_t n;
    do n = ::recv(c.Fd, at, AWant, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    c.In.Commit(AWant, n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return 0;
    if (errno == EAGAIN) {
      c.Readable = false;
      return -1;
    }
    return -2;
  }
  // Records may carry no application bytes (handshake): read on until some come. The peer's
  // close_notify ends its input as a FIN does; a broken session fails the read.
  if (c.TlsEnd != THttpApiTlsSession::trOpen) return c.TlsEnd == THttpApiTlsSession::trClosed ? 0 : -2;
  for (;;) {
    char buf[cReadChunk];
    ssize_t n;
    do n = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EAGAIN) {
        c.Readable = false;
        return -1;
      }
      return -2;
    }
    std::string plain, wire;
    const THttpApiTlsSession::TReceived end = c.Tls->Receive(buf, static_cast<size_t>(n), plain, wire);
    QueueWire(c, std::move(wire), VPackets);
    if (c.State == csClosed) return -2;
    // What came before the session's end is still input; the end shows at the next read.
    c.TlsEnd = end;
    if (!plain.empty()) {
      c.In.Append(plain.data(), plain.size());
      return static_cast<int>(plain.size());
    }
    if (end != THttpApiTlsSession::trOpen) return end == THttpApiTlsSession::trClosed ? 0 : -2;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------------------------

std::atomic<int> gConnectionRecords{0};

void SetDeadline(TConn& c, TDeadline AKind, uint64_t AMs) {
  c.DeadlineKind = AKind;
  c.DeadlineAt.store(AKind == dlNone ? 0 : Now() + std::max<uint64_t>(AMs, 1));
}

void TInput::Consume(size_t ACount) {
  FPos += ACount;
  if (FPos >= FData.size()) {
    // An idle connection keeps no read buffer.
    if (FData.capacity() > 4096) std::string().swap(FData);
    else FData.clear();
    FPos = 0;
  } else if (FPos > 65536 && FPos * 2 > FData.size()) {
    FData.erase(0, FPos);
    FPos = 0;
  }
}

char* TInput::Reserve(size_t ACount) {
  if (FPos > 0 && FPos == FData.size()) {
    FData.clear();
    FPos = 0;
  }
  const size_t at = FData.size();
  FData.resize(at + ACount);
  return FData.data() + at;
}

void PostPackets(TPackets& APackets) {
  for (const TPacketOut& p : APackets) PostCompletionPacket(p.Port, p.Bytes, p.Key, p.Overlapped, p.Error);
  APackets.clear();
}

void PostPackets(const TIocpSourceHold& AHold, TPackets& APackets) {
  if (!AHold) return PostPackets(APackets);
  for (const TPacketOut& p : APackets) PostIocpSourcePacket(AHold, p);
  APackets.clear();
}

TKernel& Kernel() {
  static TKernel* k = new TKernel;  // used until the process ends: never destroyed
  return *k;
}

TConnPtr FindRequest(HTTP_REQUEST_ID AId) {
  TKernel& k = Kernel();
  std::shared_lock<std::shared_mutex> g(k.ConnLock);
  auto it = k.ByRequest.find(AId);
  return it == k.ByRequest.end() ? nullptr : it->second;
}

TConnPtr FindConnection(HTTP_CONNECTION_ID AId) {
  TKernel& k = Kernel();
  std::shared_lock<std::shared_mutex> g(k.ConnLock);
  auto it = k.ByConnection.find(AId);
  return it == k.ByConnection.end() ? nullptr : it->second;
}

std::string_view ReasonOf(uint16_t AStatus) {
  switch (AStatus) {
    case 100: return "Continue";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void Pump(TConn& c, TPackets& VPackets) {
  if (c.State == csClosed) return;
  if (!c.Out.empty()) FlushOut(c, VPackets);
  switch (c.State) {
    case csHead:
      ReadHeads(c, VPackets);
      break;
    case csActive:
      if (c.RecvPending) ServeReceive(c, VPackets);
      else if (c.EndsWithPeer && c.HeadSent && !c.ResponseDone && c.BodyDone) WatchPeerEnd(c, VPackets);
      break;
    case csOpaque:
      if (c.RecvPending) ServeReceive(c, VPackets);
      break;
    case csDraining:
      Drain(c);
      break;
    default:
      break;
  }
}

void ServeReceive(TConn& c, TPackets& VPackets) {
  // A peer that does not take what it is sent gets nothing more read from it (its echoes
  // would pile up): it reads again once its output is under the bound.
  if (OutputFull(c)) return;
  if (c.State == csOpaque) ServeOpaque(c, VPackets);
  else ServeBody(c, VPackets);
}

void TConn::IocpReady(uint32_t AEvents, std::vector<TIocpPacketOut>& VPackets) {
  std::lock_guard<std::mutex> g(Lock);
  // A report read just before the connection went back to its loop, or ended, finds nothing.
  if (!Attached || State == csClosed) return;
  OnReady(*this, AEvents, VPackets);
}

void TConn::IocpPortClosed() {
  TPackets packets;
  {
    std::lock_guard<std::mutex> g(Lock);
    if (!Attached) return;
    Attached.reset();
    if (State == csClosed) return;
    Readable = true;
    if (!WatchOnLoop(*this, false)) EndConn(*this, false, packets);
    else Pump(*this, packets);
  }
  PostPackets(packets);
}

void ServeOnPort(TConn& c, HANDLE APort, TPackets& VPackets) {
  if (c.Attached || c.State == csClosed || c.Fd < 0 || !APort) return;
  if (!WatchOnLoop(c, true)) return;
  // Input that came meanwhile is reported by the port's set when the descriptor joins it.
  c.Attached = AttachIocpSource(APort, c.Fd, EPOLLIN | EPOLLRDHUP, c.shared_from_this());
  if (!c.Attached && !WatchOnLoop(c, false)) EndConn(c, false, VPackets);
}

void ServeOnLoop(TConn& c, TPackets& VPackets) {
  if (!c.Attached) return;
  DetachIocpSource(c.Attached);
  c.Attached.reset();
  if (c.State == csClosed) return;
  c.Readable = true;
  if (!WatchOnLoop(c, false)) EndConn(c, false, VPackets);
}

void EndConn(TConn& c, bool AGraceful, TPackets& VPackets) {
  if (c.Ended) {
    // Already gone for the program; an abort still cuts a drain short.
    if (!AGraceful) {
      for (TOutChunk& o : c.Out)
        if (o.Overlapped) VPackets.push_back(TPacketOut{o.Port, o.Key, o.Overlapped, 0, ERROR_CONNECTION_INVALID});
      c.Out.clear();
      c.OutBytes = 0;
      Kill(c);
    }
    return;
  }
  c.Ended = true;
  LeaveQueue(c);
  Unregister(c, true);
  CompleteReceive(c, ERROR_CONNECTION_INVALID, VPackets);
  for (const TDisconnectWaiter& w : c.DisconnectWaiters)
    if (w.Overlapped) VPackets.push_back(TPacketOut{w.Port, w.Key, w.Overlapped, 0, 0});
  c.DisconnectWaiters.clear();
  if (c.HeadSent && !c.Logged) LogRequest(c);
  c.Changed.notify_all();
  if (c.State == csClosed || c.State == csDraining) return;
  if (AGraceful) {
    if (c.Tls) {
      std::string wire;
      c.Tls->Close(wire);
      if (!wire.empty()) {
        c.OutBytes += wire.size();
        TOutChunk chunk;
        chunk.Data = std::move(wire);
        c.Out.push_back(std::move(chunk));
      }
    }
    c.CloseAfterFlush = true;
    FlushOut(c, VPackets);
    return;
  }
  for (TOutChunk& o : c.Out)
    if (o.Overlapped) VPackets.push_back(TPacketOut{o.Port, o.Key, o.Overlapped, 0, ERROR_CONNECTION_INVALID});
  c.Out.clear();
  c.OutBytes = 0;
  Kill(c);
}

void Refuse(TConn& c, uint16_t AStatus, TPackets& VPackets) {
  LeaveQueue(c);
  Unregister(c, false);
  c.RequestId = 0;
  if (c.State != csClosed && c.State != csDraining && !c.HeadSent) {
    std::string reply = "HTTP/1.1 " + std::to_string(AStatus) + " " + std::string(ReasonOf(AStatus)) +
                        "\r\nDate: " + HttpDateText() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendBytes(c, reply, 0, nullptr, TCompletionTarget{}, VPackets);
  }
  EndConn(c, true, VPackets);
}

void FinishRequest(TConn& c, TPackets& VPackets) {
  c.ResponseDone = true;
  if (!c.Logged) LogRequest(c);
  if (c.Ended) return;
  if (!c.KeepAlive || !c.BodyDone || c.State != csActive) {
    EndConn(c, true, VPackets);
    return;
  }
  Unregister(c, false);
  ResetRequest(c);
  c.State = csHead;
  SetDeadline(c, dlIdle, Seconds(c.Limits.IdleConnection));
  // A request sent behind this one is there already.
  ReadHeads(c, VPackets);
}

// ---------------------------------------------------------------------------------------------
// I/O threads
// ---------------------------------------------------------------------------------------------

namespace {

void SetAddress(const sockaddr_storage& AFrom, TSockAddrStorage& VTo, std::string& VText, uint16_t& VPort) {
  std::memset(&VTo, 0, sizeof VTo);
  char text[INET6_ADDRSTRLEN] = "";
  if (AFrom.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(AFrom);
    auto& to = reinterpret_cast<TSockAddrIn6&>(VTo);
    to.Family = Id_AF_INET6;
    to.Port = a.sin6_port;
    std::memcpy(to.Addr, &a.sin6_addr, 16);
    to.ScopeId = a.sin6_scope_id;
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    VPort = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(AFrom);
    auto& to = reinterpret_cast<TSockAddrIn&>(VTo);
    to.Family = Id_AF_INET;
    to.Port = a.sin_port;
    std::memcpy(to.Addr, &a.sin_addr, 4);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    VPort = ntohs(a.sin_port);
  }
  VText = text;
}

void AddToLoop(TLoop& ALoop, const TConnPtr& AConn) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = AConn.get();
  TPackets packets;
  {
    std::lock_guard<std::mutex> g(AConn->Lock);
    // Ended before it got here: its descriptor is in the dead list already.
    if (AConn->State == csClosed) return;
    ALoop.Conns.emplace(AConn.get(), AConn);
    if (::epoll_ctl(ALoop.Epoll, EPOLL_CTL_ADD, AConn->Fd, &ev) != 0) {
      EndConn(*AConn, false, packets);
    } else {
      Pump(*AConn, packets);
    }
  }
  PostPackets(packets);
}

// Tells the groups of a port's shortage what its news says, with the code that told it:
// outside the kernel's lock, as a handler may call the layer.
void TellAcceptFailure(const std::vector<TAcceptFailureSlotPtr>& ASlots, uint32_t ACode,
                       const TAcceptShortageNews& ANews) {
  for (const TAcceptFailureSlotPtr& slot : ASlots) {
    std::lock_guard<std::recursive_mutex> g(slot->Lock);
    try {
      // A copy (which may find no memory): a handler that removes itself does not destroy what
      // runs.
      THttpApiAcceptFailureHandler handler = slot->Handler;
      if (handler) handler(ACode, ANews);
    } catch (...) {
      // Nothing of it may end an I/O thread.
    }
  }
}

// The groups a port routes to, each once.
std::vector<TAcceptFailureSlotPtr> AcceptFailureSlots(const TEndpoint& AEndpoint) {
  std::vector<TAcceptFailureSlotPtr> slots;
  for (const TRoute& r : AEndpoint.Routes)
    if (std::find(slots.begin(), slots.end(), r.Group->AcceptFailure) == slots.end())
      slots.push_back(r.Group->AcceptFailure);
  return slots;
}

// SetHttpApiAcceptMemoryFaults: the faults left at each step.
std::atomic<int> gAcceptMemoryFaults[3];

// A std::bad_alloc where a test asked for one at AStep. One relaxed load a step otherwise.
void AcceptMemoryFault(THttpApiAcceptMemoryStep AStep) {
  std::atomic<int>& left = gAcceptMemoryFaults[AStep];
  if (left.load(std::memory_order_relaxed) > 0 && left.fetch_sub(1) > 0) throw std::bad_alloc();
}

// What a port's failure to accept says ran out, as its shortage counts it: memory, whichever
// code told it, is one cause.
const char* ShortageResource(uint32_t ACode) { return ACode == ERROR_TOO_MANY_OPEN_FILES ? "descriptors" : "memory"; }

// Accepting rests a moment instead of waking this thread for ever (the peers wait in the
// backlog). Under the kernel's lock.
void PauseListener(TLoop& ASelf, TKernel& AKernel, uint64_t AListenerId, TListenerEntry& AEntry) {
  epoll_event ev{};
  ev.data.u64 = cListenerTag | AListenerId;
  ::epoll_ctl(ASelf.Epoll, EPOLL_CTL_MOD, AEntry.Fd, &ev);
  AEntry.PausedUntil.store(Now() + 100);
  AKernel.PausedListeners.store(true);
}

void Accept(TLoop& ASelf, uint64_t AListenerId) {
  TKernel& k = Kernel();
  struct TAccepted {
    int Fd;
    sockaddr_storage Peer;
  };
  std::vector<TAccepted> accepted;
  TEndpointPtr endpoint;
  TTimeouts limits;
  // The groups to tell that this port cannot accept, why, and what it cost since they were
  // told last.
  std::vector<TAcceptFailureSlotPtr> told;
  uint32_t toldError = NO_ERROR;
  TAcceptShortageNews news;
  // A failed try: the groups are told when the shortage rule says so. Under the kernel's lock.
  // Its note takes memory, which may be what ran out: then it is counted without one (and said
  // with the next report), as nothing of a pass may end this thread, which serves connections
  // too.
  auto failed = [&](TListenerEntry& AEntry, uint32_t ACode, bool ARefused) noexcept {
    std::lock_guard<std::mutex> sg(AEntry.ShortageLock);
    const uint64_t now = Now();
    try {
      AcceptMemoryFault(amShortage);
      // What a report needs is had before the shortage notes the try (and may mark it said).
      std::vector<TAcceptFailureSlotPtr> slots;
      if (told.empty()) slots = AcceptFailureSlots(*AEntry.Endpoint);
      TAcceptShortageNews said;
      if (!AEntry.Shortage.Failed(now, std::to_string(ACode), ARefused, said, nullptr, ShortageResource(ACode)) ||
          !told.empty())
        return;
      news = std::move(said);
      toldError = ACode;
      told = std::move(slots);
    } catch (const std::bad_alloc&) {
      AEntry.Shortage.FailedUnnoted(now, ARefused);
    }
  };
  {
    // The listener's descriptor stays open while the kernel's lock is held.
    std::shared_lock<std::shared_mutex> g(k.Lock);
    auto found = k.ListenersById.find(AListenerId);
    if (found == k.ListenersById.end()) return;
    TListenerEntry& entry = found->second;
    try {
      endpoint = entry.Endpoint;
      limits = endpoint->Timeouts;
      // Room for all it takes in one pass: what it accepted is never lost to an allocation.
      AcceptMemoryFault(amPass);
      accepted.reserve(64);
    } catch (const std::bad_alloc&) {
      // No memory for even that: nothing taken from the queue, where the peers wait.
      PauseListener(ASelf, k, AListenerId, entry);
      failed(entry, ERROR_NOT_ENOUGH_MEMORY, false);
      endpoint.reset();
    }
    const uint32_t room = endpoint ? endpoint->MaxConnections : 0;
    const int lfd = entry.Fd;
    for (int i = 0; endpoint && i < 64; ++i) {
      TAccepted a{};
      socklen_t len = sizeof a.Peer;
      a.Fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&a.Peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (a.Fd < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        // The descriptor is taken before the queue is looked at: a process that has just used
        // its last one fails so with nobody waiting, which is no shortage yet.
        pollfd waiting{lfd, POLLIN, 0};
        const bool shortage = (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) &&
                              ::poll(&waiting, 1, 0) > 0;
        // Nobody waits (or the try failed otherwise): who comes later did not wait.
        if (!shortage) {
          std::lock_guard<std::mutex> sg(entry.ShortageLock);
          entry.Shortage.Drained();
        }
        if (shortage) {
          // Out of descriptors: the listener rests a moment. Said when the shortage begins and
          // then at most once a minute, not at every rest: the groups' servers are told.
          PauseListener(ASelf, k, AListenerId, entry);
          failed(entry, ResourceError(error, ERROR_NOT_ENOUGH_MEMORY), false);
        }
        break;
      }
      // Beyond the limit a connection is closed at once.
      if (static_cast<uint64_t>(endpoint->Connections.load()) + accepted.size() >= room) {
        ::close(a.Fd);
        continue;
      }
      {
        std::lock_guard<std::mutex> sg(entry.ShortageLock);
        entry.Shortage.Accepted();
      }
      accepted.push_back(a);
    }
  }
  // Outside the kernel's lock: a handler may call the layer.
  TellAcceptFailure(told, toldError, news);
  told.clear();
  // Connections accepted that could not be made for want of memory: closed unserved, and the
  // port's shortage (counted as the pass goes, told once it is over).
  uint64_t closedForMemory = 0;
  for (TAccepted& a : accepted) {
    TConnPtr c;
    bool registered = false;
    try {
      AcceptMemoryFault(amConnection);
      c = std::make_shared<TConn>();
      c->Fd = a.Fd;
      c->Endpoint = endpoint;
      c->Limits = limits;
      c->Id = k.NextConnId.fetch_add(1) + 1;
      const int one = 1;
      ::setsockopt(a.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SetAddress(a.Peer, c->Remote, c->RemoteText, c->RemotePort);
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      ::getsockname(a.Fd, reinterpret_cast<sockaddr*>(&local), &len);
      SetAddress(local, c->Local, c->LocalText, c->LocalPort);
      if (endpoint->Secure) {
        const THttpApiTlsEngine* engine = TlsEngine();
        std::shared_ptr<void> context = engine ? TlsContextFor(c->Local) : nullptr;
        if (context) c->Tls = engine->NewSession(context);
        if (!c->Tls) {
          // No certificate serves this endpoint: the peer is cut off.
          ::close(a.Fd);
          continue;
        }
      }
      {
        std::unique_lock<std::shared_mutex> cg(k.ConnLock);
        k.ByConnection.emplace(c->Id, c);
      }
      registered = true;
      endpoint->Connections.fetch_add(1);
      k.Live.fetch_add(1);
      // The first request's head has the head time-out from the accept, as on the TCP servers:
      // a silent or slow peer is not held longer.
      SetDeadline(*c, dlHead, Seconds(c->Limits.HeaderWait));
      TLoop& target = *k.Loops[k.NextLoop.fetch_add(1) % k.Loops.size()];
      c->Loop = &target;
      // Handed over whole or not at all (this loop takes its own after this pass's events).
      {
        std::lock_guard<std::mutex> lg(target.Lock);
        target.Added.push_back(c);
      }
      if (&target != &ASelf) WakeLoop(target);
    } catch (const std::bad_alloc&) {
      if (registered) {
        // Not handed to a loop: it goes as it came.
        {
          std::unique_lock<std::shared_mutex> cg(k.ConnLock);
          k.ByConnection.erase(c->Id);
        }
        endpoint->Connections.fetch_sub(1);
        k.Live.fetch_sub(1);
      }
      ::close(a.Fd);
      ++closedForMemory;
    }
  }
  if (closedForMemory == 0) return;
  {
    std::shared_lock<std::shared_mutex> g(k.Lock);
    auto found = k.ListenersById.find(AListenerId);
    if (found == k.ListenersById.end()) return;
    for (; closedForMemory > 0; --closedForMemory) failed(found->second, ERROR_OUTOFMEMORY, true);
  }
  TellAcceptFailure(told, toldError, news);
}

void CloseDead(TLoop& ALoop) {
  std::vector<TConnPtr> dead;
  {
    std::lock_guard<std::mutex> g(ALoop.Lock);
    dead.swap(ALoop.Dead);
  }
  for (TConnPtr& c : dead) {
    int fd;
    {
      std::lock_guard<std::mutex> g(c->Lock);
      fd = c->Fd;
      c->Fd = -1;
    }
    if (fd >= 0) {
      ::epoll_ctl(ALoop.Epoll, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      c->Endpoint->Connections.fetch_sub(1);
      Kernel().Live.fetch_sub(1);
    }
    ALoop.Conns.erase(c.get());
  }
}

void OnDeadline(TConn& c, TPackets& VPackets) {
  const uint64_t now = Now();
  const uint64_t stall = c.StallAt.load();
  if (stall != 0 && stall <= now && !c.Out.empty()) {
    // The peer takes nothing any more, or far too little: what waits for it is dropped with a
    // reset, so neither end keeps megabytes in its buffers for a peer that does not read.
    const linger abort{1, 0};
    if (c.Fd >= 0) ::setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    EndConn(c, false, VPackets);
    return;
  }
  const uint64_t at = c.DeadlineAt.load();
  if (at == 0 || at > now) return;
  const TDeadline kind = c.DeadlineKind;
  SetDeadline(c, dlNone, 0);
  switch (kind) {
    case dlIdle:
      if (c.State == csHead && c.In.Empty()) EndConn(c, false, VPackets);
      break;
    case dlHead:
      // A peer that said nothing gets nothing; one whose head is late, 408.
      if (c.State == csHead && c.In.Empty() && c.ScanFrom == 0) EndConn(c, false, VPackets);
      else if (c.State == csHead) Refuse(c, 408, VPackets);
      break;
    case dlQueue:
      if (c.State == csQueued) Refuse(c, 503, VPackets);
      break;
    case dlBody:
      if (c.State == csActive && !c.BodyDone) {
        if (c.HeadSent) EndConn(c, false, VPackets);
        else Refuse(c, 408, VPackets);
      }
      break;
    case dlDrain:
      EndConn(c, false, VPackets);
      Kill(c);
      break;
    default:
      break;
  }
}

void Tick(TLoop& ALoop) {
  const uint64_t now = Now();
  TPackets packets;
  for (auto& entry : ALoop.Conns) {
    TConn& c = *entry.second;
    const uint64_t at = c.DeadlineAt.load();
    const uint64_t stall = c.StallAt.load();
    if ((at == 0 || at > now) && (stall == 0 || stall > now)) continue;
    std::lock_guard<std::mutex> g(c.Lock);
    OnDeadline(c, packets);
  }
  PostPackets(packets);
  TKernel& k = Kernel();
  if (ALoop.Accepts && k.PausedListeners.load()) {
    std::shared_lock<std::shared_mutex> g(k.Lock);
    bool still = false;
    for (auto& entry : k.ListenersById) {
      const uint64_t until = entry.second.PausedUntil.load();
      if (until == 0) continue;
      if (until > now) {
        still = true;
        continue;
      }
      entry.second.PausedUntil.store(0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = cListenerTag | entry.first;
      ::epoll_ctl(ALoop.Epoll, EPOLL_CTL_MOD, entry.second.Fd, &ev);
    }
    k.PausedListeners.store(still);
  }
}

void LoopMain(TLoop* ALoop) {
  TLoop& loop = *ALoop;
  ::pthread_setname_np(::pthread_self(), "httpapi io");
  epoll_event events[256];
  uint64_t lastTick = Now();
  while (!loop.Stop.load()) {
    const int n = ::epoll_wait(loop.Epoll, events, 256, cTickMs);
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == 0) {
        uint64_t count;
        while (::read(loop.Wake, &count, sizeof count) > 0) {
        }
        continue;
      }
      if (data & cListenerTag) {
        Accept(loop, data & ~cListenerTag);
        continue;
      }
      auto* c = static_cast<TConn*>(events[i].data.ptr);
      TPackets packets;
      {
        std::lock_guard<std::mutex> g(c->Lock);
        // A report read just before the connection moved to a port's waiters is still served.
        OnReady(*c, events[i].events, packets);
      }
      PostPackets(packets);
    }
    std::vector<TConnPtr> added;
    {
      std::lock_guard<std::mutex> g(loop.Lock);
      added.swap(loop.Added);
    }
    for (const TConnPtr& c : added) AddToLoop(loop, c);
    CloseDead(loop);
    const uint64_t now = Now();
    if (now - lastTick >= static_cast<uint64_t>(cTickMs)) {
      lastTick = now;
      Tick(loop);
      CloseDead(loop);
    }
  }
  // The layer ends: so does every connection.
  {
    std::lock_guard<std::mutex> g(loop.Lock);
    for (TConnPtr& c : loop.Added) loop.Conns.emplace(c.get(), c);
    loop.Added.clear();
  }
  TPackets packets;
  for (auto& entry : loop.Conns) {
    std::lock_guard<std::mutex> g(entry.second->Lock);
    EndConn(*entry.second, false, packets);
  }
  PostPackets(packets);
  CloseDead(loop);
}

}  // namespace

uint32_t StartLoops(TKernel& AKernel) {
  // All of them or none: a listener short of a loop would deal connections to a set nobody
  // waits on, and one without its accepting loop would accept nothing.
  const int count = HttpApiIoShape().Threads;
  uint32_t result = NO_ERROR;
  for (int i = 0; i < count; ++i) {
    auto loop = std::make_unique<TLoop>();
    loop->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->Epoll >= 0) loop->Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (loop->Wake < 0 || ::epoll_ctl(loop->Epoll, EPOLL_CTL_ADD, loop->Wake, &ev) != 0) {
      result = ResourceError(errno, ERROR_NOT_ENOUGH_MEMORY);
      if (loop->Epoll >= 0) ::close(loop->Epoll);
      if (loop->Wake >= 0) ::close(loop->Wake);
      break;
    }
    loop->Accepts = i == 0;
    AKernel.Loops.push_back(std::move(loop));
  }
  for (auto& loop : AKernel.Loops) {
    if (result != NO_ERROR) break;
    try {
      loop->Thread = std::thread(LoopMain, loop.get());
    } catch (const std::system_error& e) {
      result = ResourceError(e.code().value(), ERROR_NO_SYSTEM_RESOURCES);
    }
  }
  if (result != NO_ERROR) StopLoops(AKernel);
  return result;
}

void StopLoops(TKernel& AKernel) {
  for (auto& loop : AKernel.Loops) {
    loop->Stop.store(true);
    WakeLoop(*loop);
  }
  for (auto& loop : AKernel.Loops) {
    if (loop->Thread.joinable()) loop->Thread.join();
    ::close(loop->Epoll);
    ::close(loop->Wake);
  }
  AKernel.Loops.clear();
}

bool WatchListener(TKernel& AKernel, const TEndpointPtr& AEndpoint, const TListener& AListener) {
  if (AKernel.Loops.empty()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = cListenerTag | AListener.Id;
  if (::epoll_ctl(AKernel.Loops[0]->Epoll, EPOLL_CTL_ADD, AListener.Fd, &ev) != 0) return false;
  auto& entry = AKernel.ListenersById[AListener.Id];
  entry.Endpoint = AEndpoint;
  entry.Fd = AListener.Fd;
  entry.PausedUntil.store(0);
  return true;
}

void UnwatchListener(TKernel& AKernel, const TListener& AListener) {
  if (!AKernel.Loops.empty()) ::epoll_ctl(AKernel.Loops[0]->Epoll, EPOLL_CTL_DEL, AListener.Fd, nullptr);
  AKernel.ListenersById.erase(AListener.Id);
}

uint32_t AcceptShortageStopped(HTTP_URL_GROUP_ID AGroup) {
  TKernel& k = Kernel();
  struct TTelling {
    std::vector<TAcceptFailureSlotPtr> Slots;
    uint32_t Code;
    TAcceptShortageNews News;
  };
  std::vector<TTelling> telling;
  {
    std::shared_lock<std::shared_mutex> g(k.Lock);
    auto group = k.Groups.find(AGroup);
    if (group == k.Groups.end()) return ERROR_INVALID_HANDLE;
    const TAcceptFailureSlotPtr slot = group->second->AcceptFailure;
    for (auto& entry : k.ListenersById) {
      const std::vector<TAcceptFailureSlotPtr> slots = AcceptFailureSlots(*entry.second.Endpoint);
      if (std::find(slots.begin(), slots.end(), slot) == slots.end()) continue;
      TAcceptShortageNews news;
      {
        std::lock_guard<std::mutex> sg(entry.second.ShortageLock);
        // A port that routes to other groups too goes on for them, which are still to hear what
        // its shortage cost: this group is told it without taking it from them.
        TAcceptShortage& shortage = entry.second.Shortage;
        if (!(slots.size() == 1 ? shortage.Stopped(Now(), news) : shortage.Left(Now(), news))) continue;
      }
      // The code of the cause it names first.
      const uint32_t code = static_cast<uint32_t>(std::strtoul(news.Causes.front().Text.c_str(), nullptr, 10));
      telling.push_back({{slot}, code, std::move(news)});
    }
  }
  for (const TTelling& t : telling) TellAcceptFailure(t.Slots, t.Code, t.News);
  return NO_ERROR;
}

void SetAcceptMemoryFaults(THttpApiAcceptMemoryStep AStep, int ACount) { gAcceptMemoryFaults[AStep].store(ACount); }

}  // namespace vrn::httpapi

