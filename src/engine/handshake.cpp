/*
 * Computes and checks the key material of the WebSocket handshakes, and writes the plain HTTP
 * replies of a connection. The key methods are static and keep no state, so a handshake may call
 * them in any order. The reply methods branch on Transport(): an HTTP/2 connection hands the reply
 * to its DoSendHTTP2 methods, while for HTTP/1.1 the reply is built as a list of lines. That list
 * ends with an empty string, which becomes the blank line that closes the header. The lines go out
 * in one buffered write while the connection's lock is held.
 */
#include "engine/handshake.h"

#include "engine/base_component.h"
#include "engine/pack_helpers.h"
#include "engine/ws_connection_net.h"
#include "transport/crypto/hash.h"

namespace vrn {

namespace {

const char* const RSErrorDecodingKey = "Error decoding sec-webSocket-key.";

std::string ServerLine() { return std::string("Server: vrnWebSockets ") + vrnPackVersion; }

// A header value must stay on its line: CR and LF are dropped.
std::string OneLine(const std::string& aValue) {
  // Removing both characters joins what would have been two header lines: "a\r\nX: b" becomes "aX:
  // b", so a value cannot start a header of its own.
  std::string out;
  out.reserve(aValue.size());
  for (char c : aValue)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TvrnWSHandshake
// ---------------------------------------------------------------------------------------------

std::string TvrnWSHandshake::GetSecWebSocketAccept(const std::string& aKey) {
  // The key is hashed as the text the client sent, not as the 16 bytes it encodes. The 20-byte
  // digest gives an accept value of 28 characters.
  TIdHashSHA1 sha1;
  return HexToBase64(sha1.HashStringAsHex(aKey + cRFC6455GUID));
}

bool TvrnWSHandshake::IsValidSecWebSocketKey(const std::string& aKey) {
  // The length is tested first, so the fixed indexes here and in the loop stay inside the string.
  if (aKey.size() != 24 || aKey[22] != '=' || aKey[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = aKey[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

// Digits and spaces are collected in one pass and other characters are ignored: "1a 2 3" gives
// aNumber 123 and aSpaces 2. The raise on zero spaces is what lets GetHixie76Response divide
// without a test of its own.
void TvrnWSHandshake::GetHixie76KeyNumber(const std::string& aKey, Cardinal& aNumber, Cardinal& aSpaces) {
  aNumber = 0;
  aSpaces = 0;
  for (char c : aKey) {
    if (c >= '0' && c <= '9') aNumber = aNumber * 10 + static_cast<Cardinal>(c - '0');
    else if (c == ' ') ++aSpaces;
  }
  if (aSpaces == 0) throw TvrnWSException(RSErrorDecodingKey);
}

TIdBytes TvrnWSHandshake::GetHixie76Response(const std::string& aKey1, const std::string& aKey2,
                                             const std::string& aKey3) {
  std::string hex;
  // The order of the keys matters, because the two quotients are hashed one after the other.
  for (const std::string* key : {&aKey1, &aKey2}) {
    Cardinal number, spaces;
    GetHixie76KeyNumber(*key, number, spaces);
    // Integer division, padded to eight digits so that each key fills four bytes: 123 with 2
    // spaces gives 61, written as 0000003D.
    hex += IntToHex(number / spaces, 8);
  }
  return HexToBytes(MD5HexOfHexText(hex + aKey3));
}

// ---------------------------------------------------------------------------------------------
// HTTP replies of a connection
// ---------------------------------------------------------------------------------------------

namespace {

// Writes the lines (each with a line end), then the body when given, as one buffered write
// under the connection's main lock.
void WriteReply(TvrnWSConnection_Abstract& aConnection, const std::vector<std::string>& aLines,
                const TvrnStreamBytes* aBody) {
  // Taken before the buffer is opened, so that the whole reply is written under one hold of the
  // lock.
  TvrnConnectionLock lock(aConnection);
  aConnection.WriteInOneBuffer([&] {
    for (const std::string& line : aLines) aConnection.WriteLine(line);
    if (aBody) {
      if (aBody->Size) aConnection.WriteBytes(TIdBytes(aBody->Data, aBody->Data + aBody->Size));
      aConnection.WriteLine("");
    }
  });
}

}  // namespace

void TvrnWSConnection_Base_Net::DoSendResponseCode(Integer aCode, const std::string& aText) {
  if (Transport() == trpHTTP2) return DoSendHTTP2ResponseCode(aCode, aText);
  WriteReply(*this, {Format("HTTP/1.1 %d %s", {aCode, aText}), ""}, nullptr);
}

void TvrnWSConnection_Base_Net::DoSendResponseRedirect(const std::string& aLocation) {
  if (Transport() == trpHTTP2) return DoSendHTTP2ResponseRedirect(aLocation);
  WriteReply(*this,
             {"HTTP/1.1 302 Moved Temporarily", "Connection: close", "Location: " + OneLine(aLocation), ServerLine(),
              ""},
             nullptr);
}

// No Content-Length: the body ends when the server closes the connection.
void TvrnWSConnection_Base_Net::DoSendResponseHTTP(TStream* aStream, const std::string& aContentType,
                                                   TStrings* aCustomHeaders, Integer aStreamIdentifier) {
  if (Transport() == trpHTTP2)
    return DoSendHTTP2ResponseStream(aStream, aContentType, aCustomHeaders, aStreamIdentifier);
  std::vector<std::string> lines = {"HTTP/1.1 200 OK", "Cache-Control: no-cache",
                                    "Content-Type: " + OneLine(aContentType)};
  if (!AltSvc.empty()) lines.push_back(AltSvc);
  if (aCustomHeaders)
    for (int i = 0; i < aCustomHeaders->Count(); ++i) lines.push_back(aCustomHeaders->Get(i));
  lines.push_back(ServerLine());
  lines.push_back("");
  TvrnStreamBytes body(aStream);
  WriteReply(*this, lines, &body);
}

void TvrnWSConnection_Base_Net::DoSendResponseHTTP(const std::string& aText, const std::string& aContentType,
                                                   TStrings* aCustomHeaders, Integer aStreamIdentifier) {
  TStringStream body(aText);
  // The stream lives only for this call, so nothing reached from the other overload may keep the
  // pointer after it returns.
  DoSendResponseHTTP(&body, aContentType, aCustomHeaders, aStreamIdentifier);
}

void TvrnWSConnection_Base_Net::DoSendResponse(Integer aCode, const std::string& aText, TStrings* aHeaders,
                                               const std::string& aBody, const std::string& aContentType,
                                               Integer aStreamIdentifier) {
  if (Transport() == trpHTTP2) {
    // Field names are lower case in HTTP/2.
    TStringList lines;
    auto add = [&](const std::string& aLine) {
      // Only the name before the first colon is lowered: "X-Id: AbC" becomes "x-id: AbC". A line
      // without a colon is added as it is.
      const size_t colon = aLine.find(':');
      lines.Add(colon == std::string::npos ? aLine : LowerCase(aLine.substr(0, colon)) + aLine.substr(colon));
    };
    for (int i = 0; aHeaders && i < aHeaders->Count(); ++i) add(aHeaders->Get(i));
    if (!aContentType.empty()) add("content-type: " + OneLine(aContentType));
    add(std::string("server: vrnWebSockets ") + vrnPackVersion);
    DoSendHTTP2Response(aStreamIdentifier, aCode, &lines, BytesOf(aBody), true);
    return;
  }
  std::vector<std::string> lines = {Format("HTTP/1.1 %d %s", {aCode, OneLine(aText)})};
  for (int i = 0; aHeaders && i < aHeaders->Count(); ++i) lines.push_back(OneLine(aHeaders->Get(i)));
  if (!aContentType.empty()) lines.push_back("Content-Type: " + OneLine(aContentType));
  // Counts the bytes of aBody, the same string that is written below. An empty body gives 0, which
  // tells the client not to wait for one.
  lines.push_back("Content-Length: " + std::to_string(aBody.size()));
  lines.push_back("Connection: close");
  lines.push_back(ServerLine());
  lines.push_back("");
  // WriteReply does not fit here: it ends a body with an extra line end, which Content-Length
  // would not count.
  TvrnConnectionLock lock(*this);
  WriteInOneBuffer([&] {
    for (const std::string& line : lines) WriteLine(line);
    if (!aBody.empty()) WriteBytes(BytesOf(aBody));
  });
}

}  // namespace vrn
