// A signed HS256 token for the server tests that judge bearer tokens.
#pragma once

#include <string>

#include "auth/jwt_client.h"

namespace vrn::test {

// An HS256 token for "alice" signed with aSecret that expires aSeconds from now (in the past
// when negative).
inline std::string HS256TokenExpiringIn(const std::string& aSecret, Int64 aSeconds) {
  auto client = MakeOwned<TvrnHTTPComponentClient_JWT>(nullptr);
  client->JWTOptions()->Header()->alg = jwtHS256;
  client->JWTOptions()->Algorithms()->HS()->Secret = aSecret;
  client->JWTOptions()->Payload()->sub = "alice";
  client->JWTOptions()->Payload()->exp = JWTUnixNow() + aSeconds;
  return client->Sign();
}

}  // namespace vrn::test
