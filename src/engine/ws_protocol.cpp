/*
 * Passes raw texts and HTTP posts for a subprotocol to the application's callbacks; without a
 * callback a text stays unhandled and a post gets an empty reply.
 */
#include "engine/ws_protocol.h"

namespace vrn {

bool TvrnWSProtocol::DoRawMessage(TvrnWSConnection* Connection, const std::string& aText) {
  bool handled = false;
  if (OnRawMessage) OnRawMessage(Connection, aText, handled);
  return handled;
}

std::string TvrnWSProtocol::DoHTTPRequest(TvrnWSConnection* Connection, const std::string& aParams,
                                          const std::string& aBody) {
  std::string response;
  if (OnHTTPRequest) OnHTTPRequest(Connection, aParams, aBody, response);
  return response;
}

bool TvrnWSAPI::IsAPIMessage(const std::string& aText) {
  (void)aText;
  return false;
}

}  // namespace vrn
