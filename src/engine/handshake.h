// What the servers' and the client's handshakes share: the RFC 6455 Sec-WebSocket-Accept value
// and the Hixie-76 challenge answer. The handshake classes of the servers and the client derive
// from TvrnWSHandshake; the HTTP replies a connection writes are part of the framing layer
// (TvrnWSConnection_Base_Net, ws_connection_net.h) and live in handshake.cpp.
#pragma once

#include <string>

#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

// The fixed GUID that RFC 6455 appends to the client's key.
constexpr const char* cRFC6455GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// An Upgrade or Connection line of a handshake that does not ask for WebSocket (both sides).
constexpr const char* RSErrorDecodingUpgrade = "Error Decoding Header: Upgrade";

// The subprotocol and extension texts of one handshake, filled by the derived classes.
class TvrnWSHandshake_Base : public TObject {
 public:
  VRN_CLASSNAME(TvrnWSHandshake_Base)
  const std::string& Protocols() const { return FProtocols; }
  const std::string& Extensions() const { return FExtensions; }

 protected:
  std::string FProtocols;
  std::string FExtensions;
};

class TvrnWSHandshake : public TvrnWSHandshake_Base {
 public:
  VRN_CLASSNAME(TvrnWSHandshake)

  // base64 of the SHA-1 of aKey followed by the RFC 6455 GUID.
  static std::string GetSecWebSocketAccept(const std::string& aKey);
  // Whether aKey is a client's key as RFC 6455 4.1 makes it: the base64 text of 16 bytes, that
  // is 22 characters of the base64 alphabet followed by "==".
  static bool IsValidSecWebSocketKey(const std::string& aKey);
  // The 16-byte Hixie-76 answer: MD5 of the two key numbers divided by their spaces (32-bit,
  // most significant byte first) and the eight bytes whose hexadecimal text is aKey3. Raises
  // as GetHixie76KeyNumber does.
  static TIdBytes GetHixie76Response(const std::string& aKey1, const std::string& aKey2, const std::string& aKey3);
  // The key's decimal digits as one number (32-bit, wrapping) and its count of spaces; a key
  // without a space raises TvrnWSException "Error decoding sec-webSocket-key.".
  static void GetHixie76KeyNumber(const std::string& aKey, Cardinal& aNumber, Cardinal& aSpaces);
};

}  // namespace vrn
