// What the certificate-store and SChannel tests share: a store root of their own for the length
// of a test (the environment variable pointed at a new temporary folder), and the certificates
// the shared TLS set lacks (made once per test process with the openssl tool).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/cert_store.h"
#include "rtl/sysutils.h"
#include "tls/schannel_io_handler.h"
#include "tls/schannel_package.h"
#include "tls/tls_fixtures.h"

namespace vrn::test {

// Points the store root at a new, empty folder and back again at the end.
class TStoreRoot {
 public:
  TStoreRoot() {
    InstallCertificateStoreCrypto();
    if (const char* old = std::getenv(CertStoreRootVariable)) FOld = old, FHadOld = true;
    Folder = NewTempFolder();
    setenv(CertStoreRootVariable, Folder.c_str(), 1);
  }
  ~TStoreRoot() {
    if (FHadOld) setenv(CertStoreRootVariable, FOld.c_str(), 1);
    else unsetenv(CertStoreRootVariable);
  }
  TStoreRoot(const TStoreRoot&) = delete;
  TStoreRoot& operator=(const TStoreRoot&) = delete;

  // Puts a file of the given PEM files' text into a store; its thumbprint.
  std::string Add(const std::string& aStore, const std::vector<std::string>& aFiles,
                  TCertStoreLocation aLocation = cslCurrentUser) {
    std::string text;
    for (const std::string& file : aFiles) text += ReadTextFile(file);
    return AddStoredCertificate(aLocation, aStore, text);
  }
  // Trusts the test authority.
  void TrustTestCA() { Add("Root", {TTestCertificates::Get().CA}); }

  std::string Folder;

 private:
  std::string FOld;
  bool FHadOld = false;
};

struct TMoreCertificates {
  std::string Expired, ExpiredKey;          // localhost, signed by the test CA, ended in 2020
  std::string ServerOnly, ServerOnlyKey;    // localhost, signed by the test CA, for server use only
  std::string ClientPFX;                    // the client certificate and key, password "secret"
  std::string OpenPFX;                      // the same without a password

  static const TMoreCertificates& Get() {
    static const TMoreCertificates certificates = Make();
    return certificates;
  }

 private:
  static TMoreCertificates Make() {
    const TTestCertificates& c = TTestCertificates::Get();
    // Made once beside the set they are signed by, for every process of this build.
    const std::string dir = MadeOnce(c.Dir + "more/", [&c](const std::string& aDir) {
      auto key = [](const std::string& aKey) {
        RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", aKey});
      };
      // An authority run by the openssl tool's "ca" command, which alone sets dates in the past.
      WriteTextFile(aDir + "ca.cnf",
                    "[ca]\ndefault_ca = d\n[d]\ndatabase = " + aDir + "index.txt\nnew_certs_dir = " + aDir +
                        "\nserial = " + aDir + "serial\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                        "[p]\ncommonName = supplied\n");
      WriteTextFile(aDir + "index.txt", "");
      WriteTextFile(aDir + "serial", "01\n");
      key(aDir + "expired.key");
      RunOpenSSL({"req", "-new", "-key", aDir + "expired.key", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost", "-out", aDir + "expired.csr"});
      RunOpenSSL({"ca", "-batch", "-config", aDir + "ca.cnf", "-cert", c.CA, "-keyfile", c.CAKey, "-startdate",
                  "20200101000000Z", "-enddate", "20200201000000Z", "-in", aDir + "expired.csr", "-out",
                  aDir + "expired.pem"});
      key(aDir + "server-only.key");
      RunOpenSSL({"req", "-new", "-key", aDir + "server-only.key", "-subj", "/CN=localhost", "-out",
                  aDir + "server-only.csr"});
      WriteTextFile(aDir + "server-only.ext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
      RunOpenSSL({"x509", "-req", "-in", aDir + "server-only.csr", "-CA", c.CA, "-CAkey", c.CAKey, "-CAserial",
                  aDir + "ca.srl", "-CAcreateserial", "-days", "30", "-extfile", aDir + "server-only.ext", "-out",
                  aDir + "server-only.pem"});
      RunOpenSSL({"pkcs12", "-export", "-in", c.Client, "-inkey", c.ClientKey, "-passout", "pass:secret", "-out",
                  aDir + "client.pfx"});
      RunOpenSSL({"pkcs12", "-export", "-in", c.Client, "-inkey", c.ClientKey, "-passout", "pass:", "-out",
                  aDir + "open.pfx"});
    });
    TMoreCertificates m;
    m.Expired = dir + "expired.pem";
    m.ExpiredKey = dir + "expired.key";
    m.ServerOnly = dir + "server-only.pem";
    m.ServerOnlyKey = dir + "server-only.key";
    m.ClientPFX = dir + "client.pfx";
    m.OpenPFX = dir + "open.pfx";
    return m;
  }
};

// The openssl tool's server on 127.0.0.1 (port 0) with a certificate and key, reversing each
// line it gets; one connection.
struct TSServer {
  TSServer(const std::string& aCert, const std::string& aKey, std::vector<std::string> aArgs = {}) {
    aArgs.insert(aArgs.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert",
                                 aCert, "-key", aKey});
    Process = std::make_unique<TPeerProcess>(aArgs);
    if (auto line = Process->WaitForLine("ACCEPT", 10000))
      Port = static_cast<Word>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  explicit TSServer(std::vector<std::string> aArgs = {})
      : TSServer(TTestCertificates::Get().Leaf, TTestCertificates::Get().LeafKey, std::move(aArgs)) {}
  std::unique_ptr<TPeerProcess> Process;
  Word Port = 0;
};

// A TCP client whose handler is the SChannel one, starting TLS at connect.
struct TSChannelClient {
  TSChannelClient() {
    TIdStack::IncUsage();
    Client = MakeOwned<TIdTCPClient>(nullptr);
    Handler = Make<TvrnIdSSLIOHandlerSocketSChannel>(Client.get());
    Handler->SetPassThrough(false);
    Client->SetIOHandler(Handler);
    Client->SetReadTimeout(10000);
    Client->SetHost("127.0.0.1");
  }
  ~TSChannelClient() {
    Client.reset();
    TIdStack::DecUsage();
  }
  void Connect(Word aPort) {
    Client->SetPort(aPort);
    Client->Connect();
  }
  TIdIOHandler* IO() { return Client->IOHandler(); }
  TOwned<TIdTCPClient> Client;
  TvrnIdSSLIOHandlerSocketSChannel* Handler;
};

// A listening socket on 127.0.0.1 at a port the kernel picks (VPort).
inline int LoopbackListener(Word& VPort) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 1);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  VPort = ntohs(address.sin_port);
  return listener;
}

// A loopback relay between a client and a server that hands the server's bytes on one at a time
// (each in a send of its own), so the client meets every record cut at every byte.
class TDribblingRelay {
 public:
  explicit TDribblingRelay(Word aServerPort) : FServerPort(aServerPort) {
    FListener = LoopbackListener(Port);
    FThread = std::thread([this] { Run(); });
  }
  ~TDribblingRelay() {
    shutdown(FListener, SHUT_RDWR);
    for (int fd : {FClient.load(), FServer.load()})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    FThread.join();
    for (int fd : {FListener, FClient.load(), FServer.load()})
      if (fd >= 0) close(fd);
  }
  TDribblingRelay(const TDribblingRelay&) = delete;
  TDribblingRelay& operator=(const TDribblingRelay&) = delete;

  Word Port = 0;

 private:
  void Run() {
    const int client = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    FClient = client;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FServer = server;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(FServerPort);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (poll(fds, 2, -1) <= 0) return;
      if (fds[0].revents) {
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0 || send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (fds[1].revents) {
        const ssize_t n = recv(server, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
          if (send(client, buffer + i, 1, MSG_NOSIGNAL) != 1) return;
      }
    }
  }

  Word FServerPort;
  int FListener = -1;
  std::atomic<int> FClient{-1}, FServer{-1};
  std::thread FThread;
};

// The SHA-1 thumbprint of a PEM certificate file as the openssl tool computes it.
inline std::string OpenSSLThumbprint(const std::string& aFile) {
  std::string out = RunOpenSSL({"x509", "-in", aFile, "-noout", "-fingerprint", "-sha1"});
  std::string digits;
  for (char ch : out.substr(out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  return digits;
}

}  // namespace vrn::test
