/*
 * Gates the inherited I/O calls on HasSession, asked afresh each time, so they begin to work once
 * a session exists.
 */
#include "client/tls_io_handler.h"

namespace vrn {

bool TvrnIdSSLIOHandlerSocketOpenSSL::HasSession() const {
  // The local shared_ptr keeps the socket alive while its session is tested.
  std::shared_ptr<TIdSSLSocket> socket = CurrentSocket();
  return socket && socket->Session();
}

Integer TvrnIdSSLIOHandlerSocketOpenSSL::CheckIOResult(Integer ALastResult) {
  return HasSession() ? TIdSSLIOHandlerSocketOpenSSL::CheckIOResult(ALastResult) : ALastResult;
}

bool TvrnIdSSLIOHandlerSocketOpenSSL::Readable(Integer AMSec) {
  if (HasSession() || PassThrough()) return TIdSSLIOHandlerSocketOpenSSL::Readable(AMSec);
  // AMSec is not waited out here, so a polling loop must pace itself.
  return false;
}

Integer TvrnIdSSLIOHandlerSocketOpenSSL::ReadThroughSSL(TIdBytes& ABuffer) {
  return HasSession() ? TIdSSLIOHandlerSocketOpenSSL::ReadThroughSSL(ABuffer) : -1;
}

}  // namespace vrn
