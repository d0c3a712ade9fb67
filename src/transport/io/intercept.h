// Intercepts: links of a filter chain that an I/O handler passes every received and sent chunk
// through, and that hear when the connection opens and closes. Traffic logs and the throttler
// are intercepts. A link is not owned by the handler or by the link before it; a destroyed link
// is forgotten by whoever pointed at it. TIdServerIntercept is the factory through which a
// server makes one intercept per accepted connection.
#pragma once

#include <functional>

#include "transport/core/base_component.h"
#include "transport/core/bytes.h"
#include "transport/core/exceptions.h"

namespace vrn {

VRN_EXCEPTION(EIdInterceptCircularLink, EIdException)

constexpr const char* RSInterceptCircularLink = "%s: Circular links are not allowed";

class TIdConnectionIntercept;
using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
using TIdInterceptStreamEvent = std::function<void(TIdConnectionIntercept* ASender, TIdBytes& ABuffer)>;

// With A.Intercept = B: outgoing bytes pass A, then B; incoming bytes pass B, then A (the link
// nearest the wire is the last of the chain). A descendant overrides the four operations and
// calls the inherited one to keep the chain and the events working.
class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  explicit TIdConnectionIntercept(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  VRN_CLASSNAME(TIdConnectionIntercept)

  // Stores the connection, fires OnConnect, then tells the next link.
  virtual void Connect(TComponent* AConnection);
  // Tells the next link first, then fires OnDisconnect and forgets the connection.
  virtual void Disconnect();
  // The next link first, then OnReceive.
  virtual void Receive(TIdBytes& VBuffer);
  // OnSend first, then the next link with the (possibly replaced) bytes.
  virtual void Send(TIdBytes& VBuffer);

  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  // Raises EIdInterceptCircularLink "%s: Circular links are not allowed" when the chain
  // would lead back here.
  void SetIntercept(TIdConnectionIntercept* AValue);
  TComponent* Connection() const { return FConnection; }
  bool IsClient() const { return FIsClient; }

  TObject* Data = nullptr;  // free use by the application; not owned
  TIdInterceptNotifyEvent OnConnect;
  TIdInterceptNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  bool FIsClient = true;

 private:
  TIdConnectionIntercept* FIntercept = nullptr;
  TComponent* FConnection = nullptr;
};

// Makes the intercept of each connection a server accepts.
class TIdServerIntercept : public TIdBaseComponent {
 public:
  explicit TIdServerIntercept(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}
  VRN_CLASSNAME(TIdServerIntercept)
  virtual void Init() = 0;
  // The intercept for a newly accepted connection.
  virtual TIdConnectionIntercept* Accept(TComponent* AConnection) = 0;
};

}  // namespace vrn
