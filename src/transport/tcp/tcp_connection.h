// TIdTCPConnection: one TCP connection as protocol code sees it. It holds an I/O handler (its
// own when ManagedIOHandler is set: it frees that one when it is replaced or when the connection
// goes), optionally an intercept, reports status and work, disconnects in an orderly way, and
// offers the line-command helpers of text protocols (send a command line, read a multi-line
// numbered reply, check its code). A TCP server creates one per accepted socket; a context owns
// it. The connection takes no lock of its own: its users serialise access.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "transport/io/intercept.h"
#include "transport/io/io_handler.h"
#include "transport/io/io_handler_socket.h"
#include "transport/text/reply.h"

namespace vrn {

constexpr const char* RSIOHandlerCannotChange = "Cannot change a connected IOHandler.";
constexpr const char* RSInterceptIsDifferent = "The IOHandler already has a different Intercept assigned";

// Raises an exception of one class with the given message (for example &EIdException::Toss).
using TClassIdException = void (*)(const std::string& AMessage);

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* AOwner = nullptr) : TIdComponent(AOwner) {}
  ~TIdTCPConnection() override;
  VRN_CLASSNAME(TIdTCPConnection)
  // Closes the handler and lets it go (freed when managed).
  void BeforeDestruction() override;

  // The handler's Connected; false without one.
  virtual bool Connected();
  void Disconnect() { Disconnect(true); }
  // With ANotifyPeer and a live connection, DisconnectNotifyPeer first (its errors swallowed);
  // then, when the handler is opened: hsDisconnecting, the handler's Close, OnDisconnected,
  // hsDisconnected. A connection whose handler is not opened does nothing.
  virtual void Disconnect(bool ANotifyPeer);
  // Makes the coming close of the socket a drained one (transport/socket/socket_drain.h), for
  // a connection ended with a last word the peer must read (an error reply, a GOAWAY) while it
  // may still be sending. Nothing without a socket.
  void DrainOnClose();
  // The handler's CheckForDisconnect(ARaise, False); without a handler EIdException
  // "Not Connected" when asked to raise.
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);
  // A new managed handler: the registry's default class for nil, else the registry's class of
  // ABaseType. Refused with EIdException "Cannot change a connected IOHandler." while connected.
  void CreateIOHandler(TIdIOHandlerClass ABaseType = nullptr);

  // Line commands. The handler is required (EIdNotConnected "Not Connected" without one).
  // Numeric allowed codes: an empty list (or a negative single code) accepts any code; a code
  // not allowed raises the reply's error (EIdReplyRFCError with the code and text).
  virtual int16_t SendCmd(const std::string& AOut, const std::vector<int16_t>& AResponse,
                          const IIdTextEncodingPtr& AEncoding = nullptr);
  // A braced list of codes lands here rather than on the text form.
  int16_t SendCmd(const std::string& AOut, std::initializer_list<int16_t> AResponse,
                  const IIdTextEncodingPtr& AEncoding = nullptr) {
    return SendCmd(AOut, std::vector<int16_t>(AResponse), AEncoding);
  }
  int16_t SendCmd(const std::string& AOut, int16_t AResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
  std::string SendCmd(const std::string& AOut, const std::string& AResponse,
                      const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses,
                              const IIdTextEncodingPtr& AEncoding = nullptr);
  int16_t GetResponse(std::initializer_list<int16_t> AAllowedResponses, const IIdTextEncodingPtr& AEncoding = nullptr) {
    return GetResponse(std::vector<int16_t>(AAllowedResponses), AEncoding);
  }
  int16_t GetResponse(int16_t AAllowedResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
  // The text form compares the code without regard to case; an empty text accepts any.
  virtual std::string GetResponse(const std::string& AAllowedResponse, const IIdTextEncodingPtr& AEncoding = nullptr);
  // Reads reply lines (empty lines skipped, a time-out raises) until the reply class's end
  // marker; they become LastCmdResult.
  virtual void GetInternalResponse(const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);
  virtual std::string CheckResponse(const std::string& AResponse, const std::string& AAllowedResponse);
  [[noreturn]] virtual void RaiseExceptionForLastCmdResult();
  // A new exception of AException's class whose message is LastCmdResult's text.
  [[noreturn]] virtual void RaiseExceptionForLastCmdResult(TClassIdException AException);
  // Inside one write buffer: every line with its first "=" made ": ", then an empty line.
  void WriteHeader(TStrings* AHeader);
  // The handler's WriteRFCStrings with the terminating "." line.
  void WriteRFCStrings(TStrings* AStrings);

  TIdIOHandler* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TIdIOHandler* AValue) { AssignIOHandler(AValue); }
  bool ManagedIOHandler() const { return FManagedIOHandler; }
  void SetManagedIOHandler(bool AValue) { FManagedIOHandler = AValue; }
  // The handler when it is a socket handler, else nil.
  TIdIOHandlerSocket* Socket() const { return FSocket; }
  TIdConnectionIntercept* Intercept() { return CurrentIntercept(); }
  void SetIntercept(TIdConnectionIntercept* AValue) { AssignIntercept(AValue); }
  TIdReply* Greeting() const { return FGreeting.get(); }
  // Copies AValue into the owned greeting.
  void SetGreeting(const TIdReply* AValue) { FGreeting->Assign(AValue); }
  TIdReply* LastCmdResult() const { return FLastCmdResult.get(); }

  TNotifyEvent OnDisconnected;

 protected:
  // Creates Greeting and LastCmdResult of the DefaultReplyClass.
  void PrepareComponent() override;
  // A destroyed intercept is forgotten; a destroyed handler clears IOHandler, Socket and the
  // managed flag.
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  virtual void DoDisconnectedEvent();
  virtual TIdConnectionIntercept* CurrentIntercept();
  virtual TIdReplyClass DefaultReplyClass();
  // Raises EIdException "The IOHandler already has a different Intercept assigned" when the
  // handler carries another intercept.
  virtual void AssignIntercept(TIdConnectionIntercept* AValue);
  // Frees a managed previous handler; the new one reports its work through the connection and
  // takes the connection's intercept.
  virtual void AssignIOHandler(TIdIOHandler* AValue);
  // May rewrite a command line before it is sent.
  virtual void AdjustCmd(std::string& ACmd) { (void)ACmd; }
  // A protocol's goodbye before the connection closes.
  virtual void DisconnectNotifyPeer() {}
  // The handler, or EIdNotConnected "Not Connected".
  TIdIOHandler* RequiredIOHandler() const;
  // Sends one command line (after AdjustCmd).
  void WriteCmd(const std::string& AOut, const IIdTextEncodingPtr& AEncoding);

  TIdReplyClass FReplyClass;

 private:
  TIdIOHandler* FIOHandler = nullptr;
  TIdIOHandlerSocket* FSocket = nullptr;
  bool FManagedIOHandler = false;
  TIdConnectionIntercept* FIntercept = nullptr;
  TOwned<TIdReply> FGreeting;
  TOwned<TIdReply> FLastCmdResult;
};

}  // namespace vrn
