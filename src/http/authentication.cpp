/*
 * Turns server challenges into name=value parameters, answers Basic ones, and maps scheme names to
 * classes process-wide. AdvanceStep calls ParseChallenge, which picks a line through
 * ChallengeLineFor and unquotes values with TakeQuotedValue. Authentication then builds the header
 * value from the stored credentials and the charset that step recorded, so the step has to run
 * first for the server's charset to count. Registration and lookup share the one table behind
 * AuthRegistry, while the manager stores the URL and parameters of authentications handed to it.
 */
#include "http/authentication.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "http/auth_digest.h"
#include "http/auth_ntlm.h"
#include "http/auth_sspi.h"
#include "http/http_header_info.h"
#include "transport/core/global.h"
#include "transport/text/charsets.h"
#include "transport/text/coder_mime.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// TIdAuthentication
// ---------------------------------------------------------------------------------------------

void RegisterAuthenticationOps() {
  static std::once_flag once;
  // Each scheme constructor comes through here, possibly on several threads; one fills the table
  // and the others wait until it is complete.
  std::call_once(once, [] {
    TIdAuthenticationOps& ops = AuthenticationOps();
    ops.Free = [](TIdAuthentication* A) { A->Free(); };
    ops.Authentication = [](TIdAuthentication* A) { return A->Authentication(); };
    // Only stored here, not run: creating a scheme object inside this call_once would re-enter it
    // through the constructor.
    ops.CreateBasic = [](const std::string& AUsername, const std::string& APassword) -> TIdAuthentication* {
      TIdAuthentication* basic = Make<TIdBasicAuthentication>();
      basic->SetUsername(AUsername);
      basic->SetPassword(APassword);
      return basic;
    };
  });
}

TIdAuthentication::TIdAuthentication()
    : FParams(std::make_unique<TIdHeaderList>(QuoteHTTP)), FAuthParams(std::make_unique<TIdHeaderList>(QuoteHTTP)) {
  RegisterAuthenticationOps();
  // ChallengeLineFor takes one list line for one whole challenge, so long values must not be
  // folded over several.
  FParams->FoldLines = false;
  FAuthParams->FoldLines = false;
}

TIdAuthentication::~TIdAuthentication() = default;

// The first match wins, so the server's order decides between two challenges of the same scheme.
std::string TIdAuthentication::ChallengeLineFor(const std::string& AName) const {
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    std::string line = FAuthParams->Strings(i);
    if (HasPrefixNoCase(line, AName)) return line;
  }
  return {};
}

// For S = a\"b", x=1 the result is a"b and S becomes , x=1 with the comma still in front. Without
// a closing quote the whole rest is the value and S ends up empty. A lone backslash at the very
// end is kept as a character.
std::string TakeQuotedValue(std::string& S) {
  std::string value;
  size_t i = 0;
  for (; i < S.size(); ++i) {
    char c = S[i];
    if (c == '\\' && i + 1 < S.size()) {
      value += S[++i];
    } else if (c == '"') {
      break;
    } else {
      value += c;
    }
  }
  // At a closing quote i points to it, and the + 1 removes it too.
  S.erase(0, i < S.size() ? i + 1 : S.size());
  return value;
}

// Basic realm="a, b", charset=UTF-8 yields the lines realm=a, b and charset=UTF-8. When no
// challenge matches, S is empty and AParams is left cleared.
void TIdAuthentication::ParseChallenge(const std::string& AName, TStringList* AParams) const {
  AParams->Clear();
  AParams->SetCaseSensitive(false);
  std::string S = ChallengeLineFor(AName);
  CutToken(S, " ");
  while (!S.empty()) {
    std::string name = Trim(CutToken(S, "="));
    // Lets a quote be recognised after spaces, as in realm = "x".
    S = TrimLeft(S);
    std::string value;
    if (!S.empty() && S[0] == '"') {
      S.erase(0, 1);
      value = TakeQuotedValue(S);
      // Commas inside the quotes are already consumed, so this one ends the parameter; text
      // between the closing quote and the comma is dropped.
      CutToken(S, ",");
    } else {
      value = Trim(CutToken(S, ","));
    }
    AParams->Add(name + "=" + value);
    // Also keeps trailing blanks from starting another pass with an empty name.
    S = TrimLeft(S);
  }
}

// ---------------------------------------------------------------------------------------------
// TIdBasicAuthentication
// ---------------------------------------------------------------------------------------------

TIdAuthWhatsNext TIdBasicAuthentication::AdvanceStep() {
  TStringList params;
  ParseChallenge("Basic", &params);
  FRealm = params.Values("realm");
  FCharset = params.Values("charset");
  // The parameter name varies, so the first non-empty of these four spellings is used.
  if (FCharset.empty()) FCharset = params.Values("accept-charset");
  if (FCharset.empty()) FCharset = params.Values("encoding");
  if (FCharset.empty()) FCharset = params.Values("enc");
  // Recorded before the default is filled in, because Authentication encodes as UTF-8 when the
  // server named no charset, whatever FCharset then says.
  FCharsetGiven = !FCharset.empty();
  if (!FCharsetGiven) FCharset = "ISO-8859-1";
  if (FCurrentStep != 0) return wnFail;
  // Only the user name is checked; an empty password still goes out.
  return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

// User "u" with password "p" gives u:p, sent as "Basic dTpw".
std::string TIdBasicAuthentication::Authentication() {
  IIdTextEncodingPtr encoding = FCharsetGiven ? EncodingForCharset(FCharset) : SharedUTF8Encoding();
  return "Basic " + TIdEncoderMIME::EncodeBytes(TextToBytes(Username() + ":" + Password(), encoding));
}

// ---------------------------------------------------------------------------------------------
// The registry
// ---------------------------------------------------------------------------------------------

namespace {

struct TAuthScheme {
  std::string Name;
  TIdAuthenticationClass Class;
};

// The built-in schemes in the order of the system's start-up: Basic, our NTLM, the SSPI scheme
// taking "NTLM" in place and adding "Negotiate" when the interface is available, Digest.
std::vector<TAuthScheme> BuiltInAuthSchemes() {
  std::vector<TAuthScheme> schemes{
      {"Basic", AuthenticationClassOf<TIdBasicAuthentication>()},
      {"NTLM", AuthenticationClassOf<TIdNTLMAuthentication>()},
  };
  // A name already listed keeps its position and only changes class; a new one goes to the end,
  // ahead of Digest, which is added last.
  RegisterSSPIAuthSchemes(SSPIInterface(), [&](const std::string& AName, TIdAuthenticationClass AClass) {
    auto same = [&](const TAuthScheme& s) { return EqualsNoCase(s.Name, AName); };
    if (auto it = std::find_if(schemes.begin(), schemes.end(), same); it != schemes.end()) it->Class = AClass;
    else schemes.push_back({AName, AClass});
  });
  schemes.push_back({"Digest", AuthenticationClassOf<TIdDigestAuthentication>()});
  return schemes;
}

// Filled on first use.
std::vector<TAuthScheme>& AuthRegistry() {
  // Built on the first call rather than at program start, so it does not depend on the
  // initialisation order of other source files.
  static std::vector<TAuthScheme> registry = BuiltInAuthSchemes();
  return registry;
}

}  // namespace

// Replacing keeps the entry's position and the spelling it was first registered with.
void RegisterAuthScheme(const std::string& AName, TIdAuthenticationClass AClass) {
  for (TAuthScheme& s : AuthRegistry()) {
    if (EqualsNoCase(s.Name, AName)) {
      s.Class = AClass;
      return;
    }
  }
  AuthRegistry().push_back({AName, AClass});
}

void UnregisterAuthScheme(const std::string& AName) {
  auto& r = AuthRegistry();
  // An unknown name removes nothing.
  std::erase_if(r, [&](const TAuthScheme& s) { return EqualsNoCase(s.Name, AName); });
}

TIdAuthenticationClass FindAuthSchemeClass(const std::string& AName) {
  for (const TAuthScheme& s : AuthRegistry())
    if (EqualsNoCase(s.Name, AName)) return s.Class;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TIdAuthenticationManager
// ---------------------------------------------------------------------------------------------

TIdAuthenticationItem::TIdAuthenticationItem(TCollection* ACollection)
    : TCollectionItem(ACollection), FURL(std::make_unique<TIdURI>()), FParams(std::make_unique<TStringList>()) {}

TIdAuthenticationItem::~TIdAuthenticationItem() = default;

// Text that cannot be built as a full URI falls back to the last URI AValue holds; other
// exceptions reach the caller.
void TIdAuthenticationItem::SetURL(const TIdURI* AValue) {
  std::string text;
  try {
    text = AValue->GetFullURI();
  } catch (const EIdURIException&) {
    text = AValue->LastURI();
  }
  FURL->SetURI(text);
}

void TIdAuthenticationItem::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TIdAuthenticationItem*>(Source)) {
    SetURL(src->URL());
    SetParams(src->Params());
    return;
  }
  TCollectionItem::Assign(Source);
}

// The factory creates TIdAuthenticationItem objects, which the static_casts in Add and GetAuthItem
// rely on.
TIdAuthenticationCollection::TIdAuthenticationCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, [](TCollection* c) -> TCollectionItem* { return new TIdAuthenticationItem(c); }) {}

TIdAuthenticationManager::~TIdAuthenticationManager() = default;

void TIdAuthenticationManager::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  // FAuthentications is null until this has run, and AddAuthentication uses it unchecked.
  FAuthentications = std::make_unique<TIdAuthenticationCollection>(this);
}

// Does not look for an existing entry, so adding the same URL twice gives two items.
void TIdAuthenticationManager::AddAuthentication(TIdAuthentication* AAuthentication, TIdURI* AURL) {
  TIdAuthenticationItem* item = FAuthentications->Add();
  item->SetURL(AURL);
  item->SetParams(AAuthentication->Params());
}

}  // namespace vrn
