// HTTP forwarding settings of one server connection: whether a request is passed on and to
// which address. Each connection owns one (Forward_HTTP, created on first use); the server's
// forward handler fills it before it forwards a request.
#pragma once

#include <mutex>
#include <string>

#include "engine/options.h"

namespace vrn {

class TvrnWSServerForwardBase : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSServerForwardBase)
  bool Enabled = false;
};

class TvrnWSServerForwardHTTP : public TvrnWSServerForwardBase {
 public:
  VRN_CLASSNAME(TvrnWSServerForwardHTTP)

  // The base address and the document (path) of the request to forward.
  std::string URL;
  std::string Document;
  // TLS settings of the forwarded request; created on first use, owned.
  TvrnTCPTLS_Options* TLSOptions();
  // URL followed directly by Document.
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::mutex FLock;
  TOwned<TvrnTCPTLS_Options> FTLSOptions;
};

}  // namespace vrn
