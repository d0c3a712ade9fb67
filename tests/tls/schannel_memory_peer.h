// An in-memory TLS exchange between our SSPI library's TLS package and an OpenSSL server: no
// sockets, every byte handed over by the test, so it decides how records are cut and joined.
// Used by the package's tests and its fuzz target (hence no test framework here).
//
// - TMemoryTLSServer: an OpenSSL server session on memory BIOs; Take() returns what it wrote.
// - TSSPIClient: the package as the SChannel client calls it, through the library's table.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/layer_library.h"
#include "platform/sspi_schannel.h"
#include "tls/openssl_api.h"
#include "tls/schannel_package.h"
#include "transport/core/tls_provider_hooks.h"

namespace vrn::test {

using TBytes8 = std::vector<uint8_t>;

struct TMemoryServerOptions {
  std::string CertificatePEM, KeyPEM;  // the server's certificate (with its chain) and key
  int MinVersion = 0, MaxVersion = 0;  // 0x0303, 0x0304; 0: any
  std::string ALPN;                    // the protocol it selects when the client offers it
  bool RequestCertificate = false;     // asks the client for a certificate
  bool RequireCertificate = false;     // and fails the handshake without one
  std::string ClientCAPEM;             // the authorities it names in its request
  int Tickets = -1;                    // TLS 1.3 session tickets after the handshake (-1: the library's)
};

class TMemoryTLSServer {
 public:
  explicit TMemoryTLSServer(const TMemoryServerOptions& aOptions) : FOptions(aOptions) {
    EnsureOpenSSLLoaded();
    using namespace ossl;
    FContext = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(aOptions.CertificatePEM.data(), static_cast<int>(aOptions.CertificatePEM.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(FContext, certificate);
    X509_free(certificate);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(FContext, extra);
    BIO_free(bio);
    bio = BIO_new_mem_buf(aOptions.KeyPEM.data(), static_cast<int>(aOptions.KeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(FContext, key);
    EVP_PKEY_free(key);
    BIO_free(bio);
    if (aOptions.MinVersion) SSL_CTX_set_min_proto_version(FContext, aOptions.MinVersion);
    if (aOptions.MaxVersion) SSL_CTX_set_max_proto_version(FContext, aOptions.MaxVersion);
    if (!aOptions.ALPN.empty()) SSL_CTX_set_alpn_select_cb(FContext, &SelectALPN, this);
    if (aOptions.RequestCertificate)
      SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER | (aOptions.RequireCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                         &AcceptAnyPeer);
    if (!aOptions.ClientCAPEM.empty()) {
      OPENSSL_STACK* names = OPENSSL_sk_new_null();
      bio = BIO_new_mem_buf(aOptions.ClientCAPEM.data(), static_cast<int>(aOptions.ClientCAPEM.size()));
      while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        OPENSSL_sk_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
      }
      BIO_free(bio);
      SSL_CTX_set_client_CA_list(FContext, names);
    }
    if (aOptions.Tickets >= 0)
      if (auto set = Extra<int (*)(SSL_CTX*, size_t)>("SSL_CTX_set_num_tickets"))
        set(FContext, static_cast<size_t>(aOptions.Tickets));
    ERR_clear_error();
    FSession = SSL_new(FContext);
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    SSL_set_bio(FSession, FIn, FOut);
  }
  ~TMemoryTLSServer() {
    ossl::SSL_free(FSession);
    ossl::SSL_CTX_free(FContext);
  }
  TMemoryTLSServer(const TMemoryTLSServer&) = delete;
  TMemoryTLSServer& operator=(const TMemoryTLSServer&) = delete;

  // Takes the client's bytes and goes on with the handshake (or reads): false once it failed.
  bool Feed(const TBytes8& aBytes) {
    if (!aBytes.empty()) ossl::BIO_write(FIn, aBytes.data(), static_cast<int>(aBytes.size()));
    if (!Done) {
      const int result = ossl::SSL_accept(FSession);
      if (result == 1) Done = true;
      else if (ossl::SSL_get_error(FSession, result) != ossl::SSL_ERROR_WANT_READ) Failed = true;
    }
    if (Done) ReadAll();
    ossl::ERR_clear_error();
    return !Failed;
  }
  // What the server has written since the last call.
  TBytes8 Take() {
    TBytes8 bytes(BIO_pending(FOut));
    if (!bytes.empty()) bytes.resize(static_cast<size_t>(std::max(0, ossl::BIO_read(FOut, bytes.data(), static_cast<int>(bytes.size())))));
    return bytes;
  }
  void Write(const std::string& aText) { ossl::SSL_write(FSession, aText.data(), static_cast<int>(aText.size())); }
  void Close() { ossl::SSL_shutdown(FSession); }
  // A TLS 1.3 key update that asks the client for one too.
  void KeyUpdate() {
    if (auto update = Extra<int (*)(ossl::SSL*, int)>("SSL_key_update")) update(FSession, 1);
    // Sent with the next write, or by a handshake step.
    if (auto step = Extra<int (*)(ossl::SSL*)>("SSL_do_handshake")) step(FSession);
  }
  // A TLS 1.2 renegotiation request (HelloRequest).
  void Renegotiate() {
    if (auto renegotiate = Extra<int (*)(ossl::SSL*)>("SSL_renegotiate")) renegotiate(FSession);
    if (auto step = Extra<int (*)(ossl::SSL*)>("SSL_do_handshake")) step(FSession);
    ossl::ERR_clear_error();
  }
  // A handshake is under way (the first, or one the server asked for again).
  bool Handshaking() {
    auto inInit = Extra<int (*)(const ossl::SSL*)>("SSL_in_init");
    return inInit && inInit(FSession) != 0;
  }
  std::string ServerName() {
    auto name = Extra<const char* (*)(const ossl::SSL*, int)>("SSL_get_servername");
    const char* text = name ? name(FSession, 0) : nullptr;
    return text ? text : "";
  }
  bool PeerSentCertificate() {
    ossl::X509* peer = ossl::SSL_get_peer_certificate(FSession);
    if (peer) ossl::X509_free(peer);
    return peer != nullptr;
  }
  std::string Version() { return ossl::SSL_get_version(FSession); }

  bool Done = false;
  bool Failed = false;
  bool PeerClosed = false;
  std::string Received;  // plaintext from the client

 private:
  template <class F>
  static F Extra(const char* aName) {
    return reinterpret_cast<F>(dlsym(GetSSLLibraryHandle(), aName));
  }
  void ReadAll() {
    char buffer[16384];
    for (;;) {
      const int read = ossl::SSL_read(FSession, buffer, sizeof(buffer));
      if (read > 0) {
        Received.append(buffer, static_cast<size_t>(read));
        continue;
      }
      const int error = ossl::SSL_get_error(FSession, read);
      if (error == ossl::SSL_ERROR_ZERO_RETURN) PeerClosed = true;
      else if (error != ossl::SSL_ERROR_WANT_READ) Failed = true;
      return;
    }
  }
  static int SelectALPN(ossl::SSL*, const unsigned char** aOut, unsigned char* aOutLength, const unsigned char* aIn,
                        unsigned int aInLength, void* aArg) {
    auto* self = static_cast<TMemoryTLSServer*>(aArg);
    for (unsigned int i = 0; i < aInLength; i += 1u + aIn[i])
      if (aIn[i] == self->FOptions.ALPN.size() && std::memcmp(aIn + i + 1, self->FOptions.ALPN.data(), aIn[i]) == 0) {
        *aOut = aIn + i + 1;
        *aOutLength = aIn[i];
        return ossl::SSL_TLSEXT_ERR_OK;
      }
    return ossl::SSL_TLSEXT_ERR_NOACK;
  }
  static int AcceptAnyPeer(int, ossl::X509_STORE_CTX*) { return 1; }

  TMemoryServerOptions FOptions;
  ossl::SSL_CTX* FContext = nullptr;
  ossl::SSL* FSession = nullptr;
  ossl::BIO* FIn = nullptr;
  ossl::BIO* FOut = nullptr;
};

// The package through the library's function table, as one client connection uses it.
class TSSPIClient {
 public:
  TSSPIClient() {
    InstallSChannelPackage();
    HMODULE library = LoadLayerLibrary("secur32.dll");
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetLayerProc(library, "InitSecurityInterfaceW"));
    Table = *init();
  }
  ~TSSPIClient() {
    if (HasContext) Table.DeleteSecurityContext(&Context);
    if (HasCredentials) Table.FreeCredentialsHandle(&Credentials);
  }
  TSSPIClient(const TSSPIClient&) = delete;
  TSSPIClient& operator=(const TSSPIClient&) = delete;

  SECURITY_STATUS Acquire(uint32_t aProtocols = 0, PCCERT_CONTEXT aCertificate = nullptr, bool aManual = true) {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = aProtocols;
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | (aManual ? SCH_CRED_MANUAL_CRED_VALIDATION : 0);
    if (aCertificate) {
      cred.cCreds = 1;
      cred.paCred = &aCertificate;
    }
    CredHandle fresh;
    const SECURITY_STATUS status = Table.AcquireCredentialsHandleW(
        nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &fresh,
        nullptr);
    if (status == SEC_E_OK) {
      if (HasCredentials) Table.FreeCredentialsHandle(&Credentials);
      Credentials = fresh;
      HasCredentials = true;
    }
    return status;
  }

  // The first call: the ClientHello into Output.
  SECURITY_STATUS Start(const std::u16string& aTarget, const std::vector<std::string>& aALPN = {}) {
    TBytes8 protocols(128, 0);
    size_t list = 0;
    for (const std::string& name : aALPN) {
      protocols[10 + list] = static_cast<uint8_t>(name.size());
      std::memcpy(&protocols[11 + list], name.data(), name.size());
      list += 1 + name.size();
    }
    const uint32_t total = static_cast<uint32_t>(list + 6);
    std::memcpy(&protocols[0], &total, 4);
    protocols[4] = 2;
    protocols[8] = static_cast<uint8_t>(list);
    protocols[9] = static_cast<uint8_t>(list >> 8);
    SecBuffer in{static_cast<uint32_t>(10 + list), SECBUFFER_APPLICATION_PROTOCOLS, protocols.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, aALPN.empty() ? 0u : 1u, &in};
    return Call(nullptr, aTarget.empty() ? nullptr : aTarget.c_str(), &inDesc);
  }

  // A later call with aInput; Extra and Missing tell what came back in the second buffer.
  SECURITY_STATUS Continue(const TBytes8& aInput) {
    Input = aInput;
    SecBuffer in[2] = {{static_cast<uint32_t>(Input.size()), SECBUFFER_TOKEN, Input.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    const SECURITY_STATUS status = Call(&Context, nullptr, &inDesc);
    Extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    Missing = in[1].BufferType == SECBUFFER_MISSING ? in[1].cbBuffer : 0;
    return status;
  }

  // Runs the handshake against a server, handing each side's whole output to the other; the
  // client's last status (its EXTRA bytes stay in Leftover).
  SECURITY_STATUS Handshake(TMemoryTLSServer& aServer, const std::u16string& aTarget = u"localhost",
                            const std::vector<std::string>& aALPN = {}) {
    SECURITY_STATUS status = Start(aTarget, aALPN);
    for (int round = 0; round < 10 && status == SEC_I_CONTINUE_NEEDED; ++round) {
      aServer.Feed(Output);
      TBytes8 reply = aServer.Take();
      Leftover.insert(Leftover.end(), reply.begin(), reply.end());
      if (Leftover.empty()) break;
      status = Continue(Leftover);
      if (status != SEC_E_INCOMPLETE_MESSAGE) Leftover.erase(Leftover.begin(), Leftover.end() - Extra);
    }
    if (status == SEC_E_OK || status < 0) aServer.Feed(Output);
    return status;
  }

  // After DecryptMessage answered SEC_I_RENEGOTIATE: the new handshake the server asked for, to
  // its end. Each SEC_I_RENEGOTIATE is followed by a call without input whose token goes to the
  // server; the server's records go through DecryptAll, whose plaintext is added to VPlain. The
  // last call's status.
  SECURITY_STATUS Renegotiate(TMemoryTLSServer& aServer, std::string& VPlain) {
    for (int round = 0; round < 10; ++round) {
      SecBufferDesc none{SECBUFFER_VERSION, 0, nullptr};
      const SECURITY_STATUS step = Call(&Context, nullptr, &none);
      aServer.Feed(Output);
      if (step != SEC_I_CONTINUE_NEEDED) return step;
      SECURITY_STATUS status;
      VPlain += DecryptAll(aServer.Take(), status);
      if (status != SEC_I_RENEGOTIATE) return status;
    }
    return SEC_E_INTERNAL_ERROR;
  }

  SecPkgContext_StreamSizes Sizes() {
    SecPkgContext_StreamSizes sizes{};
    Table.QueryContextAttributesW(&Context, SECPKG_ATTR_STREAM_SIZES, &sizes);
    return sizes;
  }

  // One record of aText, laid out as the SChannel client lays it out.
  SECURITY_STATUS Encrypt(const std::string& aText, TBytes8& VRecord) {
    const SecPkgContext_StreamSizes sizes = Sizes();
    TBytes8 buffer(sizes.cbHeader + aText.size() + sizes.cbTrailer);
    std::memcpy(buffer.data() + sizes.cbHeader, aText.data(), aText.size());
    SecBuffer parts[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, buffer.data()},
                          {static_cast<uint32_t>(aText.size()), SECBUFFER_DATA, buffer.data() + sizes.cbHeader},
                          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, buffer.data() + sizes.cbHeader + aText.size()},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    const SECURITY_STATUS status = Table.EncryptMessage(&Context, 0, &desc, 0);
    if (status == SEC_E_OK) VRecord.assign(buffer.begin(), buffer.begin() + parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
    return status;
  }

  // One DecryptMessage over aBuffer (in place): the plaintext and the count of bytes behind the
  // record.
  SECURITY_STATUS Decrypt(TBytes8& aBuffer, std::string& VPlain, size_t& VExtra) {
    SecBuffer parts[4] = {{static_cast<uint32_t>(aBuffer.size()), SECBUFFER_DATA, aBuffer.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    const SECURITY_STATUS status = Table.DecryptMessage(&Context, &desc, 0, nullptr);
    VPlain.clear();
    VExtra = 0;
    Missing = 0;
    for (int i = 1; i < 4; ++i) {
      if (parts[i].BufferType == SECBUFFER_DATA) VPlain.append(static_cast<char*>(parts[i].pvBuffer), parts[i].cbBuffer);
      if (parts[i].BufferType == SECBUFFER_EXTRA) VExtra = parts[i].cbBuffer;
      if (parts[i].BufferType == SECBUFFER_MISSING) Missing = parts[i].cbBuffer;
    }
    return status;
  }

  // Decrypts every whole record of aBytes in turn (keeping a partial one for later) and returns
  // the plaintext; the last status in VStatus.
  std::string DecryptAll(const TBytes8& aBytes, SECURITY_STATUS& VStatus) {
    Pending.insert(Pending.end(), aBytes.begin(), aBytes.end());
    std::string all, plain;
    VStatus = SEC_E_OK;
    while (!Pending.empty()) {
      size_t extra = 0;
      TBytes8 work = Pending;
      VStatus = Decrypt(work, plain, extra);
      if (VStatus == SEC_E_INCOMPLETE_MESSAGE) break;
      all += plain;
      Pending.erase(Pending.begin(), Pending.end() - extra);
      if (VStatus != SEC_E_OK) break;
    }
    return all;
  }

  SecurityFunctionTableW Table{};
  CredHandle Credentials{};
  CtxtHandle Context{};
  bool HasCredentials = false;
  bool HasContext = false;
  TBytes8 Output;    // the token of the last call
  TBytes8 Input;     // the input of the last call
  TBytes8 Leftover;  // server bytes the handshake has not taken
  TBytes8 Pending;   // server bytes DecryptAll has not taken
  uint32_t Extra = 0, Missing = 0;
  uint32_t Attributes = 0;

 private:
  SECURITY_STATUS Call(CtxtHandle* aContext, const SEC_WCHAR* aTarget, SecBufferDesc* aInput) {
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    CtxtHandle fresh{};
    const uint32_t wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
    const SECURITY_STATUS status =
        Table.InitializeSecurityContextW(&Credentials, aContext, aTarget, wanted, 0, SECURITY_NATIVE_DREP, aInput, 0,
                                         aContext ? nullptr : &fresh, &outDesc, &Attributes, nullptr);
    if (!aContext && status == SEC_I_CONTINUE_NEEDED) {
      Context = fresh;
      HasContext = true;
    }
    Output.assign(static_cast<uint8_t*>(out.pvBuffer), static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
    if (out.pvBuffer) Table.FreeContextBuffer(out.pvBuffer);
    return status;
  }
};

}  // namespace vrn::test
