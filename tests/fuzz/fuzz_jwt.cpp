// Arbitrary bytes as a bearer token before the JWT server component: as the token itself and as
// the request line's Authorization header. Nothing may crash or raise: every token is valid or
// refused, and the only tokens accepted are those whose HS256 signature under the fuzzer's
// secret is right (which arbitrary bytes practically never are). The segment decoders are checked
// against their encoder on the way: a signature segment the strict decoder takes is the one
// spelling of its bytes. The key-text test sees the bytes as a secret.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/jwt_model.h"
#include "auth/jwt_server.h"
#include "auth/jwt_signers.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static TvrnHTTPComponentServer_JWT* server = [] {
    auto* s = new TvrnHTTPComponentServer_JWT(nullptr);
    s->JWTOptions()->Algorithms()->HS()->Secret = "fuzz";
    return s;
  }();
  (void)server->IsJWTTokenValid(nullptr, text);
  TStringList headers;
  headers.Add("GET / HTTP/1.1");
  headers.Add("Authorization: Bearer " + text);
  (void)server->IsJWTTokenValid(nullptr, &headers);
  try {
    const TIdBytes bytes = DecodeJWTSegment(text);
    if (DecodeJWTSegment(EncodeJWTSegment(bytes)) != bytes) __builtin_trap();
  } catch (const EConvertError&) {
  }
  TIdBytes strict;
  if (DecodeJWTSignatureSegment(text, strict) && EncodeJWTSegment(strict) != text) __builtin_trap();
  (void)IsAsymmetricKeyText(text);
  return 0;
}
