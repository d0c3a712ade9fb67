// The bearer check every HTTP request of an OAuth2-protected server goes through: validating an
// access token against a store of N live ones (a token that is there, and one that is not), as
// one check per iteration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "auth/oauth2_server.h"

using namespace vrn;

namespace {

// An authorization server holding aCount live access tokens (an hour each).
struct TTokenStore {
  explicit TTokenStore(int aCount) {
    TvrnHTTPOAuthAppPtr app = Server.Apps()->AddApp("bench", "https://client.example/cb", "id", "secret", 3600, true);
    for (int i = 0; i < aCount; ++i) {
      TvrnHTTPOAuth2RequestPtr request = MakeShared<TvrnHTTPOAuth2Request>();
      request->SetApp(app);
      request->SetCurrentState(oat2AccessToken);
      request->NewToken();
      Server.Requests()->AddRequest(request, 600, aCount);
      Tokens.push_back(request->Token()->AccessToken());
    }
  }
  TvrnHTTPComponentServer_OAuth2 Server;
  std::vector<std::string> Tokens;
};

void BM_OAuth2ValidateLiveToken(benchmark::State& state) {
  TTokenStore store(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const bool valid = store.Server.IsOAuth2TokenValid(nullptr, store.Tokens[i]);
    if (!valid) state.SkipWithError("a live token was refused");
    i = (i + 7919) % store.Tokens.size();
  }
}

void BM_OAuth2ValidateUnknownToken(benchmark::State& state) {
  TTokenStore store(static_cast<int>(state.range(0)));
  const std::string unknown(64, '0');
  for (auto _ : state)
    if (store.Server.IsOAuth2TokenValid(nullptr, unknown)) state.SkipWithError("an unknown token was taken");
}

}  // namespace

BENCHMARK(BM_OAuth2ValidateLiveToken)->Arg(100)->Arg(10000);
BENCHMARK(BM_OAuth2ValidateUnknownToken)->Arg(100)->Arg(10000);

BENCHMARK_MAIN();
