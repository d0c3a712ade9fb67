// https for the HTTP listener: the persistent certificate bindings (ip:port to a certificate's
// thumbprint, kept in a file of the layer so that they outlive the process) and the server
// contexts made from them through the TLS engine the upper layers install.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

#include "platform/cert_store.h"
#include "platform/http_server_api_internal.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

// Borrowed, not owned: the installed engine must live as long as it may be used. While it is null
// TlsContextFor returns no context.
std::atomic<const THttpApiTlsEngine*> gEngine{nullptr};

// ReadBindings splits a line at white space, so no field may be empty or hold a blank.
struct TBinding {
  std::string Hash;  // upper-case hexadecimal
  std::string AppId;
  std::string Store;
};

std::mutex& BindingLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string BindingFile() { return IncludeTrailingPathDelimiter(HttpApiConfigDirectory()) + "sslcert.conf"; }

// The bindings, one per line: "<ip>:<port> <hash> <app id> <store>".
std::map<std::string, TBinding> ReadBindings() {
  std::map<std::string, TBinding> bindings;
  std::ifstream in(BindingFile());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    TBinding b;
    // A line with fewer than four words is skipped, a repeated key keeps the last line, and a file
    // that cannot be opened gives an empty map.
    if (words >> key >> b.Hash >> b.AppId >> b.Store) bindings[key] = b;
  }
  return bindings;
}

bool WriteBindings(const std::map<std::string, TBinding>& ABindings) {
  const std::string dir = HttpApiConfigDirectory();
  if (!ForceDirectories(dir)) return false;
  const std::string file = BindingFile();
  // Written aside and renamed over the old file, so readers do not see the file while it is being
  // written. The process id keeps two processes off the same temporary file.
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& [key, b] : ABindings) out << key << ' ' << b.Hash << ' ' << b.AppId << ' ' << b.Store << '\n';
    if (!out) return false;
  }
  return ::rename(temp.c_str(), file.c_str()) == 0;
}

std::string KeyOf(const TSockAddr* AAddress) {
  if (!AAddress) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (AAddress->Family == Id_AF_INET) {
    const auto* a = reinterpret_cast<const TSockAddrIn*>(AAddress);
    ::inet_ntop(AF_INET, a->Addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->Port));
  }
  if (AAddress->Family == Id_AF_INET6) {
    const auto* a = reinterpret_cast<const TSockAddrIn6*>(AAddress);
    ::inet_ntop(AF_INET6, a->Addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->Port));
  }
  return "";
}

}  // namespace

void SetHttpApiTlsEngine(const THttpApiTlsEngine* AEngine) { gEngine.store(AEngine); }

// Tries the layer's own variable, then XDG_CONFIG_HOME, then HOME with the temporary directory as
// a last resort; an empty variable counts as unset.
std::string HttpApiConfigDirectory() {
  if (const char* dir = std::getenv("VRN_HTTPAPI_CONFIG_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return IncludeTrailingPathDelimiter(xdg) + "vrnLoadrun/httpapi";
  const char* home = std::getenv("HOME");
  return IncludeTrailingPathDelimiter(home && *home ? home : GetTempDir()) + ".config/vrnLoadrun/httpapi";
}

namespace httpapi {

const THttpApiTlsEngine* TlsEngine() { return gEngine.load(); }

uint32_t SetSslBinding(const HTTP_SERVICE_CONFIG_SSL_SET& ASet, bool ADelete) {
  const std::string key = KeyOf(ASet.KeyDesc.pIpPort);
  if (key.empty()) return ERROR_INVALID_PARAMETER;
  // Held from read to write, so two threads cannot each save a map that lacks the other's change.
  std::lock_guard<std::mutex> g(BindingLock());
  std::map<std::string, TBinding> bindings = ReadBindings();
  auto it = bindings.find(key);
  if (ADelete) {
    if (it == bindings.end()) return ERROR_FILE_NOT_FOUND;
    bindings.erase(it);
  } else {
    // A SHA-1 thumbprint is 20 bytes.
    if (ASet.ParamDesc.SslHashLength != 20 || !ASet.ParamDesc.pSslHash) return ERROR_INVALID_PARAMETER;
    // A binding is not replaced in place: it must be deleted before a new one is set for the same
    // key.
    if (it != bindings.end()) return ERROR_ALREADY_EXISTS;
    TBinding b;
    const auto* hash = static_cast<const uint8_t*>(ASet.ParamDesc.pSslHash);
    for (uint32_t i = 0; i < 20; ++i) b.Hash += IntToHex(hash[i], 2);
    b.AppId = GUIDToString(ASet.ParamDesc.AppId);
    b.Store = ASet.ParamDesc.pSslCertStoreName && *ASet.ParamDesc.pSslCertStoreName ? ASet.ParamDesc.pSslCertStoreName
                                                                                      : "MY";
    // White space would break the line into wrong words, and "/" separates store from hash in
    // TlsContextFor's cache id.
    for (char c : b.Store)
      if (static_cast<unsigned char>(c) <= 0x20 || c == '/') return ERROR_INVALID_PARAMETER;
    bindings[key] = b;
  }
  return WriteBindings(bindings) ? NO_ERROR : ERROR_ACCESS_DENIED;
}

namespace {

// What the accepting thread needs per connection, kept while the bindings' file is unchanged.
struct TContextCache {
  std::mutex Lock;
  timespec Stamp{};
  // Tells "not read yet" from a missing file, as both have a zero Stamp.
  bool Read = false;
  std::map<std::string, TBinding> Bindings;
  // Contexts by store and thumbprint: one per certificate, shared by its sessions.
  std::map<std::string, std::shared_ptr<void>> Contexts;
};

TContextCache& Cache() {
  static TContextCache* c = new TContextCache;
  return *c;
}

}  // namespace

// Null means no engine, no binding, no certificate with a private key, or a context that could not
// be made. The cache lock is held throughout, so two connections cannot build the same context
// twice.
std::shared_ptr<void> TlsContextFor(const TSockAddrStorage& ALocal) {
  const THttpApiTlsEngine* engine = TlsEngine();
  if (!engine) return nullptr;
  TContextCache& cache = Cache();
  std::lock_guard<std::mutex> g(cache.Lock);
  struct stat st {};
  const bool exists = ::stat(BindingFile().c_str(), &st) == 0;
  // A file that goes away changes the stamp to zero, so the old bindings are dropped on the next
  // call.
  if (!exists) st.st_mtim = timespec{};
  if (!cache.Read || st.st_mtim.tv_sec != cache.Stamp.tv_sec || st.st_mtim.tv_nsec != cache.Stamp.tv_nsec) {
    std::lock_guard<std::mutex> b(BindingLock());
    cache.Bindings = ReadBindings();
    // The stamp was taken before the read: if the file changes in between, the next call sees a
    // different time and reads again.
    cache.Stamp = st.st_mtim;
    cache.Read = true;
  }
  // The endpoint's own address first, then the binding for every address of its port.
  std::string key = KeyOf(reinterpret_cast<const TSockAddr*>(&ALocal));
  auto it = cache.Bindings.find(key);
  if (it == cache.Bindings.end()) {
    const uint16_t port = ntohs(reinterpret_cast<const TSockAddrIn*>(&ALocal)->Port);
    it = cache.Bindings.find("0.0.0.0:" + std::to_string(port));
    if (it == cache.Bindings.end()) return nullptr;
  }
  const TBinding& binding = it->second;
  const std::string id = binding.Store + "/" + binding.Hash;
  auto found = cache.Contexts.find(id);
  if (found != cache.Contexts.end()) return found->second;
  TStoredCertificate certificate;
  if ((!FindStoredCertificate(binding.Store, binding.Hash, certificate, cslCurrentUser) &&
       !FindStoredCertificate(binding.Store, binding.Hash, certificate, cslLocalMachine)) ||
      certificate.PrivateKeyPEM.empty())
    return nullptr;
  std::string error;
  std::shared_ptr<void> context =
      engine->NewServerContext(certificate.CertificatePEM + certificate.ChainPEM, certificate.PrivateKeyPEM, error);
  // Failures are not kept, so a later connection tries again. The key is the certificate, so
  // bindings that share one share its context.
  if (context) cache.Contexts.emplace(id, context);
  return context;
}

}  // namespace httpapi

}  // namespace vrn
