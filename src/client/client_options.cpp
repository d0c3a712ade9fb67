/*
 * Copies option groups member by member. Each Assign first tests the source's class with
 * dynamic_cast and hands a null or foreign source to the base class. The authentication and
 * load-balancer groups create their sub-objects in the constructor and afterwards copy into them,
 * so a pointer taken from an accessor such as FURL's stays good across an Assign.
 */
#include "client/client_options.h"

namespace vrn {

// The reference is to the member itself, so a later SetParameters or Assign changes what the
// caller sees.
const std::string& TvrnWSOptionsClient::Parameters() {
  if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
  return FParameters;
}

void TvrnWSOptionsClient::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TvrnWSOptionsClient*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  // Through the read accessor, as a copy of what the source would send.
  FParameters = const_cast<TvrnWSOptionsClient*>(src)->Parameters();
  Origin = src->Origin;
  ValidateUTF8 = src->ValidateUTF8;
  CleanDisconnect = src->CleanDisconnect;
  RaiseDisconnectExceptions = src->RaiseDisconnectExceptions;
  FragmentedMessages = src->FragmentedMessages;
}

TvrnWSAuthenticationClient_Options::TvrnWSAuthenticationClient_Options()
    : FURL(MakeOwned<TvrnWSAuthenticationClient_URL>()),
      FSession(MakeOwned<TvrnWSAuthenticationClient_Session>()),
      FBasic(MakeOwned<TvrnWSAuthenticationClient_Basic>()),
      FToken(MakeOwned<TvrnWSAuthenticationClient_Token>()) {
  // Only the URL way is switched on here; the other three keep their classes' initial state.
  FURL->Enabled = true;
}

void TvrnWSAuthenticationClient_Options::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TvrnWSAuthenticationClient_Options*>(Source);
  if (!src) {
    TvrnWSAuthentication_Options::Assign(Source);
    return;
  }
  // A matching source goes to the base as well, since the base copies the inherited members.
  TvrnWSAuthentication_Options::Assign(Source);
  User = src->User;
  Password = src->Password;
  FSession->Assign(src->FSession.get());
  FURL->Assign(src->FURL.get());
  FBasic->Assign(src->FBasic.get());
  FToken->Assign(src->FToken.get());
}

TvrnWSLoadBalancerClient_Options::TvrnWSLoadBalancerClient_Options() : FServers(MakeOwned<TStringList>()) {}

void TvrnWSLoadBalancerClient_Options::Assign(const TPersistent* Source) {
  auto* src = dynamic_cast<const TvrnWSLoadBalancerClient_Options*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  Enabled = src->Enabled;
  Host = src->Host;
  Port = src->Port;
  // Lines are copied into the list already owned; the two groups never share one.
  FServers->Assign(src->FServers.get());
}

}  // namespace vrn
