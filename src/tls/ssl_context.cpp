/*
 * Turns a set of TLS options into a configured OpenSSL context and carries the library's callbacks
 * back to the handler behind a session. Options are edited under rules that tie the method to the
 * version set, then copied by TakeOptions into a TIdSSLContext, whose PrepareContext creates the
 * SSL_CTX and applies them step by step. The password callback finds its handler through the
 * context registered as user data; the session callbacks find theirs through the TIdSSLSocket
 * stored as the SSL's app data. The callbacks are entered from C code, so each one catches what a
 * handler throws and turns it into a plain return.
 */
#include "tls/ssl_context.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/socket_errors.h"
#include "rtl/sysutils.h"
#include "tls/openssl_api.h"
#include "tls/ssl_loaders.h"
#include "tls/ssl_socket.h"
#include "tls/x509.h"
#include "transport/core/tls_provider_hooks.h"

namespace vrn {

using namespace ossl;

// ---------------------------------------------------------------------------------------------
// TIdSSLOptions
// ---------------------------------------------------------------------------------------------

void TIdSSLOptions::SetMethod(TIdSSLVersion AValue) {
  FMethod = AValue;
  FSSLVersions = AValue == sslvSSLv23 ? AllSSLVersions() : TIdSSLVersions{AValue};
}

// Looks for a set of exactly one concrete version and makes that the method; other sets get
// sslvSSLv23. That value is a method rather than a version, so it is taken out of the set:
// {sslvSSLv23, sslvTLSv1_2} leaves {sslvTLSv1_2}, and {sslvSSLv23} alone widens to every version.
// An empty set stays empty.
void TIdSSLOptions::SetSSLVersions(TIdSSLVersions AValue) {
  FSSLVersions = AValue;
  for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
    if (FSSLVersions == TIdSSLVersions{v}) {
      FMethod = v;
      return;
    }
  }
  FMethod = sslvSSLv23;
  if (FSSLVersions.Contains(sslvSSLv23)) {
    FSSLVersions.Exclude(sslvSSLv23);
    if (FSSLVersions.Empty()) FSSLVersions = AllSSLVersions();
  }
}

void TIdSSLOptions::Assign(const TPersistent* Source) {
  auto* source = dynamic_cast<const TIdSSLOptions*>(Source);
  if (!source) {
    TPersistent::Assign(Source);
    return;
  }
  RootCertFile = source->RootCertFile;
  CertFile = source->CertFile;
  KeyFile = source->KeyFile;
  DHParamsFile = source->DHParamsFile;
  // SetMethod overwrites the version set, so SetSSLVersions has to follow it. For a source with
  // sslvSSLv23 and {sslvTLSv1_2, sslvTLSv1_3}, the first call widens the set to all versions and
  // the second narrows it to those two again; the other way round the selection would be lost.
  SetMethod(source->FMethod);
  SetSSLVersions(source->FSSLVersions);
  Mode = source->Mode;
  VerifyMode = source->VerifyMode;
  VerifyDepth = source->VerifyDepth;
  VerifyDirs = source->VerifyDirs;
  CipherList = source->CipherList;
}

// ---------------------------------------------------------------------------------------------
// ALPN lists
// ---------------------------------------------------------------------------------------------

std::string ALPNWireList(const TStrings* AProtocols) {
  std::string wire;
  if (!AProtocols) return wire;
  for (int i = 0; i < AProtocols->Count(); ++i) {
    std::string name = AProtocols->Strings(i);
    if (name.empty()) continue;
    // The length prefix is a single byte, so a longer name could not be described. "h2" and
    // "http/1.1" become 2, h2, 8, http/1.1: 12 bytes with no terminator.
    if (name.size() > 255) name.resize(255);
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

// Names are added as they are read, so a false result can still leave some in AProtocols. The five
// bytes 2 'h' '2' 8 'h' add "h2", then fail because 8 exceeds the one byte left. AProtocols is not
// cleared first.
bool ParseALPNList(const unsigned char* AIn, unsigned int AInLen, TStrings* AProtocols) {
  unsigned int at = 0;
  while (at < AInLen) {
    // After this increment at is at most AInLen, so the unsigned subtraction in the check below
    // cannot wrap.
    const unsigned int length = AIn[at++];
    if (length == 0) return true;
    // A length byte that runs past the offer ends it: nothing is read beyond AInLen.
    if (length > AInLen - at) return false;
    AProtocols->Add(std::string(reinterpret_cast<const char*>(AIn + at), length));
    at += length;
  }
  return true;
}

IIdSSLOpenSSLCallbackHelper* CallbackHelperOf(TObject* AParent) {
  return dynamic_cast<IIdSSLOpenSSLCallbackHelper*>(AParent);
}

// ---------------------------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------------------------

namespace {

// Keeps the thread's last socket error across a callback, as the code that drives OpenSSL
// reads it afterwards.
class TKeepSocketError {
 public:
  // Callbacks declare this object first, so it is destroyed last: the values come back after the
  // lock is released and the other locals are gone.
  TKeepSocketError() : FError(LastSocketError()), FErrno(errno) {}
  ~TKeepSocketError() {
    SetLastSocketError(FError);
    // Restored last, so nothing SetLastSocketError does to errno survives.
    errno = FErrno;
  }

 private:
  int FError;
  int FErrno;
};

// Called by OpenSSL while it reads an encrypted key; userdata is the TIdSSLContext that
// PrepareContext registered. Returns the password's length, cut to size - 1, or 0 when there is no
// helper or the handler raised. The mutex is recursive, so a handler that loads another encrypted
// key on the same thread does not block itself.
int PasswordCallback(char* buf, int size, int rwflag, void* userdata) {
  TKeepSocketError keep;
  std::lock_guard<std::recursive_mutex> guard(PasswordCallbackLock());
  if (size <= 0) return 0;
  std::memset(buf, 0, static_cast<size_t>(size));
  std::string password;
  try {
    auto* context = static_cast<TIdSSLContext*>(userdata);
    if (IIdSSLOpenSSLCallbackHelper* helper = context ? CallbackHelperOf(context->Parent) : nullptr)
      password = helper->AskPassword(rwflag > 0);
  } catch (...) {
    password.clear();
  }
  // The last byte of the buffer stays 0.
  const size_t count = std::min(password.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, password.data(), count);
  std::fill(password.begin(), password.end(), '\0');
  return static_cast<int>(count);
}

void InfoCallback(const SSL* ssl, int where, int ret) {
  TKeepSocketError keep;
  std::lock_guard<std::recursive_mutex> guard(InfoCallbackLock());
  try {
    auto* socket = static_cast<TIdSSLSocket*>(SSL_get_app_data(ssl));
    IIdSSLOpenSSLCallbackHelper* helper = socket ? CallbackHelperOf(socket->Parent()) : nullptr;
    if (!helper) return;
    const char* state = ossl::SSL_state_string_long(ssl);
    // ReportStatus takes a non-const SSL, hence the cast. A null state text is reported as an
    // empty one.
    helper->ReportStatus(const_cast<SSL*>(ssl), where, ret, Format("SSL status: \"%s\"", {state ? state : ""}));
  } catch (...) {
    // An event that raises must not unwind through the library.
  }
}

// Runs during the chain check, possibly several times for one chain. The library's verdict and the
// depth limit are merged into ok, which the handler receives as AOk; the handler's own answer is
// what goes back to OpenSSL, where 0 stops the handshake.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  std::lock_guard<std::recursive_mutex> guard(VerifyCallbackLock());
  // The session's index is the library's own, whatever the interface option.
  const int index = ossl::SSL_get_ex_data_X509_STORE_CTX_idx ? ossl::SSL_get_ex_data_X509_STORE_CTX_idx() : 0;
  auto* ssl = static_cast<SSL*>(ossl::X509_STORE_CTX_get_ex_data(store, index));
  // Without a session there is no handler to ask, so the library's verdict stands.
  if (!ssl) return preverify_ok;
  bool result = false;
  try {
    // The store context keeps ownership of this certificate, so the wrapper is meant for the
    // duration of CheckPeer only; a handler must copy what it wants to keep.
    TIdX509 certificate(ossl::X509_STORE_CTX_get_current_cert(store), false);
    auto* socket = static_cast<TIdSSLSocket*>(SSL_get_app_data(ssl));
    const int error = ossl::X509_STORE_CTX_get_error(store);
    const int depth = ossl::X509_STORE_CTX_get_error_depth(store);
    int ok = preverify_ok > 0 ? preverify_ok : 0;
    // A depth of 0 stands for the library's limit, which the library applies itself.
    if (socket && socket->Context() && socket->Context()->VerifyDepth > 0 && socket->Context()->VerifyDepth < depth)
      ok = 0;
    IIdSSLOpenSSLCallbackHelper* helper = socket ? CallbackHelperOf(socket->Parent()) : nullptr;
    result = helper ? helper->CheckPeer(&certificate, ok == 1, depth, error) : true;
  } catch (...) {
    // A handler that raises counts as a refusal.
    result = false;
  }
  return result ? 1 : 0;
}

// Server side of ALPN: OnALPNSelect gets the client's names and puts its choice in chosen. NOACK,
// the answer for no socket, no offer, no choice or an exception, lets the handshake go on without
// ALPN. The parser's result is not looked at, so names read before a cut are still offered.
int ALPNSelectCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* /*arg*/) {
  int result = SSL_TLSEXT_ERR_NOACK;
  *outlen = 0;
  try {
    auto* socket = static_cast<TIdSSLSocket*>(SSL_get_app_data(ssl));
    if (!socket || inlen == 0) return result;
    TStringList protocols;
    ParseALPNList(in, inlen, &protocols);
    if (protocols.Count() == 0) return result;
    std::string chosen;
    if (socket->OnALPNSelect) socket->OnALPNSelect(socket, &protocols, chosen);
    // outlen is one byte, so a name above 255 bytes cannot be returned.
    if (chosen.empty() || chosen.size() > 255) return result;
    // The answer must live as long as the session: it is kept in the socket.
    socket->ALPNProtocol = chosen;
    *out = reinterpret_cast<const unsigned char*>(socket->ALPNProtocol.data());
    *outlen = static_cast<unsigned char>(socket->ALPNProtocol.size());
    result = SSL_TLSEXT_ERR_OK;
  } catch (...) {
    result = SSL_TLSEXT_ERR_NOACK;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdSSLContext
// ---------------------------------------------------------------------------------------------

TIdSSLContext::TIdSSLContext() {
  // Loading comes first because the other methods call through the library's entry points.
  if (!EnsureOpenSSLLoaded()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

TIdSSLContext::~TIdSSLContext() {
  FALPNProtocols.reset();
  FreeContext();
}

// Clearing the pointer makes a second call harmless, which PrepareContext and the destructor rely
// on. SSL_CTX is reference-counted, so live sessions keep their own hold on it.
void TIdSSLContext::FreeContext() {
  if (FContext) ossl::SSL_CTX_free(FContext);
  FContext = nullptr;
}

TStringList* TIdSSLContext::ALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return FALPNProtocols.get();
}

void TIdSSLContext::SetALPNProtocols(TStrings* AValue) {
  if (FALPNProtocols) FALPNProtocols->Assign(AValue);
}

const SSL_METHOD* TIdSSLContext::SelectMethod() {
  if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet(RSOSSLModeNotSet);
  // The three values below sslvTLSv1 are sslvSSLv2, sslvSSLv23 and sslvSSLv3. The replacement is
  // written to the Method field itself, so later steps of PrepareContext see sslvTLSv1_2.
  if (OpenSSLAPIVersion() == oslAPI_1_1 && Method < sslvTLSv1) Method = sslvTLSv1_2;
  using TFn = const SSL_METHOD* (*)();
  // sslmBoth takes the general method, which can act in either role.
  auto pick = [this](TFn AGeneral, TFn AServer, TFn AClient) -> TFn {
    return Mode == sslmClient ? AClient : Mode == sslmServer ? AServer : AGeneral;
  };
  TFn fn = nullptr;
  // Stands in when the loaded library lacks the entry point of a newer version. The SSL 2, SSL 3
  // and sslvSSLv23 cases have no such substitute and end in the exception below.
  const TFn tls1 = pick(ossl::TLSv1_method, ossl::TLSv1_server_method, ossl::TLSv1_client_method);
  switch (Method) {
    case sslvSSLv2: fn = pick(ossl::SSLv2_method, ossl::SSLv2_server_method, ossl::SSLv2_client_method); break;
    case sslvSSLv23: fn = pick(ossl::SSLv23_method, ossl::SSLv23_server_method, ossl::SSLv23_client_method); break;
    case sslvSSLv3: fn = pick(ossl::SSLv3_method, ossl::SSLv3_server_method, ossl::SSLv3_client_method); break;
    case sslvTLSv1: fn = tls1; break;
    case sslvTLSv1_1:
      fn = pick(ossl::TLSv1_1_method, ossl::TLSv1_1_server_method, ossl::TLSv1_1_client_method);
      if (!fn) fn = tls1;
      break;
    case sslvTLSv1_2:
      fn = pick(ossl::TLSv1_2_method, ossl::TLSv1_2_server_method, ossl::TLSv1_2_client_method);
      if (!fn) fn = tls1;
      break;
    case sslvTLSv1_3: fn = ossl::TLS_method ? ossl::TLS_method : tls1; break;
  }
  const SSL_METHOD* method = fn ? fn() : nullptr;
  if (!method) throw EIdOSSLGetMethodError(RSOSSLGetMethodError);
  return method;
}

void TIdSSLContext::ApplyVerifyMode(TIdSSLVerifyModeSet AMode, bool AVerifyOn) {
  if (!FContext) return;
  // The enum's order matters: ordinals 0, 1 and 2 give bits 1, 2 and 4, the values of OpenSSL's
  // SSL_VERIFY_ flags, so peer plus fail-if-no-cert is 3. With a null callback the library's own
  // verdict decides.
  ossl::SSL_CTX_set_verify(FContext, static_cast<int>(AMode.Bits() & 7), AVerifyOn ? &VerifyCallback : nullptr);
  // 0 would let no authority between the peer and a trusted root: the library keeps its own
  // limit then, as the property's users expect of it.
  if (VerifyDepth > 0) ossl::SSL_CTX_set_verify_depth(FContext, VerifyDepth);
}

bool TIdSSLContext::LoadRootCert() {
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(FContext);
  // No store to load into is a failed load.
  return store && LoadStoreLocations(store, RootCertFile, VerifyDirs) > 0;
}

namespace {
bool IsPKCS12File(const std::string& AFileName) {
  const std::string ext = ExtractFileExt(AFileName);
  return SameText(ext, ".p12") || SameText(ext, ".pfx");
}
}  // namespace

// The file's extension alone selects the PKCS#12 loader. Other files are read as PEM, with their
// intermediate certificates when the library has the chain call, otherwise as a single
// certificate.
bool TIdSSLContext::LoadCert() {
  if (IsPKCS12File(CertFile)) return LoadPKCS12Certificate(FContext, CertFile) > 0;
  if (ossl::SSL_CTX_use_certificate_chain_file) return LoadCertificateChainFile(FContext, CertFile) > 0;
  return LoadCertificateFile(FContext, CertFile, X509_FILETYPE_PEM) > 0;
}

bool TIdSSLContext::LoadKey() {
  const bool loaded = IsPKCS12File(KeyFile) ? LoadPKCS12Key(FContext, KeyFile) > 0
                                            : LoadPrivateKeyFile(FContext, KeyFile, X509_FILETYPE_PEM) > 0;
  // Compares the key with the certificate already in the context, so LoadCert must have run; a key
  // without a certificate fails here.
  return loaded && ossl::SSL_CTX_check_private_key(FContext) > 0;
}

bool TIdSSLContext::LoadDHParams() { return LoadDHParamsFile(FContext, DHParamsFile, X509_FILETYPE_PEM) > 0; }

void TIdSSLContext::PrepareContext(TIdSSLCtxMode ACtxMode) {
  FreeContext();
  // The derived role is stored, so a later PrepareContext on this object keeps it whatever
  // ACtxMode it gets.
  if (Mode == sslmUnassigned) Mode = ACtxMode == sslCtxServer ? sslmServer : sslmClient;
  FContext = ossl::SSL_CTX_new(SelectMethod());
  if (!FContext) RaiseCryptoError<EIdOSSLCreatingContextError>(RSOSSLCreatingContextError);

  // Protocol switches through the option calls: the old control codes do nothing on OpenSSL 3.
  struct TFamily {
    bool (*Available)();
    TIdSSLVersion Version;
    uint64_t Option;
  };
  const TFamily families[] = {
      {IsSSLv2Available, sslvSSLv2, SSL_OP_NO_SSLv2},       {IsSSLv3Available, sslvSSLv3, SSL_OP_NO_SSLv3},
      {IsTLSv1Available, sslvTLSv1, SSL_OP_NO_TLSv1},       {IsTLSv1_1Available, sslvTLSv1_1, SSL_OP_NO_TLSv1_1},
      {IsTLSv1_2Available, sslvTLSv1_2, SSL_OP_NO_TLSv1_2}, {IsTLSv1_3Available, sslvTLSv1_3, SSL_OP_NO_TLSv1_3},
  };
  for (const TFamily& f : families) {
    if (!f.Available()) continue;
    // Versions left out are switched off one by one: {sslvTLSv1_2, sslvTLSv1_3} sets the NO flags
    // of the older available ones. The clearing branch undoes flags a new context may carry by
    // default, so that a requested version is really enabled.
    if (!SSLVersions.Contains(f.Version)) ossl::SSL_CTX_set_options(FContext, f.Option);
    else if (Method == sslvSSLv23) ossl::SSL_CTX_clear_options(FContext, f.Option);
  }
  // A TCP close without close_notify ends the session like close_notify does.
  ossl::SSL_CTX_set_options(FContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (OpenSSLAPIVersion() == oslAPI_1_1) {
    const int min = SSLVersions.Contains(sslvTLSv1_3) || SSLVersions.Contains(sslvTLSv1_2) ? 0x0303
                    : SSLVersions.Contains(sslvTLSv1_1)                                    ? 0x0302
                                                                                           : 0x0301;
    SSL_CTX_set_min_proto_version(FContext, min);
    SSL_CTX_set_max_proto_version(FContext, OpenSSLRuntimeVersion() >= 0x1010100Fu ? 0x0304 : 0x0303);
  }
  // Lets a blocking read carry on after a handshake record instead of returning a retry request to
  // the caller.
  SSL_CTX_set_mode(FContext, SSL_MODE_AUTO_RETRY);
  // Must precede the certificate and key loads below, which may need the password. The context
  // stores this as a raw pointer, so the object must outlive any use of the callback.
  ossl::SSL_CTX_set_default_passwd_cb(FContext, &PasswordCallback);
  ossl::SSL_CTX_set_default_passwd_cb_userdata(FContext, this);
  // The system's trust store serves verification only: a context that verifies nothing (every
  // client of a load test) does not parse it, which costs more than its handshake.
  if (!VerifyMode.Empty()) ossl::SSL_CTX_set_default_verify_paths(FContext);
  if ((!RootCertFile.empty() || !VerifyDirs.empty()) && !LoadRootCert())
    RaiseCryptoError<EIdOSSLLoadingRootCertError>(RSOSSLLoadingRootCertError);
  // The certificate goes in before the key, since LoadKey checks one against the other.
  if (!CertFile.empty() && !LoadCert()) RaiseCryptoError<EIdOSSLLoadingCertError>(RSOSSLLoadingCertError);
  if (!KeyFile.empty() && !LoadKey()) RaiseCryptoError<EIdOSSLLoadingKeyError>(RSOSSLLoadingKeyError);
  if (!DHParamsFile.empty() && !LoadDHParams())
    RaiseCryptoError<EIdOSSLLoadingDHParamsError>(RSOSSLLoadingDHParamsError);
  if (StatusInfoOn && ossl::SSL_CTX_set_info_callback) ossl::SSL_CTX_set_info_callback(FContext, &InfoCallback);
  if (!CipherList.empty() && ossl::SSL_CTX_set_cipher_list(FContext, CipherList.c_str()) <= 0)
    throw EIdOSSLSettingCipherError(RSOSSLSettingCipherError);
  // With an empty VerifyMode nothing is set, so VerifyOn and VerifyDepth have no effect.
  if (!VerifyMode.Empty()) ApplyVerifyMode(VerifyMode, VerifyOn);
  if (ACtxMode == sslCtxServer) {
    // Written byte by byte, low byte first, so the id is the same on any host: 1 becomes 1, 0, 0,
    // 0. OpenSSL ties cached sessions to this id and needs it to resume them when client
    // certificates are requested.
    const unsigned char id[4] = {static_cast<unsigned char>(FSessionIdCtx), static_cast<unsigned char>(FSessionIdCtx >> 8),
                                 static_cast<unsigned char>(FSessionIdCtx >> 16),
                                 static_cast<unsigned char>(FSessionIdCtx >> 24)};
    ossl::SSL_CTX_set_session_id_context(FContext, id, sizeof(id));
  }
  if (!RootCertFile.empty()) {
    // The context takes ownership of the list, so it is not freed here. These are the authority
    // names a server sends when it asks for a client certificate.
    if (OPENSSL_STACK* names = LoadClientCAFile(RootCertFile)) ossl::SSL_CTX_set_client_CA_list(FContext, names);
  }
  if (ACtxMode == sslCtxClient) {
    const std::string wire = ALPNWireList(FALPNProtocols.get());
    // This call returns 0 on success, unlike its neighbours. An empty list sends no ALPN
    // extension, but a list the library cannot send is an error.
    if (!wire.empty() && (!ossl::SSL_CTX_set_alpn_protos ||
                          ossl::SSL_CTX_set_alpn_protos(FContext, reinterpret_cast<const unsigned char*>(wire.data()),
                                                        static_cast<unsigned int>(wire.size())) != 0))
      throw Exception(RSOSSLUpdatingALPN);
  } else if (ossl::SSL_CTX_set_alpn_select_cb) {
    ossl::SSL_CTX_set_alpn_select_cb(FContext, &ALPNSelectCallback, nullptr);
  }
}

// Copies values, so later edits to the options do not reach the context until this runs again, and
// an SSL_CTX already built changes only with the next PrepareContext. Method and SSLVersions are
// plain fields here: writing one does not adjust the other.
void TIdSSLContext::TakeOptions(const TIdSSLOptions& AOptions) {
  RootCertFile = AOptions.RootCertFile;
  CertFile = AOptions.CertFile;
  KeyFile = AOptions.KeyFile;
  DHParamsFile = AOptions.DHParamsFile;
  VerifyDepth = AOptions.VerifyDepth;
  VerifyMode = AOptions.VerifyMode;
  VerifyDirs = AOptions.VerifyDirs;
  CipherList = AOptions.CipherList;
  Method = AOptions.Method();
  SSLVersions = AOptions.SSLVersions();
  Mode = AOptions.Mode;
}

TIdSSLContext* TIdSSLContext::Clone() const {
  auto* clone = new TIdSSLContext();
  clone->StatusInfoOn = StatusInfoOn;
  clone->VerifyOn = VerifyOn;
  clone->Method = Method;
  clone->SSLVersions = SSLVersions;
  clone->Mode = Mode;
  clone->RootCertFile = RootCertFile;
  clone->CertFile = CertFile;
  clone->KeyFile = KeyFile;
  clone->VerifyMode = VerifyMode;
  clone->VerifyDepth = VerifyDepth;
  return clone;
}

}  // namespace vrn
