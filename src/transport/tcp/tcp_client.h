// The TCP client: host, port, bind and time-out settings that it writes through to its I/O
// handler, and the Connect sequence. Without a handler of its own it makes one of the default
// class at Connect (owned and managed by the client) and lets it go again when the connect
// fails, so a failed Connect leaves no half-open socket behind and may simply be repeated.
// The WebSocket client's and the HTTP client's TCP clients derive from these classes.
#pragma once

#include <string>

#include "transport/tcp/tcp_connection.h"

namespace vrn {

constexpr const char* RSAlreadyConnected = "Already connected.";
constexpr const char* RSHostRequired = "A Host is required";
constexpr const char* RSPortRequired = "A Port is required";

class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  explicit TIdTCPClientCustom(TComponent* AOwner = nullptr) : TIdTCPConnection(AOwner) {}
  VRN_CLASSNAME(TIdTCPClientCustom)

  // Raises EIdAlreadyConnected "Already connected.", EIdHostRequired "A Host is required" or
  // EIdPortRequired "A Port is required" before anything else; then copies the settings to
  // the handler and opens it (bind, resolve, connect, proxy tunnel), tells the intercept chain
  // and fires OnConnected. Any failure closes the handler (and drops an implicit one).
  virtual void Connect();
  void Connect(const std::string& AHost);
  void Connect(const std::string& AHost, Word APort);
  // Connect, then everything until the peer closes; disconnects in every case.
  virtual std::string ConnectAndGetAll();

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { AssignHost(AValue); }
  Word Port() const { return FPort; }
  void SetPort(Word AValue) { AssignPort(AValue); }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { AssignIPVersion(AValue); }
  Integer ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(Integer AValue);
  // Read back from the handler when there is one.
  Integer ReadTimeout() const;
  void SetReadTimeout(Integer AValue);
  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue);
  Word BoundPort() const { return FBoundPort; }
  void SetBoundPort(Word AValue);
  Word BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(Word AValue);
  Word BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(Word AValue);
  // Read back from the socket handler when there is one.
  TIdReuseSocket ReuseSocket() const;
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);
  Integer LingerState() const { return FLingerState; }
  void SetLingerState(Integer AValue);
  // "host:port" given to the handler's Destination at Connect (Host and Port still win).
  const std::string& Destination() const { return FDestination; }
  void SetDestination(const std::string& AValue) { FDestination = AValue; }
  // Kept for descendant protocols.
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }

  // Copied to the socket handler with the other settings.
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;
  // Fired as the last step of Connect, on the connecting thread.
  TNotifyEvent OnConnected;

 protected:
  void PrepareComponent() override;
  // The inherited assignment, then the client's settings are copied onto the new handler.
  void AssignIOHandler(TIdIOHandler* AValue) override;
  virtual void DoConnectedEvent();
  // An instance of the registry's default class, owned by the client.
  virtual TIdIOHandler* CreateDefaultIOHandler();
  virtual void AssignHost(const std::string& AValue);
  virtual void AssignPort(Word AValue);
  virtual void AssignIPVersion(TIdIPVersion AValue);

  std::string FHost;
  Word FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  Integer FConnectTimeout = 0;
  Integer FReadTimeout = IdTimeoutDefault;
  std::string FBoundIP;
  Word FBoundPort = 0;
  Word FBoundPortMin = 0;
  Word FBoundPortMax = 0;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  Integer FLingerState = -1;
  std::string FDestination;
  std::string FUsername;
  std::string FPassword;

 private:
  // Copies the settings (not the destination) onto the handler.
  void CopySettings(TIdIOHandler* AHandler);
};

class TIdTCPClient : public TIdTCPClientCustom {
 public:
  explicit TIdTCPClient(TComponent* AOwner = nullptr) : TIdTCPClientCustom(AOwner) {}
  VRN_CLASSNAME(TIdTCPClient)
};

}  // namespace vrn
