// Arbitrary bytes through the readers of what a SOCKS proxy sends: reply heads and address
// fields, result codes and UDP relay datagrams. None may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/core/exceptions.h"
#include "transport/proxy/socks.h"

using namespace vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sizes the caller's buffer and picks where the address field starts.
  const uint8_t control = data[0];
  const TIdBytes bytes(data + 1, data + size);
  const Integer length = static_cast<Integer>(bytes.size());

  TIdSocksAddress address;
  (void)ReadSocks5Address(bytes, length, control % 8, address);
  (void)ReadSocks5Address(bytes, length - (control % 3), 3, address);
  if (bytes.size() >= 5) {
    const Integer rest = Socks5ReplyRemainder(bytes);
    if (rest >= 0) (void)ReadSocks5Address(bytes, 5 + rest, 3, address);
  }
  if (!bytes.empty()) {
    try {
      CheckSocks4Result(bytes[0]);
      CheckSocks5Result(bytes[0]);
    } catch (const EIdSocksError&) {
      // every refusal is one of the SOCKS errors
    }
  }

  TIdBytes buffer(control);
  std::string peer;
  Word port = 0;
  TIdIPVersion version = Id_IPv4;
  (void)UnpackSocksUDPDatagram(bytes, length, buffer, peer, port, version);
  return 0;
}
