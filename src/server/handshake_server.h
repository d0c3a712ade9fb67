// The server's reading of a WebSocket upgrade request: path, Host, Origin, the RFC 6455 key and
// version, the offered subprotocols and extensions, and the two keys and eight key bytes of the
// draft Hixie-76 handshake. The answer built from it is the server connection's
// (ws_connection_server.h).
//
// - TvrnWSHandShakeServer_Base: the transport-neutral rules (a line is recognised wherever its
//   header name occurs in it); needs a Sec-WebSocket-Key line.
// - TvrnWSHandShakeServer: the rules of the TCP server (a line is recognised by how it begins,
//   Hixie-76 keys included), which also reads the Hixie-76 key bytes from the TCP connection.
//
// Every error is a TvrnWSException raised from the constructor.
//
// The server's answer is shared by both servers through the plain functions at the end: the
// subprotocol and origin checks and the 101 reply lines.
#pragma once

#include <string>

#include "engine/handshake.h"
#include "engine/ws_types.h"
#include "rtl/strings.h"

namespace vrn {

class TvrnWSConnection_Abstract;
class TvrnWSConnection_Net;
class TvrnWSExtensions;

constexpr const char* RSErrorProtocolNotSupported = "Error Protocol: %s not supported.";
constexpr const char* RSOriginNotAllowed = "Origin %s not allowed";
// The server line of every reply.
constexpr const char* cvrnServerHeader = "Server: vrnWebSockets 4.5.0";

constexpr const char* RSErrorDecodingGET = "Error Decoding Header: GET";
constexpr const char* RSErrorDecodingWebSocket = "Error Decoding Header: WebSocket";
constexpr const char* RSErrorDecodingHost = "Error Decoding Header: Host";
constexpr const char* RSErrorDecodingKey = "Error Decoding Header: WebSocket-Key";
constexpr const char* RSErrorDecodingOrigin = "Error Decoding Header: Origin";
constexpr const char* RSErrorDecodingVersion = "Error Decoding Header: WebSocket Version";
constexpr const char* RSErrorDecodingKey1 = "Error Decoding Header: WebSocket-Key1";
constexpr const char* RSErrorDecodingKey2 = "Error Decoding Header: WebSocket-Key2";

class TvrnWSHandShakeServer_Base : public TvrnWSHandshake {
 public:
  // Parses aHeaders with the transport-neutral rules.
  explicit TvrnWSHandShakeServer_Base(const TStrings* aHeaders);
  VRN_CLASSNAME(TvrnWSHandShakeServer_Base)

  // The request path with its query.
  const std::string& Get() const { return FGet; }
  const std::string& Host() const { return FHost; }
  const std::string& Origin() const { return FOrigin; }
  const std::string& Key() const { return FKey; }
  // Stored as sent; the connection decides what a version other than 13 gets.
  const std::string& Version() const { return FVersion; }
  const std::string& Key1() const { return FKey1; }
  const std::string& Key2() const { return FKey2; }
  // The eight Hixie-76 key bytes as 16 upper-case hexadecimal digits.
  const std::string& Key3() const { return FKey3; }
  // spHixie76 when a Sec-WebSocket-Key1 value was given, else spRFC6455.
  TwsSpecification Specification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }
  bool IsVersion() const { return FIsVersion; }

  // One header line each; they raise the error of their line kind.
  void ParseGet(const std::string& aLine);
  void ParseUpgrade(const std::string& aLine);
  void ParseConnection(const std::string& aLine);
  void ParseHost(const std::string& aLine);
  void ParseKey(const std::string& aLine);
  void ParseOrigin(const std::string& aLine);
  void ParseProtocols(const std::string& aLine);
  void ParseVersion(const std::string& aLine);
  void ParseExtensions(const std::string& aLine);
  void ParseKey1(const std::string& aLine);
  void ParseKey2(const std::string& aLine);

 protected:
  TvrnWSHandShakeServer_Base() = default;
  // Hands each line to the parser of the first of the first aRows line kinds it begins with
  // (aPrefix) or contains.
  void ParseLines(const TStrings* aHeaders, bool aPrefix, int aRows);

  std::string FGet;
  std::string FHost;
  std::string FOrigin;
  std::string FKey;
  std::string FVersion;
  bool FIsConnection = false;
  bool FIsGET = false;
  bool FIsHost = false;
  bool FIsKey = false;
  bool FIsOrigin = false;
  bool FIsProtocols = false;
  bool FIsUpgrade = false;
  bool FIsVersion = false;
  bool FIsExtensions = false;
  bool FIsKey1 = false;
  bool FIsKey2 = false;
  std::string FKey1;
  std::string FKey2;
  std::string FKey3;
};

class TvrnWSHandShakeServer : public TvrnWSHandShakeServer_Base {
 public:
  // Parses aHeaders with the TCP rules. When both Hixie-76 keys are given, the eight key bytes
  // that follow the head are taken from aConnection's input, waiting up to aKeyTimeOut ms for
  // them ("Error Decoding Header: WebSocket-Key" when they do not come); without a connection
  // they are not read.
  TvrnWSHandShakeServer(TvrnWSConnection_Net* aConnection, const TStrings* aHeaders, Integer aKeyTimeOut);
  VRN_CLASSNAME(TvrnWSHandShakeServer)

 private:
  void ReadKey3(TvrnWSConnection_Net& aConnection, Integer aKeyTimeOut);
};

// The first subprotocol of aOffered (the client's comma list, its order and spelling) that
// aServed (the served comma list) holds, names compared without case; '' when none was
// offered. Raises "Error Protocol: %s not supported." when none is served.
std::string SelectServedProtocol(const std::string& aServed, const std::string& aOffered);
// Raises "Origin %s not allowed" when aAllowed (a comma list of masks) is set, aOrigin was sent
// and no mask matches it.
void CheckOriginAllowed(const std::string& aAllowed, const std::string& aOrigin);
// The first name of aServed that aURL holds, else ''.
std::string ProtocolByURL(const std::string& aServed, const std::string& aURL);
// The 101 reply lines of an RFC 6455 upgrade (the status line first, then Upgrade, Connection,
// the chosen subprotocol, the key's answer, the Server line and the extensions' answer).
void AddRFC6455ReplyLines(TStrings* aLines, const TvrnWSHandShakeServer_Base& aRequest, const std::string& aProtocol,
                          TvrnWSExtensions* aExtensions);
// The 101 reply lines of a Hixie-76 upgrade (without the key's answer bytes).
void AddHixie76ReplyLines(TStrings* aLines, const TvrnWSHandShakeServer_Base& aRequest, const std::string& aProtocol);

// Answers an upgrade for a WebSocket version no server here speaks: 426 with the one it does
// (RFC 6455 section 4.4), in one send under the connection's lock.
void RefuseWebSocketVersion(TvrnWSConnection_Abstract& aConnection);

}  // namespace vrn
