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

// The transport a connection speaks.
enum TwsTransport : uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

// The framing a WebSocket connection speaks.
enum TwsSpecification : uint8_t { spRFC6455, spHixie76, spRFC8441 };

// How fragmented messages are delivered: only as whole messages, only as fragments, or both.
enum TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// The length form of a frame: 7 bits, 16 bits or 64 bits.
enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// How the raw TCP transport finds the end of a message.
enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

enum TwsIPVersion : uint8_t { ipV4, ipV6 };

// The outgoing queue level of text, binary and ping messages: qmNone sends at once.
enum TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };

enum TwsAuthentication : uint8_t { authNone, authSession, authURL, authBasic, authOAuth2, authJWT };

enum TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

enum TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1 };
enum TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder };
// The role a component asks its OnSSLGetHandler event for a TLS handler for.
enum TwsSSLHandler : uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

// The server's transport engine: blocking threads or completion ports.
enum TwsIOHandler : uint8_t { iohDefault, iohIOCP };

// A WebSocket protocol or usage error; the reader and writer turn it into a close of the
// connection.
VRN_EXCEPTION(TvrnWSException, Exception)
// A received message (after decompression) would exceed the connection's maximum size; the
// reader answers it with close code 1009.
VRN_EXCEPTION(TvrnWSMessageTooBig, TvrnWSException)

// Largest message a connection accepts unless configured otherwise (64 MiB).
constexpr int64_t DefaultWSMaxMessageSize = int64_t(64) * 1024 * 1024;

}  // namespace vrn
