#include "loadrun_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/pack_helpers.h"
#include "httpapi/http_api_engine.h"
#include "httpapi/ws_server_httpapi.h"
#include "loadrun_url.h"
#include "platform/socket_errors.h"
#include "rtl/strings.h"
#include "rtl/sysutils.h"
#include "rtl/system.h"
#include "server/ws_server.h"
#include "transport/iocp/iocp_engine.h"
#include "transport/socket/stack.h"
#include "transport/tcp/server_io_handler.h"

namespace vrn {

namespace {

// The listener's word for an address another program holds.
constexpr const char* cvrnAddressInUseText =
    "The process cannot access the file because it is being used by another process.";
constexpr const char* RSCannotOpenCertificate =
    "Cannot open file \"%s\". %s (a wss:// server reads its certificate, key and root from it)";

// Whether a report made as the server stopped says of a shortage that was over before (by a
// second or more).
bool OverBeforeTheStop(const TAcceptShortageNews& aNews) { return aNews.Over && aNews.OverFor >= 1000; }

// What a shortage that goes on cost since it was last said: "1200 connections waited in the
// last 60 s", "3 connections waited and 1 was closed unserved in the last 60 s"; of one over
// before the server stopped, "... in the last 60 s of the shortage".
std::string ShortageCost(const TAcceptShortageNews& aNews) {
  const std::string since = " in the last " + IntToStr(static_cast<int64_t>((aNews.Elapsed + 500) / 1000)) + " s" +
                            (OverBeforeTheStop(aNews) ? " of the shortage" : "");
  auto count = [](uint64_t aCount) { return IntToStr(static_cast<int64_t>(aCount)); };
  auto connections = [&](uint64_t aCount) { return count(aCount) + (aCount == 1 ? " connection" : " connections"); };
  auto closed = [](uint64_t aCount) { return std::string(aCount == 1 ? " was" : " were") + " closed unserved"; };
  if (aNews.Waited > 0 && aNews.Refused > 0)
    return connections(aNews.Waited) + " waited and " + count(aNews.Refused) + closed(aNews.Refused) + since;
  if (aNews.Waited > 0) return connections(aNews.Waited) + " waited" + since;
  if (aNews.Refused > 0) return connections(aNews.Refused) + closed(aNews.Refused) + since;
  return "no connection was accepted" + since;
}

// A listener's failure as a shortage: what ran out (ShortageError, 0 for none), and whether the
// connections it meets are closed (accepted, they get no thread or no memory) or wait in the
// listening socket's queue (no descriptor, or no memory for one).
struct TShortageKind {
  int Error = 0;
  bool Closes = false;
};
TShortageKind ShortageKind(const Exception& aFailure) {
  const int error = ShortageError(aFailure);
  return {error, error == EAGAIN || (dynamic_cast<const EIdOutOfMemory*>(&aFailure) != nullptr &&
                                     aFailure.Message() == RSOutOfMemory)};
}

// What holds TCP port aPort on this machine, as its socket tables show: a listener, else a
// connection's local end (an outgoing connection takes a port of the ephemeral range), else
// nothing seen (it went meanwhile).
enum TPortHolder { phNothingSeen, phListener, phConnection };
TPortHolder PortHolder(Integer aPort) {
  TPortHolder holder = phNothingSeen;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    // "  0: 0100007F:1F90 00000000:0000 0A ...": the local address and port, the remote ones, the state.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::strtol(local.c_str() + colon + 1, nullptr, 16) != aPort) continue;
      if (state == "0A") return phListener;
      holder = phConnection;
    }
  }
  return holder;
}

// The ports this machine gives its outgoing connections, "32768-60999"; empty when unknown or
// aPort is not among them.
std::string EphemeralRangeOf(Integer aPort) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  Integer low = 0, high = 0;
  if (!(in >> low >> high) || aPort < low || aPort > high) return "";
  return IntToStr(low) + "-" + IntToStr(high);
}

// The words for a bind that found its address in use: by a listener or by a connection, and
// how to see which.
std::string AddressInUseHint(Integer aPort) {
  const std::string port = IntToStr(aPort);
  switch (PortHolder(aPort)) {
    case phListener:
      return ": the address is in use, another program listens there (ss -tlnp 'sport = :" + port +
             "' shows which; give -u another port)";
    case phConnection: {
      const std::string range = EphemeralRangeOf(aPort);
      return ": the address is in use by a connection, not a listener (ss -tanp 'sport = :" + port +
             "' shows which; give -u another port" +
             (range.empty()
                  ? std::string()
                  : ", one outside " + range + ", the range this machine takes its outgoing connections' ports from") +
             ")";
    }
    default:
      return ": the address is in use by a listener or a connection (ss -tanp 'sport = :" + port +
             "' shows which; give -u another port)";
  }
}

TvrnLoadrun_WSServer* GServer = nullptr;
TvrnLoadrun_HTTPAPI_Server* GHTTPAPIServer = nullptr;

// The descriptor to the copy's starter, once the server listens (-1: not a copy, or not yet).
std::atomic<int> GStarterFd{-1};

// Tells the copy's starter that the server listens (see cvrnReadyFdVariable). The descriptor is
// kept for a failure that ends the run.
void ReportReady() {
  const char* fd = std::getenv(cvrnReadyFdVariable);
  if (!fd) return;
  Integer n = 0;
  if (!TryStrToInt(fd, n) || n < 0) return;
  unsetenv(cvrnReadyFdVariable);
  ::fcntl(n, F_SETFD, FD_CLOEXEC);
  char b = 1;
  ssize_t ignored = ::write(n, &b, 1);
  (void)ignored;
  GStarterFd.store(n);
}

// aLine to the copy's starter; false when this is no copy (or its starter is gone).
bool ReportToStarter(const std::string& aLine) {
  const int fd = GStarterFd.load();
  if (fd < 0) return false;
  // One write of less than a pipe's atomic size: the line arrives whole.
  const std::string line = aLine + "\n";
  ssize_t n;
  do n = ::write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

// aURL's host as an address to serve on: a name is resolved. One that does not resolve fails
// the start with the resolver's words, then the host and what to do.
std::string ServedAddress(const TvrnLoadrunURL& aURL) {
  if (!GStackInstance) return aURL.Host;
  try {
    return GStackInstance->ResolveHost(aURL.Host);
  } catch (EIdSocketError& e) {
    e.SetMessage(ConsoleLine(e.Message()) + " [" + aURL.Authority() +
                 "]: this machine cannot resolve the host name (give -u an IP address, as " +
                 (aURL.TLS ? "wss" : "ws") + "://127.0.0.1:" + IntToStr(aURL.Port) + ", or a name it resolves)");
    throw;
  }
}

// aFile with the working folder before it when it is relative.
std::string FullPath(const std::string& aFile) {
  if (!aFile.empty() && aFile[0] == '/') return aFile;
  return GetCurrentDir() + "/" + aFile;
}

// What the server of the "server" mode takes on the engine its options choose.
TvrnServerDemand TCPServerDemand(const TvrnWSIOHandler_Options& aOptions) {
  TvrnServerDemand demand;
  // Its listener (the runner binds one address) and the server's timer, on either engine.
  demand.ServerThreads = 2;
  if (aOptions.IOHandlerType != iohIOCP) return demand;
  const TvrnIOCPEngineShape shape =
      TvrnNet_IOCP_Engine::Shape(aOptions.IOCP()->IOCPThreads, aOptions.IOCP()->WorkOpThreads);
  demand.Engine = "completion-port engine";
  demand.Descriptors = shape.Descriptors;
  demand.Threads = shape.Threads();
  demand.ThreadPerConnection = false;
  return demand;
}

TvrnServerDemand HTTPAPIServerDemand(Integer aThreadPoolSize) {
  const TvrnHTTPServerAPIShape shape = TvrnHTTPServerAPI::Shape(aThreadPoolSize);
  TvrnServerDemand demand;
  demand.Engine = "server.sys listener and pool";
  demand.Descriptors = shape.Descriptors();
  demand.Threads = shape.Threads();
  demand.ThreadPerConnection = false;
  // The server's timer: the listener's threads are the engine's.
  demand.ServerThreads = 1;
  return demand;
}

}  // namespace

TvrnServerDemand ServerCopyDemand(bool aServerSys, bool aCompletionPort) {
  // The runners leave the servers' engine settings at their defaults.
  if (aServerSys) return HTTPAPIServerDemand(cvrnThreadPoolSizeDefault);
  TOwned<TvrnWSIOHandler_Options> options = MakeOwned<TvrnWSIOHandler_Options>();
  if (aCompletionPort) options->IOHandlerType = iohIOCP;
  return TCPServerDemand(*options);
}

bool UseCompletionPortServer() {
  const char* kind = std::getenv(cvrnIOHandlerVariable);
  return FindCmdLineSwitch("iocp") || (kind && LowerCase(kind) == "iocp");
}

TvrnLoadrun_WSServer* LoadrunServer() {
  if (!GServer) GServer = Make<TvrnLoadrun_WSServer>(nullptr);
  return GServer;
}

TvrnLoadrun_HTTPAPI_Server* LoadrunHTTPAPIServer() {
  if (!GHTTPAPIServer) GHTTPAPIServer = Make<TvrnLoadrun_HTTPAPI_Server>(nullptr);
  return GHTTPAPIServer;
}

void FreeLoadrunServers() {
  if (GServer) {
    TvrnLoadrun_WSServer* s = GServer;
    GServer = nullptr;
    s->Free();
  }
  if (GHTTPAPIServer) {
    TvrnLoadrun_HTTPAPI_Server* s = GHTTPAPIServer;
    GHTTPAPIServer = nullptr;
    s->Free();
  }
}

void TvrnLoadrun_WSServer::BeforeDestruction() {
  FreeServer();
  FListenerLines.Finish();
  TvrnLoadrun_Base::BeforeDestruction();
}

void TvrnLoadrun_WSServer::FreeServer() {
  if (!FWSServer) return;
  // Stopped first, and kept while it stops: its shutdown handler still names its binding, and what
  // its listener says as it stops reaches the handlers, which a server being freed no longer calls.
  try {
    FWSServer->SetActive(false);
  } catch (...) {
    // It goes all the same: its Free stops what is left.
  }
  FWSServer->Free();
  FWSServer = nullptr;
}

TvrnWebSocketServer* TvrnLoadrun_WSServer::WSServer() {
  if (!FWSServer) {
    FWSServer = Make<TvrnWebSocketServer>(nullptr);
    FWSServer->SetNotifyEvents(neNoSync);
    BindHandlers(*FWSServer, "#server");
    if (UseCompletionPortServer()) FWSServer->IOHandlerOptions()->IOHandlerType = iohIOCP;
  }
  return FWSServer;
}


void TvrnLoadrun_WSServer::ApplyURL(const std::string& aURL) {
  FreeServer();
  FCertificateFile.clear();
  const TvrnLoadrunURL url = DecodeLoadrunURL(aURL);
  const bool tls = url.TLS;
  const Integer port = url.Port;
  std::string host = url.Host;
  TIdSocketHandle* binding = WSServer()->Bindings()->Add();
  // A socket binds to an address: a host name ("localhost") is served on the address it
  // resolves to, as the clients that name it connect there. An IPv6 address is served over IPv6.
  if (url.IPv6) binding->SetIPVersion(Id_IPv6);
  else host = ServedAddress(url);
  binding->SetIP(host);
  binding->SetPort(static_cast<Word>(port));
  if (tls) {
    TvrnWSSSL_Options* ssl = WSServer()->SSLOptions();
    FCertificateFile = cvrnCertificateFile;
    ssl->CertFile = cvrnCertificateFile;
    ssl->KeyFile = cvrnCertificateFile;
    ssl->RootCertFile = cvrnCertificateFile;
    ssl->Port = port;
    ssl->Version = tls1_2;
  }
  WSServer()->SetSSL(tls);
}

void TvrnLoadrun_WSServer::ActivateServer() { WSServer()->SetActive(true); }

TvrnServerDemand TvrnLoadrun_WSServer::Demand() { return TCPServerDemand(*WSServer()->IOHandlerOptions()); }

// ---------------------------------------------------------------------------------------------
// What both runners share
// ---------------------------------------------------------------------------------------------

void TvrnLoadrun_EchoServer::Initialize(const std::string& aMethod, const std::string& aURL, bool aWait) {
  FWait = aWait;
  if (aMethod == "echo" || aMethod == "all") StartEcho(aURL);
}

void TvrnLoadrun_EchoServer::StartEcho(const std::string& aURL) {
  SetActive(true);
  FMethod = lrwsEcho;
  FURL = aURL;
  ApplyURL(aURL);
  ServeUntilExit();
}

void TvrnLoadrun_EchoServer::ServeUntilExit() {
  CheckCertificateFile();
  // What the process holds before the start, for the open files a start that fails needed.
  const std::vector<int> held = OpenDescriptors();
  try {
    ActivateServer();
  } catch (Exception& e) {
    // What could not start (on one line, whatever lines its text has), where (the address of a
    // bind that failed, the file of a certificate that did not load), and why: the limit it met
    // or what else it was.
    std::string where = BindingText();
    if (!FCertificateFile.empty()) where.insert(where.size() - 1, ", certificate file " + FullPath(FCertificateFile));
    std::string why = StartLimitHint(e, Demand(), held);
    if (why.empty()) why = StartFailureHint(e);
    e.SetMessage(ConsoleLine(e.Message()) + " " + where + why);
    throw;
  }
  // Made once it serves: a start short of threads fails for the server's own, as it says.
  FListenerLines.Start();
  ReportReady();
  if (!FWait) return;
  std::string line;
  for (;;) {
    // Ended already (its console output failed at the start): no line is waited for.
    if (!Active()) return;
    // At the end of the input (no console: a background job, a pipe) only a client's "exit"
    // stops the server; the main routine's wait takes over.
    if (!ReadLn(line)) return;
    if (!Active() || LowerCase(line) == "exit") break;
  }
  SetActive(false);
}

std::string TvrnLoadrun_EchoServer::StartFailureHint(const Exception& e) {
  const std::string& text = e.Message();
  // A bind that failed: the socket's own reason, and what to do when another program holds it.
  std::string reason;
  Integer code = 0;
  if (e.InnerException) {
    try {
      std::rethrow_exception(e.InnerException);
    } catch (const EIdSocketError& inner) {
      reason = inner.Message();
      code = inner.LastError();
    } catch (...) {
    }
  }
  if (code == WSAEADDRINUSE || text.rfind(cvrnAddressInUseText, 0) == 0)
    return AddressInUseHint(DecodeLoadrunURL(FURL).Port);
  // An address this machine does not have (server.sys's listener says it in its own words).
  if (code == WSAEADDRNOTAVAIL || text.rfind(Win32ErrorMessage(WSAEADDRNOTAVAIL), 0) == 0) {
    const TvrnLoadrunURL url = DecodeLoadrunURL(FURL);
    return ": " + ConsoleLine(SocketErrorMessage(WSAEADDRNOTAVAIL)) +
           " (this machine has no such address: give -u one of its own, as " + (url.TLS ? "wss" : "ws") + "://" +
           (url.IPv6 ? "[::1]" : "127.0.0.1") + ":" + IntToStr(url.Port) + ")";
  }
  // The socket's own words: its error's number and reason.
  if (!reason.empty()) return ": " + ConsoleLine(reason);
  if (text.rfind("Error SSL Hash not found.", 0) == 0)
    return ": server.sys serves wss:// only with a certificate bound by its thumbprint, which this program "
           "does not set (use -t server, which reads vrn.pem)";
  // The TLS library's words for a file without the part it looked for name neither the file's
  // fault nor the cure ("Could not load root certificate. error:00000000:lib(0)::reason(0)").
  if (e.ClassName() == "EIdOSSLLoadingKeyError" && !FCertificateFile.empty() &&
      !CertificateFileHolds("PRIVATE KEY-----"))
    return ": the file holds no private key (put the key after the certificate: cat cert.pem key.pem > " +
           FCertificateFile + ")";
  if ((e.ClassName() == "EIdOSSLLoadingRootCertError" || e.ClassName() == "EIdOSSLLoadingCertError") &&
      !FCertificateFile.empty() && !CertificateFileHolds("CERTIFICATE-----"))
    return ": the file holds no certificate (make one with its key, openssl req -x509 -newkey rsa:2048 -nodes -keyout "
           "key.pem -out cert.pem -days 365 -subj /CN=localhost, and put both in it: cat cert.pem key.pem > " +
           FCertificateFile + ")";
  return "";
}

bool TvrnLoadrun_EchoServer::CertificateFileHolds(const std::string& aMarker) {
  std::ifstream file(FullPath(FCertificateFile));
  for (std::string line; std::getline(file, line);)
    if (line.find(aMarker) != std::string::npos) return true;
  return false;
}

void TvrnLoadrun_EchoServer::CheckCertificateFile() {
  if (FCertificateFile.empty()) return;
  // The TLS library's own word for a file that is not there is a bare "Could not load root
  // certificate.": the file and the reason are named here before the server is asked to start.
  const std::string path = FullPath(FCertificateFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError(Format(RSCannotOpenCertificate, {path, SysErrorMessage(errno)}));
  ::close(fd);
}

void TvrnLoadrun_EchoServer::WSServerListenerFailure(const std::string& aName, Exception& E) {
  // A shortage that goes on carries every cause it met since it was last said.
  const auto* again = dynamic_cast<const EIdAcceptShortage*>(&E);
  std::vector<TShortageKind> kinds;
  auto add = [&](const Exception& aCause) {
    const TShortageKind kind = ShortageKind(aCause);
    if (kind.Error != 0) kinds.push_back(kind);
  };
  if (!again) {
    add(E);
  } else {
    for (const TAcceptShortageCause& cause : again->News.Causes) {
      if (!cause.Error) continue;
      try {
        std::rethrow_exception(cause.Error);
      } catch (const Exception& failure) {
        add(failure);
      } catch (...) {
      }
    }
    if (kinds.empty() && E.InnerException) {
      try {
        std::rethrow_exception(E.InnerException);
      } catch (const Exception& failure) {
        add(failure);
      } catch (...) {
      }
    }
  }
  // Only the listener's shortages (a socket it could not have, a connection's thread or memory
  // that could not be had): what else fails in the server is not the load test's.
  const bool listener = again || dynamic_cast<const EIdSocketError*>(&E) || dynamic_cast<const EThread*>(&E) ||
                        dynamic_cast<const EIdOutOfMemory*>(&E);
  if (!listener || kinds.empty()) return;
  MarkRunFailed();
  const bool copy = GStarterFd.load() >= 0;
  // What ran out, each once: "out of threads (...) and out of open files (...)".
  std::string causes;
  std::vector<std::string> said;
  for (const TShortageKind& kind : kinds) {
    const std::string cause = ShortageWords(kind.Error).Cause;
    if (std::find(said.begin(), said.end(), cause) != said.end()) continue;
    said.push_back(cause);
    causes += (causes.empty() ? "" : " and ") + cause;
  }
  const TvrnShortageWords first = ShortageWords(kinds.front().Error);
  // A connection that gets no thread or no memory is closed at once; for want of descriptors,
  // or of memory for the socket, the listener leaves them in its queue.
  const std::string meanwhile =
      kinds.front().Closes ? "new ones are closed at once until one ends" : "new ones wait until one ends";
  std::string line;
  if (again && again->News.Stopped) {
    // Said as it stops; a copy's starter has done with it by then: on its error output. A
    // shortage over before the stop (a minute without a failed accept) is said as such.
    const std::string until =
        OverBeforeTheStop(again->News)
            ? "until " + IntToStr(static_cast<int64_t>(again->News.OverFor / 1000)) + " s before it stopped"
            : std::string("until it stopped");
    line = (copy ? std::string("The server copy") : aName) + " could not accept connections " + until + ": " +
           causes + "; " + ShortageCost(again->News);
    FListenerLines.Add(ConsoleLine(line), false);
    return;
  }
  if (again) {
    line = (copy ? std::string("The server copy") : aName) + " still cannot accept connections: " + causes + "; " +
           ShortageCost(again->News);
  } else if (copy) {
    line =
        "The server copy cannot accept connections: " + causes + ": " + first.Remedy + " or use fewer connections (-i)";
  } else {
    line = aName + " cannot accept connections: " + causes + "; " + meanwhile + ": " + first.Remedy +
           " or use fewer connections";
  }
  FListenerLines.Add(ConsoleLine(line), copy);
}

bool TvrnLoadrun_ListenerLines::Start() {
  std::lock_guard<std::mutex> g(FLock);
  if (FThread.joinable()) return true;
  FEnding = false;
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TvrnLoadrun_ListenerLines::Add(const std::string& aLine, bool aToStarter) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FThread.joinable() && !FEnding) {
      FLines.push_back({aLine, aToStarter});
      FWake.notify_one();
      return;
    }
  }
  Write({aLine, aToStarter});
}

void TvrnLoadrun_ListenerLines::Finish() {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FThread.joinable()) return;
    FEnding = true;
    FWake.notify_one();
  }
  FThread.join();
}

void TvrnLoadrun_ListenerLines::Run() {
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FWake.wait(g, [this] { return FEnding || !FLines.empty(); });
    if (FLines.empty()) return;
    const TLine line = std::move(FLines.front());
    FLines.pop_front();
    g.unlock();
    Write(line);
    g.lock();
  }
}

void TvrnLoadrun_ListenerLines::Write(const TLine& aLine) {
  if (aLine.ToStarter && ReportToStarter(aLine.Text)) return;
  // The connections it holds are still served.
  try {
    WriteErrLn(aLine.Text);
  } catch (...) {
    // Nowhere left to say it; the exit code does.
  }
}

void TvrnLoadrun_EchoServer::WSServerMessage(TvrnWSConnection* Connection, const std::string& Text) {
  if (FMethod == lrwsEcho) Connection->WriteData(Text);
  // Compared as a view: its length first, so a counter's text costs no byte comparison.
  if (std::string_view(Text) == "exit") SetActive(false);
}

void TvrnLoadrun_EchoServer::WSServerBinary(TvrnWSConnection* Connection, TMemoryStream& Data) {
  if (FMethod != lrwsEcho) return;
  Data.SetPosition(0);
  Connection->WriteData(&Data);
}

std::string TvrnLoadrun_WSServer::BindingText() {
  TIdSocketHandles* bindings = FWSServer ? FWSServer->Bindings() : nullptr;
  if (!bindings || bindings->Count() == 0) return "[:]";
  TIdSocketHandle* b = bindings->Items(0);
  // An IPv6 address in brackets and in its short form ("[::1]"), as a URL writes it.
  std::string ip = b->IP();
  in6_addr address{};
  char text[INET6_ADDRSTRLEN] = {};
  if (ip.find(':') != std::string::npos && inet_pton(AF_INET6, ip.c_str(), &address) == 1 &&
      inet_ntop(AF_INET6, &address, text, sizeof text))
    ip = "[" + std::string(text) + "]";
  return "[" + ip + ":" + IntToStr(b->Port()) + "]";
}


// ---------------------------------------------------------------------------------------------
// The server.sys runner
// ---------------------------------------------------------------------------------------------

void TvrnLoadrun_HTTPAPI_Server::BeforeDestruction() {
  FreeServer();
  FListenerLines.Finish();
  TvrnLoadrun_EchoServer::BeforeDestruction();
}

void TvrnLoadrun_HTTPAPI_Server::FreeServer() {
  if (!FWSServer) return;
  // Stopped first, while it still has its handlers: its shutdown is logged.
  FWSServer->SetActive(false);
  FWSServer->Free();
  FWSServer = nullptr;
}

TvrnWebSocketServer_HTTPAPI* TvrnLoadrun_HTTPAPI_Server::WSServer() {
  if (!FWSServer) {
    FWSServer = Make<TvrnWebSocketServer_HTTPAPI>(nullptr);
    BindHandlers(*FWSServer, "#server.sys");
  }
  return FWSServer;
}

void TvrnLoadrun_HTTPAPI_Server::ApplyURL(const std::string& aURL) {
  FreeServer();
  const TvrnLoadrunURL url = DecodeLoadrunURL(aURL);
  // The listener takes a host name as a rule for the requests' Host header and listens on every
  // address for it; a name this machine cannot resolve is none its clients could reach it by
  // here, so it fails as the TCP server's bind does. Its wildcards are no names.
  if (!url.IPv6 && url.Host != "+" && url.Host != "*") {
    TIdStack::IncUsage();
    struct TRelease {
      ~TRelease() { TIdStack::DecUsage(); }
    } release;
    ServedAddress(url);
  }
  // The listener reads its host from a URL, where an IPv6 address stands in brackets.
  WSServer()->SetHost(url.IPv6 ? "[" + url.Host + "]" : url.Host);
  WSServer()->SetPort(url.Port);
  WSServer()->SetSSL(url.TLS);
}

void TvrnLoadrun_HTTPAPI_Server::ActivateServer() { WSServer()->SetActive(true); }

TvrnServerDemand TvrnLoadrun_HTTPAPI_Server::Demand() { return HTTPAPIServerDemand(WSServer()->ThreadPoolSize); }

std::string TvrnLoadrun_HTTPAPI_Server::BindingText() {
  if (!FWSServer) return "[:]";
  return "[" + FWSServer->Host() + ":" + IntToStr(FWSServer->Port()) + "]";
}

}  // namespace vrn
