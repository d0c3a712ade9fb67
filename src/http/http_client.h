// The HTTP/1.0 and HTTP/1.1 client: TIdCustomHTTP sends one request at a time over a connection
// it keeps open between requests, directly, through an HTTP proxy by absolute URL, or through a
// CONNECT tunnel; it follows redirects, answers authentication challenges of servers and
// proxies, keeps cookies, and reads bodies by length, by chunks, up to a multipart boundary or
// until the peer closes. TIdHTTP is the same class.
//
// A client works synchronously on the calling thread and takes no lock: callers that share one
// serialise their calls. It owns its request/response pair, its URL, its proxy settings and an
// implicit cookie manager; a cookie manager, authentication manager or compressor given to it
// stays its owner's (the client forgets it when it is freed).
//
// https URLs go through a TLS handler: the application's (a TIdSSLIOHandlerSocketOpenSSL with
// its options), or else one the client makes, in place of a plain one it made before. That one
// negotiates any version the library and the server agree on, and accepts only a server whose
// certificate the system's authorities vouch for and names the URL's host. The host goes out as
// the TLS server name; through a proxy, TLS starts inside the CONNECT tunnel. Plain requests
// run through a TLS handler in the clear.
//
// Whatever goes onto the wire is checked first: a request line or header with CR, LF or NUL is
// refused (EIdHTTPHeaderInjection) before anything is sent. Replies are read within bounds: at
// most MaxHeaderLines header lines are kept and a bounded number more dropped, chunk sizes are
// strict hexadecimal, and a read that times out raises EIdReadTimeout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/authentication.h"
#include "http/compressor.h"
#include "http/cookie_manager.h"
#include "http/http_header_info.h"
#include "http/multipart_stream.h"
#include "transport/tcp/tcp_client.h"
#include "transport/text/reply.h"
#include "transport/text/uri.h"

namespace vrn {

class TIdCustomHTTP;
class TIdSSLIOHandlerSocketBase;

enum TIdHTTPProtocolVersion : uint8_t { pv1_0, pv1_1 };
enum TIdHTTPConnectionType : uint8_t { ctNormal, ctSSL, ctProxy, ctSSLProxy };
enum TIdHTTPOption : uint8_t {
  hoInProcessAuth,
  hoKeepOrigProtocol,
  hoForceEncodeParams,
  hoNonSSLProxyUseConnectVerb,
  hoNoParseMetaHTTPEquiv,
  hoWaitForUnexpectedData,
  hoTreat302Like303,
  hoNoProtocolErrorException,
  hoNoReadMultipartMIME,
  hoNoParseXmlCharset,
  hoWantProtocolErrorContent,
  hoNoReadChunked,
};
using TIdHTTPOptions = TSet<TIdHTTPOption>;
enum TIdHTTPWhatsNext : uint8_t { wnGoToURL, wnJustExit, wnDontKnow, wnReadAndGo, wnAuthRequest };

VRN_EXCEPTION(EIdUnknownProtocol, EIdException)
VRN_EXCEPTION(EIdHTTPInvalidChunkSize, EIdException)
VRN_EXCEPTION(EIdHTTPInvalidContentLength, EIdException)

constexpr const char* RSHTTPUnknownProtocol = "Unknown Protocol";
constexpr const char* RSHTTPMethodRequiresVersion = "Request method requires HTTP version 1.1";
constexpr const char* RSIOHandlerPropInvalid = "IOHandler value is not valid";
// How deep a chain the client's own TLS handler accepts (the library's default).
constexpr Integer DefaultTLSVerifyDepth = 100;
constexpr const char* RSHTTPChunkStarted = "Chunk Started";
constexpr const char* RSHTTPInvalidChunkSize = "Invalid chunk size: \"%s\"";
constexpr const char* RSHTTPInvalidContentLength = "Invalid Content-Length: \"%s\"";
constexpr const char* RSHTTPInvalidChunkEnd = "Chunk data is not followed by a line end.";
constexpr const char* RSHTTPTunnelRefused = "The proxy refused the tunnel: %s";

// An error reply: ErrorCode is the status code, the message the status line, ErrorMessage the
// reply's body decoded with its charset.
class EIdHTTPProtocolException : public EIdReplyRFCError {
 public:
  using EIdReplyRFCError::EIdReplyRFCError;
  EIdHTTPProtocolException(Integer AErrCode, const std::string& AReplyMessage, const std::string& AErrorMessage)
      : EIdReplyRFCError(AErrCode, AReplyMessage), ErrorMessage(AErrorMessage) {}
  static EIdHTTPProtocolException CreateError(Integer AErrCode, const std::string& AReplyMessage,
                                              const std::string& AErrorMessage) {
    return EIdHTTPProtocolException(AErrCode, AReplyMessage, AErrorMessage);
  }
  std::string ClassName() const override { return "EIdHTTPProtocolException"; }
  [[noreturn]] void Raise() const override { throw *this; }
  std::string ErrorMessage;
};

class TIdHTTPRequest : public TIdRequestHeaderInfo {
 public:
  explicit TIdHTTPRequest(TIdCustomHTTP* AHTTP);
  VRN_CLASSNAME(TIdHTTPRequest)

  // The text that goes on the request line.
  std::string URL;
  std::string Method;
  // The body; not owned.
  TStream* Source = nullptr;
  TIdIPVersion IPVersion = Id_IPv4;
  // Target host, ":" and port, for CONNECT.
  std::string Destination;
  TIdHTTPConnectionType UseProxy() const { return FUseProxy; }

 private:
  friend class TIdCustomHTTP;
  TIdCustomHTTP* FHTTP;
  TIdHTTPConnectionType FUseProxy = ctNormal;
};

class TIdHTTPResponse : public TIdResponseHeaderInfo {
 public:
  explicit TIdHTTPResponse(TIdCustomHTTP* AHTTP);
  ~TIdHTTPResponse() override;
  VRN_CLASSNAME(TIdHTTPResponse)

  void Clear() override;
  // The status line as received; setting it resets the code and reads the version.
  const std::string& ResponseText() const { return FResponseText; }
  void SetResponseText(const std::string& AValue);
  // Parsed from ResponseText on first read; -1 when the line holds no number.
  Integer ResponseCode();
  void SetResponseCode(Integer AValue) { FResponseCode = AValue; }
  // Evaluated on every read from the connection state and the Connection headers.
  bool KeepAlive();
  void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }
  TIdHTTPProtocolVersion ResponseVersion() const { return FResponseVersion; }
  // Where the body goes; not owned; nil drops it.
  TStream* ContentStream = nullptr;
  TIdMetaHTTPEquiv* MetaHTTPEquiv() const { return FMetaHTTPEquiv.get(); }
  // Merges the headers and charset of the HTML body's META tags into this response.
  void ApplyMetaHeaders();

 private:
  TIdCustomHTTP* FHTTP;
  Integer FResponseCode = -1;
  std::string FResponseText;
  bool FKeepAlive = false;
  TIdHTTPProtocolVersion FResponseVersion = pv1_0;
  std::unique_ptr<TIdMetaHTTPEquiv> FMetaHTTPEquiv;
};

// One request and its response, as the client and its CONNECT tunnel use them.
class TIdHTTPProtocol : public TObject {
 public:
  explicit TIdHTTPProtocol(TIdCustomHTTP* AConnection);
  ~TIdHTTPProtocol() override;
  VRN_CLASSNAME(TIdHTTPProtocol)

  // Writes the request line and headers (cookies for AURI when it is given).
  void BuildAndSendRequest(TIdURI* AURI);
  // Reads the header block: the first AMaxHeaderCount lines are kept (all when below 1), further
  // lines up to the empty line are dropped; a block that goes on past ten times the limit raises
  // EIdMaxCaptureLineExceeded and closes the connection.
  void RetrieveHeaders(Integer AMaxHeaderCount);
  TIdHTTPWhatsNext ProcessResponse(const std::vector<int16_t>& AIgnoreReplies);

  TIdHTTPRequest* Request() const { return FRequest.get(); }
  TIdHTTPResponse* Response() const { return FResponse.get(); }

 private:
  friend class TIdCustomHTTP;
  void CheckProtocolError(const std::vector<int16_t>& AIgnoreReplies);
  void DiscardResponseBody();
  void ReadContent();

  TIdCustomHTTP* FHTTP;
  std::unique_ptr<TIdHTTPRequest> FRequest;
  std::unique_ptr<TIdHTTPResponse> FResponse;
};

using TIdHTTPOnHeadersAvailable = std::function<void(TObject* Sender, TIdHeaderList* AHeaders, bool& VContinue)>;
using TIdHTTPOnRedirectEvent =
    std::function<void(TObject* Sender, std::string& dest, Integer& NumRedirect, bool& Handled, std::string& VMethod)>;
using TIdOnSelectAuthorization =
    std::function<void(TObject* Sender, TIdAuthenticationClass& AuthenticationClass, TIdHeaderList* AuthInfo)>;
using TIdOnAuthorization = std::function<void(TObject* Sender, TIdAuthentication* Authentication, bool& Handled)>;
using TIdHTTPChunkReceivedEvent = std::function<void(TObject* Sender, TIdBytes& Chunk)>;

class TIdCustomHTTP : public TIdTCPClientCustom {
 public:
  explicit TIdCustomHTTP(TComponent* AOwner = nullptr) : TIdTCPClientCustom(AOwner) {}
  ~TIdCustomHTTP() override;
  VRN_CLASSNAME(TIdCustomHTTP)

  // ----- Verbs. A nil content stream reads and drops the body; the string forms return it
  // decoded with the reply's charset. Relative URLs resolve against URL. -----
  void Get(const std::string& AURL, TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies = {});
  std::string Get(const std::string& AURL, const std::vector<int16_t>& AIgnoreReplies = {});
  void Head(const std::string& AURL);
  // Unless hoKeepOrigProtocol is set, an open connection is closed first and the request goes
  // out as HTTP/1.0; ProtocolVersion is restored afterwards in every case.
  void Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Post(const std::string& AURL, TStream* ASource);
  void PostFile(const std::string& AURL, const std::string& ASourceFile, TStream* AResponseContent);
  std::string PostFile(const std::string& AURL, const std::string& ASourceFile);
  // A form body (application/x-www-form-urlencoded), its text in UTF-8.
  void Post(const std::string& AURL, TStrings* ASource, TStream* AResponseContent,
            const IIdTextEncodingPtr& AByteEncoding = nullptr);
  std::string Post(const std::string& AURL, TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent);
  std::string Post(const std::string& AURL, TIdMultiPartFormDataStream* ASource);
  void Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Put(const std::string& AURL, TStream* ASource);
  void Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Patch(const std::string& AURL, TStream* ASource);
  void Delete(const std::string& AURL, TStream* AResponseContent);
  std::string Delete(const std::string& AURL);
  void Options(const std::string& AURL, TStream* AResponseContent);
  std::string Options(const std::string& AURL);
  void Trace(const std::string& AURL, TStream* AResponseContent);
  std::string Trace(const std::string& AURL);

  // One request with all its redirects and authentication rounds; codes in AIgnoreReplies do
  // not raise EIdHTTPProtocolException.
  virtual void ExecuteRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                              TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies);

  // The form body text (names and values encoded with hoForceEncodeParams).
  std::string BuildFormBody(TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding);
  // Form encoding of one text: a space is "+", letters, digits and *-._ stay, other characters
  // become %XX of their bytes in AEncoding (UTF-8 when nil), or &#n; when it cannot hold them.
  static std::string FormUrlEncodeText(const std::string& AText, const IIdTextEncodingPtr& AEncoding = nullptr);

  // ----- Properties -----
  Integer ResponseCode() { return Response()->ResponseCode(); }
  std::string ResponseText() { return Response()->ResponseText(); }
  TIdHTTPResponse* Response() const { return FHTTPProto->Response(); }
  TIdHTTPRequest* Request() const { return FHTTPProto->Request(); }
  void SetRequest(const TIdHTTPRequest* AValue) { Request()->Assign(AValue); }
  TIdMetaHTTPEquiv* MetaHTTPEquiv() const { return Response()->MetaHTTPEquiv(); }
  TIdURI* URL() const { return FURI.get(); }
  TIdProxyConnectionInfo* ProxyParams() const { return FProxyParameters.get(); }
  void SetProxyParams(const TIdProxyConnectionInfo* AValue) { FProxyParameters->Assign(AValue); }
  Integer AuthRetries() const { return FAuthRetries; }
  Integer AuthProxyRetries() const { return FAuthProxyRetries; }
  Integer RedirectCount() const { return FRedirectCount; }

  TIdCookieManager* CookieManager() const { return FCookieManager; }
  void SetCookieManager(TIdCookieManager* AValue);
  TIdAuthenticationManager* AuthenticationManager() const { return FAuthenticationManager; }
  void SetAuthenticationManager(TIdAuthenticationManager* AValue);
  TIdZLibCompressorBase* Compressor() const { return FCompressor; }
  void SetCompressor(TIdZLibCompressorBase* AValue);

  Integer MaxAuthRetries = 3;
  Integer MaxHeaderLines = 255;
  bool AllowCookies = true;
  TIdHTTPProtocolVersion ProtocolVersion = pv1_1;
  Integer RedirectMaximum = 15;
  bool HandleRedirects = false;
  TIdHTTPOptions HTTPOptions = {hoForceEncodeParams};

  TIdHTTPOnHeadersAvailable OnHeadersAvailable;
  TIdHTTPOnRedirectEvent OnRedirect;
  TIdOnSelectAuthorization OnSelectAuthorization;
  TIdOnSelectAuthorization OnSelectProxyAuthorization;
  TIdOnAuthorization OnAuthorization;
  TIdOnAuthorization OnProxyAuthorization;
  TIdHTTPChunkReceivedEvent OnChunkReceived;

  // Reads one header line; EIdReadTimeout "Read timed out." when the handler timed out.
  std::string ReadHeaderLine();

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Files a finished authentication with the manager and lets it go.
  void DoDisconnectedEvent() override;
  virtual TIdHTTPProtocol* CreateProtocol();
  virtual bool NegotiateAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  virtual bool NegotiateProxyAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  virtual bool DoRedirectEvent(std::string& Location, std::string& VMethod, Integer RedirectCount);

 private:
  friend class TIdHTTPProtocol;
  friend class TIdHTTPResponse;
  void ResolveRequestTarget(TIdHTTPRequest* ARequest);
  void SendRequestThrough(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  TIdHTTPConnectionType ChooseConnectTarget();
  void OpenConnectionFor(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
  // Makes the TLS handler an https request needs in place of a plain one this client made;
  // EIdIOHandlerPropInvalid when the application set a plain handler or no provider exists.
  TIdSSLIOHandlerSocketBase* MakeTLSIOHandler();
  // The current target without user information.
  std::string TargetURIText() const;
  void StoreResponseCookies(TIdHTTPResponse* AResponse);
  void AddRequestCookies(TIdURI* AURI, TIdHTTPRequest* ARequest);
  // Reads the status line and headers until the status is final (or 101).
  void ReadStatusAndHeaders(TIdHTTPProtocol* AProtocol, bool ASkipInterim);
  // Credentials meant for one origin stay with it: a redirect elsewhere drops them.
  void DropCredentialsForRedirect(TIdHTTPRequest* ARequest, const std::string& ALocation);
  std::string ReadBodyAsString(const std::function<void(TStream*)>& ADo);

  // The body reader.
  void ReadResponseBody(TIdHTTPProtocol* AProtocol);
  bool ResponseHasBody(TIdHTTPProtocol* AProtocol);
  bool WaitForInput(Integer ATimeout);
  void ReadChunkedBody(TIdHTTPResponse* AResponse, TStream* ATarget);
  void ReadMultipartBody(TIdHTTPResponse* AResponse, TStream* ATarget);

  Integer FAuthRetries = 0;
  Integer FAuthProxyRetries = 0;
  TIdCookieManager* FCookieManager = nullptr;
  TIdZLibCompressorBase* FCompressor = nullptr;
  bool FImplicitCookieManager = false;
  TIdAuthenticationManager* FAuthenticationManager = nullptr;
  Integer FRedirectCount = 0;
  std::unique_ptr<TIdURI> FURI;
  std::unique_ptr<TIdHTTPProtocol> FHTTPProto;
  TOwned<TIdProxyConnectionInfo> FProxyParameters;
};

class TIdHTTP : public TIdCustomHTTP {
 public:
  explicit TIdHTTP(TComponent* AOwner = nullptr) : TIdCustomHTTP(AOwner) {}
  VRN_CLASSNAME(TIdHTTP)
};

// ----- Body helpers -----

// The content type is HTML: text/html, text/html-sandboxed or application/xhtml+xml.
bool IsHtmlContent(const TIdEntityHeaderInfo* AInfo);
// The content type is XML: the XML media types, or a non-text type whose subtype ends in "+xml".
bool IsXmlContent(const TIdEntityHeaderInfo* AInfo);
// The charset of an XML document (byte-order mark or the declaration's encoding), "UTF-8" when
// nothing says otherwise; the stream's position is kept (past a byte-order mark).
std::string SniffXmlEncoding(TStream* AStream);
// A chunk-size line: hexadecimal digits, optionally blanks around and ";" extensions after;
// anything else, or a size past 2^63 - 1, raises EIdHTTPInvalidChunkSize.
Int64 ParseChunkSize(const std::string& ALine);

}  // namespace vrn
