// NTLM for the HTTP client through the Security Support Provider Interface: a thin object layer
// over the SSPI function table (interface, package, credentials, client context), the texts of
// SSPI status codes, and TIdSSPINTLMAuthentication, the scheme the registry serves for "NTLM" and
// "Negotiate" when the interface is available.
//
// Behind the table is our own NTLM package (platform/sspi.h), so there is no single sign-on: a
// scheme without a user name asks for the logged-on user's credentials and is refused with
// "No credentials are available in the security package". "Negotiate" is served by the same
// NTLM-only scheme: it answers with "NTLM" tokens and reads only an "NTLM" challenge; Kerberos and
// SPNEGO-wrapped tokens are not available.
//
// The interface object is process-wide and only read after start-up; packages, credentials and
// contexts belong to one scheme object of one client and its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/authentication.h"
#include "platform/layer_library.h"
#include "platform/sspi.h"
#include "rtl/sysutils.h"
#include "transport/core/bytes.h"

namespace vrn {

constexpr const char* RSSSPIInterfaceInitFailed = "SSPI interface has failed to initialise properly";
constexpr const char* RSSSPIErrorFormat = "SSPI %s returns error #%d(0x%x): %s";
constexpr const char* RSSSPINoPkgInfoSpecified = "No PSecPkgInfo specified";
constexpr const char* RSSSPINoCredentialHandle = "No credential handle acquired";
constexpr const char* RSSSPICanNotChangeCredentials =
    "Can not change credentials after handle aquired. Use Release first";
constexpr const char* RSSSPIUnknownCredentialsUse = "Unknown credentials use";
constexpr const char* RSSSPIDoAuquireCredentialHandle = "Do AcquireCredentialsHandle first";
constexpr const char* RSSSPICompleteTokenNotSupported = "CompleteAuthToken is not supported";

class ESSPIException : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "ESSPIException"; }
  [[noreturn]] void Raise() const override { throw *this; }
  // AFailedFuncName alone for 0, else the formatted text with the status's sentence.
  static ESSPIException CreateError(Integer AErrorNo, const std::string& AFailedFuncName);
  // The sentence for a status code; "Unknown error" for codes without one.
  static std::string GetErrorMessageByNo(Cardinal AErrorNo);
};

class ESSPIInterfaceInitFailed : public ESSPIException {
 public:
  using ESSPIException::ESSPIException;
  std::string ClassName() const override { return "ESSPIInterfaceInitFailed"; }
  [[noreturn]] void Raise() const override { throw *this; }
};

// The library and its function table, loaded on the first IsAvailable (once: a failed load is
// not retried). The process-wide instance is SSPIInterface().
class TSSPIInterface {
 public:
  TSSPIInterface() = default;
  ~TSSPIInterface();
  TSSPIInterface(const TSSPIInterface&) = delete;
  TSSPIInterface& operator=(const TSSPIInterface&) = delete;

  // The library loaded and its table holds every function the scheme needs.
  bool IsAvailable();
  // Raises ESSPIInterfaceInitFailed when not available.
  void EnsureAvailable();
  // A copy of the table (after EnsureAvailable).
  SecurityFunctionTableW FunctionTable();
  // A negative status raises ESSPIException.CreateError(aStatus, aFunctionName).
  static void RaiseIfError(Integer aStatus, const std::string& aFunctionName);

 private:
  bool fLoadPending = true;
  bool fIsAvailable = false;
  SecurityFunctionTableW* fPFunctionTable = nullptr;
  SecurityFunctionTableW fTable{};
  HMODULE fDLLHandle = nullptr;
};

// The process-wide instance; making it installs our NTLM package in the library.
TSSPIInterface& SSPIInterface();

class TSSPIPackage : public TObject {
 public:
  VRN_CLASSNAME(TSSPIPackage)
  // Raise ESSPIException "No PSecPkgInfo specified" without package information.
  Cardinal MaxToken() const;
  std::string Name() const;

 protected:
  const SecPkgInfoW* PSecPkgInfo() const;
  SecPkgInfoW* fPSecPkgInfo = nullptr;
};

class TCustomSSPIPackage : public TSSPIPackage {
 public:
  // Raises ESSPIException when the system does not know the package.
  explicit TCustomSSPIPackage(const std::string& aPkgName);
  // Returns the information to the library; a failure there cannot leave a destructor.
  ~TCustomSSPIPackage() override;
  VRN_CLASSNAME(TCustomSSPIPackage)
};

class TSSPINTLMPackage : public TCustomSSPIPackage {
 public:
  TSSPINTLMPackage() : TCustomSSPIPackage("NTLM") {}
  VRN_CLASSNAME(TSSPINTLMPackage)
};

enum TSSPICredentialsUse : uint8_t { scuInBound, scuOutBound, scuBoth };

class TSSPICredentials : public TObject {
 public:
  explicit TSSPICredentials(TSSPIPackage* aPackage) : fPackage(aPackage) {}
  ~TSSPICredentials() override;
  VRN_CLASSNAME(TSSPICredentials)

  TSSPIPackage* Package() const { return fPackage; }
  // Raises ESSPIException "No credential handle acquired" before Acquire.
  SecHandle& Handle();
  TSSPICredentialsUse Use() const { return fUse; }
  // Raises ESSPIException when the value changes while acquired.
  void SetUse(TSSPICredentialsUse AValue);
  bool Acquired() const { return fAcquired; }
  void Release();

 protected:
  void AcquireHandle(void* aPrincipal, void* aLogonId, void* aAuthData);
  virtual void FreeHandle();

 private:
  TSSPIPackage* fPackage;
  SecHandle fHandle{~NativeUInt(0), ~NativeUInt(0)};
  TSSPICredentialsUse fUse = scuOutBound;
  bool fAcquired = false;
  TimeStamp fExpiry = 0;
};

class TSSPIWinNTCredentials : public TSSPICredentials {
 public:
  using TSSPICredentials::TSSPICredentials;
  VRN_CLASSNAME(TSSPIWinNTCredentials)
  // The logged-on user's credentials.
  void Acquire(TSSPICredentialsUse aUse);
  // An explicit identity when both the domain and the user name are given; else as above.
  void Acquire(TSSPICredentialsUse aUse, const std::string& aDomain, const std::string& aUserName,
               const std::string& aPassword);
};

class TSSPIContext : public TObject {
 public:
  explicit TSSPIContext(TSSPICredentials* aCredentials) : fCredentials(aCredentials) {}
  ~TSSPIContext() override;
  VRN_CLASSNAME(TSSPIContext)

  TSSPICredentials* Credentials() const { return fCredentials; }
  // Each raises ESSPIException "No credential handle acquired" without a context handle.
  SecHandle& Handle();
  TimeStamp Expiry();
  virtual bool Authenticated() = 0;
  bool HasHandle() const { return fHasHandle; }
  void Release();

 protected:
  virtual void FreeHandle();
  virtual Cardinal RequestedFlags() = 0;
  virtual void KeepEstablishedFlags(Cardinal AFlags) = 0;
  // The one call of InitializeSecurityContextW; statuses below zero raise unless accepted.
  SECURITY_STATUS InitializeContext(const std::string& aTargetName, SecBufferDesc* aIn, SecBufferDesc* aOut,
                                    std::initializer_list<SECURITY_STATUS> aAccepted);

  TSSPICredentials* fCredentials;
  SecHandle fHandle{~NativeUInt(0), ~NativeUInt(0)};
  bool fHasHandle = false;
  TimeStamp fExpiry = 0;
};

class TCustomSSPIConnectionContext : public TSSPIContext {
 public:
  using TSSPIContext::TSSPIContext;
  VRN_CLASSNAME(TCustomSSPIConnectionContext)

  bool Authenticated() override;
  // One round: the peer's token in, ours out. True when there is something for the peer (or
  // the system wants another round); aToPeerToken is then that token.
  bool UpdateAndGenerateReply(const TIdBytes& aFromPeerToken, TIdBytes& aToPeerToken);

 protected:
  void FreeHandle() override;
  virtual SECURITY_STATUS ProduceReplyToken(SecBufferDesc* aIn, SecBufferDesc* aOut) = 0;

  Integer fStatus = 0;
  SecBufferDesc fOutBuffDesc{SECBUFFER_VERSION, 1, nullptr};
  SecBufferDesc fInBuffDesc{SECBUFFER_VERSION, 1, nullptr};
  SecBuffer fInBuff{0, SECBUFFER_TOKEN, nullptr};
};

class TSSPIClientConnectionContext : public TCustomSSPIConnectionContext {
 public:
  using TCustomSSPIConnectionContext::TCustomSSPIConnectionContext;
  VRN_CLASSNAME(TSSPIClientConnectionContext)

  // Starts a new context for aTargetName: the first token.
  bool GenerateInitialChallenge(const std::string& aTargetName, TIdBytes& aToPeerToken);
  Cardinal EstablishedFlags() const { return fReqEstablished; }

 protected:
  Cardinal RequestedFlags() override { return fReqReguested; }
  void KeepEstablishedFlags(Cardinal AFlags) override { fReqEstablished = AFlags; }
  SECURITY_STATUS ProduceReplyToken(SecBufferDesc* aIn, SecBufferDesc* aOut) override;

 private:
  std::string fTargetName;
  Cardinal fReqReguested = 0;
  Cardinal fReqEstablished = 0;
};

// The NTLM client of one scheme: package, credentials on it, context on those.
class TNetSSPINTLMClient : public TObject {
 public:
  TNetSSPINTLMClient();
  ~TNetSSPINTLMClient() override;
  VRN_CLASSNAME(TNetSSPINTLMClient)

  void SetCredentials(const std::string& aDomain, const std::string& aUserName, const std::string& aPassword);
  void SetCredentialsAsCurrentUser();
  TIdBytes InitAndBuildType1Message();
  TIdBytes UpdateAndBuildType3Message(const TIdBytes& aServerType2Message);

 private:
  std::unique_ptr<TSSPINTLMPackage> fNTLMPackage;
  std::unique_ptr<TSSPIWinNTCredentials> fCredentials;
  std::unique_ptr<TSSPIClientConnectionContext> fContext;
};

// Steps: 0 nothing yet, 1 the type 1 message, 2 the type 3 message (then step 3), 3 nothing
// (then step 4); at 4 the scheme starts over, failing and forgetting the credentials when it had
// a user name.
class TIdSSPINTLMAuthentication : public TIdAuthentication {
 public:
  // Domain is this computer's name until a user name names another.
  TIdSSPINTLMAuthentication();
  ~TIdSSPINTLMAuthentication() override;
  VRN_CLASSNAME(TIdSSPINTLMAuthentication)
  static std::string StaticClassName() { return "TIdSSPINTLMAuthentication"; }

  // Step 2 without an NTLM challenge resets the scheme and raises EAbort; SSPI failures raise
  // ESSPIException.
  std::string Authentication() override;
  bool KeepAlive() override { return FCurrentStep > 0; }
  Integer Steps() override { return 3; }
  // "domain\user" sets Domain and the user name; other values are the user name.
  void SetUsername(const std::string& AValue) override;
  std::string Domain() const { return Params()->GetValue("Domain"); }
  void SetDomain(const std::string& AValue) { Params()->SetValue("Domain", AValue); }

 protected:
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  std::string FNTLMInfo;
  std::unique_ptr<TNetSSPINTLMClient> FSSPIClient;
};

// The registry's start-up step for SSPI: when AInterface is available, "NTLM" and "Negotiate"
// go to TIdSSPINTLMAuthentication through ARegister, and the result is true.
bool RegisterSSPIAuthSchemes(TSSPIInterface& AInterface,
                             const std::function<void(const std::string&, TIdAuthenticationClass)>& ARegister);

}  // namespace vrn
