// The server URL of the command line (-u), checked once for every mode: "ws://" or "wss://", a
// host (an IPv6 address in brackets), and a port from 1 to 65535 (80 or 443 when it names
// none); a path and query go to the clients alone, and hold no space or control character.
#pragma once

#include <string>

#include "rtl/types.h"

namespace vrn {

struct TvrnLoadrunURL {
  // The URL as given, its scheme in lower case (what the clients are set to).
  std::string URL;
  bool TLS = false;
  // Without brackets.
  std::string Host;
  bool IPv6 = false;
  Integer Port = 0;
  // "ws[s]://host:port", the host in brackets when it is an IPv6 address: what a server serves.
  std::string ServerURL() const;
  // "host:port", the host in brackets when it is an IPv6 address.
  std::string Authority() const;
};

// aURL decoded; raises EArgumentException "Cannot decode url: <aURL> (<what is wrong>...)".
TvrnLoadrunURL DecodeLoadrunURL(const std::string& aURL);

}  // namespace vrn
