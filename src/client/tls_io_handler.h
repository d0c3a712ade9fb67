// TvrnIdSSLIOHandlerSocketOpenSSL: the OpenSSL handler the WebSocket client connects through.
// It touches nothing of OpenSSL before its session exists, so the client's read thread may poll
// a handler whose connect is still under way (or failed) without meeting a half-made session.
#pragma once

#include "tls/ssl_io_handler.h"

namespace vrn {

class TvrnIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
 public:
  explicit TvrnIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr) : TIdSSLIOHandlerSocketOpenSSL(AOwner) {}
  VRN_CLASSNAME(TvrnIdSSLIOHandlerSocketOpenSSL)

  // Without a session: the result unchanged.
  Integer CheckIOResult(Integer ALastResult) override;
  // Without a session: the socket test in the clear, false at once otherwise.
  bool Readable(Integer AMSec = IdTimeoutDefault) override;

 protected:
  // Without a session: -1.
  Integer ReadThroughSSL(TIdBytes& ABuffer) override;

 private:
  bool HasSession() const;
};

}  // namespace vrn
