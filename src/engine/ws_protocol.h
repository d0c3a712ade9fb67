// The objects a WebSocket component routes connection events to instead of raising its own:
//
// - TvrnWSProtocol: a subprotocol object; it receives the events of every connection that
//   negotiated its subprotocol and dispatches them by its own NotifyEvents. Created by the
//   application (not owned by the component it is registered on) or by the component itself,
//   by name.
// - TvrnWSAPI: the one object per component that speaks an application protocol over plain
//   connections. Owned by the application.
#pragma once

#include <functional>
#include <string>

#include "engine/ws_component_base.h"

namespace vrn {

enum TwsProtocolMessage : uint8_t { msgText, msgBinary, msgTextBinary };

// Offered a raw text before the protocol's own processing; set Handled to take it.
using TvrnWSRawMessageEvent =
    std::function<void(TvrnWSConnection* Connection, const std::string& Text, bool& Handled)>;

// (Connection, the path after the protocol's name, the body, var the reply): a post addressed to
// a subprotocol object over HTTP.
using TvrnWSProtocolHTTPRequestEvent = std::function<void(TvrnWSConnection* Connection, const std::string& aParams,
                                                          const std::string& aBody, std::string& aResponse)>;

class TvrnWSComponent;

class TvrnWSProtocol : public TvrnWSComponent_Base {
 public:
  explicit TvrnWSProtocol(TComponent* AOwner = nullptr) : TvrnWSComponent_Base(AOwner) {}
  VRN_CLASSNAME(TvrnWSProtocol)

  // The subprotocol name, or a comma list of names.
  const std::string& Protocol() const { return FProtocol; }
  // Optional prefix: the object also answers to Guid + "." + a name of Protocol.
  std::string Guid;
  TwsProtocolMessage MsgType = msgText;
  TvrnWSRawMessageEvent OnRawMessage;
  TvrnWSProtocolHTTPRequestEvent OnHTTPRequest;

  // Whether OnRawMessage took aText.
  virtual bool DoRawMessage(TvrnWSConnection* Connection, const std::string& aText);
  // A post "/vrn/protocol/<name>/<aParams>" for this object, on the posting connection's
  // thread: the text the server answers with 200 (OnHTTPRequest's; empty without a handler).
  // What it raises ends the post without a reply and reaches the server's OnError.
  virtual std::string DoHTTPRequest(TvrnWSConnection* Connection, const std::string& aParams,
                                    const std::string& aBody);

 protected:
  // Set by the application's subclasses or by the component that creates the object by name.
  void SetProtocol(const std::string& aValue) { FProtocol = aValue; }

 private:
  friend class TvrnWSComponent;
  std::string FProtocol;
};

class TvrnWSAPI : public TvrnWSComponent_Base {
 public:
  explicit TvrnWSAPI(TComponent* AOwner = nullptr) : TvrnWSComponent_Base(AOwner) {}
  VRN_CLASSNAME(TvrnWSAPI)

  // False: the API object takes every event of plain connections; true: the component raises
  // its own events too.
  bool RawMessages = false;
  // Whether a received text belongs to the API (then the component does not raise OnMessage
  // for it while RawMessages is true).
  virtual bool IsAPIMessage(const std::string& aText);
};

}  // namespace vrn
