// The IP version of an address, a binding or a URI host; shared by the stack and the URI code.
#pragma once

#include <cstdint>

namespace vrn {

enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };

}  // namespace vrn
