// HTTP authentication schemes of the client: the step-machine base TIdAuthentication, the Basic
// scheme, the process-wide registry from scheme names to classes, and TIdAuthenticationManager,
// where the client keeps finished authentications.
//
// A scheme object belongs to one client (its request or proxy settings own it) and is used on
// that client's thread. The registry is filled on first use with the built-in schemes and may be
// changed at start-up; registering while requests run is not supported (it is read unlocked).
#pragma once

#include <memory>
#include <string>

#include "rtl/classes.h"
#include "rtl/strings.h"
#include "transport/core/base_component.h"
#include "transport/text/header_list.h"
#include "transport/text/uri.h"

namespace vrn {

enum TIdAuthWhatsNext : uint8_t { wnAskTheProgram, wnDoRequest, wnFail };

class TIdAuthentication;

// A class reference: the class's name and how to make an instance of it.
struct TIdAuthenticationClassInfo {
  std::string ClassName;
  TIdAuthentication* (*Create)();
};
using TIdAuthenticationClass = const TIdAuthenticationClassInfo*;

template <class T>
TIdAuthenticationClass AuthenticationClassOf() {
  static const TIdAuthenticationClassInfo info{T::StaticClassName(), [] () -> TIdAuthentication* { return Make<T>(); }};
  return &info;
}

class TIdAuthentication : public TPersistent {
 public:
  TIdAuthentication();
  ~TIdAuthentication() override;
  VRN_CLASSNAME(TIdAuthentication)

  // What the client does next: parses the challenge in AuthParams and moves the step machine.
  TIdAuthWhatsNext Next() { return AdvanceStep(); }
  virtual void Reset() { FCurrentStep = 0; }
  // The method and request-line target of the request about to be sent.
  virtual void SetRequest(const std::string& AMethod, const std::string& AUri) {
    (void)AMethod;
    (void)AUri;
  }
  // The Authorization (or Proxy-Authorization) value for the current step.
  virtual std::string Authentication() = 0;
  // Whether the connection must stay open between the scheme's steps.
  virtual bool KeepAlive() { return false; }
  // The number of the scheme's last step.
  virtual Integer Steps() { return 0; }
  Integer CurrentStep() const { return FCurrentStep; }

  std::string Username() const { return FParams->GetValue("Username"); }
  virtual void SetUsername(const std::string& AValue) { FParams->SetValue("Username", AValue); }
  std::string Password() const { return FParams->GetValue("Password"); }
  virtual void SetPassword(const std::string& AValue) { FParams->SetValue("Password", AValue); }
  // "Username", "Password", "Authorization" and scheme-specific entries.
  TIdHeaderList* Params() const { return FParams.get(); }
  // The challenges of the server, one WWW-Authenticate or Proxy-Authenticate value per line.
  TIdHeaderList* AuthParams() const { return FAuthParams.get(); }
  void SetAuthParams(const TStrings* AValue) { FAuthParams->Assign(AValue); }
  const std::string& Charset() const { return FCharset; }

 protected:
  virtual TIdAuthWhatsNext AdvanceStep() = 0;
  // The first challenge that starts with AName (ignoring case); "" when none.
  std::string ChallengeLineFor(const std::string& AName) const;
  // The parameters of the challenge of scheme AName as name=value lines (names compared
  // ignoring case); quoted values lose their quotes and escaping backslashes.
  void ParseChallenge(const std::string& AName, TStringList* AParams) const;

  Integer FCurrentStep = 0;
  std::unique_ptr<TIdHeaderList> FParams;
  std::unique_ptr<TIdHeaderList> FAuthParams;
  std::string FCharset;
};

// The value of a quoted string at the start of S (after its opening quote is found): up to the
// next unescaped double quote, a backslash escaping the character after it. S keeps what
// follows the closing quote.
std::string TakeQuotedValue(std::string& S);

// RFC 7617 Basic: "Basic " + base64 of user ":" password. Credentials go out in the charset the
// challenge names, UTF-8 when it names none (the same bytes as ISO-8859-1 for ASCII).
class TIdBasicAuthentication : public TIdAuthentication {
 public:
  VRN_CLASSNAME(TIdBasicAuthentication)
  static std::string StaticClassName() { return "TIdBasicAuthentication"; }
  std::string Authentication() override;
  Integer Steps() override { return 1; }
  const std::string& Realm() const { return FRealm; }
  void SetRealm(const std::string& AValue) { FRealm = AValue; }

 protected:
  TIdAuthWhatsNext AdvanceStep() override;

 private:
  std::string FRealm;
  bool FCharsetGiven = false;
};

// Gives the header model the operations it needs on scheme objects (freeing them, their header
// value, a Basic scheme on demand). Idempotent; run by every scheme object and every client.
void RegisterAuthenticationOps();

// ----- The scheme registry -----

// Adds AName (or gives an existing name the new class in place).
void RegisterAuthScheme(const std::string& AName, TIdAuthenticationClass AClass);
void UnregisterAuthScheme(const std::string& AName);
// The class registered under AName (ignoring case); nullptr when none.
TIdAuthenticationClass FindAuthSchemeClass(const std::string& AName);

// ----- The manager of finished authentications -----

class TIdAuthenticationItem : public TCollectionItem {
 public:
  explicit TIdAuthenticationItem(TCollection* ACollection);
  ~TIdAuthenticationItem() override;
  VRN_CLASSNAME(TIdAuthenticationItem)
  TIdURI* URL() const { return FURL.get(); }
  void SetURL(const TIdURI* AValue);
  TStringList* Params() const { return FParams.get(); }
  void SetParams(const TStrings* AValue) { FParams->Assign(AValue); }
  void Assign(const TPersistent* Source) override;

 private:
  std::unique_ptr<TIdURI> FURL;
  std::unique_ptr<TStringList> FParams;
};

class TIdAuthenticationCollection : public TOwnedCollection {
 public:
  explicit TIdAuthenticationCollection(TPersistent* AOwner);
  VRN_CLASSNAME(TIdAuthenticationCollection)
  TIdAuthenticationItem* Add() { return static_cast<TIdAuthenticationItem*>(TCollection::Add()); }
  TIdAuthenticationItem* GetAuthItem(int AIndex) const { return static_cast<TIdAuthenticationItem*>(Items(AIndex)); }
  void SetAuthItem(int AIndex, const TIdAuthenticationItem* AValue) { GetAuthItem(AIndex)->Assign(AValue); }
};

class TIdAuthenticationManager : public TIdBaseComponent {
 public:
  explicit TIdAuthenticationManager(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  ~TIdAuthenticationManager() override;
  VRN_CLASSNAME(TIdAuthenticationManager)
  // Appends an item with AURL's full text and a copy of the scheme's Params.
  void AddAuthentication(TIdAuthentication* AAuthentication, TIdURI* AURL);
  TIdAuthenticationCollection* Authentications() const { return FAuthentications.get(); }

 protected:
  void PrepareComponent() override;

 private:
  std::unique_ptr<TIdAuthenticationCollection> FAuthentications;
};

}  // namespace vrn
