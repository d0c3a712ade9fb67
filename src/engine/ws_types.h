// Types shared by the whole WebSocket engine: where handlers run, frame opcodes, how a write joins
// a fragmented message, the side an object serves, the engine's exception and the default limit
// on a received message.
#pragma once

#include <cstdint>

#include "rtl/sysutils.h"

namespace vrn {

// Where a component's (or a timer's) handlers run: on the thread that raised the event, queued
// to the main thread without waiting, or synchronised with it.
enum TwsNotifyEvent : uint8_t { neNoSync, neAsynchronous, neSynchronous };

// Frame opcodes with their wire values; opNone marks an idle message and is never sent.
enum TOpcode : uint8_t {
  opContinuation = 0,
  opText = 1,
  opBinary = 2,
  opClose = 8,
  opPing = 9,
  opPong = 10,
  opNone = 0xFF
};

// How a write joins a fragmented message.
enum TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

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
