// The exports of our "httpapi.dll": argument checks, sessions, URL groups and their
// properties, request queues, URL registration with its listening sockets, and the request and
// response calls over the connections of platform/http_server_api_net.cpp.
#include "platform/http_server_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/http_server_api_internal.h"
#include "platform/layer_library.h"
#include "rtl/threads.h"

namespace vrn {

using namespace httpapi;

namespace {

// Request queue handles: a range no socket or port takes.
constexpr uintptr_t cQueueBase = 0x7E000000u;
// Handles run from cQueueBase + 1 to cQueueBase + cQueueSpan, so 0x7E000001 to 0x7EFFFFFF; the
// base itself is not one. IsQueueHandle and HttpCreateRequestQueue must agree on these bounds.
constexpr uintptr_t cQueueSpan = 0x00FFFFFFu;

// Makes server start and stop exclude each other. It is taken before the kernel's lock, and
// HttpTerminate still holds it in StopLoops, after the kernel's lock is gone, so a new start
// cannot overlap the end of the old I/O threads. The mutex is allocated and not freed, so it stays
// usable while static objects are destroyed at exit.
std::mutex& InitLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Exactly 2.0: a caller asking for 1.0 or 2.1 is refused.
bool IsVersion2(const HTTPAPI_VERSION& v) { return v.MajorVersion == 2 && v.MinorVersion == 0; }

// A test of the number alone: true does not mean that the queue exists or is still open. The
// handle kind below uses it to leave other handles to their own layer.
bool IsQueueHandle(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return v > cQueueBase && v <= cQueueBase + cQueueSpan;
}

// Nil for a foreign or closed handle. The shared pointer keeps the queue's record alive after
// CloseQueueHandle has taken it out of the map, so a caller that goes on to use the queue has to
// look at Closed under the queue's own lock.
TQueuePtr FindQueue(HANDLE h) {
  if (!IsQueueHandle(h)) return nullptr;
  TKernel& k = Kernel();
  std::shared_lock<std::shared_mutex> g(k.Lock);
  auto it = k.Queues.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)));
  return it == k.Queues.end() ? nullptr : it->second;
}

// The queue's port and key for an operation's packet.
TCompletionTarget TargetOf(TRequestQueue& AQueue, TOverlapped* AOverlapped) {
  // Key and port are copied when the operation starts, so an association made later does not
  // redirect an operation already under way. Without an overlapped record they keep their
  // defaults, as nothing is to be posted for a blocking call.
  TCompletionTarget t;
  t.Overlapped = AOverlapped;
  if (AOverlapped) {
    t.Key = AQueue.Key.load();
    t.Port = AQueue.Port.load();
  }
  return t;
}

// The queue's requests end: those waiting get 503, those the program holds are cut.
void CloseQueue(const TQueuePtr& AQueue) {
  // The waiting connections are moved out under the queue's lock and dealt with after it. The
  // queue's lock, the connection table's lock and a connection's lock are each held alone here, so
  // this function sets no order between them.
  std::deque<TConnPtr> waiting;
  {
    std::lock_guard<std::mutex> g(AQueue->Lock);
    // Set under the lock that HttpReceiveHttpRequest holds while it tests Closed, so a receiver
    // about to sleep cannot miss the wake-up that follows.
    AQueue->Closed = true;
    waiting.swap(AQueue->Waiting);
  }
  // Every blocked receiver has to return with ERROR_OPERATION_ABORTED, so waking one would not do.
  AQueue->Ready.notify_all();
  // The table holds the requests of all queues. They are copied here and sorted out below, as a
  // connection's Queue is read under that connection's lock.
  std::vector<TConnPtr> held;
  {
    TKernel& k = Kernel();
    std::shared_lock<std::shared_mutex> g(k.ConnLock);
    for (auto& entry : k.ByRequest) held.push_back(entry.second);
  }
  // Packets gather while connection locks are held and are posted after the last of them is
  // released, so a thread woken by a packet does not run into a lock still held here.
  TPackets packets;
  for (const TConnPtr& c : waiting) {
    std::lock_guard<std::mutex> g(c->Lock);
    // The connection may have moved on between the swap and this lock; a 503 is due only while it
    // still waits in a queue.
    if (c->State == csQueued) Refuse(*c, 503, packets);
  }
  for (const TConnPtr& c : held) {
    std::lock_guard<std::mutex> g(c->Lock);
    if (c->Queue == AQueue) EndConn(*c, false, packets);
  }
  PostPackets(packets);
}

// Request queues as handles of the completion-port layer.
bool AssociateQueue(HANDLE AHandle, HANDLE APort, NativeUInt AKey, bool& VOk) {
  // The result tells whether the handle is of this kind at all: on false VOk is left alone and
  // another layer may try. On true the outcome is in VOk, with EBADF as the last error when the
  // queue is gone or the port is nil.
  if (!IsQueueHandle(AHandle)) return false;
  TQueuePtr q = FindQueue(AHandle);
  VOk = q != nullptr && APort != nullptr;
  if (!VOk) {
    SetLastError(EBADF);
    return true;
  }
  // TargetOf reads both for each overlapped call that follows. A second association simply
  // replaces the first.
  q->Key.store(AKey);
  q->Port.store(APort);
  return true;
}

// The entry leaves the map under the exclusive lock, so of two threads closing the same handle one
// finds the queue and the other gets EBADF. As in AssociateQueue, a false result means that the
// handle is not a queue's.
bool CloseQueueHandle(HANDLE AHandle, bool& VOk) {
  if (!IsQueueHandle(AHandle)) return false;
  TQueuePtr q;
  {
    TKernel& k = Kernel();
    std::unique_lock<std::shared_mutex> g(k.Lock);
    auto it = k.Queues.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(AHandle)));
    if (it != k.Queues.end()) {
      q = it->second;
      k.Queues.erase(it);
    }
  }
  VOk = q != nullptr;
  if (!VOk) {
    SetLastError(EBADF);
    return true;
  }
  // Runs after the kernel's lock is released, since it takes the locks of the queue, of the
  // connection table and of single connections. URL groups bound to the queue may still point to
  // it; its Closed flag is what tells them.
  CloseQueue(q);
  return true;
}

const TIocpHandleKind kQueueKind = {&AssociateQueue, &CloseQueueHandle};

// ---------------------------------------------------------------------------------------------
// URLs and listening sockets
// ---------------------------------------------------------------------------------------------

struct TUrlKey {
  // Part of what a port is: HttpAddUrlToUrlGroup lets one port be either http or https, not both.
  bool Secure = false;
  // Stays hkNamed unless the host is "+" or "*". For those two Host stays empty, so comparing kind
  // and host together tells any two registrations apart.
  THostKind HostKind = hkNamed;
  std::string Host;  // lower case
  uint16_t Port = 0;
  std::string Path;  // lower case, ends with "/"
};

bool ParseUrl(const char* AUrl, TUrlKey& VKey) {
  if (!AUrl) return false;
  std::string_view url(AUrl);
  if (StartsText("https://", url)) {
    VKey.Secure = true;
    url.remove_prefix(8);
  } else if (StartsText("http://", url)) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped: "[::1]:8080" gives host "::1" and port "8080". The colons left in
    // the host are what later makes OpenListener choose IPv6.
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket only a port may follow; "[::1]x" is no URL.
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The last colon separates the port, so an IPv6 address has to be written in brackets to get
    // past this branch whole.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '?' || c == '#') return false;
  int portNumber = VKey.Secure ? 443 : 80;
  if (!port.empty() && (!TryStrToInt(port, portNumber) || portNumber < 1 || portNumber > 65535)) return false;
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  VKey.Port = static_cast<uint16_t>(portNumber);
  if (host == "+") VKey.HostKind = hkStrong;
  else if (host == "*") VKey.HostKind = hkWeak;
  else VKey.Host = LowerCase(host);
  // Only there because CookedPath wants it; a path with "?" has been refused above.
  std::string query;
  VKey.Path = LowerCase(CookedPath(path, query));
  // The closing slash makes "/app" and "/app/" the same registration, so a URL added in one form
  // can be removed in the other, and a prefix ends at a whole path segment.
  if (VKey.Path.back() != '/') VKey.Path.push_back('/');
  return true;
}

// Empty until SetHttpApiWildcardAddress sets it, and empty means every IPv4 address. Read and
// written under the kernel's exclusive lock.
std::string& WildcardAddress() {
  static std::string* address = new std::string;
  return *address;
}

// The address a host listens on: "" for every IPv4 address.
std::string ListenAddressOf(const TUrlKey& AKey) {
  if (AKey.HostKind != hkNamed) return WildcardAddress();
  if (AKey.Host == "localhost") return "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, AKey.Host.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY ? WildcardAddress() : AKey.Host;
  if (::inet_pton(AF_INET6, AKey.Host.c_str(), &v6) == 1) return AKey.Host;
  return WildcardAddress();
}

// Fills VListener only on success; on failure no socket is left open. The Id is the caller's to
// set, and the socket is not watched by the I/O threads until WatchListener is called.
uint32_t OpenListener(const std::string& AAddress, uint16_t APort, TListener& VListener) {
  sockaddr_storage addr{};
  socklen_t len;
  int family = AF_INET;
  // A colon occurs in IPv6 addresses and not in IPv4 ones, so it is enough to choose the family.
  if (AAddress.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(APort);
    ::inet_pton(AF_INET6, AAddress.c_str(), &a.sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_port = htons(APort);
    if (AAddress.empty()) a.sin_addr.s_addr = htonl(INADDR_ANY);
    else ::inet_pton(AF_INET, AAddress.c_str(), &a.sin_addr);
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A process at its open-file limit is told so, not that the port is forbidden.
  if (fd < 0) return ResourceError(errno, ERROR_ACCESS_DENIED);
  // On Linux this lets a restarted server bind while old connections of the port are still in
  // TIME_WAIT. A port on which another socket listens still fails with EADDRINUSE.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket off the port's IPv4 side. Without it a listener on "::" would also claim
  // IPv4 and collide with the endpoint's IPv4 listener on the same port.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return ERROR_SHARING_VIOLATION;
    if (error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
    // An address the machine does not have: the caller names it, as a socket's bind would.
    if (error == EADDRNOTAVAIL) return WSAEADDRNOTAVAIL;
    return ERROR_INVALID_PARAMETER;
  }
  VListener.Fd = fd;
  // Any is true only for the empty address. An endpoint whose listener has it needs no further one
  // in EnsureListener.
  VListener.Any = AAddress.empty();
  VListener.Address = AAddress;
  return NO_ERROR;
}

// The watch is taken off before the close: once closed, the descriptor's number may be handed to
// an unrelated file or socket. The entry stays in the endpoint's list, so the caller has to clear
// the list or drop the endpoint.
void CloseListener(TKernel& k, TListener& AListener) {
  UnwatchListener(k, AListener);
  ::close(AListener.Fd);
  AListener.Fd = -1;
}

// Under the kernel's lock: the endpoint listens where AAddress needs it.
uint32_t EnsureListener(TKernel& k, const TEndpointPtr& AEndpoint, const std::string& AAddress) {
  // URLs of one port share sockets: ten paths on "localhost" need one listener on 127.0.0.1.
  for (const TListener& l : AEndpoint->Listeners)
    if (l.Any || l.Address == AAddress) return NO_ERROR;
  TListener listener;
  // Taken from the counter that also numbers sessions, groups and queues; an Id is used up even
  // when the opening fails.
  listener.Id = ++k.NextId;
  if (AAddress.empty() && !AEndpoint->Listeners.empty()) {
    // Every address now: the single-address sockets make room for the one that takes all.
    std::vector<std::string> before;
    for (TListener& l : AEndpoint->Listeners) {
      before.push_back(l.Address);
      CloseListener(k, l);
    }
    AEndpoint->Listeners.clear();
    const uint32_t result = OpenListener("", AEndpoint->Port, listener);
    // The wider socket could not be had, for instance because another process listens on the port.
    // The former addresses are opened again under new Ids, so the URLs registered before go on,
    // while the caller still gets the error for the new one.
    if (result != NO_ERROR) {
      for (const std::string& address : before) {
        TListener again;
        again.Id = ++k.NextId;
        if (OpenListener(address, AEndpoint->Port, again) == NO_ERROR && WatchListener(k, AEndpoint, again))
          AEndpoint->Listeners.push_back(again);
      }
      return result;
    }
  } else {
    const uint32_t result = OpenListener(AAddress, AEndpoint->Port, listener);
    if (result != NO_ERROR) return result;
  }
  // A listener enters the list after its watch is in place, so CloseListener finds both the watch
  // and the socket to undo.
  if (!WatchListener(k, AEndpoint, listener)) {
    ::close(listener.Fd);
    return ERROR_DLL_INIT_FAILED;
  }
  AEndpoint->Listeners.push_back(listener);
  return NO_ERROR;
}

// Under the kernel's lock: the endpoint's limits are the smallest of its groups'.
void RecomputeLimits(TEndpoint& AEndpoint) {
  // Starts at the largest value so that the first group's limits always win the comparison. Groups
  // with idle limits of 120 and 30 seconds on one port give 30 for both: limits belong to the
  // port, as they apply before a request has shown which group it is for.
  TTimeouts t{~0u, ~0u, ~0u, ~0u};
  uint32_t maxConnections = HTTP_LIMIT_INFINITE;
  for (const TRoute& r : AEndpoint.Routes) {
    const TTimeouts& g = r.Group->Timeouts;
    t.EntityBody = std::min(t.EntityBody, g.EntityBody);
    t.RequestQueue = std::min(t.RequestQueue, g.RequestQueue);
    t.IdleConnection = std::min(t.IdleConnection, g.IdleConnection);
    t.HeaderWait = std::min(t.HeaderWait, g.HeaderWait);
    maxConnections = std::min(maxConnections, r.Group->MaxConnections);
  }
  // Without routes nothing has lowered the starting values, so the defaults are used instead.
  AEndpoint.Timeouts = AEndpoint.Routes.empty() ? TTimeouts() : t;
  AEndpoint.MaxConnections = maxConnections;
}

// A group's URLs may lie on several ports, so a change to the group goes over all endpoints. Needs
// the kernel's exclusive lock.
void RecomputeAll(TKernel& k) {
  for (auto& entry : k.Endpoints) RecomputeLimits(*entry.second);
}

// ---------------------------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------------------------

uint32_t HttpInitialize(HTTPAPI_VERSION Version, uint32_t Flags, void*) {
  // At least one of the two flags and no other bit. HTTP_INITIALIZE_CONFIG alone succeeds without
  // starting or counting anything.
  if (!IsVersion2(Version) || Flags == 0 || (Flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) != 0)
    return ERROR_INVALID_PARAMETER;
  if (Flags & HTTP_INITIALIZE_SERVER) {
    std::lock_guard<std::mutex> init(InitLock());
    SetIocpHandleKind(&kQueueKind);
    TKernel& k = Kernel();
    std::unique_lock<std::shared_mutex> g(k.Lock);
    // The first start makes the I/O threads; one that cannot leaves the layer as it was.
    if (k.ServerInits == 0)
      if (const uint32_t result = StartLoops(k); result != NO_ERROR) return result;
    // Counted only after a successful start. Each success has to be matched by an HttpTerminate
    // with the same flag: after two starts and one stop the server still runs.
    ++k.ServerInits;
  }
  return NO_ERROR;
}

uint32_t HttpTerminate(uint32_t Flags, void*) {
  if (Flags == 0 || (Flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)) != 0) return ERROR_INVALID_PARAMETER;
  if (!(Flags & HTTP_INITIALIZE_SERVER)) return NO_ERROR;
  // Held to the end of the function, so an HttpInitialize on another thread waits until the old
  // I/O threads have stopped.
  std::lock_guard<std::mutex> init(InitLock());
  TKernel& k = Kernel();
  std::vector<TQueuePtr> queues;
  {
    std::unique_lock<std::shared_mutex> g(k.Lock);
    // A stop without a start is an error, which also keeps the count from going below zero.
    if (k.ServerInits == 0) return ERROR_INVALID_PARAMETER;
    if (--k.ServerInits > 0) return NO_ERROR;
    for (auto& entry : k.Endpoints)
      for (TListener& l : entry.second->Listeners) CloseListener(k, l);
    // The queues are copied out because the map is cleared here, while CloseQueue runs after this
    // lock is released. From then on every old queue handle, session and group Id is unknown.
    for (auto& entry : k.Queues) queues.push_back(entry.second);
    k.Endpoints.clear();
    k.Queues.clear();
    k.Groups.clear();
    k.Sessions.clear();
  }
  for (const TQueuePtr& q : queues) CloseQueue(q);
  // Nothing accepts any more; the I/O threads end every connection they hold.
  StopLoops(k);
  return NO_ERROR;
}

// Call it with the kernel's lock held: the count changes under that lock.
bool ServerReady(TKernel& k) { return k.ServerInits > 0; }

uint32_t HttpCreateServerSession(HTTPAPI_VERSION Version, HTTP_SERVER_SESSION_ID* pServerSessionId, uint32_t) {
  if (!IsVersion2(Version) || !pServerSessionId) return ERROR_INVALID_PARAMETER;
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  if (!ServerReady(k)) return ERROR_DLL_INIT_FAILED;
  *pServerSessionId = ++k.NextId;
  // A session is just an entry with its bandwidth limit, which starts as unlimited and is replaced
  // by HttpSetServerSessionProperty.
  k.Sessions.emplace(*pServerSessionId, HTTP_LIMIT_INFINITE);
  return NO_ERROR;
}

uint32_t HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, HTTP_URL_GROUP_ID* pUrlGroupId, uint32_t) {
  if (!pUrlGroupId) return ERROR_INVALID_PARAMETER;
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  if (!k.Sessions.count(ServerSessionId)) return ERROR_INVALID_HANDLE;
  // Shared, because each route of the group holds it as well as the table of groups.
  auto group = std::make_shared<TUrlGroup>();
  group->Id = ++k.NextId;
  group->Session = ServerSessionId;
  k.Groups.emplace(group->Id, group);
  *pUrlGroupId = group->Id;
  return NO_ERROR;
}

uint32_t HttpCreateRequestQueue(HTTPAPI_VERSION Version, const char* pName, void* pSecurityAttributes,
                                uint32_t Flags, HANDLE* pReqQueueHandle) {
  if (!IsVersion2(Version) || !pReqQueueHandle) return ERROR_INVALID_PARAMETER;
  // Only unnamed queues are offered. Any name pointer counts as a name, even one to an empty
  // string.
  if (pName || pSecurityAttributes || Flags != 0) return ERROR_NOT_SUPPORTED;
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  if (!ServerReady(k)) return ERROR_DLL_INIT_FAILED;
  auto queue = std::make_shared<TRequestQueue>();
  // The remainder is 0 to cQueueSpan - 1, so with the 1 added the handle stays within
  // IsQueueHandle's range: Id 7 gives 0x7E000008. After the counter has gone round the span,
  // handles still in use are skipped.
  do queue->Handle = static_cast<uint32_t>(cQueueBase + 1 + (++k.NextId % cQueueSpan));
  while (k.Queues.count(queue->Handle));
  k.Queues.emplace(queue->Handle, queue);
  *pReqQueueHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(queue->Handle));
  return NO_ERROR;
}

// Nil when the record is missing or shorter than T; a longer one is accepted and the rest of it
// ignored. Callers turn nil into ERROR_INVALID_PARAMETER before they touch a field.
template <class T>
const T* Record(const void* AInfo, uint32_t ALength) {
  return AInfo && ALength >= sizeof(T) ? static_cast<const T*>(AInfo) : nullptr;
}

uint32_t HttpSetServerSessionProperty(HTTP_SERVER_SESSION_ID ServerSessionId, uint32_t Property,
                                      const void* pPropertyInformation, uint32_t PropertyInformationLength) {
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  auto it = k.Sessions.find(ServerSessionId);
  if (it == k.Sessions.end()) return ERROR_INVALID_HANDLE;
  if (Property != HttpServerQosProperty) return ERROR_INVALID_PARAMETER;
  const auto* qos = Record<HTTP_QOS_SETTING_INFO>(pPropertyInformation, PropertyInformationLength);
  // A session takes a bandwidth limit only; a connection limit is a property of a URL group.
  if (!qos || !qos->QosSetting || qos->QosType != HttpQosSettingTypeBandwidth) return ERROR_INVALID_PARAMETER;
  it->second = static_cast<const HTTP_BANDWIDTH_LIMIT_INFO*>(qos->QosSetting)->MaxBandwidth;
  return NO_ERROR;
}

uint32_t HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, uint32_t Property, const void* pPropertyInformation,
                                 uint32_t PropertyInformationLength) {
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  auto it = k.Groups.find(UrlGroupId);
  if (it == k.Groups.end()) return ERROR_INVALID_HANDLE;
  TUrlGroup& group = *it->second;
  switch (Property) {
    case HttpServerBindingProperty: {
      const auto* info = Record<HTTP_BINDING_INFO>(pPropertyInformation, PropertyInformationLength);
      if (!info) return ERROR_INVALID_PARAMETER;
      // Present clear unbinds the group, and the handle in the record is then not looked at.
      if (!info->Flags.Present) {
        group.Queue.reset();
        return NO_ERROR;
      }
      if (!IsQueueHandle(info->RequestQueueHandle)) return ERROR_INVALID_HANDLE;
      // Searched here and not through FindQueue, which would lock the kernel's lock again on this
      // thread; std::shared_mutex does not allow that.
      auto q = k.Queues.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->RequestQueueHandle)));
      if (q == k.Queues.end()) return ERROR_INVALID_HANDLE;
      group.Queue = q->second;
      return NO_ERROR;
    }
    case HttpServerTimeoutsProperty: {
      const auto* info = Record<HTTP_TIMEOUT_LIMIT_INFO>(pPropertyInformation, PropertyInformationLength);
      if (!info) return ERROR_INVALID_PARAMETER;
      // Starts from the defaults and not from the group's present limits. Each call therefore sets
      // all four: a field left 0, or Present clear, brings the default back even if an earlier
      // call had set something else.
      TTimeouts t;
      if (info->Flags.Present) {
        // 0 keeps a limit's default.
        auto pick = [](uint16_t v, uint32_t ADefault) { return v == 0 ? ADefault : static_cast<uint32_t>(v); };
        t.EntityBody = pick(info->EntityBody, t.EntityBody);
        t.RequestQueue = pick(info->RequestQueue, t.RequestQueue);
        t.IdleConnection = pick(info->IdleConnection, t.IdleConnection);
        t.HeaderWait = pick(info->HeaderWait, t.HeaderWait);
      }
      group.Timeouts = t;
      RecomputeAll(k);
      return NO_ERROR;
    }
    case HttpServerQosProperty: {
      const auto* qos = Record<HTTP_QOS_SETTING_INFO>(pPropertyInformation, PropertyInformationLength);
      if (!qos || !qos->QosSetting) return ERROR_INVALID_PARAMETER;
      if (qos->QosType == HttpQosSettingTypeConnectionLimit) {
        const auto* limit = static_cast<const HTTP_CONNECTION_LIMIT_INFO*>(qos->QosSetting);
        // Present clear lifts the limit. The endpoints keep their own copy of the smallest one,
        // hence the recomputation that follows.
        group.MaxConnections = limit->Flags.Present ? limit->MaxConnections : HTTP_LIMIT_INFINITE;
        RecomputeAll(k);
        return NO_ERROR;
      }
      return qos->QosType == HttpQosSettingTypeBandwidth ? NO_ERROR : ERROR_INVALID_PARAMETER;
    }
    case HttpServerLoggingProperty: {
      const auto* info = Record<HTTP_LOGGING_INFO>(pPropertyInformation, PropertyInformationLength);
      if (!info) return ERROR_INVALID_PARAMETER;
      if (!info->Flags.Present) {
        group.Log.reset();
        return NO_ERROR;
      }
      if (info->Format != 0) return ERROR_NOT_SUPPORTED;
      if (!info->DirectoryName || info->DirectoryNameLength == 0) return ERROR_INVALID_PARAMETER;
      // The names come with a length and need not end with a zero, so they are copied by length.
      std::string directory(info->DirectoryName, info->DirectoryNameLength);
      // Created now, so a directory that cannot be made fails this call and not the later writing
      // of a log line.
      if (!ForceDirectories(directory)) return ERROR_ACCESS_DENIED;
      std::string software = info->SoftwareName ? std::string(info->SoftwareName, info->SoftwareNameLength) : "";
      group.Log = std::make_shared<TLogWriter>(IncludeTrailingPathDelimiter(directory), software, info->Fields,
                                               (info->LoggingFlags & 1) != 0);
      return NO_ERROR;
    }
    case HttpServerAuthenticationProperty: {
      const auto* info = Record<HTTP_SERVER_AUTHENTICATION_INFO>(pPropertyInformation, PropertyInformationLength);
      if (!info) return ERROR_INVALID_PARAMETER;
      // Basic is the one scheme looked at. Others asked for in AuthSchemes are passed over without
      // an error, and Present clear turns Basic off.
      group.Basic = info->Flags.Present && (info->AuthSchemes & HTTP_AUTH_ENABLE_BASIC) != 0;
      return NO_ERROR;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

uint32_t HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl,
                              HTTP_URL_CONTEXT UrlContext, uint32_t) {
  TUrlKey key;
  if (!ParseUrl(pFullyQualifiedUrl, key)) return ERROR_INVALID_PARAMETER;
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  auto group = k.Groups.find(UrlGroupId);
  if (group == k.Groups.end()) return ERROR_INVALID_HANDLE;
  // The index operator creates an empty entry for a new port, and the reference points into the
  // map. Every failure after this has to erase a fresh entry, or a nil endpoint would stay behind
  // and RecomputeAll would dereference it.
  TEndpointPtr& endpoint = k.Endpoints[key.Port];
  const bool fresh = endpoint == nullptr;
  if (fresh) {
    endpoint = std::make_shared<TEndpoint>();
    endpoint->Port = key.Port;
    endpoint->Secure = key.Secure;
  } else {
    if (endpoint->Secure != key.Secure) return ERROR_INVALID_PARAMETER;
    // Looked for among the routes of all groups, so two groups cannot share one URL. The same path
    // under "+" and under a host name is two different routes.
    for (const TRoute& r : endpoint->Routes)
      if (r.HostKind == key.HostKind && r.Host == key.Host && r.Path == key.Path) return ERROR_ALREADY_EXISTS;
  }
  // The socket comes before the route, so a URL whose address cannot be listened on leaves no
  // route behind.
  const uint32_t result = EnsureListener(k, endpoint, ListenAddressOf(key));
  if (result != NO_ERROR) {
    if (fresh) k.Endpoints.erase(key.Port);
    return result;
  }
  TRoute route;
  route.Url = pFullyQualifiedUrl;
  route.HostKind = key.HostKind;
  route.Host = key.Host;
  route.Path = key.Path;
  // The route keeps its group alive and reads the group's properties through it, so later changes
  // to the group reach routes already added.
  route.Group = group->second;
  route.Context = UrlContext;
  endpoint->Routes.push_back(std::move(route));
  RecomputeLimits(*endpoint);
  return NO_ERROR;
}

uint32_t HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, const char* pFullyQualifiedUrl, uint32_t) {
  TUrlKey key;
  if (!ParseUrl(pFullyQualifiedUrl, key)) return ERROR_INVALID_PARAMETER;
  TKernel& k = Kernel();
  std::unique_lock<std::shared_mutex> g(k.Lock);
  if (!k.Groups.count(UrlGroupId)) return ERROR_INVALID_HANDLE;
  auto found = k.Endpoints.find(key.Port);
  if (found == k.Endpoints.end()) return ERROR_FILE_NOT_FOUND;
  TEndpoint& endpoint = *found->second;
  auto& routes = endpoint.Routes;
  auto it = std::find_if(routes.begin(), routes.end(), [&](const TRoute& r) {
    return r.Group->Id == UrlGroupId && r.HostKind == key.HostKind && r.Host == key.Host && r.Path == key.Path;
  });
  if (it == routes.end()) return ERROR_FILE_NOT_FOUND;
  routes.erase(it);
  if (routes.empty()) {
    // The sockets are closed while the entry still exists, since endpoint is a reference to what
    // the map holds; erasing comes last.
    for (TListener& l : endpoint.Listeners) CloseListener(k, l);
    k.Endpoints.erase(found);
  } else {
    // The removed group may have had the smallest limits, so the others may get longer ones now.
    // The sockets stay as they are while the port has routes.
    RecomputeLimits(endpoint);
  }
  return NO_ERROR;
}

uint32_t HttpReceiveHttpRequest(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t,
                                HTTP_REQUEST_V2* pRequestBuffer, uint32_t RequestBufferLength,
                                uint32_t* pBytesReturned, TOverlapped* pOverlapped) {
  // Only the blocking receive of the next request is offered, not one for a given request or
  // through a port.
  if (RequestId != HTTP_NULL_ID || pOverlapped) return ERROR_NOT_SUPPORTED;
  if (!pRequestBuffer || reinterpret_cast<uintptr_t>(pRequestBuffer) % alignof(HTTP_REQUEST_V2) != 0 ||
      RequestBufferLength < sizeof(HTTP_REQUEST_V2))
    return ERROR_INVALID_PARAMETER;
  TQueuePtr q = FindQueue(RequestQueueHandle);
  if (!q) return ERROR_INVALID_HANDLE;
  for (;;) {
    TConnPtr c;
    {
      std::unique_lock<std::mutex> g(q->Lock);
      // The condition is tested again after each wake-up, since another receiver may have taken
      // the request first. A closed queue wins over waiting requests.
      q->Ready.wait(g, [&] { return q->Closed || !q->Waiting.empty(); });
      if (q->Closed) return ERROR_OPERATION_ABORTED;
      c = std::move(q->Waiting.front());
      q->Waiting.pop_front();
    }
    TPackets packets;
    uint32_t result = NO_ERROR;
    {
      std::lock_guard<std::mutex> g(c->Lock);
      // The queue's lock was released before the connection's was taken. In between the connection
      // may have ended or been refused, so a stale entry is dropped and the loop waits for the
      // next one.
      if (c->State != csQueued || c->Queue != q) continue;
      const size_t size = RequestLayoutSize(*c);
      // Reported also when the buffer is too small, so the caller learns the size to use for later
      // requests.
      if (pBytesReturned) *pBytesReturned = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
      if (size > RequestBufferLength) {
        // Not offered again: the peer is told its head was too large for the server.
        c->State = csActive;
        Refuse(*c, 431, packets);
        result = ERROR_MORE_DATA;
      } else {
        LayOutRequest(*c, pRequestBuffer);
        c->State = csActive;
        // The program has the request now, so no deadline runs until it asks for the body;
        // HttpReceiveRequestEntityBody then starts the one for the body.
        SetDeadline(*c, dlNone, 0);
      }
    }
    PostPackets(packets);
    return result;
  }
}

uint32_t HttpReceiveRequestEntityBody(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                      void* pEntityBuffer, uint32_t EntityBufferLength, uint32_t* pBytesReturned,
                                      TOverlapped* pOverlapped) {
  // Cleared first, so each failure below reports no bytes; an overlapped caller also sees 0 here
  // and gets its count with the completion.
  if (pBytesReturned) *pBytesReturned = 0;
  if (!pEntityBuffer || EntityBufferLength == 0) return ERROR_INVALID_PARAMETER;
  TConnPtr c = FindRequest(RequestId);
  if (!c) return ERROR_CONNECTION_INVALID;
  TPackets packets;
  std::unique_lock<std::mutex> g(c->Lock);
  // FindRequest ran without this lock, and a connection carries one request after another. By now
  // the request may be over and the connection may serve the next one, so the Id is compared
  // again.
  if (c->RequestId != RequestId || c->Ended) return ERROR_CONNECTION_INVALID;
  if (!c->Queue || c->Queue->Handle != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RequestQueueHandle)))
    return ERROR_INVALID_HANDLE;
  // A connection has one Recv record, so a second receive while one is pending is refused and not
  // queued.
  if ((c->State != csActive && c->State != csOpaque) || c->RecvPending) return ERROR_INVALID_PARAMETER;
  const TCompletionTarget target = TargetOf(*c->Queue, pOverlapped);
  if (c->State == csActive) {
    // The peer waits for this line before it sends its body, so it goes out when the program first
    // asks for the body. Once the response head is out an interim answer would come too late, and
    // it is skipped.
    if (c->ContinueDue && !c->HeadSent) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SendBytes(*c, kContinue, 0, nullptr, TCompletionTarget{}, packets);
    }
    c->ContinueDue = false;
    // The time for the body starts with the first receive, not with the request's arrival, and
    // while BodyTimed is set further receives do not extend it. The limit is in seconds and the
    // deadline in milliseconds: 120 becomes 120000, computed in 64 bits so that large limits do
    // not overflow.
    if (!c->BodyDone && !c->BodyTimed) {
      c->BodyTimed = true;
      SetDeadline(*c, dlBody, uint64_t(c->Limits.EntityBody) * 1000);
    }
  }
  if (c->State == csOpaque) {
    // An upgraded stream read through the port is served by the port's waiters; a blocking
    // reader has no waiter to count on.
    if (pOverlapped) ServeOnPort(*c, target.Port, packets);
    else ServeOnLoop(*c, packets);
  }
  TReceive& r = c->Recv;
  // Clears what the previous receive left, above all Done, which the blocking wait below tests.
  r = TReceive{};
  r.Buffer = static_cast<char*>(pEntityBuffer);
  r.Length = EntityBufferLength;
  r.Fill = (Flags & HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER) != 0;
  r.Overlapped = target.Overlapped;
  r.Port = target.Port;
  r.Key = target.Key;
  // Set before ServeReceive, which may complete the receive at once from bytes that have already
  // arrived.
  c->RecvPending = true;
  ServeReceive(*c, packets);
  if (pOverlapped) {
    // A receive that completed at once is returned by the thread that serves the stream.
    TIocpSourceHold hold = packets.empty() ? nullptr : c->Attached;
    // Attached was copied into hold while the lock was still held; after this line other threads
    // may change the connection.
    g.unlock();
    PostPackets(hold, packets);
    return ERROR_IO_PENDING;
  }
  // The wait gives up the connection's lock, so the I/O threads can fill the buffer meanwhile.
  // Changed is also signalled for other events, hence the test of Done.
  c->Changed.wait(g, [&] { return r.Done; });
  // Result and count are taken before the unlock, as the next receive resets the record.
  const uint32_t result = r.Result;
  if (pBytesReturned) *pBytesReturned = r.Got;
  g.unlock();
  PostPackets(packets);
  return result;
}

// A nil text has no line break, so optional fields can be passed without a test of their own.
bool HasLineBreak(const char* AText, size_t ALength) {
  return AText && (std::memchr(AText, '\r', ALength) || std::memchr(AText, '\n', ALength));
}

// The response head, or false for a record that would put a line break into it (a header
// that could smuggle a second response).
bool BuildHead(const TConn& c, const HTTP_RESPONSE_V2& R, uint32_t AFlags, size_t ABodyLength, bool AOpaque,
               std::string& VHead, bool& VKeepAlive) {
  // VHead is appended to and should come in empty. After a false result it may hold part of a head
  // and must not be sent. The connection's lock has to be held, as the request's state decides on
  // keep-alive.
  const HTTP_RESPONSE_HEADERS& h = R.Headers;
  if (HasLineBreak(R.pReason, R.ReasonLength)) return false;
  if (h.UnknownHeaderCount > 0 && !h.pUnknownHeaders) return false;
  std::string& s = VHead;
  s.reserve(256);
  // A version left zero is sent as HTTP/1.1; only the major number is tested, and the minor is
  // then replaced with it.
  const uint16_t major = R.Version.MajorVersion == 0 ? 1 : R.Version.MajorVersion;
  const uint16_t minor = R.Version.MajorVersion == 0 ? 1 : R.Version.MinorVersion;
  s += "HTTP/" + std::to_string(major) + "." + std::to_string(minor) + " " + std::to_string(R.StatusCode) + " ";
  if (R.pReason) s.append(R.pReason, R.ReasonLength);
  s += "\r\n";
  bool connectionGiven = false;
  bool closeGiven = false;
  auto line = [&](std::string_view AName, const char* AValue, size_t ALength) {
    s.append(AName);
    s += ": ";
    s.append(AValue, ALength);
    s += "\r\n";
  };
  // A Connection header of the program stops this function from adding its own. If its value
  // contains "close", the connection also ends after the response.
  auto noteConnection = [&](const char* AValue, size_t ALength) {
    connectionGiven = true;
    if (ContainsText(std::string_view(AValue, ALength), "close")) closeGiven = true;
  };
  for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
    const HTTP_KNOWN_HEADER& k = h.KnownHeaders[id];
    if (k.RawValueLength == 0 || !k.pRawValue) continue;
    if (HasLineBreak(k.pRawValue, k.RawValueLength)) return false;
    line(KnownResponseHeaderName(id), k.pRawValue, k.RawValueLength);
    if (id == HttpHeaderConnection) noteConnection(k.pRawValue, k.RawValueLength);
  }
  for (uint16_t i = 0; i < h.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = h.pUnknownHeaders[i];
    // A colon inside a name would end the name early on the wire and turn the rest into its value.
    // A nil value is allowed and sent as an empty one.
    if (!u.pName || u.NameLength == 0 || HasLineBreak(u.pName, u.NameLength) ||
        HasLineBreak(u.pRawValue, u.RawValueLength) || std::memchr(u.pName, ':', u.NameLength))
      return false;
    line(std::string_view(u.pName, u.NameLength), u.pRawValue ? u.pRawValue : "", u.pRawValue ? u.RawValueLength : 0);
    // Trimmed for the comparison, so a name with trailing blanks still counts as the Connection
    // header.
    if (SameText(TrimRight(std::string_view(u.pName, u.NameLength)), "Connection"))
      noteConnection(u.pRawValue ? u.pRawValue : "", u.pRawValue ? u.RawValueLength : 0);
  }
  VKeepAlive = false;
  // An opaque head goes out just as the program gave it: no date, length or connection line is
  // added, as the stream stops being HTTP after it.
  if (!AOpaque) {
    const bool lengthGiven = h.KnownHeaders[HttpHeaderContentLength].RawValueLength > 0;
    if (h.KnownHeaders[2].RawValueLength == 0) s += "Date: " + HttpDateText() + "\r\n";
    const uint16_t status = R.StatusCode;
    // By the HTTP standard these answers have no body, so they need neither a length nor a close
    // to mark its end.
    const bool noBody = status < 200 || status == 204 || status == 304;
    bool delimitedByClose = false;
    // Something must tell the peer where the body ends. If all of it is here, its size does:
    // chunks of 5 and 7 bytes give "Content-Length: 12". If more is to follow and the program gave
    // no length, the closing of the connection does, which rules out keep-alive.
    if (!noBody && !lengthGiven) {
      if (AFlags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) delimitedByClose = true;
      else s += "Content-Length: " + std::to_string(ABodyLength) + "\r\n";
    }
    // The connection carries another request only when this one's body was read whole.
    VKeepAlive = c.Head.KeepAlive && c.BodyDone && !(AFlags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) &&
                 !delimitedByClose && !closeGiven;
    // HTTP/1.1 peers take a connection as lasting unless told otherwise, HTTP/1.0 peers the
    // opposite, so keep-alive is spelled out only for minor version 0.
    if (!VKeepAlive && !connectionGiven) s += "Connection: close\r\n";
    else if (VKeepAlive && c.Head.Minor == 0 && !connectionGiven) s += "Connection: keep-alive\r\n";
  }
  s += "\r\n";
  return true;
}

// An event stream (text/event-stream): an answer that never ends by itself.
bool IsEventStream(const HTTP_RESPONSE_HEADERS& AHeaders) {
  // A comparison of the beginning, so "text/event-stream; charset=utf-8" counts too.
  auto eventStream = [](const char* AValue, size_t ALength) {
    return AValue && StartsText("text/event-stream", TrimLeft(std::string_view(AValue, ALength)));
  };
  const HTTP_KNOWN_HEADER& type = AHeaders.KnownHeaders[HttpHeaderContentType];
  // The known header decides when it is set; otherwise the first Content-Type among the unknown
  // ones does.
  if (type.RawValueLength > 0) return eventStream(type.pRawValue, type.RawValueLength);
  for (uint16_t i = 0; i < AHeaders.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = AHeaders.pUnknownHeaders[i];
    if (u.pName && SameText(TrimRight(std::string_view(u.pName, u.NameLength)), "Content-Type"))
      return eventStream(u.pRawValue, u.RawValueLength);
  }
  return false;
}

// Only chunks held in memory (type 0) are accepted. An empty chunk may have a nil buffer. The
// total is meant for use after a true result; on false it covers just the chunks before the bad
// one.
bool ChunksValid(uint16_t ACount, const HTTP_DATA_CHUNK* AChunks, size_t& VTotal) {
  VTotal = 0;
  if (ACount > 0 && !AChunks) return false;
  for (uint16_t i = 0; i < ACount; ++i) {
    if (AChunks[i].DataChunkType != 0) return false;
    if (AChunks[i].FromMemory.BufferLength > 0 && !AChunks[i].FromMemory.pBuffer) return false;
    VTotal += AChunks[i].FromMemory.BufferLength;
  }
  return true;
}

// Takes a send's log data: the log line of the request is written when it completes.
void NoteLogData(TConn& c, const HTTP_LOG_FIELDS_DATA* ALogData) {
  // Log data may come with any send of the response. A send without it keeps what an earlier one
  // gave, and an empty user name does not wipe a stored one.
  if (!ALogData) return;
  c.LogIt = true;
  if (ALogData->UserName && ALogData->UserNameLength > 0) c.LogUser.assign(ALogData->UserName, ALogData->UserNameLength);
}

// After a send: the request's end, when the flags say so.
void AfterSend(TConn& c, uint32_t AFlags, TPackets& VPackets) {
  // The send itself may have ended the connection, and then there is nothing left to finish.
  if (c.Ended) return;
  // Tested first, so disconnecting wins even when more data is announced. The log line is written
  // before the connection ends, and Logged keeps it from being written twice.
  if (AFlags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) {
    c.ResponseDone = true;
    if (!c.Logged) LogRequest(c);
    EndConn(c, true, VPackets);
  } else if (c.State == csActive && !(AFlags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA)) {
    FinishRequest(c, VPackets);
  }
}

// The common end of both send calls: it releases the connection's lock, which the caller must
// hold, and posts the packets after that. The caller must not touch the connection's state
// afterwards.
uint32_t Finish(TConn& c, std::unique_lock<std::mutex>& g, uint32_t AResult, TOverlapped* AOverlapped,
                TPackets& VPackets, uint32_t* pBytesSent, size_t ABytes) {
  if (AResult == NO_ERROR && !AOverlapped && pBytesSent) *pBytesSent = static_cast<uint32_t>(ABytes);
  // A blocking sender never waits for its peer: what the socket does not take is queued (the
  // connection reads nothing more while too much is, and ends when that lasts).
  TIocpSourceHold hold = VPackets.empty() ? nullptr : c.Attached;
  g.unlock();
  PostPackets(hold, VPackets);
  // An overlapped send reports success as pending even when its packet has already been posted, so
  // the caller waits for the completion in every successful case.
  if (AResult == NO_ERROR && AOverlapped) return ERROR_IO_PENDING;
  return AResult;
}

uint32_t HttpSendHttpResponse(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                              const HTTP_RESPONSE_V2* pHttpResponse, void*, uint32_t* pBytesSent, void*, uint32_t,
                              TOverlapped* pOverlapped, const HTTP_LOG_FIELDS_DATA* pLogData) {
  if (pBytesSent) *pBytesSent = 0;
  if (!pHttpResponse || pHttpResponse->StatusCode < 100 || pHttpResponse->StatusCode > 999)
    return ERROR_INVALID_PARAMETER;
  size_t bodyLength = 0;
  if (!ChunksValid(pHttpResponse->EntityChunkCount, pHttpResponse->pEntityChunks, bodyLength))
    return ERROR_INVALID_PARAMETER;
  TConnPtr c = FindRequest(RequestId);
  if (!c) return ERROR_CONNECTION_INVALID;
  TPackets packets;
  std::unique_lock<std::mutex> g(c->Lock);
  // The same second look as in HttpReceiveRequestEntityBody: the request may have ended before the
  // lock was taken.
  if (c->RequestId != RequestId || c->Ended) return ERROR_CONNECTION_INVALID;
  if (!c->Queue || c->Queue->Handle != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RequestQueueHandle)))
    return ERROR_INVALID_HANDLE;
  // One head for each request; what follows goes through HttpSendResponseEntityBody.
  if (c->State != csActive || c->HeadSent) return ERROR_INVALID_PARAMETER;
  // The flag counts only together with status 101. With any other status the response is treated
  // as ordinary HTTP.
  const bool opaque = (Flags & HTTP_SEND_RESPONSE_FLAG_OPAQUE) && pHttpResponse->StatusCode == 101;
  std::string head;
  bool keepAlive = false;
  // Built before any state changes, so after a refused record the request is still unanswered and
  // the program can send another response.
  if (!BuildHead(*c, *pHttpResponse, Flags, bodyLength, opaque, head, keepAlive)) return ERROR_INVALID_PARAMETER;
  c->HeadSent = true;
  c->Status = pHttpResponse->StatusCode;
  c->KeepAlive = keepAlive;
  // Sent in pieces until the connection ends, an event stream ends with the peer's sending.
  c->EndsWithPeer = !opaque && (Flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) && IsEventStream(pHttpResponse->Headers);
  NoteLogData(*c, pLogData);
  // A HEAD request's answer has the body's length and no body.
  const bool headOnly = c->Head.Verb == 5;
  // Head and chunks go out in one call. For a HEAD request the chunks are left out, while the head
  // has already been built with their full length.
  const uint32_t result =
      SendBytes(*c, head, headOnly ? 0 : pHttpResponse->EntityChunkCount, pHttpResponse->pEntityChunks,
                TargetOf(*c->Queue, pOverlapped), packets);
  if (result == NO_ERROR) {
    if (opaque) {
      c->State = csOpaque;
      SetDeadline(*c, dlNone, 0);
      if (Flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) EndConn(*c, true, packets);
    } else {
      AfterSend(*c, Flags, packets);
      // The peer may have ended its sending before the answer began.
      if (c->EndsWithPeer) Pump(*c, packets);
    }
  }
  // The count includes the head: a head of 120 bytes and a body of 500 give 620.
  // HttpSendResponseEntityBody counts body bytes only.
  return Finish(*c, g, result, pOverlapped, packets, pBytesSent, head.size() + (headOnly ? 0 : bodyLength));
}

uint32_t HttpSendResponseEntityBody(HANDLE RequestQueueHandle, HTTP_REQUEST_ID RequestId, uint32_t Flags,
                                    uint16_t EntityChunkCount, const HTTP_DATA_CHUNK* pEntityChunks,
                                    uint32_t* pBytesSent, void*, uint32_t, TOverlapped* pOverlapped,
                                    const HTTP_LOG_FIELDS_DATA* pLogData) {
  if (pBytesSent) *pBytesSent = 0;
  size_t bodyLength = 0;
  if (!ChunksValid(EntityChunkCount, pEntityChunks, bodyLength)) return ERROR_INVALID_PARAMETER;
  TConnPtr c = FindRequest(RequestId);
  if (!c) return ERROR_CONNECTION_INVALID;
  TPackets packets;
  std::unique_lock<std::mutex> g(c->Lock);
  if (c->RequestId != RequestId || c->Ended) return ERROR_CONNECTION_INVALID;
  if (!c->Queue || c->Queue->Handle != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RequestQueueHandle)))
    return ERROR_INVALID_HANDLE;
  // An upgraded stream may be written at any time. An HTTP response takes body data only after its
  // head and before its end.
  if (c->State != csOpaque && (c->State != csActive || !c->HeadSent || c->ResponseDone))
    return ERROR_INVALID_PARAMETER;
  NoteLogData(*c, pLogData);
  const bool headOnly = c->State == csActive && c->Head.Verb == 5;
  // A call with no chunks is valid: without the more-data flag it just ends the response through
  // AfterSend.
  const uint32_t result = SendBytes(*c, std::string_view(), headOnly ? 0 : EntityChunkCount, pEntityChunks,
                                    TargetOf(*c->Queue, pOverlapped), packets);
  if (result == NO_ERROR) {
    if (c->State == csOpaque) {
      if (Flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) EndConn(*c, true, packets);
    } else {
      AfterSend(*c, Flags, packets);
    }
  }
  return Finish(*c, g, result, pOverlapped, packets, pBytesSent, headOnly ? 0 : bodyLength);
}

uint32_t HttpWaitForDisconnect(HANDLE RequestQueueHandle, HTTP_CONNECTION_ID ConnectionId, TOverlapped* pOverlapped) {
  TQueuePtr q = FindQueue(RequestQueueHandle);
  if (!q) return ERROR_INVALID_HANDLE;
  TConnPtr c = FindConnection(ConnectionId);
  if (!c) return ERROR_CONNECTION_INVALID;
  std::unique_lock<std::mutex> g(c->Lock);
  // A connection already over is an error and not an immediate completion, so an overlapped caller
  // gets no packet for it.
  if (c->Ended) return ERROR_CONNECTION_INVALID;
  const TCompletionTarget target = TargetOf(*q, pOverlapped);
  if (pOverlapped) {
    // Several waiters may stand on one connection. Port and key are stored with each, as they were
    // when the wait began.
    c->DisconnectWaiters.push_back(TDisconnectWaiter{pOverlapped, target.Port, target.Key});
    return ERROR_IO_PENDING;
  }
  // Changed is shared with the receives of this connection, so a wake-up alone does not mean that
  // it ended.
  c->Changed.wait(g, [&] { return c->Ended; });
  return NO_ERROR;
}

uint32_t HttpSetServiceConfiguration(HANDLE ServiceHandle, uint32_t ConfigId, const void* pConfigInformation,
                                     uint32_t ConfigInformationLength, TOverlapped* pOverlapped) {
  if (ServiceHandle || pOverlapped || ConfigId != HttpServiceConfigSSLCertInfo) return ERROR_INVALID_PARAMETER;
  const auto* set = Record<HTTP_SERVICE_CONFIG_SSL_SET>(pConfigInformation, ConfigInformationLength);
  if (!set) return ERROR_INVALID_PARAMETER;
  return SetSslBinding(*set, false);
}

uint32_t HttpDeleteServiceConfiguration(HANDLE ServiceHandle, uint32_t ConfigId, const void* pConfigInformation,
                                        uint32_t ConfigInformationLength, TOverlapped* pOverlapped) {
  // The same checks as for setting, and the whole record is required here too; the true passed
  // below is what makes it a removal.
  if (ServiceHandle || pOverlapped || ConfigId != HttpServiceConfigSSLCertInfo) return ERROR_INVALID_PARAMETER;
  const auto* set = Record<HTTP_SERVICE_CONFIG_SSL_SET>(pConfigInformation, ConfigInformationLength);
  if (!set) return ERROR_INVALID_PARAMETER;
  return SetSslBinding(*set, true);
}

// The static_cast lets the compiler refuse a function whose signature differs from its declared
// type, before the reinterpret_cast drops the type. The text of the name is made from the
// function's own, so the two cannot drift apart.
#define VRN_HTTPAPI_EXPORT(name) {#name, reinterpret_cast<void*>(static_cast<httpapifn::name*>(&name))}
const TLayerExport kExports[] = {
    VRN_HTTPAPI_EXPORT(HttpInitialize),
    VRN_HTTPAPI_EXPORT(HttpTerminate),
    VRN_HTTPAPI_EXPORT(HttpReceiveHttpRequest),
    VRN_HTTPAPI_EXPORT(HttpSendHttpResponse),
    VRN_HTTPAPI_EXPORT(HttpReceiveRequestEntityBody),
    VRN_HTTPAPI_EXPORT(HttpSetServiceConfiguration),
    VRN_HTTPAPI_EXPORT(HttpDeleteServiceConfiguration),
    VRN_HTTPAPI_EXPORT(HttpSendResponseEntityBody),
    VRN_HTTPAPI_EXPORT(HttpCreateServerSession),
    VRN_HTTPAPI_EXPORT(HttpCreateRequestQueue),
    VRN_HTTPAPI_EXPORT(HttpSetServerSessionProperty),
    VRN_HTTPAPI_EXPORT(HttpCreateUrlGroup),
    VRN_HTTPAPI_EXPORT(HttpAddUrlToUrlGroup),
    VRN_HTTPAPI_EXPORT(HttpRemoveUrlFromUrlGroup),
    VRN_HTTPAPI_EXPORT(HttpSetUrlGroupProperty),
    VRN_HTTPAPI_EXPORT(HttpWaitForDisconnect),
};
#undef VRN_HTTPAPI_EXPORT

}  // namespace

const TLayerExport* HttpApiExports(int& VCount) {
  // Counted from the table, so a new export needs only its line there. The table is static and not
  // the caller's to free.
  VCount = static_cast<int>(sizeof(kExports) / sizeof(kExports[0]));
  return kExports;
}

// A code without a case still gives a usable text, for example "Unknown error 9999". A new code
// returned by the exports should get its message here.
std::string Win32ErrorMessage(uint32_t ACode) {
  switch (ACode) {
    case NO_ERROR: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_NO_SYSTEM_RESOURCES: return "Insufficient system resources exist to complete the requested service.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_OPERATION_ABORTED:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_DLL_INIT_FAILED: return "A dynamic link library (DLL) initialization routine failed.";
    case ERROR_CONNECTION_INVALID: return "An operation was attempted on a nonexistent network connection.";
    case ERROR_NOT_ENOUGH_QUOTA: return "Not enough quota is available to process this command.";
    case WSAEADDRNOTAVAIL: return "The requested address is not valid in its context.";
    default: return "Unknown error " + std::to_string(ACode);
  }
}

// Tells a shortage of the process or the system from a real refusal. AOther is what the caller
// would report otherwise: OpenListener passes ERROR_ACCESS_DENIED, but EMFILE still comes out as
// ERROR_TOO_MANY_OPEN_FILES.
uint32_t httpapi::ResourceError(int AErrno, uint32_t AOther) {
  switch (AErrno) {
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN: return ERROR_NO_SYSTEM_RESOURCES;
    default: return AOther;
  }
}

THttpApiIoShape HttpApiIoShape() {
  // An epoll set and its wake-up eventfd each.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Half the cores, within 1 to 4: one core gives 1, six give 3, sixteen give 4. An unknown core
  // count (0) was raised to 1 above. Each thread takes two descriptors, so 3 threads make 6.
  const int threads = static_cast<int>(std::clamp(cores / 2, 1u, 4u));
  return {threads, 2 * threads};
}

int HttpApiIoThreadCount() {
  // The loops are made and ended under this lock, so the call waits for a start or stop under way
  // and does not count a half-built set.
  std::lock_guard<std::mutex> init(InitLock());
  return static_cast<int>(Kernel().Loops.size());
}

int HttpApiConnectionCount() { return Kernel().Live.load(); }

uint32_t SetHttpApiMaxOutput(HTTP_URL_GROUP_ID AGroup, uint64_t ABytes) {
  TKernel& k = Kernel();
  // Shared is enough: the table is only read, and the limit itself is atomic, so connections may
  // read it meanwhile. Passing 0 brings back the default.
  std::shared_lock<std::shared_mutex> g(k.Lock);
  auto it = k.Groups.find(AGroup);
  if (it == k.Groups.end()) return ERROR_INVALID_HANDLE;
  it->second->MaxOutput.store(ABytes == 0 ? cDefaultMaxOutput : ABytes, std::memory_order_relaxed);
  return NO_ERROR;
}

uint32_t SetHttpApiAcceptFailureHandler(HTTP_URL_GROUP_ID AGroup, THttpApiAcceptFailureHandler AHandler) {
  TAcceptFailureSlotPtr slot;
  {
    TKernel& k = Kernel();
    std::shared_lock<std::shared_mutex> g(k.Lock);
    auto it = k.Groups.find(AGroup);
    if (it == k.Groups.end()) return ERROR_INVALID_HANDLE;
    // Only the slot is taken out under the kernel's lock. The wait for a running handler comes
    // after that lock is released, or a handler that calls into this layer could block it for
    // good.
    slot = it->second->AcceptFailure;
  }
  // The handler it replaces goes after the slot's lock: it may hold what takes that lock.
  THttpApiAcceptFailureHandler previous;
  {
    // A call under way is waited for. On the main thread its queued and synchronised calls run
    // meanwhile: the handler may be waiting for them.
    std::unique_lock<std::recursive_mutex> g(slot->Lock, std::defer_lock);
    // Any other thread can simply block. The main thread polls instead and runs queued calls
    // between attempts, since a handler waiting for one of them would otherwise never let go of
    // the slot.
    if (!IsMainThread()) g.lock();
    else
      while (!g.try_lock()) CheckSynchronize(1);
    previous = std::exchange(slot->Handler, std::move(AHandler));
  }
  return NO_ERROR;
}

uint32_t HttpApiAcceptShortageStopped(HTTP_URL_GROUP_ID AGroup) { return httpapi::AcceptShortageStopped(AGroup); }

void SetHttpApiAcceptMemoryFaults(THttpApiAcceptMemoryStep AStep, int ACount) {
  httpapi::SetAcceptMemoryFaults(AStep, ACount);
}

int HttpApiConnectionRecords() { return gConnectionRecords.load(); }

void SetHttpApiWildcardAddress(const std::string& AAddress) {
  TKernel& k = Kernel();
  // Exclusive, since HttpAddUrlToUrlGroup reads the string under the same lock. Sockets already
  // open stay where they are; the new address holds for listeners opened from now on.
  std::unique_lock<std::shared_mutex> g(k.Lock);
  WildcardAddress() = AAddress;
}

}  // namespace vrn
