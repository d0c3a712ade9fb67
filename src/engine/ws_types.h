// Types shared by the WebSocket engine's connection, reader, writer and extensions: the side an
// object serves, the engine's exception and the default limit on a received message.
#pragma once

#include <cstdint>

#include "rtl/sysutils.h"

namespace vrn {

// Which side of a connection an object serves; the servers set appServer, the client appClient.
enum TwsApplicationMode : uint8_t { appNone, appServer, appClient };

// A WebSocket protocol or usage error; the reader and writer turn it into a close of the
// connection.
VRN_EXCEPTION(TvrnWSException, Exception)
// A received message (after decompression) would exceed the connection's maximum size; the
// reader answers it with close code 1009.
VRN_EXCEPTION(TvrnWSMessageTooBig, TvrnWSException)

// Largest message a connection accepts unless configured otherwise (64 MiB).
constexpr int64_t DefaultWSMaxMessageSize = int64_t(64) * 1024 * 1024;

}  // namespace vrn
