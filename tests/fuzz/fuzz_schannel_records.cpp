// Arbitrary bytes as what a server sends the TLS package of our SSPI library: as the reply to
// its ClientHello (InitializeSecurityContextW with the bytes cut where the input says, EXTRA
// handed back as the SChannel client does), or as records after a real handshake with an
// in-memory OpenSSL server (DecryptMessage, a genuine record first, the rest cut the same way).
// None may crash, read or write out of bounds, or hand back more bytes than it was given; a
// refusal is a status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tls/schannel_memory_peer.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// A throwaway self-signed certificate for localhost and its key (test data only).
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfzCCASWgAwIBAgIUIV6pungOnq9OyvkC/cKcG7TPKZowCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNDIyMzMyOFoYDzIxMjYxMTIw\n"
    "MjIzMzI4WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAQ9O16U3b0l23pOlTwgLTBvsRJb15aGn0a7gR9Cj8W5eCq9ZVNkNp7y\n"
    "OipyELfXGf+/ZXbReRiF4bzfcNNm3qtmo1MwUTAdBgNVHQ4EFgQUN1SyEu5bMOuz\n"
    "Ou6DFhX0bJuakY0wHwYDVR0jBBgwFoAUN1SyEu5bMOuzOu6DFhX0bJuakY0wDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAqy8uuaGbjWlfXHdcchEs\n"
    "XNNLuBA9AXIfEW/7uqVQU2gCIC1JJh9bIHkwy2LPrbXYC4knXR1Y/A9WZXK0Eybe\n"
    "4m7L\n"
    "-----END CERTIFICATE-----\n";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1yEpMl2hycLkN83U\n"
    "l71HnIa0/CxyOgsj/KlT1FGlQlOhRANCAAQ9O16U3b0l23pOlTwgLTBvsRJb15aG\n"
    "n0a7gR9Cj8W5eCq9ZVNkNp7yOipyELfXGf+/ZXbReRiF4bzfcNNm3qtm\n"
    "-----END PRIVATE KEY-----\n";

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// The bytes in pieces whose sizes the input's control byte picks.
std::vector<TBytes8> Pieces(const uint8_t* aData, size_t aSize, uint8_t aControl) {
  std::vector<TBytes8> pieces;
  const size_t step = 1 + (aControl >> 4) * 37;
  for (size_t at = 0; at < aSize; at += step)
    pieces.emplace_back(aData + at, aData + std::min(aSize, at + step));
  return pieces;
}

void AsHandshakeReply(const uint8_t* aData, size_t aSize, uint8_t aControl) {
  TSSPIClient client;
  if (client.Acquire() != SEC_E_OK || client.Start(u"localhost", {"h2"}) != SEC_I_CONTINUE_NEEDED) return;
  TBytes8 given;
  for (const TBytes8& piece : Pieces(aData, aSize, aControl)) {
    given.insert(given.end(), piece.begin(), piece.end());
    const SECURITY_STATUS status = client.Continue(given);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    Check(client.Extra <= given.size());
    if (status != SEC_I_CONTINUE_NEEDED) return;
    given.erase(given.begin(), given.end() - client.Extra);
  }
}

void AsRecords(const uint8_t* aData, size_t aSize, uint8_t aControl) {
  TMemoryServerOptions options;
  options.CertificatePEM = kCertificate;
  options.KeyPEM = kKey;
  options.MaxVersion = aControl & 1 ? 0x0303 : 0x0304;
  options.Tickets = aControl & 2 ? 1 : 0;
  TMemoryTLSServer server(options);
  TSSPIClient client;
  if (client.Acquire() != SEC_E_OK || client.Handshake(server) != SEC_E_OK) return;
  server.Write("genuine");
  SECURITY_STATUS status;
  std::string plain = client.DecryptAll(server.Take(), status);
  Check(plain == "genuine" && status == SEC_E_OK);
  size_t total = 0;
  for (const TBytes8& piece : Pieces(aData, aSize, aControl)) {
    total += piece.size();
    plain = client.DecryptAll(piece, status);
    Check(plain.size() <= total);
    if (status != SEC_E_OK && status != SEC_E_INCOMPLETE_MESSAGE) break;
  }
  TBytes8 record;
  client.Encrypt("after", record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  if (control & 4) AsRecords(data + 1, size - 1, control);
  else AsHandshakeReply(data + 1, size - 1, control);
  return 0;
}
