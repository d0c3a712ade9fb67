/*
 * Serves the OAuth 2.0 authorization code grant: registered applications, the sign-in page, the
 * code exchange, refreshes and the check of bearer tokens. A GET on the authorization URL stores a
 * waiting request and sends the page; the sign-in moves that request on to its code, and a POST on
 * the token URL turns the code into tokens on the same object. The store keeps requests in a list,
 * oldest first, with an index from token text to request for the bearer check. Locks are taken in
 * the order store, request, index, token, and whoever changes a request's tokens must then tell
 * the store.
 */
#include "auth/oauth2_server.h"

#include <algorithm>

#include "auth/jwt_model.h"
#include "auth/jwt_signers.h"
#include "engine/base_component.h"
#include "engine/json/json.h"
#include "engine/pack_helpers.h"
#include "engine/ws_connection_net.h"
#include "rtl/sysutils.h"
#include "server/builtin_files.h"
#include "server/http_helpers.h"

namespace vrn {

namespace {

// 32 hexadecimal digits per GUID, from the kernel's random source.
std::string RandomHex(int aGuids) {
  // With 1 the result has 32 digits (an authorization code), with 2 it has 64 (tokens and request
  // IDs). Lower case gives the values one spelling, as they are compared and looked up byte for
  // byte.
  std::string r;
  for (int i = 0; i < aGuids; ++i) r += NewGuidHex();
  return LowerCase(r);
}

// Milliseconds of a counter that setting the system clock does not move, so lifetimes measured
// with it neither stretch nor end early.
uint64_t NowTicks() { return GetTickCount64(); }

// Values of outside origin go into the reply always as quoted, escaped strings.
void AddString(IvrnJSON& aJSON, const std::string& aName, const std::string& aValue) {
  // The quoting is forced so that a value such as true or 123 stays a JSON string and does not
  // turn into a literal.
  auto member = std::dynamic_pointer_cast<TvrnObjectJSON>(aJSON.AddPair(aName, EscapeJSONString(aValue)));
  if (member) member->SetQuoted(true);
}

// SendTokenResponse reads the "error" member back from this text to choose the HTTP status, so its
// name and place are relied on there.
std::string ErrorResponse(const std::string& aError, const std::string& aDescription) {
  TvrnJSON json;
  AddString(json, "error", aError);
  AddString(json, "error_description", aDescription);
  return json.Text();
}

// aURI with one more query item: after "?", or after "&" when the URI has a query already.
std::string WithQueryItem(const std::string& aURI, const std::string& aItem) {
  // "/cb" with "code=ab" gives "/cb?code=ab", and "/cb?x=1" gives "/cb?x=1&code=ab". The item is
  // appended as it stands, so the caller encodes it.
  return aURI + (aURI.find('?') == std::string::npos ? "?" : "&") + aItem;
}

// The page with each "{%name%}" of aValues replaced in one pass (a value never takes part in
// a later replacement).
std::string FillTemplate(const std::string& aText, const std::vector<std::pair<std::string, std::string>>& aValues) {
  std::string r;
  size_t i = 0;
  // For "Hi {%a%}!" with a = "x": the tag opens at 3, "Hi " and "x" are appended, i moves to 3 + 5
  // = 8, and the "!" is added after the loop.
  while (i < aText.size()) {
    const size_t open = aText.find("{%", i);
    if (open == std::string::npos) break;
    r.append(aText, i, open - i);
    bool replaced = false;
    for (const auto& [name, value] : aValues) {
      const std::string tag = "{%" + name + "%}";
      if (aText.compare(open, tag.size(), tag) == 0) {
        r += value;
        i = open + tag.size();
        replaced = true;
        break;
      }
    }
    // An unknown tag stays in the page as text. The scan goes on just behind its "{%", so a known
    // tag further on is still replaced.
    if (!replaced) {
      r += "{%";
      i = open + 2;
    }
  }
  // What follows the last tag, or the whole text when it has none.
  r.append(aText, std::min(i, aText.size()), std::string::npos);
  return r;
}

// Null for a null connection or one of another class; the senders below then send nothing.
TvrnWSConnection_Base_Net* NetConnection(TvrnWSConnection* aConnection) {
  return dynamic_cast<TvrnWSConnection_Base_Net*>(aConnection);
}

void SendCode(TvrnWSConnection* aConnection, Integer aCode, const std::string& aText) {
  if (TvrnWSConnection_Base_Net* c = NetConnection(aConnection)) c->DoSendResponseCode(aCode, aText);
}

// A reply whose body is the text of a status, with the head's content type.
void SendStatus(TvrnWSConnection* aConnection, Integer aCode, const std::string& aText) {
  // The body repeats the status, for example "431 Request Header Fields Too Large".
  if (TvrnWSConnection_Base_Net* c = NetConnection(aConnection))
    c->DoSendResponse(aCode, aText, nullptr, IntToStr(aCode) + " " + aText, "text/plain", c->HTTP2CurrentStream());
}

// The "error" of a token endpoint's JSON reply ('' for tokens).
std::string ErrorCodeOf(const std::string& aJSON) {
  TvrnJSON json;
  json.Read(aJSON);
  // A reply without the member yields the empty string, which SendTokenResponse takes as success.
  IvrnObjectJSONPtr error = FindJSONMember(json, "error");
  return error ? JSONStringValue(error->Value().AsString()) : std::string();
}

// The value of the request's Authorization header (an HTTP/1 "Name: value" line or an HTTP/2
// "name=value" one, before the body); '' without one.
std::string AuthorizationValue(TStringList* aHeaders) {
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    // The empty line ends the head. Without this stop a body line that looks like the header would
    // be taken for it.
    if (line.empty()) break;
    // Both prefixes are 14 characters long, which is why one substr(14) serves the two forms. The
    // first matching line wins.
    if (StartsWithNoCase(line, "Authorization:") || StartsWithNoCase(line, "authorization="))
      return Trim(line.substr(14));
  }
  return {};
}

// The size of what a string holds on the heap (its buffer), and of the object itself.
size_t Held(const std::string& aText) { return sizeof(std::string) + aText.capacity(); }

// On an HTTP/2 connection the reply goes on the stream of the request being served.
void SendText(TvrnWSConnection* aConnection, const std::string& aText, const std::string& aContentType) {
  if (TvrnWSConnection_Base_Net* c = NetConnection(aConnection))
    c->DoSendResponseHTTP(aText, aContentType, nullptr, c->HTTP2CurrentStream());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Applications
// ---------------------------------------------------------------------------------------------

TvrnHTTPOAuthAppPtr TvrnHTTPOAuthApps::AddApp(const std::string& aName, const std::string& aRedirectURI,
                                              const std::string& aClientId, const std::string& aClientSecret,
                                              Integer aExpiresIn, bool aRefreshToken) {
  // The application is filled in before it enters the list, as other threads can read it from then
  // on. The lock is therefore needed for the insertion alone. Duplicate names or client IDs are
  // not looked for here; the lookups return the first match.
  TvrnHTTPOAuthAppPtr app = MakeShared<TvrnHTTPOAuthApp>();
  app->AppName = aName;
  app->ID = aClientId;
  app->ClientSecret = aClientSecret;
  app->ExpiresIn = aExpiresIn;
  app->RedirectURI = aRedirectURI;
  app->RefreshToken = aRefreshToken;
  std::lock_guard<std::mutex> g(FLock);
  FList.push_back(app);
  return app;
}

// Takes the client ID, not the name. Requests that already point to the application keep their
// pointer to it.
bool TvrnHTTPOAuthApps::RemoveApp(const std::string& aClientId) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& a) { return a->ClientId() == aClientId; });
  if (it == FList.end()) return false;
  FList.erase(it);
  return true;
}

// Hands out a shared pointer, so the caller can go on using the application after the lock is
// released, even if it is removed meanwhile.
TvrnHTTPOAuthAppPtr TvrnHTTPOAuthApps::GetItem(const std::string& aClientId) {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& a : FList)
    if (a->ClientId() == aClientId) return a;
  return nullptr;
}

TvrnHTTPOAuthAppPtr TvrnHTTPOAuthApps::GetItemByName(const std::string& aName) {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& a : FList)
    if (a->AppName == aName) return a;
  return nullptr;
}

int TvrnHTTPOAuthApps::Count() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FList.size());
}

TvrnHTTPOAuthApps* TvrnHTTPComponentServer_OAuth::Apps() {
  // The list is made by the first caller, and threads that arrive together wait for that one
  // instance. The component keeps ownership of it.
  std::call_once(FAppsOnce, [this] { FApps = MakeOwned<TvrnHTTPOAuthApps>(); });
  return FApps.get();
}

bool TvrnHTTPComponentServer_OAuth::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
  // Looked up by the name it is given, so registering a name twice makes one application.
  if (Apps()->GetItemByName(aName)) return false;
  // The two output strings are written on success alone; when the name is taken they keep what the
  // caller had in them.
  ClientId = NewGuidHex();
  ClientSecret = NewGuidHex();
  // Applications registered this way get access tokens of 3600 seconds and may refresh them.
  Apps()->AddApp(aName, aRedirectURI, ClientId, ClientSecret, 3600, true);
  return true;
}

// Accepts a name or a client ID. The name is tried first, so a text that is one application's name
// and another's ID removes the named one.
bool TvrnHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aName) {
  if (TvrnHTTPOAuthAppPtr app = Apps()->GetItemByName(aName)) return Apps()->RemoveApp(app->ClientId());
  return Apps()->RemoveApp(aName);
}

// The argument is matched against the client ID, whatever its name says; DispatchAuthorizationPage
// relies on that.
TvrnHTTPOAuthAppPtr TvrnHTTPComponentServer_OAuth::GetApp(const std::string& aName) { return Apps()->GetItem(aName); }

// ---------------------------------------------------------------------------------------------
// Tokens and requests
// ---------------------------------------------------------------------------------------------

std::string TvrnHTTPOAuth2AccessToken::AccessToken() {
  // Returned as a copy made under the lock, since a refresh on another thread may replace the
  // string at the same moment.
  std::lock_guard<std::mutex> g(FLock);
  return FAccessToken;
}

// Changes the text alone: the expiry stays, and the store finds the request by the new value once
// TokensChanged has been called.
void TvrnHTTPOAuth2AccessToken::SetAccessToken(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FAccessToken = aValue;
}

std::string TvrnHTTPOAuth2AccessToken::RefreshToken() {
  std::lock_guard<std::mutex> g(FLock);
  return FRefreshToken;
}

void TvrnHTTPOAuth2AccessToken::SetRefreshToken(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FRefreshToken = aValue;
}

// The wall-clock time, for information. Whether a token is still good is decided on FExpiresTicks.
TDateTime TvrnHTTPOAuth2AccessToken::Expires() {
  std::lock_guard<std::mutex> g(FLock);
  return FExpires;
}

// Whole seconds left, rounded up, or -1 once the time is over. With 1500 ms left it gives (1500 +
// 999) / 1000 = 2, with 1 ms left 1. It thus stays positive to the last millisecond, and callers
// can test it against 0.
Integer TvrnHTTPOAuth2AccessToken::ExpiresIn() {
  std::lock_guard<std::mutex> g(FLock);
  const uint64_t now = NowTicks();
  if (FExpiresTicks <= now) return -1;
  return static_cast<Integer>((FExpiresTicks - now + 999) / 1000);
}

// The caller holds FLock. A negative lifetime counts as 0 and makes a token that has already
// expired; without the clamp the unsigned conversion would turn it into an enormous one.
void TvrnHTTPOAuth2AccessToken::SetExpiry(Integer aSeconds) {
  FExpires = IncSecond(Now(), aSeconds);
  FExpiresTicks = NowTicks() + static_cast<uint64_t>(std::max<Integer>(aSeconds, 0)) * 1000;
}

// Both tokens and the expiry change under one lock, so no other thread can renew or revoke halfway
// through.
void TvrnHTTPOAuth2AccessToken::RenewTokens(Integer aSeconds) {
  std::lock_guard<std::mutex> g(FLock);
  FAccessToken = RandomHex(2);
  FRefreshToken = RandomHex(2);
  SetExpiry(aSeconds);
}

// The refresh token stays the same and can be used again. As its own time is counted from the
// access token's expiry, each refresh also moves that limit forward.
void TvrnHTTPOAuth2AccessToken::RenewAccessToken(Integer aSeconds) {
  std::lock_guard<std::mutex> g(FLock);
  FAccessToken = RandomHex(2);
  SetExpiry(aSeconds);
}

// The refresh token outlives the access token by aSeconds. With a token of 3600 seconds and
// aSeconds of 600 it works until 4200 seconds after the issue; a negative aSeconds counts as 0. A
// revoked token is refused by the empty test.
bool TvrnHTTPOAuth2AccessToken::RefreshUsable(Integer aSeconds) {
  std::lock_guard<std::mutex> g(FLock);
  if (FRefreshToken.empty()) return false;
  return NowTicks() < FExpiresTicks + static_cast<uint64_t>(std::max<Integer>(aSeconds, 0)) * 1000;
}

// Zero ticks make ExpiresIn return -1, so a thread that found the request just before still sees
// it as expired. The store's index keeps the old texts until TokensChanged.
void TvrnHTTPOAuth2AccessToken::Revoke() {
  std::lock_guard<std::mutex> g(FLock);
  FAccessToken.clear();
  FRefreshToken.clear();
  FExpiresTicks = 0;
}

// The token object exists from the start, still without tokens, so the store can read it in any
// state of the request. The code is made here too, but it is handed out by GetSignInRedirect
// alone. The creation time starts the clock DropExpired measures waiting requests by.
TvrnHTTPOAuth2Request::TvrnHTTPOAuth2Request()
    : FAuthorizationCode(RandomHex(1)), FToken(MakeOwned<TvrnHTTPOAuth2AccessToken>()), FCreatedTicks(NowTicks()) {
  ID = RandomHex(2);
}

// FLock is recursive, so code that already holds it can call these getters and setters.
TvrnHTTPOAuthAppPtr TvrnHTTPOAuth2Request::App() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FApp;
}

void TvrnHTTPOAuth2Request::SetApp(const TvrnHTTPOAuthAppPtr& aValue) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FApp = aValue;
}

std::string TvrnHTTPOAuth2Request::User() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FUser;
}

void TvrnHTTPOAuth2Request::SetUser(const std::string& aValue) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FUser = aValue;
}

std::string TvrnHTTPOAuth2Request::Client_Id() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FClient_Id;
}

TvrnOAuth2CurrentState TvrnHTTPOAuth2Request::CurrentState() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FCurrentState;
}

// Does not check the move. A request goes from oat2RequestAuthorization to oat2AuthorizationCode
// in GetSignInRedirect and on to oat2AccessToken in GetAccessTokenReply; both test the old state
// and set the new one under one hold of the field lock.
void TvrnHTTPOAuth2Request::SetCurrentState(TvrnOAuth2CurrentState aValue) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FCurrentState = aValue;
}

std::string TvrnHTTPOAuth2Request::Redirect_URI() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FRedirect_URI;
}

std::string TvrnHTTPOAuth2Request::Response_Type() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FResponse_Type;
}

std::string TvrnHTTPOAuth2Request::Scope() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FScope;
}

std::string TvrnHTTPOAuth2Request::State() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FState;
}

// Must run before AddRequest, whose memory bound uses the size computed at the end. All five texts
// change under one lock, and capacities are counted instead of lengths because they are what the
// strings occupy.
void TvrnHTTPOAuth2Request::SetRequest(const std::string& aResponseType, const std::string& aClientId,
                                       const std::string& aRedirectURI, const std::string& aScope,
                                       const std::string& aState) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FResponse_Type = aResponseType;
  FClient_Id = aClientId;
  FRedirect_URI = aRedirectURI;
  FScope = aScope;
  FState = aState;
  // What a waiting request holds: itself, its token object and its texts (ID, code, the user and
  // the tokens are short and of fixed size).
  FMemorySize = sizeof(TvrnHTTPOAuth2Request) + sizeof(TvrnHTTPOAuth2AccessToken) + Held(ID) +
                Held(FAuthorizationCode) + Held(FResponse_Type) + Held(FClient_Id) + Held(FRedirect_URI) +
                Held(FScope) + Held(FState);
}

// Tells a state that was sent empty from one that was not sent. The first goes back to the client
// as "state=", the second is left out.
bool TvrnHTTPOAuth2Request::StateSent() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FStateSent;
}

void TvrnHTTPOAuth2Request::SetStateSent(bool aValue) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FStateSent = aValue;
}

// Issues both tokens with the application's lifetime. The caller must follow it with TokensChanged
// on the store, or the new tokens are not found.
void TvrnHTTPOAuth2Request::NewToken() {
  TvrnHTTPOAuthAppPtr app = App();
  if (!app) throw Exception(RSOAuth2AppNotAssigned);
  FToken->RenewTokens(app->ExpiresIn);
}

// Renews the access token, not the refresh token. TokensChanged has to follow here as well.
void TvrnHTTPOAuth2Request::RefreshToken() {
  TvrnHTTPOAuthAppPtr app = App();
  if (!app) throw Exception(RSOAuth2AppNotAssigned);
  FToken->RenewAccessToken(app->ExpiresIn);
}

// ---------------------------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------------------------

void TvrnHTTPOAuth2Requests::DropExpired(Integer aTimeOutSeconds, Integer aRefreshTimeOutSeconds) {
  // Two clocks apply. A request without tokens ages from its creation; one with tokens ends when
  // its refresh can no longer be used, and is left alone altogether when aRefreshTimeOutSeconds is
  // negative.
  std::lock_guard<std::recursive_mutex> g(FLock);
  const uint64_t now = NowTicks();
  // 300 seconds become 300000 ms. A timeout of 0 or less drops every waiting request.
  const uint64_t limit = static_cast<uint64_t>(std::max<Integer>(aTimeOutSeconds, 0)) * 1000;
  std::erase_if(FList, [&](const TvrnHTTPOAuth2RequestPtr& r) {
    bool expired;
    if (r->CurrentState() != oat2AccessToken) {
      // The requests in the list were created before the time was read under the lock, so this
      // unsigned difference does not wrap.
      expired = now - r->CreatedTicks() >= limit;
    } else if (aRefreshTimeOutSeconds < 0 || r->Token()->ExpiresIn() > 0) {
      expired = false;
    } else {
      // The access token has run out here. The request is worth keeping only while its application
      // allows refreshes and the refresh token is still in time.
      TvrnHTTPOAuthAppPtr app = r->App();
      expired = !app || !app->RefreshToken || !r->Token()->RefreshUsable(aRefreshTimeOutSeconds);
    }
    // List and index must shrink together, or a token lookup would still return a request the
    // store has dropped.
    if (expired) Unindex(r.get());
    return expired;
  });
}

// Counts the same requests that AddRequest bounds: those without an access token yet. Requests
// with tokens are left out.
size_t TvrnHTTPOAuth2Requests::PendingMemory() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  size_t bytes = 0;
  for (const auto& r : FList)
    if (r->CurrentState() != oat2AccessToken) bytes += r->MemorySize();
  return bytes;
}

// Clears out what has expired, then evicts waiting requests until the new one fits, then adds it.
// Requests that have tokens are not evicted to make room.
void TvrnHTTPOAuth2Requests::AddRequest(const TvrnHTTPOAuth2RequestPtr& aRequest, Integer aTimeOutSeconds,
                                        Integer aMaxPending, Int64 aMaxBytes) {
  // Larger than any request a client makes with an ordinary scope and state.
  constexpr size_t cLargeRequest = 2048;
  std::lock_guard<std::recursive_mutex> g(FLock);
  // DropExpired locks the store again, which works because FLock is recursive.
  DropExpired(aTimeOutSeconds);
  Integer pending = 0;
  // The bytes start with the new request's own size, while the count starts at 0 without it. This
  // is why the count is tested with >= and the bytes with >.
  size_t bytes = aRequest->MemorySize();
  for (const auto& r : FList)
    if (r->CurrentState() != oat2AccessToken) {
      ++pending;
      bytes += r->MemorySize();
    }
  // Clamped before the cast, since a negative bound would become a huge unsigned one.
  const size_t maxBytes = static_cast<size_t>(std::max<Int64>(aMaxBytes, 0));
  // Pages anybody can ask for: beyond the bounds the oldest waiting requests make room, the
  // large ones first.
  auto over = [&] { return pending >= std::max<Integer>(aMaxPending, 1) || bytes > maxBytes; };
  // With a maximum of 3 and 3 waiting, over() holds, one goes, 2 remain and the new one makes 3
  // again. The first pass takes requests above 2048 bytes, the second any size. Both start at the
  // front, where the oldest are, and stop as soon as the bounds are met.
  for (const bool largeOnly : {true, false}) {
    for (auto it = FList.begin(); over() && it != FList.end();) {
      const TvrnHTTPOAuth2RequestPtr& r = *it;
      if (r->CurrentState() != oat2AccessToken && (!largeOnly || r->MemorySize() > cLargeRequest)) {
        --pending;
        bytes -= r->MemorySize();
        // Done before the erase, because r refers to the list element that the erase destroys.
        Unindex(r.get());
        it = FList.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The newest is kept: it is itself bounded (cOAuth2MaxParameter).
  FList.push_back(aRequest);
  // Both steps happen under the store's lock, so a deletion meets the request in list and index
  // alike. The request has no tokens at this point; its entry is what lets TokensChanged find it
  // later.
  Index(aRequest);
}

// The pointer is compared by address, so null or a request that is already gone simply gives
// false. After success the object lives on only through the shared pointers others hold.
bool TvrnHTTPOAuth2Requests::DeleteRequest(const TvrnHTTPOAuth2Request* aRequest) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& r) { return r.get() == aRequest; });
  if (it == FList.end()) return false;
  Unindex(aRequest);
  FList.erase(it);
  return true;
}

// Finds a request in any state; GetSignInRedirect decides what a second sign-in on it means.
TvrnHTTPOAuth2RequestPtr TvrnHTTPOAuth2Requests::GetRequest(const std::string& aID) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (const auto& r : FList)
    if (r->ID == aID) return r;
  return nullptr;
}

// Codes are not indexed, so the list is scanned. A request is found by its code in any state, also
// after the exchange: this is how GetAccessTokenResponse notices a code that comes a second time.
TvrnHTTPOAuth2RequestPtr TvrnHTTPOAuth2Requests::GetRequestByAuthorizationCode(const std::string& aCode) {
  if (aCode.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (const auto& r : FList)
    if (ConstantTimeEquals(r->AuthorizationCode(), aCode)) return r;
  return nullptr;
}

// Takes the index's lock and not the store's, so the check of a bearer token does not wait for a
// sweep or an eviction. The second comparison also catches a token renewed or revoked just after
// the lookup.
TvrnHTTPOAuth2RequestPtr TvrnHTTPOAuth2Requests::GetRequestByAccessToken(const std::string& aAccessToken) {
  TvrnHTTPOAuth2RequestPtr r = Find(FByAccessToken, aAccessToken);
  // Exact also for a token changed by hand since the store last heard of it.
  return r && ConstantTimeEquals(r->Token()->AccessToken(), aAccessToken) ? r : nullptr;
}

// As for the access token: the index finds the candidate, and the token object has the last word.
TvrnHTTPOAuth2RequestPtr TvrnHTTPOAuth2Requests::GetRequestByRefreshToken(const std::string& aRefreshToken) {
  TvrnHTTPOAuth2RequestPtr r = Find(FByRefreshToken, aRefreshToken);
  return r && ConstantTimeEquals(r->Token()->RefreshToken(), aRefreshToken) ? r : nullptr;
}

// The shared pointer is copied under the lock, so the caller's request stays alive even if its
// entry is removed right afterwards.
TvrnHTTPOAuth2RequestPtr TvrnHTTPOAuth2Requests::Find(const TTokenMap& aMap, const std::string& aValue) {
  if (aValue.empty()) return nullptr;
  std::lock_guard<std::mutex> g(FIndexLock);
  auto it = aMap.find(aValue);
  return it == aMap.end() ? nullptr : it->second->Request;
}

// To be called after each change of a request's tokens. A request that is not in the store is
// ignored, so a late call does not bring a deleted one back.
void TvrnHTTPOAuth2Requests::TokensChanged(const TvrnHTTPOAuth2Request* aRequest) {
  std::lock_guard<std::mutex> g(FIndexLock);
  auto it = FIndexed.find(aRequest);
  if (it == FIndexed.end()) return;
  // The entry still has the old texts while the token object already holds the new ones, so the
  // old keys must go before MapTokens overwrites the copies.
  UnmapTokens(it->second);
  MapTokens(it->second);
}

void TvrnHTTPOAuth2Requests::Index(const TvrnHTTPOAuth2RequestPtr& aRequest) {
  std::lock_guard<std::mutex> g(FIndexLock);
  // Creates the entry or reuses the present one. Unmapping first clears the old keys of a request
  // indexed twice.
  TIndexed& entry = FIndexed[aRequest.get()];
  UnmapTokens(entry);
  entry.Request = aRequest;
  MapTokens(entry);
}

void TvrnHTTPOAuth2Requests::Unindex(const TvrnHTTPOAuth2Request* aRequest) {
  // Declared ahead of the guard and therefore destroyed after it. With the two lines swapped, the
  // last reference to a request could be released, and its destructor run, while the index is
  // locked.
  TvrnHTTPOAuth2RequestPtr gone;  // let go of outside the index's lock
  std::lock_guard<std::mutex> g(FIndexLock);
  auto it = FIndexed.find(aRequest);
  if (it == FIndexed.end()) return;
  // The token maps hold pointers to the entries in FIndexed, so an entry must leave the maps
  // before it is erased.
  UnmapTokens(it->second);
  gone = std::move(it->second.Request);
  FIndexed.erase(it);
}

void TvrnHTTPOAuth2Requests::UnmapTokens(const TIndexed& aEntry) {
  // Only where the value still leads to this entry.
  const auto unmap = [&aEntry](TTokenMap& aMap, const std::string& aValue) {
    auto it = aValue.empty() ? aMap.end() : aMap.find(aValue);
    // If two requests carry the same token text, the one mapped last owns the key; removing the
    // other must not take that key away.
    if (it != aMap.end() && it->second == &aEntry) aMap.erase(it);
  };
  unmap(FByAccessToken, aEntry.AccessToken);
  unmap(FByRefreshToken, aEntry.RefreshToken);
}

// The caller holds FIndexLock. The texts are copied into the entry because UnmapTokens needs them
// once the token has changed. Empty texts get no key, or requests without tokens would all share
// one.
void TvrnHTTPOAuth2Requests::MapTokens(TIndexed& aEntry) {
  TvrnHTTPOAuth2AccessToken* token = aEntry.Request->Token();
  aEntry.AccessToken = token->AccessToken();
  aEntry.RefreshToken = token->RefreshToken();
  if (!aEntry.AccessToken.empty()) FByAccessToken[aEntry.AccessToken] = &aEntry;
  if (!aEntry.RefreshToken.empty()) FByRefreshToken[aEntry.RefreshToken] = &aEntry;
}

// Counts waiting requests and those with tokens together.
int TvrnHTTPOAuth2Requests::Count() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return static_cast<int>(FList.size());
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

void TvrnHTTPOAuth2Server_Authorization::Assign(const TPersistent* Source) {
  // A source of another class, or null, goes to the base class. A new option has to be added to
  // this list, or copies will lack it.
  if (auto* src = dynamic_cast<const TvrnHTTPOAuth2Server_Authorization*>(Source)) {
    Enabled = src->Enabled;
    URL = src->URL;
    RequestTimeOut = src->RequestTimeOut;
    MaxRequests = src->MaxRequests;
    MaxRequestsMemory = src->MaxRequestsMemory;
    return;
  }
  TPersistent::Assign(Source);
}

void TvrnHTTPOAuth2Server_Token::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTPOAuth2Server_Token*>(Source)) {
    Enabled = src->Enabled;
    URL = src->URL;
    RefreshTimeOut = src->RefreshTimeOut;
    return;
  }
  TPersistent::Assign(Source);
}

// The two option groups are made with the object and owned by it.
TvrnHTTPOAuth2Server_Options::TvrnHTTPOAuth2Server_Options()
    : FAuthorization(MakeOwned<TvrnHTTPOAuth2Server_Authorization>()),
      FToken(MakeOwned<TvrnHTTPOAuth2Server_Token>()) {}

void TvrnHTTPOAuth2Server_Options::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnHTTPOAuth2Server_Options*>(Source)) {
    // Copies values into the existing groups instead of taking over pointers, so two servers never
    // share an options object.
    FAuthorization->Assign(src->FAuthorization.get());
    FToken->Assign(src->FToken.get());
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------------------------

TvrnHTTPComponentServer_OAuth2::TvrnHTTPComponentServer_OAuth2(TComponent* AOwner)
    : TvrnHTTPComponentServer_OAuth(AOwner), FOAuth2Options(MakeOwned<TvrnHTTPOAuth2Server_Options>()) {}

TvrnHTTPOAuth2Requests* TvrnHTTPComponentServer_OAuth2::Requests() {
  // Made on first use, once even when several connection threads arrive together; the server owns
  // it.
  std::call_once(FRequestsOnce, [this] { FRequests = MakeOwned<TvrnHTTPOAuth2Requests>(); });
  return FRequests.get();
}

namespace {

// An error redirect of an authorization request (RFC 6749 section 4.1.2.1): the error, and the
// state when the client sent one.
std::string ErrorRedirect(const TvrnHTTPOAuth2Request& aRequest, const std::string& aError) {
  // For "/cb" and the state "xy" the result is "/cb?error=invalid_request&state=xy". The error is
  // not encoded, so plain codes are expected; the state comes from the client and is.
  std::string item = "error=" + aError;
  if (aRequest.StateSent()) item += "&state=" + OAuthFormEncode(aRequest.State());
  return WithQueryItem(aRequest.Redirect_URI(), item);
}

// A request with an access token may still be refreshed: its application hands out refresh
// tokens and the token's time has not run out.
bool Refreshable(TvrnHTTPOAuth2Request& aRequest, Integer aRefreshTimeOut) {
  // A request without an application cannot be refreshed, as nothing then gives the lifetime of a
  // new token.
  TvrnHTTPOAuthAppPtr app = aRequest.App();
  return app && app->RefreshToken && aRequest.Token()->RefreshUsable(aRefreshTimeOut);
}

}  // namespace

// True means the request is dealt with, false leaves it to the caller. The authorization URL is
// served for GET and the token URL for POST, each while its option is enabled.
bool TvrnHTTPComponentServer_OAuth2::DoProcessHTTP(TvrnWSConnection* aConnection, TStringList* aHeaders) {
  bool cancel = false;
  // Runs ahead of the header test, so a handler can be given null or empty headers. If it sets the
  // flag, nothing is sent from here: the reply is then the handler's affair.
  if (OnOAuth2BeforeRequest) {
    OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
    if (cancel) return true;
  }
  if (!aHeaders || aHeaders->Count() == 0) return false;
  TvrnHTTPOAuth2Server_Authorization* authorization = FOAuth2Options->Authorization();
  TvrnHTTPOAuth2Server_Token* token = FOAuth2Options->Token();
  if (authorization->Enabled && IsRequestForPath(aHeaders, authorization->URL, "GET")) {
    // The authorization page and the submitted sign-in form share this URL and differ in the query
    // alone.
    const std::string query = GetRequestQueryString(aHeaders);
    const TvrnOAuthParams params = SplitOAuthParams(query);
    // Anybody may ask for the page: a line or a value longer than a request needs is refused as
    // an HTTP head line that long is, and nothing of it is kept.
    if (aHeaders->Get(0).size() > cOAuth2MaxRequestLine || query.size() > cOAuth2MaxRequestLine ||
        std::any_of(params.begin(), params.end(), [](const auto& p) {
          return p.first.size() > cOAuth2MaxParameter || p.second.size() > cOAuth2MaxParameter;
        })) {
      SendStatus(aConnection, 431, "Request Header Fields Too Large");
      return true;
    }
    const bool answered =
        IsSignInRequest(params) ? DoSignIn(aConnection, query) : DispatchAuthorizationPage(aConnection, query);
    // Both handlers return false only before they have sent anything, so the 404 cannot become a
    // second reply.
    if (!answered) SendCode(aConnection, 404, "Not Found");
    return true;
  }
  if (token->Enabled && IsRequestForPath(aHeaders, token->URL, "POST")) {
    if (!DoTokenRequest(aConnection, aHeaders)) SendCode(aConnection, 404, "Not Found");
    return true;
  }
  return false;
}

bool TvrnHTTPComponentServer_OAuth2::IsSignInRequest(const TvrnOAuthParams& aQuery) {
  // Compared exactly, in this case. Any other value, or none, makes the query a new authorization
  // request.
  return OAuthParamValue(aQuery, "request_type") == "sign-in";
}

// Copies the query into the request without judging it: false means an empty query, and values
// that are wrong are left to DispatchAuthorizationPage.
bool TvrnHTTPComponentServer_OAuth2::ReadAuthorizationRequest(TvrnHTTPOAuth2Request& aRequest,
                                                              const std::string& aQuery) {
  if (aQuery.empty()) return false;
  const auto params = SplitOAuthParams(aQuery);
  aRequest.SetRequest(OAuthParamValue(params, "response_type"), OAuthParamValue(params, "client_id"),
                      OAuthParamValue(params, "redirect_uri"), OAuthParamValue(params, "scope"), OAuthParamValue(params, "state"));
  aRequest.SetStateSent(OAuthParamFound(params, "state"));
  return true;
}

// The checks run from client to redirect URI to response type, and the request is stored after the
// last of them. Refused queries therefore take no room in the store.
bool TvrnHTTPComponentServer_OAuth2::DispatchAuthorizationPage(TvrnWSConnection* aConnection,
                                                               const std::string& aQuery) {
  TvrnHTTPOAuth2RequestPtr request = MakeShared<TvrnHTTPOAuth2Request>();
  if (!ReadAuthorizationRequest(*request, aQuery)) return false;
  TvrnHTTPOAuthAppPtr app = GetApp(request->Client_Id());
  if (!app) return false;
  // A code goes only where the application registered: anything else is refused here, before a
  // page could lead the user there.
  if (request->Redirect_URI() != app->RedirectURI) return false;
  // With the client and its redirect URI known, a wrong request goes back there (RFC 6749
  // section 4.1.2.1): only the code grant is served.
  if (request->Response_Type() != "code") {
    // A missing response type is invalid_request; one that is present but not "code", such as
    // "token", is unsupported_response_type.
    if (TvrnWSConnection_Base_Net* c = NetConnection(aConnection))
      c->DoSendResponseRedirect(
          ErrorRedirect(*request, request->Response_Type().empty() ? "invalid_request" : "unsupported_response_type"));
    return true;
  }
  // Set before the request is stored, because NewToken and the sweep take the lifetime and the
  // refresh permission from the application.
  request->SetApp(app);
  TvrnHTTPOAuth2Server_Authorization* options = FOAuth2Options->Authorization();
  // Stored before the page is sent, so the sign-in finds the request however quickly it arrives.
  Requests()->AddRequest(request, options->RequestTimeOut, options->MaxRequests, options->MaxRequestsMemory);
  // The scope is text from the query and must be escaped before it stands in HTML. The request's
  // ID ties the page to the stored request: DoSignIn looks it up by the "id" item.
  std::string html = FillTemplate(GetResourceText(cOAuth2PageResource), {{"app.name", HTMLEscape(app->AppName)},
                                                                         {"app.scope", HTMLEscape(request->Scope())},
                                                                         {"request.id", HTMLEscape(request->ID)}});
  // The handler may change or replace the page. By emptying it, it refuses the request, which is
  // then answered with 404 and taken out of the store again.
  if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, request.get(), html);
  if (html.empty()) {
    SendCode(aConnection, 404, "Not Found");
    Requests()->DeleteRequest(request.get());
    return true;
  }
  SendText(aConnection, html, "text/html");
  return true;
}

// Returns the address to send the browser to: the redirect URI with the code at the first accepted
// sign-in, with invalid_request at a later one. Null gives an empty text.
std::string TvrnHTTPComponentServer_OAuth2::GetSignInRedirect(const TvrnHTTPOAuth2RequestPtr& aRequest) {
  if (!aRequest) return {};
  std::string refused;
  {
    // Run once the user was accepted: a request gives one code, and a later sign-in on it ends
    // it.
    std::lock_guard<std::recursive_mutex> g(aRequest->FieldLock());
    if (aRequest->CurrentState() == oat2RequestAuthorization) {
      // Test and move happen under the same lock, so of two sign-ins that arrive together just one
      // gets the code; the other ends the request.
      aRequest->SetCurrentState(oat2AuthorizationCode);
      std::string item = "code=" + aRequest->AuthorizationCode();
      if (aRequest->StateSent()) item += "&state=" + OAuthFormEncode(aRequest->State());
      return WithQueryItem(aRequest->Redirect_URI(), item);
    }
    // Built while the lock is held and returned after the request has left the store.
    refused = ErrorRedirect(*aRequest, "invalid_request");
  }
  // The store's lock is taken without the request's: the store's sweep takes them the other way.
  Requests()->DeleteRequest(aRequest.get());
  return refused;
}

bool TvrnHTTPComponentServer_OAuth2::DoSignIn(TvrnWSConnection* aConnection, const std::string& aQuery) {
  const auto params = SplitOAuthParams(aQuery);
  const std::string user = OAuthParamValue(params, "username");
  const std::string password = OAuthParamValue(params, "password");
  // Swept before the lookup, so a page left open beyond the time limit can no longer be used to
  // sign in.
  Requests()->DropExpired(FOAuth2Options->Authorization()->RequestTimeOut);
  TvrnHTTPOAuth2RequestPtr request = Requests()->GetRequest(OAuthParamValue(params, "id"));
  if (!request) return false;
  // The user first: a refused sign-in leaves the request, and any tokens it has, as they were.
  bool authenticated = false;
  // The flag starts as false: without a handler, or with one that does not set it, nobody is
  // signed in.
  if (OnOAuth2Authentication) OnOAuth2Authentication(aConnection, request.get(), user, password, authenticated);
  if (!authenticated) return false;
  const std::string redirect = GetSignInRedirect(request);
  if (redirect.empty()) return false;
  // Set before the redirect goes out, so the user is known by the time the client comes back with
  // the code.
  request->SetUser(user);
  if (TvrnWSConnection_Base_Net* c = NetConnection(aConnection)) c->DoSendResponseRedirect(redirect);
  return true;
}

// False, sent on as 404, means that the grant type is not served. For the two known grants the
// reply is sent here, errors included.
bool TvrnHTTPComponentServer_OAuth2::DoTokenRequest(TvrnWSConnection* aConnection, TStringList* aHeaders) {
  std::string body;
  bool inBody = false;
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Get(i);
    if (!inBody) {
      // The first empty line switches to the body; the lines after it are joined with nothing
      // between them, as a form-encoded body has no raw line breaks.
      inBody = line.empty();
      continue;
    }
    body += line;
  }
  const auto params = SplitOAuthParams(body);
  const std::string grant = LowerCase(OAuthParamValue(params, "grant_type"));
  if (grant != "authorization_code" && grant != "refresh_token") return false;
  std::string clientId = OAuthParamValue(params, "client_id");
  std::string clientSecret = OAuthParamValue(params, "client_secret");
  // The client authenticates with HTTP Basic (RFC 6749 section 2.3.1: id and secret
  // form-encoded, then joined by a colon) or with the two body items, not with both.
  std::string refusal;
  // The header's credentials take the place of the body's. A conflict sets refusal, which later
  // becomes the reply instead of a token.
  const std::string authorization = AuthorizationValue(aHeaders);
  if (StartsWithNoCase(authorization, "Basic ")) {
    std::string credentials;
    try {
      credentials = DecodeBase64Text(Trim(authorization.substr(6)));
    } catch (const Exception&) {
      // Not base64: no credentials.
    }
    // The first colon separates the two, as one inside the ID arrives encoded. "my%3Aid:se:cret"
    // gives the ID "my:id" and the secret "se:cret". Text that was not base64 has no colon and
    // ends as invalid_client.
    const size_t colon = credentials.find(':');
    const std::string basicId = colon == std::string::npos ? std::string() : OAuthFormDecode(credentials.substr(0, colon));
    // A client_id in the body beside the header is accepted when it names the same client; a
    // client_secret beside it is a second authentication and is refused.
    if (colon == std::string::npos || (!clientId.empty() && clientId != basicId))
      refusal = ErrorResponse("invalid_client", RSOAuth2ClientAuthenticationFailed);
    else if (OAuthParamFound(params, "client_secret"))
      refusal = ErrorResponse("invalid_request", RSOAuth2TwoClientAuthentications);
    clientId = basicId;
    clientSecret = colon == std::string::npos ? std::string() : OAuthFormDecode(credentials.substr(colon + 1));
  }
  if (grant == "authorization_code") {
    const std::string code = OAuthParamValue(params, "code");
    // Tokens whose refresh can no longer be used go here, where tokens are issued: the bearer
    // check looks at the one it finds only.
    Requests()->DropExpired(FOAuth2Options->Authorization()->RequestTimeOut, FOAuth2Options->Token()->RefreshTimeOut);
    // Looked up even when refusal is set, so the event below can still be given the request.
    TvrnHTTPOAuth2RequestPtr request = Requests()->GetRequestByAuthorizationCode(code);
    const std::string json =
        !refusal.empty()
            ? refusal
            : GetAccessTokenResponse(request, code, OAuthParamValue(params, "redirect_uri"), clientId, clientSecret);
    SendTokenResponse(aConnection, json);
    // Called for errors as well, with a null request when the code was not found. The local shared
    // pointer keeps the request alive here even if the exchange has just deleted it.
    if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, request.get(), json);
    // Answered: the error reply of an empty code is the only reply.
    return true;
  }
  {
    const std::string refreshToken = OAuthParamValue(params, "refresh_token");
    // Swept first, so a refresh token past its time is as a rule already gone and gets the "not
    // found" answer.
    Requests()->DropExpired(FOAuth2Options->Authorization()->RequestTimeOut, FOAuth2Options->Token()->RefreshTimeOut);
    TvrnHTTPOAuth2RequestPtr request = Requests()->GetRequestByRefreshToken(refreshToken);
    const std::string json =
        !refusal.empty()
            ? refusal
            : GetRefreshTokenResponse(request, refreshToken, OAuthParamValue(params, "scope"), clientId, clientSecret);
    SendTokenResponse(aConnection, json);
    if (OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, request.get(), json);
    return true;
  }
}

// The status follows from the JSON: 401 for invalid_client, 400 for any other error, 200 when
// there is none.
void TvrnHTTPComponentServer_OAuth2::SendTokenResponse(TvrnWSConnection* aConnection, const std::string& aJSON) {
  TvrnWSConnection_Base_Net* c = NetConnection(aConnection);
  if (!c) return;
  // Tokens and refusals alike must not be kept by a cache on the way (RFC 6749 section 5.1).
  TStringList headers;
  headers.Add("Cache-Control: no-store");
  headers.Add("Pragma: no-cache");
  Integer code = 200;
  std::string text = "OK";
  const std::string error = ErrorCodeOf(aJSON);
  if (error == "invalid_client") {
    // Section 5.2: the scheme the client may authenticate with.
    code = 401;
    text = "Unauthorized";
    headers.Add(std::string("WWW-Authenticate: Basic realm=\"vrnWebSockets ") + vrnPackVersion + "\"");
  } else if (!error.empty()) {
    code = 400;
    text = "Bad Request";
  }
  c->DoSendResponse(code, text, &headers, aJSON, "application/json;charset=UTF-8", c->HTTP2CurrentStream());
}

// The state decides. With the code issued, the exchange is tried; with tokens already issued, the
// code is being reused and they are revoked; before the sign-in the request is refused and left as
// it is.
std::string TvrnHTTPComponentServer_OAuth2::GetAccessTokenResponse(const TvrnHTTPOAuth2RequestPtr& aRequest,
                                                                   const std::string& aCode,
                                                                   const std::string& aRedirectURI,
                                                                   const std::string& aClientId,
                                                                   const std::string& aClientSecret) {
  if (!aRequest) return ErrorResponse("invalid_request", Format(RSOAuth2CodeNotFound, {aCode}));
  {
    // The tests and the move to the access token are one step: a code is exchanged once, also
    // when two requests bring it at the same time.
    std::lock_guard<std::recursive_mutex> g(aRequest->FieldLock());
    if (aRequest->CurrentState() == oat2AuthorizationCode)
      return GetAccessTokenReply(aRequest, aRedirectURI, aClientId, aClientSecret);
    if (aRequest->CurrentState() != oat2AccessToken) return ErrorResponse("invalid_request", RSOAuth2InvalidRequest);
    // A code seen again may have been stolen: what it issued ends (RFC 6749 section 4.1.2).
    aRequest->Token()->Revoke();
    // Takes the revoked texts out of the index at once, ahead of the deletion below, which has to
    // wait until the request's lock is released.
    Requests()->TokensChanged(aRequest.get());
  }
  // The store's lock is taken without the request's (the store's sweep takes them the other way).
  Requests()->DeleteRequest(aRequest.get());
  return ErrorResponse("invalid_request", RSOAuth2InvalidRequest);
}

// The caller holds the request's lock and has checked the state. A failed check changes nothing,
// so the code can still be exchanged by a correct request.
std::string TvrnHTTPComponentServer_OAuth2::GetAccessTokenReply(const TvrnHTTPOAuth2RequestPtr& aRequest,
                                                                const std::string& aRedirectURI,
                                                                const std::string& aClientId,
                                                                const std::string& aClientSecret) {
  if (aRequest->Redirect_URI() != aRedirectURI)
    return ErrorResponse("invalid_request", Format(RSOAuth2RedirectDiffers, {aRedirectURI, aRequest->Redirect_URI()}));
  if (aRequest->Client_Id() != aClientId)
    return ErrorResponse("invalid_request", Format(RSOAuth2ClientIdDiffers, {aClientId, aRequest->Client_Id()}));
  TvrnHTTPOAuthAppPtr app = aRequest->App();
  // The secret is compared, never echoed (neither the stored one nor the one sent).
  if (!app || !ConstantTimeEquals(app->ClientSecret, aClientSecret))
    return ErrorResponse("invalid_client", RSOAuth2ClientAuthenticationFailed);
  // The state moves before the tokens are indexed, because IsOAuth2TokenValid rejects a request in
  // any other state: a token that can be found can also be used.
  aRequest->SetCurrentState(oat2AccessToken);
  aRequest->NewToken();
  Requests()->TokensChanged(aRequest.get());
  TvrnJSON json;
  AddString(json, "token_type", "Bearer");
  AddString(json, "access_token", aRequest->Token()->AccessToken());
  json.AddPair("expires_in", aRequest->Token()->ExpiresIn());
  // A refresh token is made in either case, but the client learns it only if the application
  // allows refreshes; Refreshable tests the same setting.
  if (app->RefreshToken) AddString(json, "refresh_token", aRequest->Token()->RefreshToken());
  AddString(json, "scope", aRequest->Scope());
  return json.Text();
}

// Renews the access token of a request that already has tokens. The refresh token stays valid, so
// the reply does not carry one.
std::string TvrnHTTPComponentServer_OAuth2::GetRefreshTokenResponse(const TvrnHTTPOAuth2RequestPtr& aRequest,
                                                                    const std::string& aRefreshToken,
                                                                    const std::string& aScope,
                                                                    const std::string& aClientId,
                                                                    const std::string& aClientSecret) {
  if (!aRequest) return ErrorResponse("invalid_request", Format(RSOAuth2RefreshTokenNotFound, {aRefreshToken}));
  // Held to the end, so two refreshes at once run one after the other; the access token of the
  // later one replaces that of the earlier.
  std::lock_guard<std::recursive_mutex> g(aRequest->FieldLock());
  if (aRequest->CurrentState() != oat2AccessToken) return ErrorResponse("invalid_request", RSOAuth2InvalidRequest);
  // Usable for a while after its access token expired, whatever was validated meanwhile.
  if (!Refreshable(*aRequest, FOAuth2Options->Token()->RefreshTimeOut))
    return ErrorResponse("invalid_request", RSOAuth2RefreshTokenExpired);
  // The client has to repeat the stored scope exactly; leaving it out matches an empty scope only.
  if (aRequest->Scope() != aScope)
    return ErrorResponse("invalid_request", Format(RSOAuth2ScopeDiffers, {aScope, aRequest->Scope()}));
  if (aRequest->Client_Id() != aClientId)
    return ErrorResponse("invalid_request", Format(RSOAuth2ClientIdDiffers, {aClientId, aRequest->Client_Id()}));
  TvrnHTTPOAuthAppPtr app = aRequest->App();
  if (!app || !ConstantTimeEquals(app->ClientSecret, aClientSecret))
    return ErrorResponse("invalid_client", RSOAuth2ClientAuthenticationFailed);
  aRequest->RefreshToken();
  // The new access token can be looked up from here on, and the old one no longer.
  Requests()->TokensChanged(aRequest.get());
  TvrnJSON json;
  AddString(json, "token_type", "Bearer");
  AddString(json, "access_token", aRequest->Token()->AccessToken());
  json.AddPair("expires_in", aRequest->Token()->ExpiresIn());
  AddString(json, "scope", aRequest->Scope());
  return json.Text();
}

// Returned whether or not the token endpoint is enabled, unlike EndpointURLs.
std::string TvrnHTTPComponentServer_OAuth2::FormEndpointURL() const { return FOAuth2Options->Token()->URL; }

std::vector<std::string> TvrnHTTPComponentServer_OAuth2::EndpointURLs() const {
  std::vector<std::string> urls;
  if (FOAuth2Options->Authorization()->Enabled) urls.push_back(FOAuth2Options->Authorization()->URL);
  if (FOAuth2Options->Token()->Enabled) urls.push_back(FOAuth2Options->Token()->URL);
  return urls;
}

// Takes the token from the request's headers; without an Authorization header or a bearer token in
// it the answer is false.
bool TvrnHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TvrnWSConnection* aConnection, TStringList* aHeaders) {
  if (!aHeaders || !HasAuthorizationHeader(aHeaders)) return false;
  const std::string token = GetBearerToken(aHeaders);
  return !token.empty() && IsOAuth2TokenValid(aConnection, token);
}

bool TvrnHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TvrnWSConnection* aConnection, const std::string& aToken) {
  bool result = false;
  // The flag has another meaning here than in DoProcessHTTP: true accepts the token without a look
  // into the store. The headers are null when the connection is of another class.
  if (OnOAuth2BeforeRequest) {
    TvrnWSConnection_Base_Net* c = NetConnection(aConnection);
    OnOAuth2BeforeRequest(this, aConnection, c ? c->HeadersRequest() : nullptr, result);
    if (result) return true;
  }
  TvrnHTTPOAuth2Requests* store = Requests();
  TvrnHTTPOAuth2RequestPtr request = store->GetRequestByAccessToken(aToken);
  // The token texts live on a request that has reached oat2AccessToken; any other state is
  // refused.
  if (!request || request->CurrentState() != oat2AccessToken) return false;
  // An expired token is refused in any case; the branch decides only whether its request may stay
  // for a later refresh.
  if (request->Token()->ExpiresIn() <= 0) {
    // It goes once its refresh token can no longer be used either (a refresh must not depend on
    // what was validated before it).
    if (!Refreshable(*request, FOAuth2Options->Token()->RefreshTimeOut)) store->DeleteRequest(request.get());
    return false;
  }
  result = true;
  // Called for tokens found good, and the handler can still turn the answer to false.
  if (OnOAuth2AfterValidateAccessToken) OnOAuth2AfterValidateAccessToken(this, aConnection, request.get(), result);
  return result;
}

}  // namespace vrn
