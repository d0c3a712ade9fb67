// The socket I/O handlers. TIdIOHandlerSocket binds an I/O handler to one TIdSocketHandle that
// it owns, carries the client-side bind settings and an optional transparent proxy, and fills
// the transport operations common to socket handlers. TIdIOHandlerStack, the default handler
// class of the process, resolves and connects (with an optional limit) and reads and writes
// through the binding; the TLS and completion-port handlers derive from these.
//
// A connect with a limit waits on the calling thread (a non-blocking connect and a poll), so
// the socket a time-out closes is never touched by a second thread. Connected may be asked
// from any thread: it looks at the socket without reading from it.
#pragma once

#include <memory>
#include <string>

#include "transport/io/io_handler.h"
#include "transport/io/proxy_base.h"
#include "transport/socket/socket_handle.h"

namespace vrn {

constexpr const char* RSConnectTimeout = "Connect timed out.";

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  explicit TIdIOHandlerSocket(TComponent* AOwner = nullptr) : TIdIOHandler(AOwner) {}
  ~TIdIOHandlerSocket() override;
  VRN_CLASSNAME(TIdIOHandlerSocket)

  // Resets the buffers, then resets (or creates) the binding and, when Host and Port are set,
  // establishes the connection.
  void Open() override;
  // Closes the binding's socket, then the base close (intercept told, write buffer emptied).
  void Close() override;
  // A socket is held and the base says connected, or unread input is left.
  bool Connected() override;
  void AfterAccept() override;
  // -1 becomes the stack's last error; 10053, 10054, 10058 and 10060 are returned, any other
  // error raises the stack's socket error.
  Integer CheckIOResult(Integer ALastResult) override;
  [[noreturn]] void RaiseIOError(Integer AError) override;
  // The binding's (TIdSocketHandle::SendsTimedOut).
  bool SendsTimedOut() override { return FBinding && FBinding->SendsTimedOut(); }
  // A missing file returns 0; with AEnableTransferFile and no write buffering the file goes
  // straight to the socket, past the intercept.
  Int64 WriteFile(const std::string& AFile, bool AEnableTransferFile = false) override;

  // A binding exists and holds a socket.
  bool BindingAllocated() const { return FBinding && FBinding->HandleAllocated(); }
  TIdSocketHandle* Binding() const { return FBinding.get(); }

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
  Word BoundPort() const { return FBoundPort; }
  void SetBoundPort(Word AValue) { FBoundPort = AValue; }
  Word BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(Word AValue) { FBoundPortMin = AValue; }
  Word BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(Word AValue) { FBoundPortMax = AValue; }
  Word DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(Word AValue) { FDefaultPort = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
  // The next three are read from and written through to the binding when one exists.
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);
  Integer LingerState() const;
  void SetLingerState(Integer AValue);
  // Never nil: without a proxy an implicit, disabled SOCKS proxy is created and owned.
  TIdCustomTransparentProxy* TransparentProxy() { return CurrentTransparentProxy(); }
  // An owned proxy is used as it is; an owner-less one is copied into an implicit proxy of its
  // class (the caller keeps the one it passed); nil drops the proxy.
  void SetTransparentProxy(TIdCustomTransparentProxy* AValue) { AssignTransparentProxy(AValue); }

  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  std::string CurrentDestination() override;
  // "host:port": the port text (trimmed, at most 255 characters) that is no number means
  // DefaultPort; without a colon nothing changes.
  void AssignDestination(const std::string& AValue) override;
  bool TransportAvailable() override { return BindingAllocated(); }

  // Allocates and binds the socket; descendants connect.
  virtual void EstablishConnection();
  virtual void DoBeforeBindEvent();
  virtual void DoAfterBindEvent();
  virtual void DoSocketAllocatedEvent();
  virtual TIdCustomTransparentProxy* CurrentTransparentProxy();
  virtual void AssignTransparentProxy(TIdCustomTransparentProxy* AValue);

  std::unique_ptr<TIdSocketHandle> FBinding;
  std::string FBoundIP;
  Word FBoundPort = 0;
  Word FBoundPortMin = 0;
  Word FBoundPortMax = 0;
  Word FDefaultPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  Integer FLingerState = -1;
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FImplicitTransparentProxy = false;

 private:
  // Drops the current proxy: frees an implicit one, unhooks another.
  void ReleaseTransparentProxy();
};

// The default I/O handler: resolves, connects and moves bytes through the binding.
class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  explicit TIdIOHandlerStack(TComponent* AOwner = nullptr) : TIdIOHandlerSocket(AOwner) { FSendFailsUnbound = true; }
  VRN_CLASSNAME(TIdIOHandlerStack)

  // Looks at the socket without taking anything from it (so it may be asked from any thread
  // without tearing the reader's byte stream); the peer's orderly end with nothing left unread
  // marks the handler closed. Then the socket form.
  bool Connected() override;
  // When the peer closed and a socket is still held: Close and report hsDisconnected. Raises
  // EIdConnClosedGracefully when disconnected, asked to, and (AIgnoreBuffer or nothing is
  // buffered).
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  bool Readable(Integer AMSec = IdTimeoutDefault) override;

 protected:
  // The bind half, then resolve, connect (ConnectTimeout above 0: with that limit, raising
  // EIdConnectTimeout "Connect timed out." and closing the handler when it runs out) and the
  // proxy tunnel.
  void EstablishConnection() override;
  Integer ReadDataFromSource(TIdBytes& VBuffer) override;
  // The read carries the limit itself (the socket's receive time-out, or a poll when 0), so a
  // read with a limit costs one system call. Only for this class itself: a descendant that
  // overrides ReadDataFromSource gets the base's readiness wait before it, unless it overrides
  // this as well. While the anti-freeze is in use the readiness wait keeps serving it too.
  Integer ReadDataFromSourceWithin(TIdBytes& VBuffer, Integer ATimeout) override;
  // Never raises for a failed send: returns -1 with the stack's last error set, so the write
  // loop can close the handler before it raises.
  Integer WriteDataToTarget(const TIdBytes& ABuffer, Integer AOffset, Integer ALength) override;
  // Only this class itself: a descendant (a TLS layer) sends otherwise.
  bool SendsStraight() override;
  Integer SendStraight(const uint8_t* AData, Integer ALength) override;
  bool ReceivesStraight() override;
  Integer ReceiveStraightWithin(uint8_t* VData, Integer ALength, Integer ATimeout) override;
};

}  // namespace vrn
