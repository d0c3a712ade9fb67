// What the TLS tests share: certificates made at test time with the openssl tool (a CA, a
// server certificate for localhost and 127.0.0.1 signed by it, one for localhost only, a client
// certificate, an untrusted one, "vrn.pem" as the program uses it, a PKCS#12 file and one valid
// past 2050), a loopback TLS echo server on the TCP server, and a TLS client on the TCP client.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fixture_folder.h"
#include "common/peer_process.h"
#include "common/wait_until.h"
#include "tls/openssl_api.h"
#include "tls/ssl_io_handler.h"
#include "transport/tcp/tcp_client.h"
#include "transport/tcp/tcp_server.h"

namespace vrn::test {

// Runs the openssl tool with aArgs; its output. Raises when it fails.
inline std::string RunOpenSSL(std::vector<std::string> aArgs) {
  aArgs.insert(aArgs.begin(), "openssl");
  TPeerProcess tool(aArgs);
  const int status = tool.Wait(60000);
  std::string output = tool.AllOutput();
  if (status != 0) throw std::runtime_error("openssl failed: " + output);
  return output;
}

inline std::string ReadTextFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteTextFile(const std::string& aName, const std::string& aText) {
  std::ofstream(aName, std::ios::binary) << aText;
}

inline std::string NewTempFolder() {
  std::string pattern = GetTempDir() + "vrn-tls-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern + "/";
}

struct TTestCertificates {
  std::string Dir;
  std::string CA, CAKey;
  std::string Leaf, LeafKey;                  // localhost and 127.0.0.1, signed by CA
  std::string LocalhostOnly, LocalhostOnlyKey;  // DNS:localhost only, signed by CA
  std::string Client, ClientKey;              // client certificate signed by CA
  std::string Stranger, StrangerKey;          // self-signed, trusted by nobody
  std::string Chain;                          // Leaf, then CA
  std::string CorruptChain;                   // Leaf, then a broken certificate
  std::string TwoCAs;                         // CA twice
  std::string VrnPem;                         // self-signed certificate and its key in one file
  std::string FarFuture;                      // self-signed, valid until after 2050
  std::string PFX;                            // Leaf and key, password "secret", ".PFX"

  // Made once per build of the test program (and day), shared by its processes.
  static const TTestCertificates& Get() {
    static const TTestCertificates certificates = Make();
    return certificates;
  }

  // A server (any with SSLOptions and SetSSL) serves TLS with Leaf and its key.
  template <class TServer>
  static void Serve(TServer& aServer) {
    const TTestCertificates& certs = Get();
    aServer.SSLOptions()->CertFile = certs.Leaf;
    aServer.SSLOptions()->KeyFile = certs.LeafKey;
    aServer.SetSSL(true);
  }

 private:
  static void NewKey(const std::string& aKey) {
    RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", aKey});
  }
  static void Signed(const TTestCertificates& c, const std::string& aName, const std::string& aSubject,
                     const std::string& aExtensions) {
    NewKey(c.Dir + aName + ".key");
    RunOpenSSL({"req", "-new", "-key", c.Dir + aName + ".key", "-subj", aSubject, "-out", c.Dir + aName + ".csr"});
    WriteTextFile(c.Dir + aName + ".ext", aExtensions + "\n");
    RunOpenSSL({"x509", "-req", "-in", c.Dir + aName + ".csr", "-CA", c.CA, "-CAkey", c.CAKey, "-CAcreateserial",
                "-days", "30", "-extfile", c.Dir + aName + ".ext", "-out", c.Dir + aName + ".pem"});
  }
  static void SelfSigned(const std::string& aKey, const std::string& aCert, const std::string& aDays) {
    NewKey(aKey);
    RunOpenSSL({"req", "-x509", "-key", aKey, "-subj", "/CN=localhost", "-days", aDays, "-addext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out", aCert});
  }
  // The files, made once for every process of this build (see common/fixture_folder.h).
  static void MakeFiles(const std::string& aDir) {
    TTestCertificates c;
    c.Dir = aDir;
    c.CA = c.Dir + "ca.pem";
    c.CAKey = c.Dir + "ca.key";
    NewKey(c.CAKey);
    RunOpenSSL({"req", "-x509", "-key", c.CAKey, "-subj", "/CN=vrn test CA", "-days", "30", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", c.CA});
    Signed(c, "leaf", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    Signed(c, "localhost", "/CN=localhost", "subjectAltName=DNS:localhost");
    Signed(c, "client", "/CN=vrn test client", "extendedKeyUsage=clientAuth");
    SelfSigned(c.Dir + "stranger.key", c.Dir + "stranger.pem", "30");
    const std::string leaf = ReadTextFile(c.Dir + "leaf.pem");
    WriteTextFile(c.Dir + "chain.pem", leaf + ReadTextFile(c.CA));
    std::string broken = ReadTextFile(c.CA);
    broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
    WriteTextFile(c.Dir + "corrupt.pem", leaf + broken);
    WriteTextFile(c.Dir + "two-cas.pem", ReadTextFile(c.CA) + ReadTextFile(c.CA));
    SelfSigned(c.Dir + "vrn.key", c.Dir + "vrn.crt", "30");
    WriteTextFile(c.Dir + "vrn.pem", ReadTextFile(c.Dir + "vrn.crt") + ReadTextFile(c.Dir + "vrn.key"));
    SelfSigned(c.Dir + "far.key", c.Dir + "far.pem", "20000");
    RunOpenSSL({"pkcs12", "-export", "-in", c.Dir + "leaf.pem", "-inkey", c.Dir + "leaf.key", "-passout",
                "pass:secret", "-out", c.Dir + "leaf.PFX"});
  }
  static TTestCertificates Make() {
    TTestCertificates c;
    c.Dir = MadeOnce(FixtureFolder("certificates"), MakeFiles);
    c.CA = c.Dir + "ca.pem";
    c.CAKey = c.Dir + "ca.key";
    c.Leaf = c.Dir + "leaf.pem";
    c.LeafKey = c.Dir + "leaf.key";
    c.LocalhostOnly = c.Dir + "localhost.pem";
    c.LocalhostOnlyKey = c.Dir + "localhost.key";
    c.Client = c.Dir + "client.pem";
    c.ClientKey = c.Dir + "client.key";
    c.Stranger = c.Dir + "stranger.pem";
    c.StrangerKey = c.Dir + "stranger.key";
    c.Chain = c.Dir + "chain.pem";
    c.CorruptChain = c.Dir + "corrupt.pem";
    c.TwoCAs = c.Dir + "two-cas.pem";
    c.VrnPem = c.Dir + "vrn.pem";
    c.FarFuture = c.Dir + "far.pem";
    c.PFX = c.Dir + "leaf.PFX";
    return c;
  }
};

// A chain of three, as public authorities issue them: a root, an intermediate authority the root
// signed, and a leaf for localhost and 127.0.0.1 the intermediate signed. A server sends the leaf
// with the intermediate (Served); a client trusts the root alone.
struct TChainCertificates {
  std::string Root;
  std::string Intermediate;
  std::string Leaf, LeafKey;
  std::string Served;  // the leaf, then the intermediate

  static const TChainCertificates& Get() {
    static const TChainCertificates certificates = Make();
    return certificates;
  }

 private:
  static void Key(const std::string& aKey) {
    RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", aKey});
  }
  // aName.pem for aSubject, signed by aIssuer (its .pem and .key), with aExtensions.
  static void Issue(const std::string& aDir, const std::string& aName, const std::string& aSubject,
                    const std::string& aIssuer, const std::string& aExtensions) {
    Key(aDir + aName + ".key");
    RunOpenSSL({"req", "-new", "-key", aDir + aName + ".key", "-subj", aSubject, "-out", aDir + aName + ".csr"});
    WriteTextFile(aDir + aName + ".ext", aExtensions + "\n");
    RunOpenSSL({"x509", "-req", "-in", aDir + aName + ".csr", "-CA", aDir + aIssuer + ".pem", "-CAkey",
                aDir + aIssuer + ".key", "-CAcreateserial", "-days", "30", "-extfile", aDir + aName + ".ext", "-out",
                aDir + aName + ".pem"});
  }
  static TChainCertificates Make() {
    const std::string dir = MadeOnce(FixtureFolder("chain"), [](const std::string& aDir) {
      Key(aDir + "root.key");
      RunOpenSSL({"req", "-x509", "-key", aDir + "root.key", "-subj", "/CN=vrn test root", "-days", "30", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
                  aDir + "root.pem"});
      Issue(aDir, "intermediate", "/CN=vrn test intermediate", "root",
            "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign");
      Issue(aDir, "leaf", "/CN=localhost", "intermediate",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
      WriteTextFile(aDir + "served.pem", ReadTextFile(aDir + "leaf.pem") + ReadTextFile(aDir + "intermediate.pem"));
    });
    TChainCertificates c;
    c.Root = dir + "root.pem";
    c.Intermediate = dir + "intermediate.pem";
    c.Leaf = dir + "leaf.pem";
    c.LeafKey = dir + "leaf.key";
    c.Served = dir + "served.pem";
    return c;
  }
};

// A TCP server on 127.0.0.1 (port 0) whose connections start TLS at connect and echo lines.
class TTLSEchoServer {
 public:
  TTLSEchoServer() {
    TIdStack::IncUsage();
    const TTestCertificates& certs = TTestCertificates::Get();
    Handler = MakeOwned<TIdServerIOHandlerSSLOpenSSL>(nullptr);
    Handler->SSLOptions()->CertFile = certs.Leaf;
    Handler->SSLOptions()->KeyFile = certs.LeafKey;
    Handler->SSLOptions()->SetMethod(sslvSSLv23);
    Handler->SSLOptions()->Mode = sslmServer;
    Server = MakeOwned<TIdTCPServer>(nullptr);
    Server->SetIOHandler(Handler.get());
    Server->OnConnect = [](TIdContext* AContext) {
      static_cast<TIdSSLIOHandlerSocketBase*>(AContext->Connection()->IOHandler())->SetPassThrough(false);
    };
    Server->OnExecute = [this](TIdContext* AContext) {
      if (OnExecute) return OnExecute(AContext);
      TIdIOHandler* io = AContext->Connection()->IOHandler();
      io->WriteLn(io->ReadLn(LF, IdTimeoutDefault, 1 << 20));
    };
    Server->OnException = [this](TIdContext*, Exception& E) {
      std::lock_guard<std::mutex> g(Lock);
      Errors.push_back(E.Message());
    };
  }
  ~TTLSEchoServer() {
    Server->SetActive(false);
    Server.reset();
    Handler.reset();
    TIdStack::DecUsage();
  }
  Word Start() {
    TIdSocketHandle* binding = Server->Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    Server->SetActive(true);
    Port = binding->Port();
    return Port;
  }
  std::vector<std::string> TakeErrors() {
    std::lock_guard<std::mutex> g(Lock);
    return std::exchange(Errors, {});
  }

  TOwned<TIdServerIOHandlerSSLOpenSSL> Handler;
  TOwned<TIdTCPServer> Server;
  std::function<void(TIdContext*)> OnExecute;
  Word Port = 0;
  std::mutex Lock;
  std::vector<std::string> Errors;
};

// A TCP client with an OpenSSL handler that starts TLS at connect.
struct TTLSClient {
  TTLSClient() {
    TIdStack::IncUsage();
    Client = MakeOwned<TIdTCPClient>(nullptr);
    Handler = Make<TIdSSLIOHandlerSocketOpenSSL>(Client.get());
    Handler->SetPassThrough(false);
    Handler->SSLOptions()->SetMethod(sslvSSLv23);
    Handler->SSLOptions()->Mode = sslmClient;
    Client->SetIOHandler(Handler);
    Client->SetHost("127.0.0.1");
  }
  ~TTLSClient() {
    Client.reset();
    TIdStack::DecUsage();
  }
  void Connect(Word aPort) {
    Client->SetPort(aPort);
    Client->Connect();
  }
  TOwned<TIdTCPClient> Client;
  TIdSSLIOHandlerSocketOpenSSL* Handler;
};

// Expects aRun to raise an exception whose message starts with aPrefix.
template <class TFn>
void ExpectRaisesStartingWith(TFn aRun, const std::string& aPrefix) {
  try {
    aRun();
    ADD_FAILURE() << "no exception, expected " << aPrefix;
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().substr(0, aPrefix.size()), aPrefix) << e.ClassName() << ": " << e.Message();
  }
}

}  // namespace vrn::test
