// The load balancer's wire messages: the text message with its length-prefixed JSON header, the
// binary message behind a Guid, and the three control messages, as tables of wire texts.
#include <gtest/gtest.h>

#include "client/load_balancer_messages.h"
#include "common/expect_raises.h"

using namespace vrn;
using namespace vrn::test;

namespace {

std::string StreamText(TMemoryStream& aStream) {
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

void SetText(TMemoryStream& aStream, const std::string& aText) {
  aStream.Clear();
  aStream.WriteBuffer(aText.data(), static_cast<int64_t>(aText.size()));
  aStream.SetPosition(0);
}

TEST(LoadBalancerMessage, WritesLengthHeaderAndText) {
  struct TCase {
    const char* Name;
    std::string Guid, Channel, Text;
    std::string Wire;
  };
  const TCase cases[] = {
      {"to one connection", "A1", "", "hello",
       "066{\"guid\":\"A1\",\"channel\":\"\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}hello"},
      // The payload is carried as it is, JSON and leading digits included.
      {"payload that looks like a header", "", "", "007{\"a\":1}",
       "064{\"guid\":\"\",\"channel\":\"\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}007{\"a\":1}"},
      // A channel list with line breaks and quotes cannot break the header or add members.
      {"escaped members", "", "a\"b\r\n", "x",
       "072{\"guid\":\"\",\"channel\":\"a\\\"b\\r\\n\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TvrnWSLoadBalancerMessage out(nullptr);
    out.Guid = c.Guid;
    out.Channel = c.Channel;
    out.Text = c.Text;
    EXPECT_EQ(out.Write(), c.Wire);
    TvrnWSLoadBalancerMessage in(nullptr);
    in.Read(c.Wire);
    EXPECT_EQ(in.Guid, c.Guid);
    EXPECT_EQ(in.Channel, c.Channel);
    EXPECT_EQ(in.Protocol, "");
    EXPECT_EQ(in.Text, c.Text);
  }
}

TEST(LoadBalancerMessage, ReadsWhatPeersWrite) {
  TvrnWSLoadBalancerMessage in(nullptr);
  // Members in another order, include and exclude lists.
  in.Read("062{\"exclude\":\"E1,E2\",\"include\":\"I1\",\"protocol\":\"chat\",\"guid\":\"\"}payload");
  EXPECT_EQ(in.Guid, "");
  EXPECT_EQ(in.Protocol, "chat");
  EXPECT_EQ(in.Include, "I1");
  EXPECT_EQ(in.Exclude, "E1,E2");
  EXPECT_EQ(in.Text, "payload");
  // The length counts UTF-16 code units: "é" is one (two bytes), an emoji two (four bytes).
  const std::string header = "{\"channel\":\"\xC3\xA9\xF0\x9F\x98\x80\"}";
  ASSERT_EQ(UTF16Length(header), 17);
  in.Read("017" + header + "rest");
  EXPECT_EQ(in.Channel, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(in.Text, "rest");
  // A header that is no JSON leaves the members empty; the text after it is still the text.
  in.Read("003abctext");
  EXPECT_EQ(in.Guid, "");
  EXPECT_EQ(in.Text, "text");
  // A length beyond the message: all of it is the header.
  in.Read("090{}");
  EXPECT_EQ(in.Text, "");
}

TEST(LoadBalancerMessage, RefusesWhatItCannotCarry) {
  TvrnWSLoadBalancerMessage in(nullptr);
  EXPECT_RAISES(in.Read("ab1{}"), EConvertError, "'ab1' is not a valid integer value");
  EXPECT_RAISES(in.Read(""), EConvertError, "'' is not a valid integer value");
  // Three digits say at most 999: a longer header raises instead of going out unreadable.
  TvrnWSLoadBalancerMessage out(nullptr);
  out.Include = std::string(935, 'G');
  EXPECT_EQ(out.Write().substr(0, 3), "999");
  out.Include += "G";
  EXPECT_RAISES(out.Write(), EConvertError, "Load-balancer message header of 1000 characters is too long.");
  // Escaped characters count as written.
  out.Include = std::string(160, '\x01');
  EXPECT_RAISES(out.Write(), EConvertError, "Load-balancer message header of 1024 characters is too long.");
}

TEST(LoadBalancerBinary, GuidBeforeTheData) {
  TMemoryStream data;
  TvrnWSLoadBalancerBinary message(nullptr);
  // A broadcast: ten zero digits, then the data.
  SetText(data, std::string("\x01\x02", 2));
  message.Write(data);
  EXPECT_EQ(StreamText(data), std::string("0000000000\x01\x02", 12));
  EXPECT_EQ(data.Position(), 0);
  message.Guid = "X";
  message.Read(data);
  EXPECT_EQ(message.Guid, "");
  EXPECT_EQ(StreamText(data), std::string("\x01\x02", 2));

  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  message.Guid = guid;
  SetText(data, "payload");
  message.Write(data);
  EXPECT_EQ(StreamText(data), "0000000032" + guid + "payload");
  message.Clear();
  message.Read(data);
  EXPECT_EQ(message.Guid, guid);
  EXPECT_EQ(StreamText(data), "payload");
  EXPECT_EQ(data.Position(), 0);

  // Ten bytes that are no number: no Guid, the stream as it was.
  SetText(data, "00000000x1rest");
  message.Read(data);
  EXPECT_EQ(message.Guid, "");
  EXPECT_EQ(StreamText(data), "00000000x1rest");
  // Shorter than the digits, or than the length they give.
  SetText(data, "000");
  EXPECT_RAISES(message.Read(data), EReadError, "Stream read error");
  SetText(data, "0000000099abc");
  EXPECT_RAISES(message.Read(data), EReadError, "Stream read error");
  EXPECT_EQ(StreamText(data), "0000000099abc");
}

TEST(LoadBalancerControl, WireTextsAndReaders) {
  TvrnWSLoadBalancerClientConnection connection(nullptr);
  connection.Active = true;
  connection.Guid = "G1";
  connection.IP = "127.0.0.1";
  connection.Channel = "news\r\nsport\r\n";
  connection.Protocol = "chat";
  EXPECT_EQ(connection.Write(),
            "{\"method\":\"vrn@lb@client@connection\",\"active\":true,\"guid\":\"G1\",\"ip\":\"127.0.0.1\","
            "\"channel\":\"news\\r\\nsport\\r\\n\",\"protocol\":\"chat\"}");
  TvrnWSLoadBalancerClientConnection back(nullptr);
  back.Read(connection.Write());
  EXPECT_TRUE(back.Active);
  EXPECT_EQ(back.Channel, connection.Channel);
  TvrnWSLoadBalancerClientConnection copy(nullptr);
  copy.Assign(&back);
  EXPECT_EQ(copy.Write(), connection.Write());

  TvrnWSLoadBalancerServerBinding binding(nullptr);
  binding.Host = "10.0.0.5";
  binding.Port = 8443;
  binding.SSL = true;
  EXPECT_EQ(binding.Write(), "{\"method\":\"vrn@lb@server@binding\",\"host\":\"10.0.0.5\",\"port\":8443,\"ssl\":true}");
  // A member that is missing (or JSON that does not parse) reads as '', 0, false.
  binding.Read("{\"method\":\"vrn@lb@server@binding\",\"host\":\"h\"}");
  EXPECT_EQ(binding.Host, "h");
  EXPECT_EQ(binding.Port, 0);
  EXPECT_FALSE(binding.SSL);
  binding.Read("not json");
  EXPECT_EQ(binding.Host, "");

  TvrnWSLoadBalancerServerData data(nullptr);
  data.Guid = "S1";
  EXPECT_EQ(data.Write(), "{\"method\":\"vrn@lb@server@data\",\"guid\":\"S1\"}");
  // A value that would open an object or array stays a string.
  data.Guid = "{\"x\":1}";
  TvrnWSLoadBalancerServerData read(nullptr);
  read.Read(data.Write());
  EXPECT_EQ(read.Guid, "{\"x\":1}");

  // Assign takes only its own class.
  EXPECT_RAISES(binding.Assign(&data), EConvertError,
                "Cannot assign a TvrnWSLoadBalancerServerData to a TvrnWSLoadBalancerServerBinding");
}

}  // namespace
