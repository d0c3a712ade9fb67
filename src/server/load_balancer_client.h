// TvrnWSLoadBalancerClient: the WebSocket client with which a server keeps its link to an
// external load balancer (upgrade path "/vrn@load_balancer_client"). It wraps the server's
// broadcasts and writes for connections it does not hold into the balancer's messages
// (client/load_balancer_messages.h), and turns what the balancer sends into four events.
//
// Ownership: the server owns it; it owns its four message objects (made on first use).
// Threads: the events run on the client's read thread (NotifyEvents neNoSync); sends come from
// any thread. Indexed locks keep each message object to one user: 0 text sends, 1 binary sends,
// 2 binary receives, 3 text receives; the connection's own lock keeps frames whole.
//
// A send reports whether the message left on a live link: with the link down nothing is sent
// and the caller learns it (false), instead of the message vanishing. Binary sends pack into a
// private copy, so the caller's stream is left as it was.
#pragma once

#include <functional>
#include <string>

#include "client/load_balancer_messages.h"
#include "client/ws_client.h"

namespace vrn {

constexpr const char* cvrnLoadBalancerClientPath = "/vrn@load_balancer_client";
constexpr const char* RSLBHandshakeTimeOut = "The load balancer did not answer the upgrade in time.";

using TOnWriteDataText = std::function<void(const std::string& aGuid, const std::string& aText)>;
using TOnWriteDataBinary = std::function<void(const std::string& aGuid, TStream* aStream)>;
using TOnBroadCastText =
    std::function<void(const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude)>;
using TOnBroadCastBinary = std::function<void(TStream* aStream, const std::string& aChannel,
                                              const std::string& aProtocol, const std::string& aExclude,
                                              const std::string& aInclude, Integer aSize, TwsStreaming aStreaming)>;

class TvrnWSLoadBalancerClient : public TvrnWSClient {
 public:
  // NotifyEvents neNoSync, the link's upgrade path.
  explicit TvrnWSLoadBalancerClient(TComponent* AOwner = nullptr);
  VRN_CLASSNAME(TvrnWSLoadBalancerClient)

  // Made on first use; owned.
  TvrnWSLoadBalancerMessage* MessageWriteText();
  TvrnWSLoadBalancerMessage* MessageReadText();
  TvrnWSLoadBalancerBinary* MessageWriteBinary();
  TvrnWSLoadBalancerBinary* MessageReadBinary();

  // A broadcast request (empty Guid) to the balancer. False when the link is down or the send
  // failed (reported through OnError); EConvertError for a header the format cannot carry.
  bool Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include);
  // aStream from position 0, packed into a copy; aSize and aStreaming stay local.
  bool Broadcast(TStream* aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, Integer aSize, TwsStreaming aStreaming);
  // A message for the connection aGuid of another server.
  using TvrnWSClient::WriteData;
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, TStream* aStream, Integer aSize, TwsStreaming aStreaming);
  // A plain text (the server's control messages) on the link; false as above.
  bool SendText(const std::string& aText);

  // How long the server's stop waits for the link to go (ms). A connect attempt (also each of
  // the watchdog's reconnects) is bounded by ConnectTimeout, 10000 ms here, TCP connect and
  // upgrade in all: a balancer that does not answer in time is dropped (reported with
  // RSLBHandshakeTimeOut), and the watchdog tries again.
  Integer DisconnectWaitTimeOut = 5000;

  TOnWriteDataText OnWriteDataText;
  TOnWriteDataBinary OnWriteDataBinary;
  TOnBroadCastText OnBroadCastText;
  TOnBroadCastBinary OnBroadCastBinary;

 protected:
  // The balancer's messages become the four events instead of OnMessage, OnBinary and
  // OnFragmented.
  void OnClientMessageEvent(TvrnWSConnection* aConnection, const std::string& aText) override;
  void OnClientBinaryEvent(TvrnWSConnection* aConnection, TMemoryStream& aData) override;
  void OnClientFragmentedEvent(TvrnWSConnection* aConnection, TMemoryStream& aData, TOpcode aOpCode,
                               bool aContinuation) override;
  // Every pass of the read thread: the upgrade's deadline.
  void OnClientThread(TvrnWSCustomClient* aClient) override;
  // The client's own upgrade deadline reports the link's text.
  std::string UpgradeTimeOutText(const TvrnWSConnectionClientPtr&) override { return RSLBHandshakeTimeOut; }

 private:
  void ReadText(const std::string& aText);
  void ReadBinary(TStream& aData);
  // Sends aData (position 0) as one binary message; false as for the text.
  bool SendBinary(TStream* aData);
  // Runs aWrite on the link's connection when it is up; false when it is not or the write
  // failed (reported to OnError).
  bool SendOnLink(const std::function<void(TvrnWSConnectionClient&)>& aWrite);
  // The text of the write message that aFill fills in (from a cleared message).
  std::string PackText(const std::function<void(TvrnWSLoadBalancerMessage&)>& aFill);
  // Sends the binary write message that aFill fills in, packed with a copy of aStream.
  bool SendPackedBinary(TStream* aStream, const std::function<void(TvrnWSLoadBalancerBinary&)>& aFill);

  TOwned<TvrnWSLoadBalancerMessage> FMessageWriteText;
  TOwned<TvrnWSLoadBalancerMessage> FMessageReadText;
  TOwned<TvrnWSLoadBalancerBinary> FMessageWriteBinary;
  TOwned<TvrnWSLoadBalancerBinary> FMessageReadBinary;
  std::mutex FMessagesLock;
  // The connection whose upgrade is awaited and since when (monotonic ms); read thread only.
  std::string FUpgrading;
  uint64_t FUpgradingSince = 0;
};

}  // namespace vrn
