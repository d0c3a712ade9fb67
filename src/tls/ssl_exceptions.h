// The OpenSSL layer's exception tree (its root and the crypto error class live with the digest
// provider table in transport/core/tls_provider_hooks.h) and the routines that turn a failed library
// call into one of them, with the library's own error text appended.
#pragma once

#include <string>

#include "transport/core/tls_provider_hooks.h"

namespace vrn {

namespace ossl {
struct SSL;
}

constexpr const char* RSOSSLCouldNotLoadSSLLibrary = "Could not load SSL library.";
constexpr const char* RSOSSLModeNotSet = "Mode has not been set.";
constexpr const char* RSOSSLGetMethodError = "Error getting SSL method.";
constexpr const char* RSOSSLCreatingSessionError = "Error creating SSL session.";
constexpr const char* RSOSSLSettingCipherError = "SetCipher failed.";
constexpr const char* RSOSSLCreatingContextError = "Error creating SSL context.";
constexpr const char* RSOSSLLoadingRootCertError = "Could not load root certificate.";
constexpr const char* RSOSSLLoadingCertError = "Could not load certificate.";
constexpr const char* RSOSSLLoadingKeyError = "Could not load key, check password.";
constexpr const char* RSOSSLLoadingDHParamsError = "Could not load DH Parameters.";
constexpr const char* RSOSSLFDSetError = "Error setting File Descriptor for SSL";
constexpr const char* RSOSSLDataBindingError = "Error binding data to SSL socket.";
constexpr const char* RSOSSLAcceptError = "Error accepting connection with SSL.";
constexpr const char* RSOSSLConnectError = "Error connecting with SSL.";
constexpr const char* RSSSLEOFViolation = "EOF was observed that violates the protocol";
constexpr const char* RSOSSLFailedToLoad = "Failed to load %s.";
constexpr const char* RSOSSLUpdatingALPN = "Error Updating ALPN Protocols";
constexpr const char* RSOSSLHMACInitError = "HMAC_Init_ex error";
constexpr const char* RSOSSLHMACUpdateError = "HMAC_Update error";
constexpr const char* RSOSSLHMACFinalError = "HMAC_Final error";

// A failed TLS session call: ErrorCode is the SSL_get_error class, RetCode the call's result.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
 public:
  using EIdOpenSSLError::EIdOpenSSLError;
  EIdOpenSSLAPISSLError(std::string msg, int32_t errorCode, int32_t retCode)
      : EIdOpenSSLError(std::move(msg)), ErrorCode(errorCode), RetCode(retCode) {}
  std::string ClassName() const override { return "EIdOpenSSLAPISSLError"; }
  [[noreturn]] void Raise() const override { throw *this; }
  int32_t ErrorCode = 0;
  int32_t RetCode = 0;
};

#define VRN_SSL_EXCEPTION(Name, Base)                                          \
  class Name : public Base {                                                   \
   public:                                                                     \
    using Base::Base;                                                          \
    std::string ClassName() const override { return #Name; }                   \
    [[noreturn]] void Raise() const override { throw *this; }                  \
  };

VRN_SSL_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError)
VRN_SSL_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError)
VRN_SSL_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError)
VRN_SSL_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError)
VRN_SSL_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError)
VRN_SSL_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError)
VRN_SSL_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError)
VRN_SSL_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError)
VRN_SSL_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError)
VRN_SSL_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError)
VRN_SSL_EXCEPTION(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError)
VRN_SSL_EXCEPTION(EIdOSSLFDSetError, EIdOpenSSLAPISSLError)
VRN_SSL_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError)
VRN_SSL_EXCEPTION(EIdOSSLAcceptError, EIdOpenSSLAPISSLError)
VRN_SSL_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLAPISSLError)

#undef VRN_SSL_EXCEPTION

// Raises T (an EIdOpenSSLAPICryptoError) with AMsg, CR LF and the text of AErrCode (the text
// alone when AMsg is empty), and ErrorCode AErrCode.
template <class T>
[[noreturn]] void RaiseCryptoErrorCode(uint32_t AErrCode, const std::string& AMsg);
// As above with the oldest queued error of the calling thread (which it removes).
template <class T>
[[noreturn]] void RaiseCryptoError(const std::string& AMsg);

// The text of a crypto error: AMsg, CR LF and the library's text (no CR LF without AMsg).
std::string CryptoErrorText(uint32_t AErrCode, const std::string& AMsg);
uint32_t TakeQueuedError();

// The error mapping of a failed session call with class AErrCode and result ARetCode: a
// library failure raises EIdOSSLUnderlyingCryptoError with the queued error; a system-call
// failure with nothing queued raises T with the protocol-violation text (ARetCode 0) or the
// socket error of the calling thread (-1); anything else raises T with the library's text.
template <class T>
[[noreturn]] void RaiseSSLErrorCode(int32_t AErrCode, int32_t ARetCode, const std::string& AMsg);

[[noreturn]] void RaiseUnderlyingCryptoError(uint32_t AErrCode, const std::string& AMsg);
[[noreturn]] void RaiseLastSocketErrorOfThread();

template <class T>
void RaiseCryptoErrorCode(uint32_t AErrCode, const std::string& AMsg) {
  T e(CryptoErrorText(AErrCode, AMsg));
  e.ErrorCode = AErrCode;
  throw e;
}

template <class T>
void RaiseCryptoError(const std::string& AMsg) {
  RaiseCryptoErrorCode<T>(TakeQueuedError(), AMsg);
}

template <class T>
void RaiseSSLErrorCode(int32_t AErrCode, int32_t ARetCode, const std::string& AMsg) {
  const std::string prefix = AMsg.empty() ? std::string() : AMsg + "\r\n";
  constexpr int32_t kSSL = 1, kSyscall = 5;
  if (AErrCode == kSSL) RaiseUnderlyingCryptoError(TakeQueuedError(), AMsg);
  if (AErrCode == kSyscall) {
    if (uint32_t queued = TakeQueuedError()) RaiseUnderlyingCryptoError(queued, AMsg);
    if (ARetCode == 0) throw T(prefix + RSSSLEOFViolation, AErrCode, ARetCode);
    if (ARetCode == -1) RaiseLastSocketErrorOfThread();
  }
  throw T(prefix + CryptoErrorText(static_cast<uint32_t>(AErrCode), ""), AErrCode, ARetCode);
}

}  // namespace vrn
