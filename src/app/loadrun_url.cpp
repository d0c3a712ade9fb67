/*
 * Splits a server URL into scheme, host and port, and raises EArgumentException through Refuse at
 * the first thing it cannot take. DecodeLoadrunURL works left to right: the scheme, then a check
 * of path, query and fragment, then the authority without its user information, and last the port.
 * ServerURL and Authority rebuild text from the decoded fields, so user information, path and
 * query survive only in the URL field.
 */
#include "loadrun_url.h"

#include <arpa/inet.h>

#include "rtl/strings.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

constexpr const char* RSCannotDecodeURL = "Cannot decode url: %s (%s; the URL is ws://host:port or wss://host:port)";

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and so counting
// as control characters.
bool IsControlOrSpace(char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7F'; }

[[noreturn]] void Refuse(const std::string& aURL, const std::string& aReason) {
  // A control character is shown by its code, so the line stays one line.
  std::string shown;
  for (const char c : aURL) {
    if (c != ' ' && IsControlOrSpace(c)) shown += Format("\\x%.2X", {static_cast<Integer>(static_cast<unsigned char>(c))});
    else shown += c;
  }
  throw EArgumentException(Format(RSCannotDecodeURL, {shown, aReason}));
}

}  // namespace

// Host is stored without brackets, so they are put back here: "::1" with port 5450 gives
// "[::1]:5450".
std::string TvrnLoadrunURL::Authority() const {
  return (IPv6 ? "[" + Host + "]" : Host) + ":" + IntToStr(Port);
}

std::string TvrnLoadrunURL::ServerURL() const { return (TLS ? "wss://" : "ws://") + Authority(); }

TvrnLoadrunURL DecodeLoadrunURL(const std::string& aURL) {
  TvrnLoadrunURL u;
  const size_t scheme = aURL.find("://");
  // Without "://" the name stays empty and is refused below, before scheme is used as an offset.
  const std::string name = scheme == std::string::npos ? std::string() : LowerCase(aURL.substr(0, scheme));
  if (name != "ws" && name != "wss") Refuse(aURL, "its scheme is not ws:// or wss://");
  u.TLS = name == "wss";
  u.URL = name + aURL.substr(scheme);
  std::string authority = aURL.substr(scheme + 3);
  const size_t authorityEnd = authority.find_first_of("/?#");
  // What follows the authority goes into the request line, where a blank ends the target and a
  // control character has no place (RFC 3986 has neither): the server would refuse the upgrade.
  if (authorityEnd != std::string::npos) {
    const std::string rest = authority.substr(authorityEnd);
    const size_t query = rest.find('?'), fragment = rest.find('#');
    for (size_t i = 0; i < rest.size(); ++i) {
      if (!IsControlOrSpace(rest[i])) continue;
      // The fragment is tested first because it follows the query. A mark that is absent is npos,
      // which no index exceeds.
      const char* part = i > fragment ? "fragment" : i > query ? "query" : "path";
      Refuse(aURL, Format("its %s holds %s, to be written %%%.2X",
                          {part, rest[i] == ' ' ? "a space" : "a control character",
                           static_cast<Integer>(static_cast<unsigned char>(rest[i]))}));
    }
  }
  authority = authority.substr(0, authorityEnd);
  // User information goes to the clients; the host and port follow it.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    in6_addr address{};
    if (close == std::string::npos || inet_pton(AF_INET6, authority.substr(1, close - 1).c_str(), &address) != 1)
      Refuse(aURL, "its host in brackets is no IPv6 address");
    u.Host = authority.substr(1, close - 1);
    u.IPv6 = true;
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') Refuse(aURL, "its port is not a number from 1 to 65535");
    port = rest.empty() ? rest : rest.substr(1);
    // "[::1]" takes the default port, but "[::1]:" is refused.
    if (!rest.empty() && port.empty()) Refuse(aURL, "its port is not a number from 1 to 65535");
  } else {
    const size_t colon = authority.find(':');
    u.Host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      // An unbracketed "::1" splits into an empty host and ":1", so this must come before the
      // empty-host check to give the more useful reason.
      if (port.find(':') != std::string::npos) Refuse(aURL, "an IPv6 address is written in brackets, as [::1]");
      if (port.empty()) Refuse(aURL, "its port is not a number from 1 to 65535");
    }
  }
  if (u.Host.empty()) Refuse(aURL, "it names no host");
  for (const char c : u.Host)
    if (static_cast<unsigned char>(c) <= ' ') Refuse(aURL, "its host holds a space or a control character");
  u.Port = u.TLS ? 443 : 80;
  if (!port.empty()) {
    // Digits only, so no sign or blank reaches TryStrToInt.
    for (const char c : port)
      if (c < '0' || c > '9') Refuse(aURL, "its port is not a number from 1 to 65535");
    if (port.size() > 5 || !TryStrToInt(port, u.Port) || u.Port < 1 || u.Port > 65535)
      Refuse(aURL, "its port is not a number from 1 to 65535");
  }
  return u;
}

}  // namespace vrn
