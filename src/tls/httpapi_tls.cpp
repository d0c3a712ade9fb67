// OpenSSL behind the HTTP listener's https endpoints (tls/httpapi_tls.h).
#include "tls/httpapi_tls.h"

#include <memory>
#include <string>

#include "platform/http_server_api.h"
#include "tls/openssl_api.h"
#include "tls/schannel_package.h"

namespace vrn {

namespace {

using namespace ossl;

// TLS 1.2 and 1.3 only, as the system's OpenSSL allows by default.
constexpr int cTls12 = 0x0303;

struct TContext {
  SSL_CTX* Ctx = nullptr;
  ~TContext() {
    if (Ctx) SSL_CTX_free(Ctx);
  }
};

// Moves what the session wrote into AWire.
void Drain(BIO* AOut, std::string& VWire) {
  char buf[16384];
  while (BIO_pending(AOut) > 0) {
    const int n = BIO_read(AOut, buf, sizeof buf);
    if (n <= 0) break;
    VWire.append(buf, static_cast<size_t>(n));
  }
}

class TSession : public THttpApiTlsSession {
 public:
  TSession(std::shared_ptr<void> AContext, SSL* ASsl, BIO* AIn, BIO* AOut)
      : FContext(std::move(AContext)), FSsl(ASsl), FIn(AIn), FOut(AOut) {}
  ~TSession() override { SSL_free(FSsl); }  // frees both memory buffers with it
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  TReceived Receive(const char* AData, size_t ALength, std::string& VPlain, std::string& VWire) override {
    ERR_clear_error();
    if (ALength > 0 && BIO_write(FIn, AData, static_cast<int>(ALength)) != static_cast<int>(ALength)) return trFailed;
    TReceived result = trOpen;
    if (!FEstablished) {
      const int r = SSL_accept(FSsl);
      if (r == 1) {
        FEstablished = true;
      } else if (SSL_get_error(FSsl, r) != SSL_ERROR_WANT_READ) {
        result = trFailed;  // the alert, if any, still goes out
      }
    }
    if (result == trOpen && FEstablished) {
      char buf[16384];
      for (;;) {
        const int n = SSL_read(FSsl, buf, sizeof buf);
        if (n > 0) {
          VPlain.append(buf, static_cast<size_t>(n));
          continue;
        }
        // Want more bytes: fine. The peer's close alert ends its sending only (what it is sent
        // still goes out); a broken record or any other alert ends the session.
        const int error = SSL_get_error(FSsl, n);
        if (error == SSL_ERROR_ZERO_RETURN) result = trClosed;
        else if (error != SSL_ERROR_WANT_READ) result = trFailed;
        break;
      }
    }
    Drain(FOut, VWire);
    ERR_clear_error();
    return result;
  }

  bool Send(const char* AData, size_t ALength, std::string& VWire) override {
    ERR_clear_error();
    bool ok = FEstablished;
    size_t at = 0;
    while (ok && at < ALength) {
      const int n = SSL_write(FSsl, AData + at, static_cast<int>(std::min<size_t>(ALength - at, 1 << 20)));
      if (n <= 0) ok = false;
      else at += static_cast<size_t>(n);
    }
    Drain(FOut, VWire);
    ERR_clear_error();
    return ok;
  }

  void Close(std::string& VWire) override {
    if (!FEstablished) return;
    ERR_clear_error();
    SSL_shutdown(FSsl);
    Drain(FOut, VWire);
    ERR_clear_error();
  }

 private:
  std::shared_ptr<void> FContext;  // the context outlives its sessions
  SSL* FSsl;
  BIO* FIn;
  BIO* FOut;
  bool FEstablished = false;
};

int NoPassword(char*, int, int, void*) { return 0; }

std::shared_ptr<void> NewServerContext(const std::string& ACertificatePem, const std::string& AKeyPem,
                                       std::string& VError) {
  if (!LoadOpenSSL() || !TLS_server_method) {
    VError = "Could not load SSL library.";
    return nullptr;
  }
  auto context = std::make_shared<TContext>();
  context->Ctx = SSL_CTX_new(TLS_server_method());
  if (!context->Ctx) {
    VError = "SSL_CTX_new failed";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context->Ctx, cTls12);
  bool ok = false;
  if (BIO* bio = BIO_new_mem_buf(ACertificatePem.data(), static_cast<int>(ACertificatePem.size()))) {
    if (X509* leaf = PEM_read_bio_X509(bio, nullptr, &NoPassword, nullptr)) {
      ok = SSL_CTX_use_certificate(context->Ctx, leaf) == 1;
      X509_free(leaf);
      // The rest of the file is the chain sent with it (the context takes each).
      while (X509* more = PEM_read_bio_X509(bio, nullptr, &NoPassword, nullptr))
        if (SSL_CTX_add_extra_chain_cert(context->Ctx, more) != 1) X509_free(more);
    }
    BIO_free(bio);
  }
  if (ok) {
    ok = false;
    if (BIO* bio = BIO_new_mem_buf(AKeyPem.data(), static_cast<int>(AKeyPem.size()))) {
      if (EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassword, nullptr)) {
        ok = SSL_CTX_use_PrivateKey(context->Ctx, key) == 1 && SSL_CTX_check_private_key(context->Ctx) == 1;
        EVP_PKEY_free(key);
      }
      BIO_free(bio);
    }
  }
  if (!ok) {
    const unsigned long e = ERR_get_error();
    VError = e ? OpenSSLErrorText(e) : "the certificate or its key cannot be read";
    ERR_clear_error();
    return nullptr;
  }
  ERR_clear_error();
  return context;
}

std::unique_ptr<THttpApiTlsSession> NewSession(const std::shared_ptr<void>& AContext) {
  auto* context = static_cast<TContext*>(AContext.get());
  if (!context || !context->Ctx) return nullptr;
  SSL* ssl = SSL_new(context->Ctx);
  if (!ssl) return nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    SSL_free(ssl);
    return nullptr;
  }
  // An empty input buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  return std::make_unique<TSession>(AContext, ssl, in, out);
}

const THttpApiTlsEngine kEngine = {&NewServerContext, &NewSession};

}  // namespace

void InstallHttpApiTlsEngine() {
  InstallCertificateStoreCrypto();
  SetHttpApiTlsEngine(&kEngine);
}

}  // namespace vrn
