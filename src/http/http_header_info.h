// The HTTP header model: typed views over one raw header block. Each view owns its RawHeaders
// list and fills its properties from it (ParseRawHeaders) or rebuilds it from them
// (BuildRawHeaders). The server parses every request into a request view and builds every reply
// from a response view; the client does the reverse. Also the byte ranges of a Range header and
// the client's proxy settings, and the guard that keeps CR, LF and NUL out of what is written.
//
// Plain objects used by one thread at a time. A view's owner (given to the constructor) only
// serves the owner chain; it is not freed. Parsing never raises for bad values; building raises
// EIdHTTPHeaderInjection for a header line with CR, LF or NUL, and whatever the authentication
// scheme raises.
#pragma once

#include <memory>
#include <string>

#include "rtl/classes.h"
#include "rtl/streams.h"
#include "transport/core/exceptions.h"
#include "transport/text/header_list.h"

namespace vrn {

// A header name, value or request target that would split the message: CR, LF or NUL.
VRN_EXCEPTION(EIdHTTPHeaderInjection, EIdException)
constexpr const char* RSHTTPHeaderInjection = "Header text contains a line break or NUL character.";
constexpr const char* RSHTTPTargetInjection = "Request target contains a line break, NUL character or space.";

constexpr const char* IdDefaultAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr const char* IdDefaultUserAgent = "Mozilla/3.0 (compatible; vrnNet Library)";

// True when AText holds CR, LF or NUL.
bool HasHeaderBreak(const std::string& AText);
// Raises EIdHTTPHeaderInjection when a name or value holds CR, LF or NUL.
void CheckHeaderText(const std::string& AName, const std::string& AValue);
// The same for every line of a header block about to be written.
void CheckHeaderLines(const TStrings* AHeaders);

// A Content-Length value as both ends read it: digits only (no sign, "0x", "$" or blank inside,
// blanks around it trimmed), at most 19 of them.
bool ParseContentLength(const std::string& AText, UInt64& VValue);
// The body length AHeaders' Content-Length lines give: false when one of them is no plain number
// or they differ (a message two parsers could frame differently); VPresent tells whether there
// was one.
bool ContentLengthOf(const TIdHeaderList* AHeaders, UInt64& VLength, bool& VPresent);
// Raises EIdHTTPHeaderInjection for a request target with CR, LF, NUL or a space.
void CheckRequestTarget(const std::string& ATarget);

// The user agent a request view takes on Clear (process-wide; set it before requests run).
std::string DefaultUserAgent();
void SetDefaultUserAgent(const std::string& AValue);

// ---------------------------------------------------------------------------------------------
// Authentication schemes. The scheme classes (Basic, Digest, NTLM, ...) live with the HTTP
// client, above this unit; they give the header model these operations when they register, so
// a request built here can carry an Authorization header without this unit depending on them.
// ---------------------------------------------------------------------------------------------

class TIdAuthentication;

struct TIdAuthenticationOps {
  // Frees a scheme object.
  void (*Free)(TIdAuthentication* AAuthentication) = nullptr;
  // The header value of a scheme object (its Authentication operation).
  std::string (*Authentication)(TIdAuthentication* AAuthentication) = nullptr;
  // A new Basic scheme object with the "Username" and "Password" parameters set.
  TIdAuthentication* (*CreateBasic)(const std::string& AUsername, const std::string& APassword) = nullptr;
};
// Filled once at start-up by the authentication unit; read without a lock afterwards.
TIdAuthenticationOps& AuthenticationOps();

// Owns a scheme object through the registered Free.
struct TIdAuthenticationDeleter {
  void operator()(TIdAuthentication* AAuthentication) const;
};
using TIdAuthenticationPtr = std::unique_ptr<TIdAuthentication, TIdAuthenticationDeleter>;

// ---------------------------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------------------------

class TIdEntityHeaderInfo : public TPersistent {
 public:
  explicit TIdEntityHeaderInfo(TPersistent* AOwner = nullptr);
  VRN_CLASSNAME(TIdEntityHeaderInfo)
  // A new view already holds the Clear values.
  void AfterConstruction() override;
  TPersistent* GetOwner() const override { return FOwner; }

  virtual void ParseRawHeaders();
  virtual void BuildRawHeaders();
  virtual void Clear();

  // The first TComponent up the owner chain; nil when none.
  TComponent* OwnerComponent() const;

  std::string CacheControl;
  std::string CharSet;
  std::string Connection;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentVersion;
  std::string ContentRangeUnits;
  std::string ETag;
  std::string Pragma;
  std::string TransferEncoding;
  // Local times; 0 = absent.
  TDateTime Date = 0;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  // -1 = absent or "*".
  Int64 ContentRangeStart = -1;
  Int64 ContentRangeEnd = -1;
  Int64 ContentRangeInstanceLength = -1;

  // The media type without its charset; setting it also decides CharSet (see the .cpp).
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& AValue);
  // -1 = not set; the setter also sets HasContentLength to (value >= 0).
  Int64 ContentLength() const { return FContentLength; }
  void SetContentLength(Int64 AValue);
  bool HasContentLength() const { return FHasContentLength; }
  bool HasContentRange() const { return ContentRangeEnd >= 0; }
  bool HasContentRangeInstance() const { return ContentRangeInstanceLength >= 0; }
  // Extra lines appended when building; the setter copies.
  TIdHeaderList* CustomHeaders() const { return FCustomHeaders.get(); }
  void SetCustomHeaders(const TIdHeaderList* AValue);
  TIdHeaderList* RawHeaders() const { return FRawHeaders.get(); }

 protected:
  void AssignTo(TPersistent* Dest) const override;
  // Copies the entity part only.
  void AssignEntityTo(TIdEntityHeaderInfo* ADest) const;

  std::string FContentType;
  Int64 FContentLength = -1;
  bool FHasContentLength = false;

 private:
  TPersistent* FOwner;
  std::unique_ptr<TIdHeaderList> FRawHeaders;
  std::unique_ptr<TIdHeaderList> FCustomHeaders;
};

class TIdEntityRanges;

// One byte range: StartPos-EndPos, StartPos- (to the end) or -SuffixLength (the last bytes).
class TIdEntityRange : public TCollectionItem {
 public:
  explicit TIdEntityRange(TCollection* ACollection) : TCollectionItem(ACollection) {}
  VRN_CLASSNAME(TIdEntityRange)
  void Assign(const TPersistent* Source) override;

  Int64 StartPos = -1;
  Int64 EndPos = -1;
  Int64 SuffixLength = -1;
  std::string Text() const;
  void SetText(const std::string& AValue);
};

// The ranges of a Range header: "bytes=0-499,-500".
class TIdEntityRanges : public TOwnedCollection {
 public:
  explicit TIdEntityRanges(TPersistent* AOwner = nullptr);
  VRN_CLASSNAME(TIdEntityRanges)

  TIdEntityRange* Add() { return static_cast<TIdEntityRange*>(TOwnedCollection::Add()); }
  TIdEntityRange* GetRange(int Index) const { return static_cast<TIdEntityRange*>(Items(Index)); }
  void SetRange(int Index, const TIdEntityRange* AValue) { GetRange(Index)->Assign(AValue); }
  const std::string& Units() const { return FUnits; }
  // The trimmed value, or "bytes" when that is empty.
  void SetUnits(const std::string& AValue);
  std::string Text() const;
  void SetText(const std::string& AValue);
  void Assign(const TPersistent* Source) override;

 private:
  std::string FUnits = "bytes";
};

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  explicit TIdRequestHeaderInfo(TPersistent* AOwner = nullptr);
  ~TIdRequestHeaderInfo() override;
  VRN_CLASSNAME(TIdRequestHeaderInfo)

  void ParseRawHeaders() override;
  void BuildRawHeaders() override;
  void Clear() override;

  std::string Accept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string From;
  std::string Password;
  std::string Referer;
  std::string UserAgent;
  std::string Username;
  std::string Host;
  std::string ProxyConnection;
  std::string MethodOverride;
  bool BasicAuthentication = false;

  TIdEntityRanges* Ranges() const { return FRanges.get(); }
  void SetRanges(const TIdEntityRanges* AValue) { FRanges->Assign(AValue); }
  std::string Range() const { return FRanges->Text(); }
  void SetRange(const std::string& AValue) { FRanges->SetText(AValue); }
  // The scheme object that makes the Authorization header; owned.
  TIdAuthentication* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(TIdAuthentication* AValue) { FAuthentication.reset(AValue); }

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::unique_ptr<TIdEntityRanges> FRanges;
  TIdAuthenticationPtr FAuthentication;
};

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  explicit TIdResponseHeaderInfo(TPersistent* AOwner = nullptr);
  VRN_CLASSNAME(TIdResponseHeaderInfo)

  void ParseRawHeaders() override;
  void BuildRawHeaders() override;
  void Clear() override;

  std::string AcceptPatch;
  std::string AcceptRanges;
  std::string Location;
  std::string Server;
  std::string ProxyConnection;

  // One challenge per line; the setters copy.
  TIdHeaderList* ProxyAuthenticate() const { return FProxyAuthenticate.get(); }
  void SetProxyAuthenticate(const TIdHeaderList* AValue) { FProxyAuthenticate->Assign(AValue); }
  TIdHeaderList* WWWAuthenticate() const { return FWWWAuthenticate.get(); }
  void SetWWWAuthenticate(const TIdHeaderList* AValue) { FWWWAuthenticate->Assign(AValue); }

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::unique_ptr<TIdHeaderList> FProxyAuthenticate;
  std::unique_ptr<TIdHeaderList> FWWWAuthenticate;
};

// The headers an HTML document declares in its META HTTP-EQUIV tags.
class TIdMetaHTTPEquiv : public TIdEntityHeaderInfo {
 public:
  explicit TIdMetaHTTPEquiv(TPersistent* AOwner = nullptr) : TIdEntityHeaderInfo(AOwner) {}
  VRN_CLASSNAME(TIdMetaHTTPEquiv)
  // Adds the document's META HTTP-EQUIV lines to RawHeaders and parses them; a META charset
  // then replaces CharSet.
  void ProcessMetaHTTPEquiv(TStream* AStream);
};

// The client's proxy settings; they produce the Proxy-Authorization header.
class TIdProxyConnectionInfo : public TPersistent {
 public:
  TIdProxyConnectionInfo() = default;
  ~TIdProxyConnectionInfo() override;
  VRN_CLASSNAME(TIdProxyConnectionInfo)
  void AfterConstruction() override;
  void Clear();
  // Sets "Proxy-Authorization" in AHeaders when there is a value for it.
  void SetHeaders(TIdHeaderList* AHeaders);

  std::string ProxyPassword;
  std::string ProxyUsername;
  bool BasicAuthentication = false;
  const std::string& ProxyServer() const { return FProxyServer; }
  // A different host (ASCII case ignored) frees the scheme object, so the next 407 starts anew.
  void SetProxyServer(const std::string& AValue);
  Integer ProxyPort() const { return FProxyPort; }
  // A different port frees the scheme object.
  void SetProxyPort(Integer AValue);
  TIdAuthentication* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(TIdAuthentication* AValue) { FAuthentication.reset(AValue); }

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  std::string FProxyServer;
  Integer FProxyPort = 0;
  TIdAuthenticationPtr FAuthentication;
};

}  // namespace vrn
