// Arbitrary bytes as a request before the OAuth2 authorization server component: the text is
// cut into lines (a head, an empty line, a form body) and handed to its endpoint dispatch and to
// the bearer validation; its query and form reader sees the same text. Nothing may crash or
// raise, the store stays within its bounds (count and memory), and no guessed token validates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/oauth2_server.h"
#include "auth/oauth_params.h"
#include "engine/pack_helpers.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static TvrnHTTPComponentServer_OAuth2* server = [] {
    auto* s = new TvrnHTTPComponentServer_OAuth2(nullptr);
    s->Apps()->AddApp("app", "https://a/cb", "id", "secret", 3600, true);
    s->OAuth2Options()->Authorization()->MaxRequests = 8;
    s->OAuth2Options()->Authorization()->MaxRequestsMemory = 16 * 1024;
    s->OnOAuth2Authentication = [](TvrnWSConnection*, TvrnHTTPOAuth2Request*, const std::string& u,
                                   const std::string&, bool& ok) { ok = u == "u"; };
    return s;
  }();
  TStringList lines;
  lines.SetText(text);
  (void)server->DoProcessHTTP(nullptr, &lines);
  if (server->IsOAuth2TokenValid(nullptr, &lines) && GetBearerToken(&lines).size() != 64) __builtin_trap();
  if (server->Requests()->Count() > 8 + 1) __builtin_trap();
  // The newest request may pass the memory bound by its own (bounded) size.
  if (server->Requests()->PendingMemory() > 16 * 1024 + 3 * cOAuth2MaxParameter) __builtin_trap();
  for (const auto& [name, value] : SplitOAuthParams(text)) (void)HTMLEscape(OAuthFormEncode(name + value));
  return 0;
}
