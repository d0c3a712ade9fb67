// What the certificate-store and SChannel tests share: a store root of their own for the length
// of a test (the environment variable pointed at a new temporary folder), and the certificates
// the shared TLS set lacks (made once per test process with the openssl tool).
#pragma once

#include <cstdlib>
#include <string>

#include "platform/cert_store.h"
#include "rtl/sysutils.h"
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
    TMoreCertificates m;
    const std::string dir = NewTempFolder();
    auto key = [](const std::string& aKey) {
      RunOpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", aKey});
    };
    // An authority run by the openssl tool's "ca" command, which alone sets dates in the past.
    WriteTextFile(dir + "ca.cnf",
                  "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir + "index.txt\nnew_certs_dir = " + dir +
                      "\nserial = " + dir + "serial\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                      "[p]\ncommonName = supplied\n");
    WriteTextFile(dir + "index.txt", "");
    WriteTextFile(dir + "serial", "01\n");
    m.Expired = dir + "expired.pem";
    m.ExpiredKey = dir + "expired.key";
    key(m.ExpiredKey);
    RunOpenSSL({"req", "-new", "-key", m.ExpiredKey, "-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost", "-out", dir + "expired.csr"});
    RunOpenSSL({"ca", "-batch", "-config", dir + "ca.cnf", "-cert", c.CA, "-keyfile", c.CAKey, "-startdate",
                "20200101000000Z", "-enddate", "20200201000000Z", "-in", dir + "expired.csr", "-out", m.Expired});
    m.ServerOnly = dir + "server-only.pem";
    m.ServerOnlyKey = dir + "server-only.key";
    key(m.ServerOnlyKey);
    RunOpenSSL({"req", "-new", "-key", m.ServerOnlyKey, "-subj", "/CN=localhost", "-out", dir + "server-only.csr"});
    WriteTextFile(dir + "server-only.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    RunOpenSSL({"x509", "-req", "-in", dir + "server-only.csr", "-CA", c.CA, "-CAkey", c.CAKey, "-CAcreateserial",
                "-days", "30", "-extfile", dir + "server-only.ext", "-out", m.ServerOnly});
    m.ClientPFX = dir + "client.pfx";
    RunOpenSSL({"pkcs12", "-export", "-in", c.Client, "-inkey", c.ClientKey, "-passout", "pass:secret", "-out",
                m.ClientPFX});
    m.OpenPFX = dir + "open.pfx";
    RunOpenSSL({"pkcs12", "-export", "-in", c.Client, "-inkey", c.ClientKey, "-passout", "pass:", "-out", m.OpenPFX});
    return m;
  }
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
