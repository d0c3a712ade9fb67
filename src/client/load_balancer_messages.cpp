/*
 * Turns load-balancer messages into text and back, writing the JSON by hand and reading it through
 * TvrnJSON. A text message is three decimal digits, a JSON header of that many UTF-16 code units,
 * then the payload as it stands. A control message is one JSON object whose "method" member tells
 * its kind; Read does not check that member, so the caller must have chosen the matching class.
 * Reading JSON overwrites the fields even when members are missing, so nothing of an earlier
 * message remains in them.
 */
#include "client/load_balancer_messages.h"

#include "engine/json/json.h"
#include "engine/pack_helpers.h"
#include "rtl/sysutils.h"

namespace vrn {

namespace {

// The header can say at most three digits.
constexpr Integer cMaxHeaderLength = 999;

// A parsed JSON object; empty when the text does not parse.
std::shared_ptr<TvrnJSON> ParseJSON(const std::string& aText) {
  auto json = std::make_shared<TvrnJSON>();
  // An array is emptied like a failed parse, so callers can look up members without testing the
  // result.
  if (!json->Read(aText) || json->IsArray()) json->Clear();
  return json;
}

IvrnObjectJSONPtr Member(const TvrnJSON& aJSON, const char* aName) { return aJSON.GetNode(aName); }

// A missing member reads as '', 0 or false; so does one whose value does not convert.
std::string StringMember(const TvrnJSON& aJSON, const char* aName) {
  IvrnObjectJSONPtr m = Member(aJSON, aName);
  if (!m) return {};
  if (m->JSONType() == vrnJSONString) return JSONStringValue(m->Value().AsString());
  // Null is caught before AsString and reads like a missing member.
  if (m->JSONType() == vrnJSONNull) return {};
  return m->Value().AsString();
}

Integer IntegerMember(const TvrnJSON& aJSON, const char* aName) {
  IvrnObjectJSONPtr m = Member(aJSON, aName);
  if (!m) return 0;
  try {
    // A number sent in quotes is accepted too: "8080" gives 8080.
    if (m->JSONType() == vrnJSONString) return TvrnJSONValue(JSONStringValue(m->Value().AsString())).AsInteger();
    return m->Value().AsInteger();
  } catch (const Exception&) {
    return 0;
  }
}

bool BooleanMember(const TvrnJSON& aJSON, const char* aName) {
  IvrnObjectJSONPtr m = Member(aJSON, aName);
  if (!m) return false;
  try {
    return m->Value().AsBoolean();
  } catch (const Exception&) {
    return false;
  }
}

// Only the value is escaped; the name goes in as it is and must need no escaping.
std::string Pair(const char* aName, const std::string& aValue) {
  return "\"" + std::string(aName) + "\":" + LBQuotedString(aValue);
}

std::string Pair(const char* aName, bool aValue) {
  return "\"" + std::string(aName) + "\":" + (aValue ? "true" : "false");
}

std::string Pair(const char* aName, Integer aValue) { return "\"" + std::string(aName) + "\":" + IntToStr(aValue); }

}  // namespace

std::string LBQuotedString(const std::string& aText) { return "\"" + EscapeJSONString(aText) + "\""; }

// Counts the UTF-16 units the UTF-8 text would take without converting it. A four-byte sequence
// needs a surrogate pair and counts 2, the others 1: "a", a two-byte letter and a four-byte emoji
// are 7 bytes but 4 units.
Integer UTF16Length(const std::string& aText) {
  size_t end = aText.size();
  Integer units = 0;
  for (size_t i = 0; i < end;) {
    const auto c = static_cast<unsigned char>(aText[i]);
    // The lead byte's top bits give the sequence length: 110 for two bytes, 1110 for three, 11110
    // for four. A stray continuation byte counts as one unit of its own.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is counted byte by byte, so the index never passes
    // the end.
    if (i + n > end) n = 1;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

// The inverse step: the byte offset reached after aUnits units from aFrom, or the text's size if
// it ends sooner. The sequence rules must stay the same as in UTF16Length, or Read would cut the
// header elsewhere than Write measured it. A character is never split: 1 unit into a four-byte
// emoji gives an offset 4 bytes on.
size_t UTF16UnitsToBytes(const std::string& aText, size_t aFrom, Integer aUnits) {
  size_t i = aFrom;
  Integer units = 0;
  while (i < aText.size() && units < aUnits) {
    const auto c = static_cast<unsigned char>(aText[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > aText.size()) n = 1;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return i;
}

// ---------------------------------------------------------------------------------------------
// Text message
// ---------------------------------------------------------------------------------------------

void TvrnWSLoadBalancerMessage::Clear() {
  Guid.clear();
  Channel.clear();
  Protocol.clear();
  Include.clear();
  Exclude.clear();
  Text.clear();
}

std::string TvrnWSLoadBalancerMessage::Write() {
  const std::string header = "{" + Pair("guid", Guid) + "," + Pair("channel", Channel) + "," +
                             Pair("protocol", Protocol) + "," + Pair("include", Include) + "," +
                             Pair("exclude", Exclude) + "}";
  // Measured after escaping, on the header alone. With all five members empty it is 64 units, so
  // the message starts with "064".
  const Integer length = UTF16Length(header);
  // A fourth digit would be read as the start of the header, so a longer one is refused instead of
  // being written.
  if (length > cMaxHeaderLength) throw EConvertError(Format(RSLBHeaderTooLong, {length}));
  return Format("%.3d", {length}) + header + Text;
}

void TvrnWSLoadBalancerMessage::Read(const std::string& aMessage) {
  const Integer length = StrToInt(Copy(aMessage, 1, 3));
  // A message shorter than three bytes would make substr throw; with "12" both start and end are
  // 2, and header and text come out empty.
  const size_t start = std::min<size_t>(3, aMessage.size());
  // A negative number counts as 0. For "064", an ASCII header of 64 units and "hi", start is 3,
  // end is 67 and Text becomes "hi".
  const size_t end = UTF16UnitsToBytes(aMessage, start, std::max<Integer>(length, 0));
  // A header that does not parse leaves the five names empty, yet Text is still taken from behind
  // it.
  std::shared_ptr<TvrnJSON> json = ParseJSON(aMessage.substr(start, end - start));
  Guid = StringMember(*json, "guid");
  Channel = StringMember(*json, "channel");
  Protocol = StringMember(*json, "protocol");
  Include = StringMember(*json, "include");
  Exclude = StringMember(*json, "exclude");
  Text = aMessage.substr(end);
}

// ---------------------------------------------------------------------------------------------
// Binary message
// ---------------------------------------------------------------------------------------------

void TvrnWSLoadBalancerBinary::Clear() {
  Guid.clear();
  Channel.clear();
  Protocol.clear();
  Include.clear();
  Exclude.clear();
  Size = 0;
  Streaming = stmNone;
}

void TvrnWSLoadBalancerBinary::Write(TMemoryStream& aData) { PackTextWithStream(Guid, &aData); }

void TvrnWSLoadBalancerBinary::Read(TMemoryStream& aStream) {
  // Unpacking starts at the first byte, wherever the caller left the position.
  aStream.SetPosition(0);
  UnpackTextWithStream(&aStream, Guid);
}

// ---------------------------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------------------------

void TvrnWSLoadBalancerClientConnection::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSLoadBalancerClientConnection*>(Source)) {
    Active = src->Active;
    Guid = src->Guid;
    IP = src->IP;
    Channel = src->Channel;
    Protocol = src->Protocol;
    return;
  }
  TComponent::Assign(Source);
}

void TvrnWSLoadBalancerClientConnection::Clear() {
  Active = false;
  Guid.clear();
  IP.clear();
  Channel.clear();
  Protocol.clear();
}

std::string TvrnWSLoadBalancerClientConnection::Write() {
  // The method name is wrapped in std::string because a bare character pointer would convert to
  // bool first and choose the overload that writes true or false.
  return "{" + Pair("method", std::string(cvrnLBMethodClientConnection)) + "," + Pair("active", Active) + "," +
         Pair("guid", Guid) + "," + Pair("ip", IP) + "," + Pair("channel", Channel) + "," + Pair("protocol", Protocol) +
         "}";
}

void TvrnWSLoadBalancerClientConnection::Read(const std::string& aMessage) {
  std::shared_ptr<TvrnJSON> json = ParseJSON(aMessage);
  Active = BooleanMember(*json, "active");
  Guid = StringMember(*json, "guid");
  IP = StringMember(*json, "ip");
  Channel = StringMember(*json, "channel");
  Protocol = StringMember(*json, "protocol");
}

void TvrnWSLoadBalancerServerBinding::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSLoadBalancerServerBinding*>(Source)) {
    Port = src->Port;
    Host = src->Host;
    SSL = src->SSL;
    return;
  }
  TComponent::Assign(Source);
}

void TvrnWSLoadBalancerServerBinding::Clear() {
  Host.clear();
  Port = 0;
  SSL = false;
}

std::string TvrnWSLoadBalancerServerBinding::Write() {
  return "{" + Pair("method", std::string(cvrnLBMethodServerBinding)) + "," + Pair("host", Host) + "," +
         Pair("port", Port) + "," + Pair("ssl", SSL) + "}";
}

// A text that does not parse as an object gives an empty Host, Port 0 and SSL false.
void TvrnWSLoadBalancerServerBinding::Read(const std::string& aMessage) {
  std::shared_ptr<TvrnJSON> json = ParseJSON(aMessage);
  Host = StringMember(*json, "host");
  Port = IntegerMember(*json, "port");
  SSL = BooleanMember(*json, "ssl");
}

void TvrnWSLoadBalancerServerData::Assign(const TPersistent* Source) {
  if (auto* src = dynamic_cast<const TvrnWSLoadBalancerServerData*>(Source)) {
    Guid = src->Guid;
    return;
  }
  TComponent::Assign(Source);
}

void TvrnWSLoadBalancerServerData::Clear() { Guid.clear(); }

std::string TvrnWSLoadBalancerServerData::Write() {
  return "{" + Pair("method", std::string(cvrnLBMethodServerData)) + "," + Pair("guid", Guid) + "}";
}

// Guid is emptied, not kept, when the text has no such member.
void TvrnWSLoadBalancerServerData::Read(const std::string& aMessage) {
  std::shared_ptr<TvrnJSON> json = ParseJSON(aMessage);
  Guid = StringMember(*json, "guid");
}

}  // namespace vrn
