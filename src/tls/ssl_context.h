// The two layers of an OpenSSL endpoint's configuration. TIdSSLOptions is the option object a
// handler publishes and components fill; TIdSSLContext wraps one OpenSSL context (SSL_CTX),
// built from a copy of the options in a fixed order, and owns it until it is freed. One context
// serves a client connection or, shared, every connection of a server (OpenSSL allows sessions
// of one context on many threads).
//
// The library's callbacks (password, information, verification, ALPN selection) find the handler
// behind a session through IIdSSLOpenSSLCallbackHelper; each kind runs under its own
// process-wide lock (openssl_api.h), so one slow handler event holds up that kind everywhere.
#pragma once

#include <memory>
#include <string>

#include "rtl/classes.h"
#include "rtl/strings.h"
#include "tls/ssl_exceptions.h"

namespace vrn {

namespace ossl {
struct SSL;
struct SSL_CTX;
struct SSL_METHOD;
}  // namespace ossl

class TIdX509;
class TIdSSLIOHandlerSocketOpenSSL;

enum TIdSSLVersion : uint8_t { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };
using TIdSSLVersions = TSet<TIdSSLVersion>;
enum TIdSSLMode : uint8_t { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode : uint8_t { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
using TIdSSLVerifyModeSet = TSet<TIdSSLVerifyMode>;
enum TIdSSLCtxMode : uint8_t { sslCtxClient, sslCtxServer };

// Every version but sslvSSLv23: what a version-flexible method allows.
constexpr TIdSSLVersions AllSSLVersions() {
  return {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
}

class TIdSSLOptions : public TPersistent {
 public:
  VRN_CLASSNAME(TIdSSLOptions)
  // Writing Method sets SSLVersions to it (to every version for sslvSSLv23); writing
  // SSLVersions derives Method (one version: that one; several: sslvSSLv23).
  TIdSSLVersion Method() const { return FMethod; }
  void SetMethod(TIdSSLVersion AValue);
  TIdSSLVersions SSLVersions() const { return FSSLVersions; }
  void SetSSLVersions(TIdSSLVersions AValue);
  // Raises EConvertError for another class.
  void Assign(const TPersistent* Source) override;

  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::string DHParamsFile;
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  // The most intermediate authorities a peer's chain may have; 0 (or less): the library's own
  // limit (100).
  Integer VerifyDepth = 0;
  std::string VerifyDirs;
  std::string CipherList;

 private:
  TIdSSLVersion FMethod = sslvTLSv1;
  TIdSSLVersions FSSLVersions{sslvTLSv1};
};

// A handler's own options; Parent is the handler that made them and frees them.
class TIdSSLOptions_Internal : public TIdSSLOptions {
 public:
  explicit TIdSSLOptions_Internal(TObject* AParent) : Parent(AParent) {}
  VRN_CLASSNAME(TIdSSLOptions_Internal)
  TObject* const Parent;
};

// The options a TLS I/O handler works with: its own (made for it, freed with it), or a server
// handler's that it was given to share (never freed here).
class TIdHandlerSSLOptions {
 public:
  explicit TIdHandlerSSLOptions(TObject* AOwner) : FOptions(Make<TIdSSLOptions_Internal>(AOwner)), FOwned(true) {}
  ~TIdHandlerSSLOptions() { Release(); }
  TIdHandlerSSLOptions(const TIdHandlerSSLOptions&) = delete;
  TIdHandlerSSLOptions& operator=(const TIdHandlerSSLOptions&) = delete;

  TIdSSLOptions* Get() const { return FOptions; }
  TIdSSLOptions* operator->() const { return FOptions; }
  void Share(TIdSSLOptions* AOptions) {
    Release();
    FOptions = AOptions;
  }
  // Frees its own options now (sharing ones are left alone).
  void Release() {
    if (FOwned && FOptions) FOptions->Free();
    FOptions = nullptr;
    FOwned = false;
  }

 private:
  TIdSSLOptions* FOptions;
  bool FOwned;
};

// How the library's callbacks reach the handler behind a session.
class IIdSSLOpenSSLCallbackHelper {
 public:
  virtual ~IIdSSLOpenSSLCallbackHelper() = default;
  virtual std::string AskPassword(bool IsWrite) = 0;
  virtual void ReportStatus(ossl::SSL* ASSL, Integer AWhere, Integer ARet, const std::string& AStatus) = 0;
  virtual bool CheckPeer(TIdX509* Certificate, bool AOk, Integer ADepth, Integer AError) = 0;
  // The client handler itself; nil for a server handler.
  virtual TIdSSLIOHandlerSocketOpenSSL* OwningHandler() = 0;
};

class TIdSSLContext : public TObject {
 public:
  // Loads OpenSSL; raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library." when it
  // cannot be loaded.
  TIdSSLContext();
  ~TIdSSLContext() override;
  VRN_CLASSNAME(TIdSSLContext)

  // Builds the OpenSSL context (see the .cpp for the order); raises the loader and context
  // errors with the library's text and leaves no usable context behind.
  void PrepareContext(TIdSSLCtxMode ACtxMode);
  void FreeContext();
  // Raises EIdOSSLModeNotSet or EIdOSSLGetMethodError.
  const ossl::SSL_METHOD* SelectMethod();
  void ApplyVerifyMode(TIdSSLVerifyModeSet AMode, bool AVerifyOn);
  bool LoadRootCert();
  bool LoadCert();
  bool LoadKey();
  bool LoadDHParams();
  // The same settings in a new object, without an OpenSSL context.
  TIdSSLContext* Clone() const;
  // A handler's options as the context's settings (files, verification, ciphers, versions,
  // mode).
  void TakeOptions(const TIdSSLOptions& AOptions);

  ossl::SSL_CTX* Context() const { return FContext; }
  // Created on first read; owned.
  TStringList* ALPNProtocols();
  void SetALPNProtocols(TStrings* AValue);

  TIdSSLVersion Method = sslvTLSv1;
  TIdSSLVersions SSLVersions{sslvTLSv1};
  TIdSSLMode Mode = sslmUnassigned;
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::string DHParamsFile;
  std::string VerifyDirs;
  std::string CipherList;
  TIdSSLVerifyModeSet VerifyMode;
  // As in TIdSSLOptions: 0 (or less) leaves the library's own limit.
  Integer VerifyDepth = 0;
  bool StatusInfoOn = false;
  bool VerifyOn = false;
  // The handler that owns the context; the callbacks ask it for the helper interface.
  TObject* Parent = nullptr;

 private:
  ossl::SSL_CTX* FContext = nullptr;
  Integer FSessionIdCtx = 1;
  std::unique_ptr<TStringList> FALPNProtocols;
};

// The callback helper of a session's parent, or nil.
IIdSSLOpenSSLCallbackHelper* CallbackHelperOf(TObject* AParent);

// The RFC 7301 list of the non-empty names (each cut to 255 bytes), in order.
std::string ALPNWireList(const TStrings* AProtocols);
// Parses an ALPN offer into AProtocols: length byte, name; stops at a zero length and at a
// length that runs past the end. Returns false when the offer was cut short.
bool ParseALPNList(const unsigned char* AIn, unsigned int AInLen, TStrings* AProtocols);

}  // namespace vrn
