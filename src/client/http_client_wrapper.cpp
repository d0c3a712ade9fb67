/*
 * Prepares each HTTP request before handing it to TIdHTTP. ExecuteRequest obtains a bearer token,
 * attaches or removes the log intercept, and then installs the TLS handler for an https URL or
 * takes it away for another. The base client gets plain pointers to the intercept and the handler
 * while this class owns them, so they are detached before they are freed. The token fields are
 * shared with the source's callbacks, which may run on another thread, and FTokenLock guards them.
 */
#include "client/http_client_wrapper.h"

#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"
#include "client/tls_io_handler.h"
#include "tls/schannel_io_handler.h"
#include "tls/openssl_api.h"
#include "transport/core/global.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Option groups
// ---------------------------------------------------------------------------------------------

void TvrnIdHTTPTLS_Options::Assign(const TPersistent* Source) {
  // The cast is to the base class, not to this one; that is what admits the other TCP TLS groups
  // as sources.
  auto* s = dynamic_cast<const TvrnTCPTLS_Options*>(Source);
  if (!s) {
    TvrnTCPTLS_Options::Assign(Source);
    return;
  }
  CertFile = s->CertFile;
  KeyFile = s->KeyFile;
  Password = s->Password;
  RootCertFile = s->RootCertFile;
  Version = s->Version;
  VerifyCertificate = s->VerifyCertificate;
  IOHandler = s->IOHandler;
  ALPNProtocols()->Assign(s->ALPNProtocols());
  OpenSSL_Options()->Assign(s->OpenSSL_Options());
  SChannel_Options()->Assign(s->SChannel_Options());
}

void TvrnHttpLogFile::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TvrnHttpLogFile*>(Source)) FileName = s->FileName;
  else TPersistent::Assign(Source);
}

void TvrnHTTPAuthentication_Token::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TvrnHTTPAuthentication_Token*>(Source)) {
    OAuth = s->OAuth;
    JWT = s->JWT;
    ReadTimeout = s->ReadTimeout;
  } else {
    TPersistent::Assign(Source);
  }
}

void TvrnIdHTTPAuthentication_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TvrnIdHTTPAuthentication_Options*>(Source)) FToken->Assign(s->FToken.get());
  else TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// TvrnIdHTTP
// ---------------------------------------------------------------------------------------------

void TvrnIdHTTP::PrepareComponent() {
  // FTLSOptions, FLogOptions and FAuthentication are null until this has run, which is why the
  // destructor tests FAuthentication first.
  TIdHTTP::PrepareComponent();
  FTLSOptions = MakeOwned<TvrnIdHTTPTLS_Options>();
  FLog = false;
  FLogOptions = MakeOwned<TvrnHttpLogFile>();
  Request()->UserAgent = cvrnIdHTTPUserAgent;
  FAuthentication = MakeOwned<TvrnIdHTTPAuthentication_Options>();
}

TvrnIdHTTP::~TvrnIdHTTP() {
  // The sources may outlive us: they must not call back into a freed client.
  if (FAuthentication) {
    TvrnHTTPAuthentication_Token* token = FAuthentication->Token();
    // Both sources are visited because DoAuthToken may have hooked either, depending on which was
    // set at the time.
    for (IvrnAuthTokenSource* source : {token->OAuth, token->JWT}) {
      if (!source) continue;
      source->OnAuthToken = nullptr;
      source->OnAuthTokenError = nullptr;
    }
  }
  // An exception leaving a destructor would end the program, so a failing disconnect is swallowed.
  // It comes before the intercept and the TLS handler go, as the connection may still run through
  // them.
  try {
    Disconnect();
  } catch (...) {
  }
  if (FLogIntercept) {
    // Another intercept may have been installed meanwhile; only our own is detached.
    if (Intercept() == FLogIntercept.get()) SetIntercept(nullptr);
    FLogIntercept.reset();
  }
  DropTLSHandler();
}

// Switching on creates nothing here: ExecuteRequest builds the intercept when the next request
// starts.
void TvrnIdHTTP::SetLog(bool aValue) {
  if (FLog && !aValue && FLogIntercept) {
    if (Intercept() == FLogIntercept.get()) SetIntercept(nullptr);
    FLogIntercept.reset();
  }
  FLog = aValue;
}

std::string TvrnIdHTTP::AuthToken() {
  // A copy is returned, made under the lock, because a source's thread may be replacing the
  // string.
  std::lock_guard<std::mutex> g(FTokenLock);
  return FAuthToken;
}

void TvrnIdHTTP::DropTLSHandler() {
  if (!FTLSHandler) return;
  if (IOHandler() == FTLSHandler.get()) SetIOHandler(nullptr);
  FTLSHandler.reset();
}

void TvrnIdHTTP::BuildTLSHandler() {
  if (FTLSOptions->IOHandler == iohSChannel) {
    // The ALPN list is not offered: the client speaks HTTP/1.1 only.
    TOwned<TvrnIdSSLIOHandlerSocketSChannel> schannel = MakeOwned<TvrnIdSSLIOHandlerSocketSChannel>(nullptr);
    schannel->TLSVersion = FTLSOptions->Version;
    TvrnSChannelCertificate* certificate = schannel->Certificate();
    certificate->VerifyCertificate = FTLSOptions->VerifyCertificate;
    certificate->CertHash = FTLSOptions->SChannel_Options()->CertHash;
    certificate->CertStorePath = FTLSOptions->SChannel_Options()->CertStorePath;
    certificate->CertStoreName = FTLSOptions->SChannel_Options()->CertStoreName;
    certificate->CertFile = FTLSOptions->CertFile;
    certificate->CertFilePassword = FTLSOptions->Password;
    // The handler is set up in a local owner and handed over last, so an exception on the way
    // leaves FTLSHandler null and the next https request builds afresh.
    FTLSHandler.reset(schannel.release());
    return;
  }
  TOwned<TvrnIdSSLIOHandlerSocketOpenSSL> handler = MakeOwned<TvrnIdSSLIOHandlerSocketOpenSSL>(nullptr);
  handler->SetPassThrough(false);
  SetOpenSSLAPIVersion(FTLSOptions->OpenSSL_Options()->APIVersion);
  if (FTLSOptions->OpenSSL_Options()->LibPath == oslpDefaultFolder) AssignOpenSSLLibraryFolder(ProgramFolder());
  TIdSSLOptions* ssl = handler->SSLOptions();
  // Undefined means any version the library and the server agree on: a TLS 1.0-only method
  // reaches no server at today's security levels.
  static const TIdSSLVersion kMethods[] = {sslvSSLv23, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  // Version serves as the index, so the order of kMethods must follow the enumerators, with
  // undefined first.
  ssl->SetMethod(kMethods[FTLSOptions->Version]);
  handler->ALPNProtocols()->Assign(FTLSOptions->ALPNProtocols());
  ssl->Mode = sslmClient;
  ssl->RootCertFile = FTLSOptions->RootCertFile;
  ssl->CertFile = FTLSOptions->CertFile;
  ssl->KeyFile = FTLSOptions->KeyFile;
  // As the WebSocket client applies them: a depth of 0 leaves the library's own limit.
  if (FTLSOptions->VerifyCertificate) {
    ssl->VerifyMode = {sslvrfPeer};
    // A negative depth is skipped and the handler keeps its own value.
    if (FTLSOptions->VerifyDepth >= 0) ssl->VerifyDepth = FTLSOptions->VerifyDepth;
  } else {
    ssl->VerifyMode = {};
  }
  // The password is fetched when the handler asks for it, through the virtual method, so a derived
  // class can supply another.
  handler->OnGetPassword = [this](std::string& p) { OnSSLGetPasswordEvent(p); };
  FTLSHandler.reset(handler.release());
}

void TvrnIdHTTP::ExecuteRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                                TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
  // The token comes first, so an error reported by the source ends the request before the
  // connection or its handlers are touched.
  DoAuthToken();
  if (FLog) {
    // One intercept serves successive requests. FileName is read only when it is created, so a new
    // name takes effect after Log has been switched off and on again.
    if (!FLogIntercept) {
      FLogIntercept = MakeOwned<TvrnIdLogFileClient>(nullptr);
      FLogIntercept->SetFilename(FLogOptions->FileName);
      FLogIntercept->SetReplaceCRLF(false);
      FLogIntercept->SetActive(true);
      SetIntercept(FLogIntercept.get());
    }
  } else if (FLogIntercept) {
    if (Intercept() == FLogIntercept.get()) SetIntercept(nullptr);
    FLogIntercept.reset();
  }
  if (UpperCase(AURL).compare(0, 5, "HTTPS") == 0) {
    // TLSOptions are read at this point; later https requests reuse the handler until a plain one
    // drops it.
    if (!FTLSHandler) BuildTLSHandler();
    if (IOHandler() != FTLSHandler.get()) {
      // A connection kept from a plain request cannot carry on over another handler.
      Disconnect();
      SetIOHandler(FTLSHandler.get());
    }
  } else if (IOHandler()) {
    Disconnect();
    // Our own handler is freed, while one that came from elsewhere is only detached.
    if (IOHandler() == FTLSHandler.get()) DropTLSHandler();
    else SetIOHandler(nullptr);
  }
  TIdHTTP::ExecuteRequest(AMethod, AURL, ASource, AResponseContent, AIgnoreReplies);
}

void TvrnIdHTTP::DoAuthToken() {
  TvrnHTTPAuthentication_Token* token = FAuthentication->Token();
  // OAuth wins when both sources are set.
  IvrnAuthTokenSource* source = token->OAuth ? token->OAuth : token->JWT;
  if (!source) return;
  std::string error;
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    // The expiry counts only while a JWT source is set; a token whose time is exactly now is
    // already due.
    if (token->JWT && !FAuthToken.empty() && FAuthTokenExpiry <= Now()) FAuthToken.clear();
    // Otherwise the wait below would take an earlier request's failure for the answer to this one.
    FAuthTokenError.clear();
  }
  // AuthToken takes FTokenLock itself, and std::mutex is not recursive, so the block above has to
  // end first.
  if (AuthToken().empty()) {
    // Both callbacks are in place before Start, since a source may answer from within that call.
    source->OnAuthToken = [this](TObject* s, const std::string& t, const std::string& k, const std::string& d) {
      OnAuthTokenEvent(s, t, k, d);
    };
    source->OnAuthTokenError = [this](TObject* s, const std::string& e, const std::string& m, const std::string& d) {
      OnAuthTokenErrorEvent(s, e, m, d);
    };
    source->Start();
    const uint64_t start = GetTickCount64();
    // Looks once per millisecond and releases the lock before sleeping, so that a callback can get
    // in. A token is looked for before an error and wins if both are there. The time check comes
    // last: with a ReadTimeout of 0 or less there is still one look, enough for a source that
    // answered inside Start. Running out of time sets no error, and the request then goes on
    // without a new header.
    for (;;) {
      {
        std::lock_guard<std::mutex> g(FTokenLock);
        if (!FAuthToken.empty()) break;
        if (!FAuthTokenError.empty()) {
          error = FAuthTokenError;
          break;
        }
      }
      if (GetTickCount64() - start >= static_cast<uint64_t>(std::max<Integer>(token->ReadTimeout, 0))) break;
      Sleep(1);
    }
  }
  // The error leaves the request on the requesting thread, whichever thread reported it.
  if (!error.empty()) throw Exception(error);
  std::string type, value;
  {
    // Type and value are copied under one lock, so they belong to the same answer.
    std::lock_guard<std::mutex> g(FTokenLock);
    type = FAuthTokenType;
    value = FAuthToken;
  }
  if (value.empty()) return;
  // A renewed token takes the old one's place: a server reading the first line must not meet
  // a stale token.
  TIdHeaderList* headers = Request()->CustomHeaders();
  // Counts down because Delete shifts the lines behind the removed one.
  for (int i = headers->Count() - 1; i >= 0; --i)
    if (SameText(Trim(headers->Names(i)), "Authorization")) headers->Delete(i);
  headers->AddValue("Authorization", type + " " + value);
}

void TvrnIdHTTP::OnAuthTokenErrorEvent(TObject*, const std::string& Error, const std::string& ErrorDescription,
                                       const std::string&) {
  std::lock_guard<std::mutex> g(FTokenLock);
  // For "invalid_grant" and "expired" the text is "Error invalid_grant. expired". It is never
  // empty, which lets DoAuthToken use emptiness as the sign for no error.
  FAuthTokenError = Format(RSAuthTokenError, {Error, ErrorDescription});
}

void TvrnIdHTTP::OnAuthTokenEvent(TObject*, const std::string& TokenType, const std::string& Token,
                                  const std::string&) {
  std::lock_guard<std::mutex> g(FTokenLock);
  FAuthTokenType = TokenType;
  FAuthToken = Token;
  TvrnHTTPAuthentication_Token* token = FAuthentication->Token();
  // RefreshTokenAfter is added as seconds: a token received at 10:00:00 with 3600 is due at
  // 11:00:00.
  if (!Token.empty() && token->JWT) FAuthTokenExpiry = IncSecond(Now(), token->JWT->RefreshTokenAfter());
}

}  // namespace vrn
