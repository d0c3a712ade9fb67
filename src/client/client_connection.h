// The client side of one WebSocket connection.
//
// - TvrnWSConnectionClient: created by TvrnWSClient once TCP is up; DoInitialize binds it to the
//   TCP client and writes the RFC 6455 upgrade request (a raw TCP connection is enabled at
//   once); DoHandshake, run by the read step on the TCP client's read thread, checks the 101
//   reply, settles subprotocol and extensions and enables the connection. From then on the
//   engine's frame reader and writer carry messages. Held by shared_ptr like every connection.
// - TvrnWSHandShakeClient: the parsed reply lines.
//
// Handshake failures raise on the read thread: TvrnWSException "Error Decoding Header: Upgrade"
// (an Upgrade or Connection line missing or wrong), "Handshake Error: Invalid Accept Key",
// "Protocol not supported %s.", and a plain Exception "Error Decoding Header: Switching
// Protocols [<status line>]" for a status other than 101.
#pragma once

#include <atomic>
#include <string>

#include "client/client_options.h"
#include "engine/handshake.h"
#include "engine/ws_connection_tcp.h"
#include "transport/text/header_list.h"

namespace vrn {

constexpr const char* RSErrorDecodingSwitchingProtocols = "Error Decoding Header: Switching Protocols";
constexpr const char* RSHandshakeInvalidAcceptKey = "Handshake Error: Invalid Accept Key";
constexpr const char* RSProtocolNotSupported = "Protocol not supported %s.";
constexpr const char* RSExtensionNotOffered = "Extension not offered %s.";
constexpr const char* RSRFC8441NotEnabled = "Error reading Frame Settings: connect is not enabled.";
constexpr const char* RSRFC8441Status = "Error reading Frame Headers: status <> 200";

// The most lines a handshake reply may have: a peer that never ends its header does not make
// the client hold it all.
constexpr Integer cvrnMaxReplyLines = 1000;

// aHost as a URL's or a Host header's host: an IPv6 literal goes in brackets (RFC 3986 3.2.2).
std::string URLHost(const std::string& aHost);

// Where the wait for a server's close frame stands (see ScanCloseReply).
struct TvrnCloseReplyScan {
  // Payload bytes of a skipped frame still to come.
  UInt64 Skip = 0;
  // The close frame has come, with Code when it had one (else 0).
  bool Closed = false;
  Integer Code = 0;
};

// Goes through what a server sent after our close frame (RFC 6455 frames, the server's own
// unmasked ones, or masked ones all the same): frames before its close frame are skipped, the
// close frame's code is kept. Returns how many of the aSize bytes at aData it used up; a frame
// head that has not all come is left for the next call. Stops at the close frame.
Integer ScanCloseReply(const Byte* aData, Integer aSize, TvrnCloseReplyScan& aScan);

class TvrnWSHandShakeClient : public TvrnWSHandshake {
 public:
  // Parses aHeaders (the reply lines, status line first); raises as the file comment says.
  TvrnWSHandShakeClient(TIdTCPConnection* aConnection, TIdHeaderList* aHeaders);
  VRN_CLASSNAME(TvrnWSHandShakeClient)

  const std::string& Accept() const { return FAccept; }

 private:
  std::string FAccept;
};

class TvrnWSConnectionClient : public TvrnWSConnection_Net {
 public:
  TvrnWSConnectionClient();
  VRN_CLASSNAME(TvrnWSConnectionClient)

  // The server's host name and port as the TCP client was given them (for the Host header).
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  // The port the client connected to (also through a proxy, where the peer is the proxy).
  Integer Port() override { return FServerPort; }
  void SetPort(Integer aValue) { FServerPort = aValue; }
  // Own copies of the component's options and authentication options.
  TvrnWSOptionsClient* Options() const { return FOptions.get(); }
  TvrnWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
  // Options.Parameters.
  std::string URL() override { return FOptions->Parameters(); }
  // The subprotocols the request offers, as comma text. Protocol stays empty until the reply
  // names the one chosen: events of a connection with a Protocol go to the protocol objects
  // that serve it, and a list of names is served by none, so a failed handshake would reach
  // nobody.
  std::string OfferedProtocols;
  // The protocol ALPN chose on the TLS session, through either TLS handler ('' without TLS or
  // without a choice).
  std::string ALPNProtocol();
  // The Sec-WebSocket-Key of the request, and the parsed reply (nullptr until it came).
  const std::string& Key() const { return FKey; }
  TvrnWSHandShakeClient* Handshake() const { return FHandshake.get(); }

  // Binds the connection to aConnection (TCP and TLS up) and, for the WebSocket transports,
  // writes the upgrade request; trpTCP is enabled at once.
  void DoInitialize(TIdTCPConnection* aConnection);
  // Reads and checks the server's reply (read thread).
  void DoHandshake() override;
  // OnBeforeDisconnect first (once per connection), then the inherited step.
  void DoClose(Integer aCloseCode) override;
  void DoCloseConnection(const std::string& aMessage, Integer aCloseCode) override;
  void CloseReceived() override;
  void DisconnectOnError() override;

  // The calling thread is inside this connection's close sequence, where the transport is
  // dropped under the connection's lock.
  bool ClosingOnThisThread() const;
  // The TCP client reported its end from inside the close sequence or the connection's read:
  // OnTransportDown fires once the sequence is over (its locks let go), on the same thread,
  // before the close call returns; inside the read, or when the sequence ends in an error
  // there, once the reader has reported that error (ReportTransportDown).
  void DeferTransportDown() { FTransportDown.store(true); }
  // Fires an OnTransportDown that waits (see DeferTransportDown), outside any close sequence.
  void ReportTransportDown();
  // After our close frame, with the read thread stopped: reads what the server sends until its
  // close frame (whose code becomes CloseCode) or the end of the link, at most aTimeOut ms
  // (RFC 6455 7.1.1: the server ends the TCP connection); 0 or less: no wait. True when the
  // close or the end came.
  bool AwaitCloseReply(Integer aTimeOut);

  // The server's HTTP/2 frames of an RFC 8441 connect, as far as they have come: its SETTINGS
  // must allow the extended CONNECT (then the CONNECT goes out on stream 1), and its HEADERS
  // answer with 200, which enables the connection. Raises "Error reading Frame Settings:
  // connect is not enabled." and "Error reading Frame Headers: status <> 200".
  virtual void DoReadRFC8441Reply();
  // Fills HeadersResponse with the extended CONNECT header list and raises OnHandshake.
  virtual void DoWriteRFC8441Connect();
  // Activates the extensions of the reply; one the request did not offer raises
  // "Extension not offered %s." (the connection fails).
  virtual void ApplyReplyExtensions();

  // The handshake succeeded.
  TNotifyEvent OnEnabled;
  // Fired once, before the connection closes.
  TNotifyEvent OnBeforeDisconnect;
  // See DeferTransportDown.
  TNotifyEvent OnTransportDown;

 protected:
  // The server's SETTINGS (answered by the session first), then the extended CONNECT.
  void OnHTTP2ReadFrameSettingsEvent(TvrnHTTP2_Frame_Base* aFrame) override;
  // The request lines, in order, into HeadersResponse (OnHandshake may change them); then
  // written in one send.
  void WriteUpgradeRequest();
  // The Authorization lines that the authentication options ask for.
  void AddAuthorizationLines(TStrings* aHeaders);

 private:
  void FireBeforeDisconnect();
  // Runs a close step marked as this thread's close sequence, then a deferred OnTransportDown.
  template <class F>
  void RunClosing(F aStep);
  // A new Sec-WebSocket-Key: 16 random bytes, each 0..254, in base64.
  static std::string NewKey();

  std::string FHost;
  Integer FServerPort = 0;
  TOwned<TvrnWSOptionsClient> FOptions;
  TOwned<TvrnWSAuthenticationClient_Options> FAuthentication;
  std::atomic<bool> FBeforeDisconnect{false};
  std::atomic<bool> FTransportDown{false};
  std::string FKey;
  TOwned<TvrnWSHandShakeClient> FHandshake;
  // The extension names the request offered, lower case, one per line.
  TStringList FOffered;
};

using TvrnWSConnectionClientPtr = std::shared_ptr<TvrnWSConnectionClient>;

}  // namespace vrn
