/*
 * Hands a token or an error to the application's handler, on the thread that calls and with this
 * component as sender; while no handler is assigned, the report is dropped.
 */
#include "auth/token_base.h"

namespace vrn {

void TvrnHTTPComponentClientAuthToken_Base::DoAuthTokenEvent(const std::string& TokenType, const std::string& Token,
                                                             const std::string& Data) {
  if (OnAuthToken) OnAuthToken(this, TokenType, Token, Data);
}

void TvrnHTTPComponentClientAuthToken_Base::DoAuthTokenErrorEvent(const std::string& Error,
                                                                  const std::string& ErrorDescription,
                                                                  const std::string& Data) {
  if (OnAuthTokenError) OnAuthTokenError(this, Error, ErrorDescription, Data);
}

}  // namespace vrn
