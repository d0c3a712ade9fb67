// Enumerations the whole WebSocket engine shares: where event handlers run, the opcodes of
// RFC 6455 frames and how a write joins a fragmented message.
#pragma once

#include <cstdint>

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

}  // namespace vrn
