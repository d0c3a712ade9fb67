#include "engine/ws_protocol.h"

namespace vrn {

bool TvrnWSProtocol::DoRawMessage(TvrnWSConnection* Connection, const std::string& aText) {
  bool handled = false;
  if (OnRawMessage) OnRawMessage(Connection, aText, handled);
  return handled;
}

bool TvrnWSAPI::IsAPIMessage(const std::string& aText) {
  (void)aText;
  return false;
}

}  // namespace vrn
