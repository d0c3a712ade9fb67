// The messages a WebSocket server and an external load balancer exchange over the server's
// link (TvrnWSLoadBalancerClient), and the binding a client asks the balancer for:
//
// - TvrnWSLoadBalancerMessage: text with a JSON header, "%.3d" header length + header + text;
//   an empty "guid" is a broadcast, otherwise the text is for that one connection.
// - TvrnWSLoadBalancerBinary: binary data behind a connection Guid, "%.10d" length + Guid + data.
// - TvrnWSLoadBalancerClientConnection, TvrnWSLoadBalancerServerBinding and
//   TvrnWSLoadBalancerServerData: the server's JSON control messages.
//
// They live with the client because both the server's link (a client) and the client's binding
// lookup use them. String members are always written quoted and escaped, so a channel name or
// the line breaks of a channel list can neither break the JSON nor add members; a value without
// special characters goes out as it is. The header length counts UTF-16 code units, as the
// balancer's side counts them; a written header is ASCII (escaped), so there it is the byte
// count. Each object is used by one thread at a time.
#pragma once

#include <string>

#include "engine/ws_types.h"
#include "rtl/classes.h"
#include "rtl/streams.h"

namespace vrn {

constexpr const char* cvrnLBMethodClientConnection = "vrn@lb@client@connection";
constexpr const char* cvrnLBMethodServerBinding = "vrn@lb@server@binding";
constexpr const char* cvrnLBMethodServerData = "vrn@lb@server@data";
constexpr const char* cvrnLBServerReady = "vrn@lb@server@ready";
// The path a client asks the balancer for a binding on.
constexpr const char* cvrnLBClientGetBinding = "vrn@lb@client@get@binding";
// What a header longer than three digits can say cannot be read back.
constexpr const char* RSLBHeaderTooLong = "Load-balancer message header of %d characters is too long.";

// The JSON text of aText as a quoted, escaped string.
std::string LBQuotedString(const std::string& aText);
// The number of UTF-16 code units of UTF-8 aText (an invalid byte counts one).
Integer UTF16Length(const std::string& aText);
// The byte offset in UTF-8 aText after aUnits UTF-16 code units (the whole text when shorter).
size_t UTF16UnitsToBytes(const std::string& aText, size_t aFrom, Integer aUnits);

class TvrnWSLoadBalancerMessage : public TComponent {
 public:
  using TComponent::TComponent;
  VRN_CLASSNAME(TvrnWSLoadBalancerMessage)

  void Clear();
  // Raises EConvertError when the header reaches 1000 characters.
  std::string Write();
  // Raises EConvertError when the first three characters are no number; a header that does not
  // parse leaves the members empty.
  void Read(const std::string& aMessage);

  std::string Guid, Channel, Protocol, Include, Exclude, Text;
};

class TvrnWSLoadBalancerBinary : public TComponent {
 public:
  using TComponent::TComponent;
  VRN_CLASSNAME(TvrnWSLoadBalancerBinary)

  void Clear();
  // Rewrites aData in place: length + Guid + the former content; position 0.
  void Write(TMemoryStream& aData);
  // Takes the Guid off aStream (ten bytes that are no number leave it as it is); raises
  // EReadError for a stream shorter than the ten digits.
  void Read(TMemoryStream& aStream);

  std::string Guid, Channel, Protocol, Include, Exclude;
  Integer Size = 0;
  TwsStreaming Streaming = stmNone;
};

class TvrnWSLoadBalancerClientConnection : public TComponent {
 public:
  using TComponent::TComponent;
  VRN_CLASSNAME(TvrnWSLoadBalancerClientConnection)
  void Assign(const TPersistent* Source) override;

  void Clear();
  std::string Write();
  void Read(const std::string& aMessage);

  bool Active = false;
  std::string Guid, IP, Channel, Protocol;
};

class TvrnWSLoadBalancerServerBinding : public TComponent {
 public:
  using TComponent::TComponent;
  VRN_CLASSNAME(TvrnWSLoadBalancerServerBinding)
  void Assign(const TPersistent* Source) override;

  void Clear();
  std::string Write();
  void Read(const std::string& aMessage);

  std::string Host;
  Integer Port = 0;
  bool SSL = false;
};

class TvrnWSLoadBalancerServerData : public TComponent {
 public:
  using TComponent::TComponent;
  VRN_CLASSNAME(TvrnWSLoadBalancerServerData)
  void Assign(const TPersistent* Source) override;

  void Clear();
  std::string Write();
  void Read(const std::string& aMessage);

  std::string Guid;
};

}  // namespace vrn
