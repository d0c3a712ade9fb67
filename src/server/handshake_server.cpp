/*
 * Turns the lines of an upgrade request into fields and composes the answer to it. A constructor
 * runs ParseLines, which finds a line's row in cLineKinds and calls that row's parser; the parser
 * sets its FIs flag, checks the line and stores the value. Only after that pass do the
 * constructors test the flags, because headers may come in any order; the TCP variant reads the
 * extra key bytes in between. The plain functions at the end work on a finished request object, so
 * they run only when parsing threw nothing.
 */
#include "server/handshake_server.h"

#include <algorithm>

#include "engine/extensions.h"
#include "engine/pack_helpers.h"
#include "engine/ws_connection_tcp.h"
#include "rtl/sysutils.h"
#include "server/request_head.h"
#include "transport/core/bytes.h"

namespace vrn {

namespace {

// The line kinds in the order both rule sets try them; the TCP rules know all eleven, the
// transport-neutral ones the first nine.
struct TLineKind {
  // Holds the colon and the blank too, which keeps "Sec-WebSocket-Key: " from taking a
  // "Sec-WebSocket-Key1: " line.
  const char* Prefix;
  void (TvrnWSHandShakeServer_Base::*Parse)(const std::string&);
};

const TLineKind cLineKinds[] = {
    {"GET /", &TvrnWSHandShakeServer_Base::ParseGet},
    {"Upgrade: ", &TvrnWSHandShakeServer_Base::ParseUpgrade},
    {"Connection: ", &TvrnWSHandShakeServer_Base::ParseConnection},
    {"Host: ", &TvrnWSHandShakeServer_Base::ParseHost},
    {"Sec-WebSocket-Key: ", &TvrnWSHandShakeServer_Base::ParseKey},
    {"Origin: ", &TvrnWSHandShakeServer_Base::ParseOrigin},
    {"Sec-WebSocket-Protocol: ", &TvrnWSHandShakeServer_Base::ParseProtocols},
    {"Sec-WebSocket-Version: ", &TvrnWSHandShakeServer_Base::ParseVersion},
    {"Sec-WebSocket-Extensions: ", &TvrnWSHandShakeServer_Base::ParseExtensions},
    {"Sec-WebSocket-Key1: ", &TvrnWSHandShakeServer_Base::ParseKey1},
    {"Sec-WebSocket-Key2: ", &TvrnWSHandShakeServer_Base::ParseKey2},
};
// Both counts are lengths taken from the top of cLineKinds. The two Key1/Key2 rows must stay last,
// and a new row must be counted here, or the base rules would try the wrong kinds.
constexpr int cBaseRows = 9;
constexpr int cTCPRows = 11;

// The rest of aLine from the 1-based position aFrom ('' past its end).
std::string From(const std::string& aLine, size_t aFrom) { return aLine.size() >= aFrom ? aLine.substr(aFrom - 1) : ""; }

void Check(const std::string& aLine, const char* aMask, const char* aError) {
  if (!MatchesWildcard(aLine, aMask)) throw TvrnWSException(aError);
}

}  // namespace

TvrnWSHandShakeServer_Base::TvrnWSHandShakeServer_Base(const TStrings* aHeaders) {
  ParseLines(aHeaders, false, cBaseRows);
  // FIsKey tells that a key line was seen, so a null list, which ParseLines passes over silently,
  // ends in this error as well.
  if (!FIsKey) throw TvrnWSException(RSErrorDecodingKey);
}

void TvrnWSHandShakeServer_Base::ParseLines(const TStrings* aHeaders, bool aPrefix, int aRows) {
  if (!aHeaders) return;
  for (int i = 0; i < aHeaders->Count(); ++i) {
    const std::string line = aHeaders->Strings(i);
    for (int row = 0; row < aRows; ++row) {
      const TLineKind& kind = cLineKinds[row];
      // The first matching row takes the line and the break keeps it from a second parser. A line
      // that matches no row is ignored, and when a kind is repeated the later value replaces the
      // earlier one.
      if (aPrefix ? StartsWithNoCase(line, kind.Prefix) : ContainsNoCase(line, kind.Prefix)) {
        (this->*kind.Parse)(line);
        break;
      }
    }
  }
}

void TvrnWSHandShakeServer_Base::ParseGet(const std::string& aLine) {
  FIsGET = true;
  // The version follows the last " HTTP/", so a path that itself holds "HTTP" is kept whole.
  size_t version = aLine.rfind(" HTTP/");
  // For "GET /chat HTTP/1.1" the version is found at 9, so the path is the 5 characters from 4,
  // "/chat", and the text from 15 is "1.1". A position below 4 means that the blank after GET is
  // the one before HTTP, so there is no path; version 1.0 is refused.
  if (version == std::string::npos || version < 4 || aLine.compare(version + 6, std::string::npos, "1.0") == 0)
    throw TvrnWSException(RSErrorDecodingGET);
  FGet = aLine.substr(4, version - 4);
}

void TvrnWSHandShakeServer_Base::ParseUpgrade(const std::string& aLine) {
  FIsUpgrade = true;
  Check(aLine, "*websocket", RSErrorDecodingWebSocket);
}

void TvrnWSHandShakeServer_Base::ParseConnection(const std::string& aLine) {
  FIsConnection = true;
  Check(aLine, "*Upgrade*", RSErrorDecodingUpgrade);
}

void TvrnWSHandShakeServer_Base::ParseHost(const std::string& aLine) {
  FIsHost = true;
  Check(aLine, "Host: *", RSErrorDecodingHost);
  // The position is 1-based and one past the prefix: "Host: " has 6 characters, so the value
  // starts at 7. The other parsers count the same way, and a changed prefix needs a changed
  // number.
  FHost = From(aLine, 7);
}

void TvrnWSHandShakeServer_Base::ParseKey(const std::string& aLine) {
  FIsKey = true;
  Check(aLine, "Sec-WebSocket-Key: *", RSErrorDecodingKey);
  // Spaces around a header's value are not part of it (RFC 7230 3.2).
  FKey = Trim(From(aLine, 20));
}

void TvrnWSHandShakeServer_Base::ParseOrigin(const std::string& aLine) {
  FIsOrigin = true;
  Check(aLine, "Origin: *", RSErrorDecodingOrigin);
  FOrigin = From(aLine, 9);
}

void TvrnWSHandShakeServer_Base::ParseProtocols(const std::string& aLine) {
  FIsProtocols = true;
  // A mismatch raises nothing here, unlike the checked kinds: the flag is set and FProtocols keeps
  // its value. ParseExtensions does the same.
  if (MatchesWildcard(aLine, "Sec-WebSocket-Protocol: *")) FProtocols = From(aLine, 25);
}

void TvrnWSHandShakeServer_Base::ParseVersion(const std::string& aLine) {
  FIsVersion = true;
  Check(aLine, "Sec-WebSocket-Version: *", RSErrorDecodingVersion);
  FVersion = From(aLine, 24);
}

void TvrnWSHandShakeServer_Base::ParseExtensions(const std::string& aLine) {
  FIsExtensions = true;
  if (MatchesWildcard(aLine, "Sec-WebSocket-Extensions: *")) FExtensions = From(aLine, 27);
}

void TvrnWSHandShakeServer_Base::ParseKey1(const std::string& aLine) {
  FIsKey1 = true;
  Check(aLine, "Sec-WebSocket-Key1: *", RSErrorDecodingKey1);
  FKey1 = From(aLine, 21);
}

void TvrnWSHandShakeServer_Base::ParseKey2(const std::string& aLine) {
  FIsKey2 = true;
  Check(aLine, "Sec-WebSocket-Key2: *", RSErrorDecodingKey2);
  FKey2 = From(aLine, 21);
}

// ---------------------------------------------------------------------------------------------
// TCP rules
// ---------------------------------------------------------------------------------------------

TvrnWSHandShakeServer::TvrnWSHandShakeServer(TvrnWSConnection_Net* aConnection, const TStrings* aHeaders,
                                             Integer aKeyTimeOut) {
  // The base's protected default constructor ran before this, so neither its nine-row pass nor its
  // demand for a Sec-WebSocket-Key line applies here.
  ParseLines(aHeaders, true, cTCPRows);
  if (aConnection && !FKey1.empty() && !FKey2.empty()) ReadKey3(*aConnection, aKeyTimeOut);
  // Any one of the three key lines is enough, as the request may follow either handshake.
  if (!FIsKey && !FIsKey1 && !FIsKey2) throw TvrnWSException(RSErrorDecodingKey);
}

void TvrnWSHandShakeServer::ReadKey3(TvrnWSConnection_Net& aConnection, Integer aKeyTimeOut) {
  // The key bytes often come in a packet of their own; a peer that never sends them must not
  // keep the connection's thread.
  TvrnWSConnection_Net::TInputLock lock(aConnection);
  TIdIOHandler* io = lock.IOHandler();
  TIdBuffer* input = lock.InputBuffer();
  if (!io || !input) throw TvrnWSException(RSErrorDecodingKey);
  const uint64_t start = GetTickCount64();
  // A transport that does not wait collected the key bytes with the head, for as long as the
  // request's time allowed.
  const bool passes = InputComesInPasses(io);
  // Bytes that arrived together with the head are already in the buffer, in which case the loop is
  // not entered at all. A time-out of zero or less then accepts only those.
  while (input->Size() < 8) {
    const uint64_t spent = GetTickCount64() - start;
    if (passes || spent >= static_cast<uint64_t>(std::max<Integer>(aKeyTimeOut, 0)) || io->ClosedGracefully() ||
        !io->Opened())
      throw TvrnWSException(RSErrorDecodingKey);
    // Here spent is below aKeyTimeOut, so the unsigned difference cannot wrap: with 250 ms allowed
    // and 180 spent the wait is 70. The cap of 100 ms brings the loop back often enough to notice
    // a closed connection. A wait without data is an error only when the connection is gone too.
    if (!io->CheckForDataOnSource(static_cast<Integer>(std::min<uint64_t>(aKeyTimeOut - spent, 100))) &&
        !io->Connected())
      throw TvrnWSException(RSErrorDecodingKey);
  }
  TIdBytes key;
  input->ExtractToBytes(key, 8);
  std::string hex;
  for (Byte b : key) hex += ByteToHexStr(b);
  FKey3 = hex;
}

// ---------------------------------------------------------------------------------------------
// The answer
// ---------------------------------------------------------------------------------------------

std::string SelectServedProtocol(const std::string& aServed, const std::string& aOffered) {
  if (aOffered.empty()) return "";
  TvrnDelimitedStringList served, offered;
  served.SetDelimitedText(aServed);
  offered.SetDelimitedText(aOffered);
  // The client's order decides, so offered names form the outer loop: offered "b,a" against served
  // "a,b" gives "b".
  for (int i = 0; i < offered.Count(); ++i) {
    const std::string name = offered.Strings(i);
    for (int j = 0; j < served.Count(); ++j)
      if (SameText(served.Strings(j), name)) return name;
  }
  std::string names;
  for (int i = 0; i < offered.Count(); ++i) names += offered.Strings(i) + "\r\n";
  throw TvrnWSException(Format(RSErrorProtocolNotSupported, {names}));
}

void CheckOriginAllowed(const std::string& aAllowed, const std::string& aOrigin) {
  if (aAllowed.empty() || aOrigin.empty()) return;
  TvrnDelimitedStringList masks;
  masks.SetDelimitedText(aAllowed);
  for (int i = 0; i < masks.Count(); ++i)
    if (MatchesWildcard(aOrigin, masks.Strings(i))) return;
  throw TvrnWSException(Format(RSOriginNotAllowed, {aOrigin}));
}

std::string ProtocolByURL(const std::string& aServed, const std::string& aURL) {
  TvrnDelimitedStringList names;
  names.SetDelimitedText(aServed);
  // Here the served order decides, not the place in the URL: "chat,room" with "/room/chat" gives
  // "chat".
  for (int i = 0; i < names.Count(); ++i)
    if (MatchesWildcard(aURL, "*" + names.Strings(i) + "*")) return names.Strings(i);
  return "";
}

void AddRFC6455ReplyLines(TStrings* aLines, const TvrnWSHandShakeServer_Base& aRequest, const std::string& aProtocol,
                          TvrnWSExtensions* aExtensions) {
  aLines->Add("HTTP/1.1 101 Switching Protocols");
  aLines->Add("Upgrade: websocket");
  aLines->Add("Connection: Upgrade");
  // The line is left out when no subprotocol was chosen, since a client must reject one that it
  // did not offer.
  if (!aProtocol.empty()) aLines->Add("Sec-WebSocket-Protocol: " + aProtocol);
  aLines->Add("Sec-WebSocket-Accept: " + TvrnWSHandshake::GetSecWebSocketAccept(aRequest.Key()));
  aLines->Add(cvrnServerHeader);
  if (aExtensions) aExtensions->WriteHeader(aLines);
}

void AddHixie76ReplyLines(TStrings* aLines, const TvrnWSHandShakeServer_Base& aRequest, const std::string& aProtocol) {
  aLines->Add("HTTP/1.1 101 WebSocket Protocol Handshake");
  aLines->Add("Upgrade: WebSocket");
  aLines->Add("Connection: Upgrade");
  aLines->Add("Sec-WebSocket-Origin: " + aRequest.Origin());
  aLines->Add("Sec-WebSocket-Location: ws://" + aRequest.Host() + aRequest.Get());
  aLines->Add("Sec-WebSocket-Protocol: " + (aProtocol.empty() ? std::string("*") : aProtocol));
  aLines->Add(cvrnServerHeader);
}

void RefuseWebSocketVersion(TvrnWSConnection_Abstract& aConnection) {
  TvrnConnectionLock lock(aConnection);
  aConnection.WriteInOneBuffer([&] {
    aConnection.WriteLine("HTTP/1.1 426 Upgrade Required");
    aConnection.WriteLine("Sec-WebSocket-Version: 13");
    aConnection.WriteLine(cvrnServerHeader);
    // The empty line ends the response head; without it the client would go on waiting for more
    // headers.
    aConnection.WriteLine("");
  });
}

}  // namespace vrn
