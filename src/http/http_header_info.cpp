/*
 * Converts raw header lines to typed fields and back, and raises an exception when a built line
 * holds CR, LF or NUL. The entity view handles the shared headers. The request and response views
 * run its parse or build first and then add their own, an order that matters because the base
 * build empties the raw list. Byte ranges, strict Content-Length reading and proxy credentials sit
 * beside the views. Two things are process-wide: the default user agent, guarded by a mutex, and
 * the table of authentication operations, which has no lock and must be filled before scheme
 * objects are used.
 */
#include "http/http_header_info.h"

#include <climits>
#include <mutex>

#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "transport/core/global.h"
#include "transport/text/charsets.h"
#include "transport/text/internet_dates.h"

namespace vrn {

namespace {

std::unique_ptr<TIdHeaderList> NewHeaderList() {
  auto list = std::make_unique<TIdHeaderList>(QuoteHTTP);
  // HTTP header lines are never folded; a value is stored as one line, so a line break inside
  // it stays visible to the writers' check instead of becoming a line of its own.
  list->FoldLines = false;
  list->FoldLength = INT_MAX;
  return list;
}

// A function-local static is built on first use, so the lock also works when called during another
// unit's static initialization.
std::mutex& UserAgentLock() {
  static std::mutex lock;
  return lock;
}

// Hands out a reference to the shared string itself, so callers must hold UserAgentLock for as
// long as they use it.
std::string& UserAgentValue() {
  static std::string value = IdDefaultUserAgent;
  return value;
}

// The text before the first ADelim, removed from AText with the delimiter; all of it when none.
std::string FetchText(std::string& AText, char ADelim) {
  size_t p = AText.find(ADelim);
  std::string r = AText.substr(0, p);
  // Without a delimiter p is npos, and npos + 1 wraps to 0, which would keep the whole text; that
  // case therefore empties AText explicitly. "0-499" cut at '-' returns "0" and leaves "499".
  AText = p == std::string::npos ? std::string() : AText.substr(p + 1);
  return r;
}

// Turns unusable text into -1, the value the numeric fields use for "not set", so callers need no
// error path.
Int64 NumberOrMinusOne(const std::string& AText) { return TrimStrToInt64Def(AText, -1); }

}  // namespace

// The length 3 is needed because the literal contains a NUL; built from a plain C string, the set
// would end after CR and LF.
bool HasHeaderBreak(const std::string& AText) { return AText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// VValue is meaningful only when the result is true: a rejected length leaves it untouched, and a
// bad character leaves the digits read so far.
bool ParseContentLength(const std::string& AText, UInt64& VValue) {
  const std::string t = Trim(AText);
  // Nineteen digits give at most 9999999999999999999, below the UInt64 limit of
  // 18446744073709551615, so the sum cannot overflow. Leading zeros count as digits too. The
  // result can still exceed the Int64 maximum of 9223372036854775807.
  if (t.empty() || t.size() > 19) return false;
  VValue = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    // "120" builds up as 1, then 12, then 120.
    VValue = VValue * 10 + static_cast<UInt64>(c - '0');
  }
  return true;
}

// AHeaders must not be null. After a false result the outputs may still hold what earlier lines
// gave, so use them only on true. No line at all is a success with VPresent false and length 0.
bool ContentLengthOf(const TIdHeaderList* AHeaders, UInt64& VLength, bool& VPresent) {
  VLength = 0;
  VPresent = false;
  TStringList lengths;
  AHeaders->Extract("Content-Length", &lengths);
  for (int i = 0; i < lengths.Count(); ++i) {
    UInt64 value = 0;
    // Numbers are compared, not texts: "5" and "05" agree, "5" and "6" fail. A joined value such
    // as "5, 5" fails on the comma.
    if (!ParseContentLength(lengths.Strings(i), value) || (VPresent && value != VLength)) return false;
    VLength = value;
    VPresent = true;
  }
  return true;
}

void CheckHeaderText(const std::string& AName, const std::string& AValue) {
  if (HasHeaderBreak(AName) || HasHeaderBreak(AValue)) throw EIdHTTPHeaderInjection(RSHTTPHeaderInjection);
}

void CheckHeaderLines(const TStrings* AHeaders) {
  // A null list counts as an empty one.
  if (!AHeaders) return;
  for (int i = 0; i < AHeaders->Count(); ++i)
    if (HasHeaderBreak(AHeaders->Strings(i))) throw EIdHTTPHeaderInjection(RSHTTPHeaderInjection);
}

void CheckRequestTarget(const std::string& ATarget) {
  // Blanks separate the parts of a request line, so one inside the target would shift the version
  // field. A tab is refused as well; an encoded "%20" passes. The length 5 keeps the embedded NUL
  // and what follows it in the set.
  if (ATarget.find_first_of(std::string("\r\n\0 \t", 5)) != std::string::npos)
    throw EIdHTTPHeaderInjection(RSHTTPTargetInjection);
}

std::string DefaultUserAgent() {
  std::lock_guard<std::mutex> g(UserAgentLock());
  // The copy is made while the lock is held, so the caller gets a string of its own.
  return UserAgentValue();
}

void SetDefaultUserAgent(const std::string& AValue) {
  std::lock_guard<std::mutex> g(UserAgentLock());
  UserAgentValue() = AValue;
}

// All three pointers are null until a scheme unit registers, which is why they are tested before
// use.
TIdAuthenticationOps& AuthenticationOps() {
  static TIdAuthenticationOps ops;
  return ops;
}

void TIdAuthenticationDeleter::operator()(TIdAuthentication* AAuthentication) const {
  // Nothing is released while Free is unregistered, so registration has to come before any scheme
  // object is owned.
  if (AAuthentication && AuthenticationOps().Free) AuthenticationOps().Free(AAuthentication);
}

namespace {

// The Authorization value of a scheme object, or of a Basic one made on demand and stored.
std::string SchemeValue(TIdAuthenticationPtr& VAuthentication, bool ABasic, const std::string& AUsername,
                        const std::string& APassword) {
  TIdAuthenticationOps& ops = AuthenticationOps();
  // An object already stored wins, whatever ABasic says. User name and password are read only when
  // one is created, so new credentials take effect here only after the holder drops the old
  // object.
  if (!VAuthentication && ABasic) {
    if (!ops.CreateBasic) throw EIdException("No Basic authentication scheme is registered.");
    VAuthentication.reset(ops.CreateBasic(AUsername, APassword));
  }
  // An empty result means "no header"; both the request build and the proxy SetHeaders then write
  // nothing.
  if (!VAuthentication || !ops.Authentication) return std::string();
  return ops.Authentication(VAuthentication.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEntityHeaderInfo
// ---------------------------------------------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TPersistent* AOwner)
    : FOwner(AOwner), FRawHeaders(NewHeaderList()), FCustomHeaders(NewHeaderList()) {}

void TIdEntityHeaderInfo::AfterConstruction() {
  TPersistent::AfterConstruction();
  // Clear is virtual. Called from the base constructor it would run the base version and miss
  // derived defaults such as Accept and UserAgent, so it waits for this hook.
  Clear();
}

TComponent* TIdEntityHeaderInfo::OwnerComponent() const {
  // The walk starts at the owner, so the view itself is not a candidate, and without an owner the
  // loop is skipped.
  for (TPersistent* p = FOwner; p; p = p->GetOwner())
    if (auto* c = dynamic_cast<TComponent*>(p)) return c;
  return nullptr;
}

void TIdEntityHeaderInfo::SetContentType(const std::string& AValue) {
  if (AValue.empty()) {
    FContentType.clear();
    CharSet.clear();
    return;
  }
  std::string charset;
  // "text/html; charset=utf-8" stores "text/html" as the type and hands "utf-8" to charset.
  FContentType = DeleteHeaderParam(AValue, "charset", charset, QuoteHTTP);
  // A default is chosen only for text types, and only when neither the value nor CharSet supplies
  // one: "text/xml" gives us-ascii, "text/plain" gives ISO-8859-1, "application/json" gives none.
  if (charset.empty() && CharSet.empty() && MediaTypeIs(FContentType, "text")) {
    std::string subtype = MediaSubtypePart(FContentType);
    if (SameText(subtype, "xml") || SameText(subtype, "xml-external-parsed-entity") || EndsText("+xml", subtype))
      charset = "us-ascii";
    else
      charset = "ISO-8859-1";
  }
  // When no charset was found, the earlier CharSet stays, so clear a view before reusing it for an
  // unrelated message.
  if (!charset.empty()) CharSet = charset;
}

void TIdEntityHeaderInfo::SetContentLength(Int64 AValue) {
  FContentLength = AValue;
  // Zero is a real length, an empty body; only negative values mean "not set".
  FHasContentLength = AValue >= 0;
}

void TIdEntityHeaderInfo::SetCustomHeaders(const TIdHeaderList* AValue) { FCustomHeaders->Assign(AValue); }

void TIdEntityHeaderInfo::Clear() {
  CacheControl.clear();
  CharSet.clear();
  Connection.clear();
  ContentVersion.clear();
  ContentDisposition.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  FContentType.clear();
  FContentLength = -1;  // HasContentLength keeps its value
  ContentRangeStart = -1;
  ContentRangeEnd = -1;
  ContentRangeInstanceLength = -1;
  ContentRangeUnits.clear();
  Date = 0;
  LastModified = 0;
  Expires = 0;
  ETag.clear();
  // The raw lines go too, so Clear belongs before filling RawHeaders, not between filling and
  // parsing.
  FRawHeaders->Clear();
}

void TIdEntityHeaderInfo::ParseRawHeaders() {
  TIdHeaderList* h = FRawHeaders.get();
  CacheControl = h->GetValue("Cache-control");
  Connection = h->GetValue("Connection");
  ContentVersion = h->GetValue("Content-Version");
  ContentDisposition = h->GetValue("Content-Disposition");
  ContentEncoding = h->GetValue("Content-Encoding");
  ContentLanguage = h->GetValue("Content-Language");
  // Goes through the setter so that the charset is split off or defaulted as for a value set by
  // code.
  SetContentType(h->GetValue("Content-Type"));
  // Lenient on purpose of display and copying: a bad number becomes -1 and also turns
  // HasContentLength off. ContentLengthOf is the strict reading that reports malformed or
  // conflicting lines.
  SetContentLength(NumberOrMinusOne(h->GetValue("Content-Length")));

  // Reset first, because the block below runs only when the header is present and old positions
  // would otherwise remain.
  ContentRangeStart = -1;
  ContentRangeEnd = -1;
  ContentRangeInstanceLength = -1;
  ContentRangeUnits.clear();
  std::string range = h->GetValue("Content-Range");
  if (!range.empty()) {
    ContentRangeUnits = FetchText(range, ' ');
    std::string positions = FetchText(range, '/');
    ContentRangeInstanceLength = NumberOrMinusOne(FetchText(range, ' '));
    ContentRangeStart = NumberOrMinusOne(FetchText(positions, '-'));
    ContentRangeEnd = NumberOrMinusOne(positions);
  }

  std::string date = h->GetValue("Date");
  // A message without a Date header counts as dated at the moment of parsing.
  Date = date.empty() ? Now() : InternetDateToLocalTime(date);
  LastModified = InternetDateToLocalTime(h->GetValue("Last-Modified"));
  std::string expires = h->GetValue("Expires");
  if (IsIntegerText(expires)) {
    Int64 seconds = StrToInt64(expires);
    // A whole number is taken as seconds from now: 86400 means one day ahead, as a day is 1.0 in
    // TDateTime. A negative number becomes 0, the "absent" value.
    Expires = seconds < 0 ? 0 : Now() + static_cast<double>(seconds) / SecsPerDay;
  } else {
    try {
      Expires = InternetDateToLocalTime(expires);
    } catch (const std::exception&) {
      // Text that is no date must not raise; one second ago makes the content count as already
      // expired.
      Expires = IncSecond(Now(), -1);
    }
  }
  ETag = h->GetValue("ETag");
  Pragma = h->GetValue("Pragma");
  TransferEncoding = h->GetValue("Transfer-Encoding");
}

void TIdEntityHeaderInfo::BuildRawHeaders() {
  TIdHeaderList* h = FRawHeaders.get();
  // Everything is rebuilt from the fields, so lines added straight to RawHeaders are lost; extra
  // lines belong in CustomHeaders.
  h->Clear();
  if (!Connection.empty()) h->SetValue("Connection", Connection);
  if (!ContentVersion.empty()) h->SetValue("Content-Version", ContentVersion);
  if (!ContentDisposition.empty()) h->SetValue("Content-Disposition", ContentDisposition);
  if (!ContentEncoding.empty()) h->SetValue("Content-Encoding", ContentEncoding);
  if (!ContentLanguage.empty()) h->SetValue("Content-Language", ContentLanguage);
  if (!FContentType.empty()) {
    h->SetValue("Content-Type", FContentType);
    // Puts back the charset that SetContentType split off. Without a content type, CharSet is not
    // written at all.
    h->SetParam("Content-Type", "charset", CharSet);
  }
  if (FContentLength >= 0) h->SetValue("Content-Length", IntToStr(FContentLength));
  if (!CacheControl.empty()) h->SetValue("Cache-control", CacheControl);
  // Zero stands for "no date" and writes no line. LastModified is left to the derived views, which
  // send it under different names.
  if (Date > 0) h->SetValue("Date", LocalToHttpDateText(Date));
  if (!ETag.empty()) h->SetValue("ETag", ETag);
  if (Expires > 0) h->SetValue("Expires", LocalToHttpDateText(Expires));
  if (!Pragma.empty()) h->SetValue("Pragma", Pragma);
  if (!TransferEncoding.empty()) h->SetValue("Transfer-Encoding", TransferEncoding);
  // Checked on their own first: joined as text, a line with CR LF would become two clean ones.
  CheckHeaderLines(FCustomHeaders.get());
  if (FCustomHeaders->Count() > 0) h->AddStrings(static_cast<const TStrings*>(FCustomHeaders.get()));
  // Covers the lines built from fields as well. If it raises, the list still holds the offending
  // line, so it must not be sent after a failure.
  CheckHeaderLines(h);
}

void TIdEntityHeaderInfo::AssignTo(TPersistent* Dest) const {
  if (auto* dest = dynamic_cast<TIdEntityHeaderInfo*>(Dest)) {
    AssignEntityTo(dest);
    return;
  }
  TPersistent::AssignTo(Dest);
}

// Copies the fields directly instead of through setters: SetContentType could derive another
// CharSet, and SetContentLength would recompute FHasContentLength. The owner of the destination
// stays as it is.
void TIdEntityHeaderInfo::AssignEntityTo(TIdEntityHeaderInfo* ADest) const {
  ADest->FRawHeaders->Assign(FRawHeaders.get());
  ADest->FCustomHeaders->Assign(FCustomHeaders.get());
  ADest->CacheControl = CacheControl;
  ADest->CharSet = CharSet;
  ADest->Connection = Connection;
  ADest->ContentDisposition = ContentDisposition;
  ADest->ContentEncoding = ContentEncoding;
  ADest->ContentLanguage = ContentLanguage;
  ADest->FContentType = FContentType;
  ADest->ContentVersion = ContentVersion;
  ADest->FContentLength = FContentLength;
  ADest->ContentRangeEnd = ContentRangeEnd;
  ADest->ContentRangeStart = ContentRangeStart;
  ADest->ContentRangeInstanceLength = ContentRangeInstanceLength;
  ADest->ContentRangeUnits = ContentRangeUnits;
  ADest->Date = Date;
  ADest->ETag = ETag;
  ADest->Expires = Expires;
  ADest->LastModified = LastModified;
  ADest->Pragma = Pragma;
  ADest->FHasContentLength = FHasContentLength;
  ADest->TransferEncoding = TransferEncoding;
}

// ---------------------------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------------------------

void TIdEntityRange::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdEntityRange*>(Source)) {
    StartPos = src->StartPos;
    EndPos = src->EndPos;
    SuffixLength = src->SuffixLength;
    return;
  }
  TCollectionItem::Assign(Source);
}

std::string TIdEntityRange::Text() const {
  // The suffix form counts only when both positions are negative. Start 0 with end 499 gives
  // "0-499", start 500 alone "500-", suffix 500 "-500", and an unset range gives empty text. An
  // EndPos needs a StartPos of 0 or more.
  if (StartPos < 0 && EndPos < 0) return SuffixLength < 0 ? std::string() : "-" + IntToStr(SuffixLength);
  if (EndPos < 0) return IntToStr(StartPos) + "-";
  return IntToStr(StartPos) + "-" + IntToStr(EndPos);
}

void TIdEntityRange::SetText(const std::string& AValue) {
  std::string s = Trim(AValue);
  if (s.empty()) {
    StartPos = EndPos = SuffixLength = -1;
    return;
  }
  // Empty text before the first '-' marks the suffix form. "500-" gives start 500 and end -1,
  // while "-500" gives suffix length 500. In both branches the fields of the other form are reset,
  // so the two never mix.
  std::string first = FetchText(s, '-');
  if (!first.empty()) {
    StartPos = NumberOrMinusOne(first);
    EndPos = NumberOrMinusOne(FetchText(s, ' '));
    SuffixLength = -1;
  } else {
    StartPos = EndPos = -1;
    SuffixLength = NumberOrMinusOne(FetchText(s, ' '));
  }
}

// The factory creates TIdEntityRange items, which the static casts in Add and GetRange rely on.
TIdEntityRanges::TIdEntityRanges(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* C) -> TCollectionItem* { return new TIdEntityRange(C); }) {}

void TIdEntityRanges::SetUnits(const std::string& AValue) {
  FUnits = Trim(AValue);
  if (FUnits.empty()) FUnits = "bytes";
}

std::string TIdEntityRanges::Text() const {
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    std::string t = GetRange(i)->Text();
    // Unset ranges are skipped so that no stray comma appears. If none is left, the result is
    // empty without units, and the request build then sends no Range header.
    if (t.empty()) continue;
    if (!r.empty()) r += ",";
    r += t;
  }
  return r.empty() ? r : FUnits + "=" + r;
}

void TIdEntityRanges::SetText(const std::string& AValue) {
  // Each BeginUpdate needs its EndUpdate, so the catch below makes the call on failure too before
  // passing the exception on.
  BeginUpdate();
  try {
    std::string s = Trim(AValue);
    TCollection::Clear();
    std::string units;
    size_t eq = s.find('=');
    // "bytes=0-499,-500" splits into units "bytes" and the list "0-499,-500". Without '=' the
    // whole text is the list, and SetUnits falls back to "bytes".
    if (eq != std::string::npos) {
      units = s.substr(0, eq);
      s.erase(0, eq + 1);
    }
    SetUnits(units);
    TStringList parts;
    SplitTextToList(s, &parts, true, ",");
    for (int i = 0; i < parts.Count(); ++i) {
      TIdEntityRange* item = Add();
      try {
        item->SetText(parts.Strings(i));
      } catch (...) {
        // Removes the range that could not be filled; those added before it stay in the
        // collection.
        delete item;
        throw;
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TIdEntityRanges::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdEntityRanges*>(Source)) {
    BeginUpdate();
    // The target is emptied before copying, so Source must be a different collection.
    TCollection::Clear();
    FUnits = src->FUnits;
    for (int i = 0; i < src->Count(); ++i) Add()->Assign(src->GetRange(i));
    EndUpdate();
    return;
  }
  TOwnedCollection::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// TIdRequestHeaderInfo
// ---------------------------------------------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner), FRanges(std::make_unique<TIdEntityRanges>(this)) {}

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() = default;

void TIdRequestHeaderInfo::Clear() {
  Accept = IdDefaultAccept;
  AcceptCharSet.clear();
  // Takes the default as it is now; a later SetDefaultUserAgent reaches this view only at its next
  // Clear.
  UserAgent = DefaultUserAgent();
  BasicAuthentication = false;
  // Empty text removes the ranges and also returns the units to "bytes".
  FRanges->SetText("");
  MethodOverride.clear();
  TIdEntityHeaderInfo::Clear();
}

// Reads the entity fields first, then the request's own from the same list. Authorization is not
// decoded into Username or Password here.
void TIdRequestHeaderInfo::ParseRawHeaders() {
  TIdEntityHeaderInfo::ParseRawHeaders();
  TIdHeaderList* h = RawHeaders();
  Accept = h->GetValue("Accept");
  AcceptCharSet = h->GetValue("Accept-Charset");
  AcceptEncoding = h->GetValue("Accept-Encoding");
  AcceptLanguage = h->GetValue("Accept-Language");
  Host = h->GetValue("Host");
  From = h->GetValue("From");
  Referer = h->GetValue("Referer");
  // Replaces the default set by Clear with what the request itself carried.
  UserAgent = h->GetValue("User-Agent");
  FRanges->SetText(h->GetValue("Range"));
  MethodOverride = h->GetValue("X-HTTP-Method-Override");
}

// The base build must run first because it empties the list. This is not a pure read of the
// fields: with BasicAuthentication set and no scheme object stored, asking for the Authorization
// value creates one and keeps it for later builds.
void TIdRequestHeaderInfo::BuildRawHeaders() {
  TIdEntityHeaderInfo::BuildRawHeaders();
  TIdHeaderList* h = RawHeaders();
  auto set = [h](const char* AName, const std::string& AValue) {
    if (!AValue.empty()) h->SetValue(AName, AValue);
  };
  set("Proxy-Connection", ProxyConnection);
  set("Host", Host);
  set("Accept", Accept);
  set("Accept-Charset", AcceptCharSet);
  set("Accept-Encoding", AcceptEncoding);
  set("Accept-Language", AcceptLanguage);
  set("From", From);
  set("Referer", Referer);
  set("User-Agent", UserAgent);
  set("Range", FRanges->Text());
  // In a request LastModified is the condition date, hence the different header name from the one
  // the response view uses.
  if (LastModified > 0) h->SetValue("If-Modified-Since", LocalToHttpDateText(LastModified));
  set("Authorization", SchemeValue(FAuthentication, BasicAuthentication, Username, Password));
  set("X-HTTP-Method-Override", MethodOverride);
  // The check in the base build ran before these lines were added, so the list is checked again.
  CheckHeaderLines(h);
}

void TIdRequestHeaderInfo::AssignTo(TPersistent* Dest) const {
  auto* dest = dynamic_cast<TIdRequestHeaderInfo*>(Dest);
  if (!dest) {
    TPersistent::AssignTo(Dest);
    return;
  }
  dest->Accept = Accept;
  dest->AcceptCharSet = AcceptCharSet;
  dest->AcceptEncoding = AcceptEncoding;
  dest->AcceptLanguage = AcceptLanguage;
  dest->From = From;
  dest->Username = Username;
  dest->Password = Password;
  dest->Referer = Referer;
  dest->UserAgent = UserAgent;
  // The scheme object has a single owner and is not copied. With this flag set, a destination
  // without one makes its own from the copied user name and password when it builds.
  dest->BasicAuthentication = BasicAuthentication;
  dest->FRanges->Assign(FRanges.get());
  dest->MethodOverride = MethodOverride;
  AssignEntityTo(dest);
}

// ---------------------------------------------------------------------------------------------
// TIdResponseHeaderInfo
// ---------------------------------------------------------------------------------------------

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TPersistent* AOwner)
    : TIdEntityHeaderInfo(AOwner), FProxyAuthenticate(NewHeaderList()), FWWWAuthenticate(NewHeaderList()) {}

void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  FContentType.clear();
  CharSet.clear();
  Location.clear();
  Server.clear();
  AcceptPatch.clear();
  AcceptRanges.clear();
  FProxyAuthenticate->Clear();
  FWWWAuthenticate->Clear();
}

void TIdResponseHeaderInfo::ParseRawHeaders() {
  TIdEntityHeaderInfo::ParseRawHeaders();
  TIdHeaderList* h = RawHeaders();
  Location = h->GetValue("Location");
  Server = h->GetValue("Server");
  ProxyConnection = h->GetValue("Proxy-Connection");
  // Emptied before extraction so that challenges from an earlier response do not linger. Extract
  // is used rather than GetValue because a server may send several challenge lines.
  FWWWAuthenticate->Clear();
  h->Extract("WWW-Authenticate", FWWWAuthenticate.get());
  FProxyAuthenticate->Clear();
  h->Extract("Proxy-Authenticate", FProxyAuthenticate.get());
  AcceptPatch = h->GetValue("Accept-Patch");
  AcceptRanges = h->GetValue("Accept-Ranges");
}

void TIdResponseHeaderInfo::BuildRawHeaders() {
  TIdEntityHeaderInfo::BuildRawHeaders();
  TIdHeaderList* h = RawHeaders();
  if (HasContentRange() || HasContentRangeInstance()) {
    std::string value = (ContentRangeUnits.empty() ? std::string("bytes") : ContentRangeUnits) + " ";
    value += HasContentRange() ? FormatInvariant("%d-%d", {ContentRangeStart, ContentRangeEnd}) : "*";
    value += "/";
    value += HasContentRangeInstance() ? FormatInvariant("%d", {ContentRangeInstanceLength}) : "*";
    h->SetValue("Content-Range", value);
  }
  if (!AcceptPatch.empty()) h->SetValue("Accept-Patch", AcceptPatch);
  if (!AcceptRanges.empty()) h->SetValue("Accept-Ranges", AcceptRanges);
  if (LastModified > 0) h->SetValue("Last-Modified", GMTToHttpDateText(LastModified));
  CheckHeaderLines(h);
}

void TIdResponseHeaderInfo::AssignTo(TPersistent* Dest) const {
  auto* dest = dynamic_cast<TIdResponseHeaderInfo*>(Dest);
  if (!dest) {
    TPersistent::AssignTo(Dest);
    return;
  }
  AssignEntityTo(dest);
}

// ---------------------------------------------------------------------------------------------
// TIdMetaHTTPEquiv
// ---------------------------------------------------------------------------------------------

void TIdMetaHTTPEquiv::ProcessMetaHTTPEquiv(TStream* AStream) {
  std::string charset;
  ScanHtmlMetaHeaders(AStream, RawHeaders(), charset);
  // With no lines found the fields keep their values; parsing an empty list would, for one, set
  // Date to the current time.
  if (RawHeaders()->Count() > 0) ParseRawHeaders();
  // Has to follow the parse, which may set CharSet from a declared Content-Type.
  if (!charset.empty()) CharSet = charset;
}

// ---------------------------------------------------------------------------------------------
// TIdProxyConnectionInfo
// ---------------------------------------------------------------------------------------------

TIdProxyConnectionInfo::~TIdProxyConnectionInfo() = default;

void TIdProxyConnectionInfo::AfterConstruction() {
  TPersistent::AfterConstruction();
  Clear();
}

void TIdProxyConnectionInfo::Clear() {
  FProxyServer.clear();
  ProxyUsername.clear();
  ProxyPassword.clear();
  FProxyPort = 0;
}

void TIdProxyConnectionInfo::SetHeaders(TIdHeaderList* AHeaders) {
  std::string value = SchemeValue(FAuthentication, BasicAuthentication, ProxyUsername, ProxyPassword);
  if (!value.empty()) {
    // Checked before the list is touched, so a refused value leaves AHeaders unchanged.
    CheckHeaderText("Proxy-Authorization", value);
    AHeaders->SetValue("Proxy-Authorization", value);
  }
}

void TIdProxyConnectionInfo::SetProxyServer(const std::string& AValue) {
  // Must compare before the field is overwritten, or no change would be seen. A change of letter
  // case alone keeps the scheme object but still stores the new spelling.
  if (!SameText(AValue, FProxyServer)) FAuthentication.reset();
  FProxyServer = AValue;
}

void TIdProxyConnectionInfo::SetProxyPort(Integer AValue) {
  if (AValue != FProxyPort) FAuthentication.reset();
  FProxyPort = AValue;
}

void TIdProxyConnectionInfo::AssignTo(TPersistent* Dest) const {
  auto* dest = dynamic_cast<TIdProxyConnectionInfo*>(Dest);
  if (!dest) {
    TPersistent::AssignTo(Dest);
    return;
  }
  // Copies settings only; the scheme object stays with its single owner.
  dest->ProxyPassword = ProxyPassword;
  dest->FProxyPort = FProxyPort;
  dest->FProxyServer = FProxyServer;
  dest->ProxyUsername = ProxyUsername;
  dest->BasicAuthentication = BasicAuthentication;
}

}  // namespace vrn
