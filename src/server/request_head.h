// The first request of a server connection, as both servers read it: the HTTP/2 preface, and an
// HTTP/1 request head collected up to its empty line (or a short burst of anything else).
#pragma once

#include <cstdint>
#include <functional>

#include "server/ws_connection_server.h"

namespace vrn {

enum TvrnHeadState : uint8_t {
  hsComplete,   // a whole HTTP head, now in the request headers
  hsOther,      // no HTTP request: what came is in the request headers as lines
  hsRefused,    // too long, too slow, closed, or the server is going
  hsIncomplete  // a transport that does not wait: the rest comes with a later pass
};

struct TvrnHeadLimits {
  Int64 MaxSize = 0;         // more buffered than this refuses an HTTP head
  Integer ReadTimeOut = 0;   // the wait for each burst of a non-HTTP request
  Integer RequestTimeOut = 0;  // from the accept, for the whole HTTP head
  // On a transport that does not wait, the head is collected together with its body (a
  // Content-Length up to MaxSize), for callers that read the body right after it.
  bool WithBody = false;
};

// Collects the head (aHeadLength: its length with the empty line, 0 when there is none) and puts
// its lines, up to a NUL, in the connection's request headers. aStopping is asked while waiting.
// On a transport that does not wait a head counts as complete only with what follows it (a
// Hixie-76 upgrade's key bytes, the body when WithBody), or once the request's time is up.
TvrnHeadState CollectRequestHead(TvrnWSConnectionServer& aConnection, const TvrnHeadLimits& aLimits,
                                 const std::function<bool()>& aStopping, Integer& aHeadLength);
// The request headers read by the I/O handler's own capture (up to the empty line).
void CaptureRequestHead(TvrnWSConnectionServer& aConnection);
enum TvrnPrefaceState : uint8_t {
  psNone,      // the input is no HTTP/2 client preface
  psComplete,  // it begins with one
  psPartial    // what has come could still be one, and the transport does not wait for the rest
};
// Where the input stands against the HTTP/2 client preface; a transport that waits is waited on
// (within the connection's read time) for the rest while what has come could still be one.
TvrnPrefaceState HTTP2PrefaceState(TvrnWSConnectionServer& aConnection);
// The I/O handler never waits for input (the completion port): code that needs more than is
// buffered leaves the pass and goes on in a later one, and nothing may loop for input.
bool InputComesInPasses(TIdIOHandler* aIOHandler);

}  // namespace vrn
