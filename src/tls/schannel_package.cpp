#include "tls/schannel_package.h"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>

#include "platform/sspi_schannel.h"
#include "rtl/sysutils.h"
#include "tls/schannel_openssl.h"

namespace vrn {

namespace {

using namespace ossl;
using schannel_ossl::TEntryPoints;

// SSL reason codes the status of a failed handshake is chosen by.
constexpr int kReasonBadRecordMac = 281;
constexpr int kReasonsOfMismatch[] = {191 /* no protocols available */, 193 /* no shared cipher */,
                                      258 /* unsupported protocol */, 267 /* wrong version number */,
                                      1040 /* handshake failure alert */, 1070 /* protocol version alert */};

struct TCredentials {
  SSL_CTX* Context = nullptr;
  bool HasCertificate = false;
};

struct TSession {
  SSL* Session = nullptr;
  BIO* Out = nullptr;
  BIO* In = nullptr;
  // The certificate the server's request gets: decided (by the credentials or afterwards), and
  // what is handed over then (owned until the library takes it).
  bool CertificateDecided = false;
  X509* Certificate = nullptr;
  EVP_PKEY* Key = nullptr;
  // A new handshake the server asked for is under way (until Handshake sees it done).
  bool Renegotiating = false;
  // Why the last failed step failed, in words.
  std::string Failure;
};

// The alerts of TLS (RFC 8446 section 6, RFC 5246 section 7.2) by their number.
const char* AlertName(int AAlert) {
  switch (AAlert) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 100: return "no_renegotiation";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 113: return "bad_certificate_status_response";
    case 115: return "unknown_psk_identity";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "an alert";
  }
}

// The library's reasons for an alert it received are 1000 and the alert's number.
constexpr int kReasonOfAlerts = 1000;

bool IsIPLiteral(const std::string& AHost) {
  unsigned char address[16];
  return inet_pton(AF_INET, AHost.c_str(), address) == 1 || inet_pton(AF_INET6, AHost.c_str(), address) == 1;
}

int NoPassword(char*, int, int, void*) { return 0; }

X509* CertificateOf(const TEntryPoints& AApi, const TStoredCertificate& ACertificate) {
  const unsigned char* data = ACertificate.DER.data();
  return AApi.d2i_X509(nullptr, &data, static_cast<long>(ACertificate.DER.size()));
}

EVP_PKEY* KeyOf(const TStoredCertificate& ACertificate) {
  BIO* bio = BIO_new_mem_buf(ACertificate.PrivateKeyPEM.data(), static_cast<int>(ACertificate.PrivateKeyPEM.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassword, nullptr);
  BIO_free(bio);
  return key;
}

void ReleasePending(TSession& ASession) {
  if (ASession.Certificate) X509_free(ASession.Certificate);
  if (ASession.Key) EVP_PKEY_free(ASession.Key);
  ASession.Certificate = nullptr;
  ASession.Key = nullptr;
}

void TakeOutput(TSession& ASession, std::vector<uint8_t>& VOutput) {
  const size_t pending = BIO_pending(ASession.Out);
  if (!pending) return;
  const size_t at = VOutput.size();
  VOutput.resize(at + pending);
  const int read = BIO_read(ASession.Out, VOutput.data() + at, static_cast<int>(pending));
  VOutput.resize(at + static_cast<size_t>(std::max(read, 0)));
}

// The status of a failed call, from the reason the library queued; the reason in words goes
// to the session: the alert the server sent, else the library's own text.
SECURITY_STATUS FailureStatus(TSession& ASession) {
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  const int reason = ERR_GET_REASON(error);
  if (reason >= kReasonOfAlerts && reason < kReasonOfAlerts + 256) {
    const int alert = reason - kReasonOfAlerts;
    ASession.Failure = Format("the server sent the alert %s (%d)", {AlertName(alert), alert});
  } else if (error != 0) {
    // "error:<code>:<library>::<reason>": the reason.
    const std::string text = OpenSSLErrorText(error);
    ASession.Failure = text.substr(text.rfind(':') + 1);
  } else {
    ASession.Failure.clear();
  }
  if (reason == kReasonBadRecordMac) return SEC_E_DECRYPT_FAILURE;
  if (std::find(std::begin(kReasonsOfMismatch), std::end(kReasonsOfMismatch), reason) != std::end(kReasonsOfMismatch))
    return SEC_E_ALGORITHM_MISMATCH;
  return SEC_E_ILLEGAL_MESSAGE;
}

// The server asked for a certificate: the decided one, none, or "not decided yet" (the
// handshake pauses and the package asks its caller).
int ClientCertificate(SSL* ASSL, X509** VCertificate, EVP_PKEY** VKey) {
  auto* session = static_cast<TSession*>(SSL_get_app_data(ASSL));
  if (!session || !session->CertificateDecided) return -1;
  if (!session->Certificate || !session->Key) return 0;
  *VCertificate = std::exchange(session->Certificate, nullptr);
  *VKey = std::exchange(session->Key, nullptr);
  return 1;
}

void* NewCredentials(const TSChannelEngineCredentials& ACredentials, SECURITY_STATUS& VStatus) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  if (!api || !TLS_client_method) {
    VStatus = SEC_E_SECPKG_NOT_FOUND;
    return nullptr;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    ERR_clear_error();
    VStatus = SEC_E_INTERNAL_ERROR;
    return nullptr;
  }
  auto fail = [&](SECURITY_STATUS AStatus) -> void* {
    ERR_clear_error();
    SSL_CTX_free(context);
    VStatus = AStatus;
    return nullptr;
  };
  if (ACredentials.MinVersion && SSL_CTX_set_min_proto_version(context, ACredentials.MinVersion) != 1)
    return fail(SEC_E_ALGORITHM_MISMATCH);
  if (ACredentials.MaxVersion && SSL_CTX_set_max_proto_version(context, ACredentials.MaxVersion) != 1)
    return fail(SEC_E_ALGORITHM_MISMATCH);
  // The server is checked by the package or its caller. A TLS 1.2 server's request to
  // renegotiate is followed (declined, it would end the connection with most servers).
  SSL_CTX_set_verify(context, 0, nullptr);
  if (const TStoredCertificate* certificate = ACredentials.Certificate) {
    X509* x509 = CertificateOf(*api, *certificate);
    EVP_PKEY* key = KeyOf(*certificate);
    const bool used = x509 && key && SSL_CTX_use_certificate(context, x509) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    if (x509) X509_free(x509);
    if (key) EVP_PKEY_free(key);
    if (!used) return fail(SEC_E_UNKNOWN_CREDENTIALS);
    // The rest of its file goes with it, so the server can build the chain.
    if (!certificate->ChainPEM.empty()) {
      BIO* bio = BIO_new_mem_buf(certificate->ChainPEM.data(), static_cast<int>(certificate->ChainPEM.size()));
      while (X509* extra = bio ? PEM_read_bio_X509(bio, nullptr, &NoPassword, nullptr) : nullptr)
        if (SSL_CTX_add_extra_chain_cert(context, extra) != 1) X509_free(extra);
      if (bio) BIO_free(bio);
      ERR_clear_error();
    }
  }
  api->SSL_CTX_set_client_cert_cb(context, &ClientCertificate);
  auto* credentials = new TCredentials;
  credentials->Context = context;
  credentials->HasCertificate = ACredentials.Certificate != nullptr;
  VStatus = SEC_E_OK;
  return credentials;
}

void FreeCredentials(void* ACredentials) {
  auto* credentials = static_cast<TCredentials*>(ACredentials);
  SSL_CTX_free(credentials->Context);
  delete credentials;
}

void* NewSession(void* ACredentials, const std::string& AServerName, const std::vector<uint8_t>& AALPN) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  auto* credentials = static_cast<TCredentials*>(ACredentials);
  if (!api) return nullptr;
  auto* session = new TSession;
  session->CertificateDecided = credentials->HasCertificate;
  session->Session = SSL_new(credentials->Context);
  session->In = BIO_new(BIO_s_mem());
  session->Out = BIO_new(BIO_s_mem());
  if (!session->Session || !session->In || !session->Out) {
    if (session->In) BIO_free(session->In);
    if (session->Out) BIO_free(session->Out);
    if (session->Session) SSL_free(session->Session);
    delete session;
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_bio(session->Session, session->In, session->Out);
  SSL_set_app_data(session->Session, session);
  api->SSL_set_connect_state(session->Session);
  // Addresses are never sent as server names.
  if (!AServerName.empty() && !IsIPLiteral(AServerName)) SSL_set_tlsext_host_name(session->Session, AServerName);
  if (!AALPN.empty()) api->SSL_set_alpn_protos(session->Session, AALPN.data(), static_cast<unsigned>(AALPN.size()));
  ERR_clear_error();
  return session;
}

void FreeSession(void* ASession) {
  auto* session = static_cast<TSession*>(ASession);
  SSL_free(session->Session);  // with its BIOs
  ReleasePending(*session);
  delete session;
}

SECURITY_STATUS Handshake(void* ASession, const uint8_t* ARecord, size_t ALength, std::vector<uint8_t>& VOutput) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  auto* session = static_cast<TSession*>(ASession);
  if (!api) return SEC_E_INTERNAL_ERROR;
  if (ALength) BIO_write(session->In, ARecord, static_cast<int>(ALength));
  ERR_clear_error();
  const int result = api->SSL_do_handshake(session->Session);
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(session->Session, result);
  TakeOutput(*session, VOutput);
  if (result == 1) {
    session->Renegotiating = false;
    return SEC_E_OK;
  }
  if (error == SSL_ERROR_WANT_READ) return SEC_I_CONTINUE_NEEDED;
  if (error == schannel_ossl::SSL_ERROR_WANT_X509_LOOKUP) return SEC_I_INCOMPLETE_CREDENTIALS;
  return FailureStatus(*session);
}

void SetClientCertificate(void* ASession, const TStoredCertificate* ACertificate) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  auto* session = static_cast<TSession*>(ASession);
  ReleasePending(*session);
  session->CertificateDecided = true;
  if (!ACertificate || !api) return;
  session->Certificate = CertificateOf(*api, *ACertificate);
  session->Key = KeyOf(*ACertificate);
  ERR_clear_error();
}

SECURITY_STATUS Decrypt(void* ASession, const uint8_t* ARecord, size_t ALength, uint8_t* VPlain, size_t ACapacity,
                        size_t& VLength) {
  auto* session = static_cast<TSession*>(ASession);
  // The record is in the session's buffer before the plaintext may overwrite it.
  BIO_write(session->In, ARecord, static_cast<int>(ALength));
  ERR_clear_error();
  VLength = 0;
  while (VLength < ACapacity) {
    const int read = SSL_read(session->Session, VPlain + VLength, static_cast<int>(ACapacity - VLength));
    if (read > 0) {
      VLength += static_cast<size_t>(read);
      continue;
    }
    const int error = SSL_get_error(session->Session, read);
    if (error == SSL_ERROR_ZERO_RETURN) return SEC_I_CONTEXT_EXPIRED;
    if (error != SSL_ERROR_WANT_READ) return FailureStatus(*session);
    break;
  }
  // A new handshake the server asked for (TLS 1.2) runs on the records read here, application
  // data among them; what the session has to send for it (our hello, our last flight), and its
  // end, are the caller's to take with the next handshake call.
  const bool done = SSLHandshakeDone(session->Session);
  if (!done && !session->Renegotiating) {
    session->Renegotiating = true;
    // A certificate the server asks for now that nobody chose at the start: none.
    session->CertificateDecided = true;
  }
  if (session->Renegotiating) return BIO_pending(session->Out) > 0 || done ? SEC_I_RENEGOTIATE : SEC_E_OK;
  // What the session had to answer (a key update, a warning) waits for the next record we send;
  // a peer that keeps asking without reading is refused.
  if (BIO_pending(session->Out) > SChannelPendingLimit) return SEC_E_ILLEGAL_MESSAGE;
  return SEC_E_OK;
}

SECURITY_STATUS Encrypt(void* ASession, const uint8_t* AData, size_t ALength, uint8_t* VOut, size_t ACapacity,
                        size_t& VLength) {
  auto* session = static_cast<TSession*>(ASession);
  VLength = 0;
  if (ALength) {
    ERR_clear_error();
    const int written = SSL_write(session->Session, AData, static_cast<int>(ALength));
    if (written <= 0) {
      const int error = SSL_get_error(session->Session, written);
      ERR_clear_error();
      return error == SSL_ERROR_ZERO_RETURN ? SEC_E_CONTEXT_EXPIRED : SEC_E_INTERNAL_ERROR;
    }
  }
  // The plaintext is in the session now: the records may go where it was.
  const size_t pending = BIO_pending(session->Out);
  if (pending > ACapacity) return SEC_E_BUFFER_TOO_SMALL;
  const int read = pending ? BIO_read(session->Out, VOut, static_cast<int>(pending)) : 0;
  VLength = static_cast<size_t>(std::max(read, 0));
  return SEC_E_OK;
}

void PeerChain(void* ASession, std::vector<std::vector<uint8_t>>& VChain) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  auto* session = static_cast<TSession*>(ASession);
  VChain.clear();
  OPENSSL_STACK* chain = api ? api->SSL_get_peer_cert_chain(session->Session) : nullptr;
  for (int i = 0; chain && i < OPENSSL_sk_num(chain); ++i) {
    const auto* x509 = static_cast<const X509*>(OPENSSL_sk_value(chain, i));
    const int length = api->i2d_X509(x509, nullptr);
    if (length <= 0) continue;
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* at = der.data();
    api->i2d_X509(x509, &at);
    VChain.push_back(std::move(der));
  }
}

void IssuerList(void* ASession, std::vector<std::vector<uint8_t>>& VNames) {
  const TEntryPoints* api = schannel_ossl::EntryPoints();
  auto* session = static_cast<TSession*>(ASession);
  VNames.clear();
  if (!api) return;
  OPENSSL_STACK* names = api->SSL_get_client_CA_list(session->Session);
  for (int i = 0; names && i < OPENSSL_sk_num(names); ++i) {
    const auto* name = static_cast<const X509_NAME*>(OPENSSL_sk_value(names, i));
    const int length = api->i2d_X509_NAME(name, nullptr);
    if (length <= 0) continue;
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* at = der.data();
    api->i2d_X509_NAME(name, &at);
    VNames.push_back(std::move(der));
  }
}

std::string SelectedProtocol(void* ASession) {
  auto* session = static_cast<TSession*>(ASession);
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  if (SSL_get0_alpn_selected) SSL_get0_alpn_selected(session->Session, &data, &length);
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string FailureText(void* ASession) { return static_cast<TSession*>(ASession)->Failure; }

const TSChannelEngine kEngine{&NewCredentials, &FreeCredentials, &NewSession,  &FreeSession,
                              &Handshake,      &SetClientCertificate, &Decrypt, &Encrypt,
                              &PeerChain,      &IssuerList,     &SelectedProtocol, &FailureText};

}  // namespace

void InstallSChannelPackage() {
  InstallCertificateStoreCrypto();
  SetSChannelEngine(&kEngine);
}

}  // namespace vrn
