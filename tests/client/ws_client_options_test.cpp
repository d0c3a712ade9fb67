// The client component's settings: the URL writer, the defaults, the connection options with
// their "/" rule, the option groups' copies and the session reply reader.
#include <gtest/gtest.h>

#include "client_fixtures.h"

using namespace vrn;
using namespace vrn::test;

// Each row gets a fresh client, so a part that the URL fails to write cannot be hidden by what an
// earlier row left. With no port in the URL, `ws` gives 80, while `wss` and `tcps` give 443.
TEST(WSClientOptions, URLWriter) {
  struct {
    const char* URL;
    const char* Host;
    Integer Port;
    bool TLS;
    bool RFC6455;
    const char* Parameters;
  } cases[] = {
      {"ws://127.0.0.1:5450", "127.0.0.1", 5450, false, true, "/"},
      {"ws://example.com", "example.com", 80, false, true, "/"},
      {"wss://example.com", "example.com", 443, true, true, "/"},
      {"wss://example.com:8443/a", "example.com", 8443, true, true, "/a"},
      {"ws://h:81/chat/room?x=1&y=2", "h", 81, false, true, "/chat/room?x=1&y=2"},
      {"ws://h/?q", "h", 80, false, true, "/?q"},
      {"tcp://h:9000", "h", 9000, false, false, "/"},
      {"tcps://h", "h", 443, true, false, "/"},
  };
  for (const auto& c : cases) {
    // Checks in the loop do not stop the test, so the trace names the URL that a failure belongs
    // to.
    SCOPED_TRACE(c.URL);
    auto client = NewClient(c.URL);
    EXPECT_EQ(client->Host, c.Host);
    EXPECT_EQ(client->Port, c.Port);
    EXPECT_EQ(client->TLS, c.TLS);
    EXPECT_EQ(client->Specifications()->RFC6455, c.RFC6455);
    // The query stays with the path, and a URL without a path still yields "/".
    EXPECT_EQ(client->Options()->Parameters(), c.Parameters);
  }
  auto client = NewClient("ws://h:80");
  EXPECT_THROW(client->SetURL("ws://h:abc/x"), EConvertError);
  // A port the socket cannot hold is refused rather than wrapped to another one.
  EXPECT_THROW(client->SetURL("ws://h:70000/x"), EConvertError);
}

// No URL or property is written before the reads, so these are the values a caller gets by setting
// nothing. Changing one changes the behaviour of every such caller.
TEST(WSClientOptions, Defaults) {
  TOwned<TvrnWebSocketClient> client(Make<TvrnWebSocketClient>(nullptr));
  EXPECT_EQ(client->Port, 80);
  EXPECT_FALSE(client->TLS);
  EXPECT_EQ(client->ConnectTimeout, 0);
  EXPECT_EQ(client->ReadTimeout, -1);
  EXPECT_EQ(client->WriteTimeout, 0);
  EXPECT_FALSE(client->UseNagle);
  EXPECT_EQ(client->LingerState, -1);
  EXPECT_EQ(client->NotifyEvents(), neNoSync);
  EXPECT_FALSE(client->Active());
  EXPECT_FALSE(client->Proxy()->Enabled);
  EXPECT_EQ(client->Proxy()->Port, 8080);
  EXPECT_EQ(client->Proxy()->ProxyType, pxyHTTP);
  EXPECT_FALSE(client->Authentication()->Enabled);
  // The URL way is the only one enabled at the start, though the group itself is off.
  // LogBehindThrottle depends on this: it enables the group and Basic, yet also expects
  // "/vrn/auth/url/u/" in the request.
  EXPECT_TRUE(client->Authentication()->URL()->Enabled);
  EXPECT_FALSE(client->Authentication()->Session()->Enabled);
  EXPECT_FALSE(client->Authentication()->Basic()->Enabled);
  EXPECT_FALSE(client->Authentication()->Token()->Enabled);
  EXPECT_FALSE(client->LoadBalancer()->Enabled);
  EXPECT_FALSE(client->WatchDog()->Enabled);
  EXPECT_EQ(client->WatchDog()->Interval, 10);
  EXPECT_FALSE(client->HeartBeat()->Enabled);
  EXPECT_EQ(client->HeartBeat()->Interval, 300);
  EXPECT_EQ(client->HeartBeat()->Timeout, 0);
  EXPECT_EQ(client->QueueOptions()->Text()->Level, qmNone);
  EXPECT_EQ(client->Extensions()->Mode(), appClient);
  EXPECT_TRUE(client->Specifications()->RFC6455);
  EXPECT_FALSE(client->Specifications()->RFC8441);
  TvrnWSOptionsClient* options = client->Options();
  EXPECT_FALSE(options->CleanDisconnect);
  EXPECT_EQ(options->FragmentedMessages, frgOnlyBuffer);
  EXPECT_EQ(options->Origin, "");
  // The path is "/" even before any URL is set, so the request line has a target.
  EXPECT_EQ(options->Parameters(), "/");
  EXPECT_TRUE(options->RaiseDisconnectExceptions);
  EXPECT_FALSE(options->ValidateUTF8);
  EXPECT_EQ(client->Version(), "4.5.0");
  // The client never speaks Hixie-76, whatever is set.
  client->Specifications()->Drafts()->Hixie76 = true;
  EXPECT_FALSE(client->Specifications()->Drafts()->Hixie76);
}

// The setters take a pointer to the caller's group but must copy from it. The groups here are
// locals declared after the client and die before it, so a kept pointer would be left dangling.
TEST(WSClientOptions, OptionGroupsCopyIntoTheOwnedObjects) {
  TOwned<TvrnWebSocketClient> client(Make<TvrnWebSocketClient>(nullptr));
  TvrnWSOptionsClient options;
  options.SetParameters("chat");
  // This and the values below differ from those checked in Defaults, so a field that the copy
  // leaves out shows up as a mismatch.
  options.Origin = "http://o";
  options.CleanDisconnect = true;
  options.RaiseDisconnectExceptions = false;
  options.ValidateUTF8 = true;
  options.FragmentedMessages = frgAll;
  // Fetched before the copy, so that the identity of the object can be compared afterwards.
  TvrnWSOptionsClient* owned = client->Options();
  client->SetOptions(&options);
  // The owned object is filled, not replaced, which keeps pointers obtained earlier valid.
  EXPECT_EQ(client->Options(), owned);
  // "chat" was given without a slash; the "/" rule adds it.
  EXPECT_EQ(owned->Parameters(), "/chat");
  EXPECT_EQ(owned->Origin, "http://o");
  EXPECT_TRUE(owned->CleanDisconnect);
  EXPECT_FALSE(owned->RaiseDisconnectExceptions);
  EXPECT_TRUE(owned->ValidateUTF8);
  EXPECT_EQ(owned->FragmentedMessages, frgAll);
  TvrnWSProxy_Options proxy;
  // A group of another class is refused with an exception instead of being copied in part or
  // ignored.
  EXPECT_THROW(owned->Assign(&proxy), EConvertError);

  TvrnWSAuthenticationClient_Options auth;
  auth.Enabled = true;
  auth.User = "u";
  auth.Password = "p";
  // Turned off because it starts on; the nested groups have to be copied along with the outer
  // fields.
  auth.URL()->Enabled = false;
  auth.Basic()->Enabled = true;
  auth.Token()->Enabled = true;
  auth.Token()->AuthToken = "t";
  client->SetAuthentication(&auth);
  TvrnWSAuthenticationClient_Options* a = client->Authentication();
  EXPECT_TRUE(a->Enabled);
  EXPECT_EQ(a->User, "u");
  EXPECT_EQ(a->Password, "p");
  EXPECT_FALSE(a->URL()->Enabled);
  EXPECT_TRUE(a->Basic()->Enabled);
  EXPECT_TRUE(a->Token()->Enabled);
  EXPECT_EQ(a->Token()->AuthToken, "t");

  TvrnWSLoadBalancerClient_Options lb;
  lb.Enabled = true;
  lb.Host = "lb";
  lb.Port = 9;
  lb.Servers()->Add("ws://a:1");
  client->SetLoadBalancer(&lb);
  EXPECT_TRUE(client->LoadBalancer()->Enabled);
  EXPECT_EQ(client->LoadBalancer()->Host, "lb");
  EXPECT_EQ(client->LoadBalancer()->Port, 9);
  // Compared as text, since the client has a list of its own with equal contents.
  EXPECT_EQ(client->LoadBalancer()->Servers()->Text(), lb.Servers()->Text());
}

namespace {
// Adds no behaviour: the using-declarations make the base's session and token members callable
// from a test, without a server or a connection.
class TSessionClient : public TvrnWebSocketClient {
 public:
  using TvrnWebSocketClient::TvrnWebSocketClient;
  using TvrnWSClient::GetAuthSessionURL;
  using TvrnWSClient::OnAuthTokenErrorEvent;
  using TvrnWSClient::OnAuthTokenEvent;
  using TvrnWSClient::ReadAuthSessionResponse;
};
}  // namespace

TEST(WSClientOptions, SessionReplyAndURL) {
  TOwned<TSessionClient> client(Make<TSessionClient>(nullptr));
  client->SetURL("ws://h:81");
  client->Authentication()->User = "u";
  client->Authentication()->Password = "p";
  // The session is requested over plain HTTP at the same host and port, with user and password as
  // the last two path segments.
  EXPECT_EQ(client->GetAuthSessionURL(), "http://h:81/vrn/req/auth/session/u/p");
  // A reply needs three lines, ended by CRLF, CR or LF, and the first is the ID. The third may be
  // empty, as in the `id3` row. An empty first line fails and still clears the ID, whereas the two
  // lines of `id4` fail and leave it alone.
  struct {
    const char* Reply;
    bool Result;
    const char* ID;
  } cases[] = {
      {"id1\r\next\r\nproto\r\n", true, "id1"},
      {"id2\rext\rproto", true, "id2"},
      {"id3\next\n\n", true, "id3"},
      {"\r\next\r\nproto\r\n", false, ""},
      {"id4\r\next\r\n", false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    // A marker value tells an ID that was overwritten with an empty one from an ID that was not
    // touched.
    client->Authentication()->Session()->ID = "unchanged";
    TStringStream reply(c.Reply);
    EXPECT_EQ(client->ReadAuthSessionResponse(&reply), c.Result);
    EXPECT_EQ(client->Authentication()->Session()->ID, c.ID);
  }
}

// A token component's answers: a token is kept for the request; an empty one and an error are
// reported as exceptions without a connection.
TEST(WSClientOptions, TokenAnswers) {
  TOwned<TSessionClient> client(Make<TSessionClient>(nullptr));
  TClientEvents events;
  // Attached before the first answer, so an exception wrongly reported for the good token would be
  // recorded too.
  events.Attach(*client);
  client->OnAuthTokenEvent(nullptr, "Bearer", "abc", "");
  EXPECT_EQ(client->Authentication()->Token()->AuthName, "Bearer");
  EXPECT_EQ(client->Authentication()->Token()->AuthToken, "abc");
  client->OnAuthTokenEvent(nullptr, "Bearer", "", "");
  client->OnAuthTokenErrorEvent(nullptr, "JWT Error", "", "");
  // Comparing the whole list fixes the order and also shows that the good token reported nothing.
  EXPECT_EQ(events.ExceptionTexts(), (std::vector<std::string>{"OAuth Error Token is empty", "JWT Error"}));
  EXPECT_EQ(events.ExceptionsWithoutConnection, 2);
}
