// The server's defaults, its option groups' defaults and copies, and the settings whose parts
// the server does not have yet.
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include <functional>

#include "server_fixture.h"

using namespace vrn;
using namespace vrn::test;

namespace {

// Pins how the option objects behave, mostly without starting anything: a group is built on its
// own or reached through a fixture's server, written, and read back through its accessors. Copies
// go through Assign, which must carry values over within a class and raise EConvertError for a
// foreign one. Only the last test activates the server, twice, and it swallows the failures so
// that it can look at the handler and scheduler chosen on the way. Each test builds its own
// objects, so their order does not matter.
TEST(ServerOptions, NewServerReportsItsDefaults) {
  TServerFixture f;
  TvrnWebSocketServer& s = *f.Server;
  EXPECT_EQ(s.Port(), 80);
  EXPECT_FALSE(s.SSL());
  EXPECT_FALSE(s.ThreadPool());
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Version(), "4.5.0");
  EXPECT_EQ(s.ThreadPoolOptions()->PoolSize, 32);
  EXPECT_EQ(s.ThreadPoolOptions()->MaxThreads, 0);
  // The single methods have switches of their own, apart from the group's: URL and session are on
  // here while the group as a whole, checked below, is off.
  EXPECT_TRUE(s.Authentication()->URL()->Enabled);
  EXPECT_TRUE(s.Authentication()->Session()->Enabled);
  EXPECT_FALSE(s.Authentication()->Basic()->Enabled);
  EXPECT_FALSE(s.Authentication()->Enabled);
  EXPECT_EQ(s.MaxReadBufferSize, 1024000);
  EXPECT_FALSE(s.UseNagle);
  EXPECT_EQ(s.ServerType, wsTCP);
  EXPECT_EQ(s.NotifyEvents(), neNoSync);
  EXPECT_EQ(s.IOHandlerOptions()->IOHandlerType, iohDefault);
  EXPECT_EQ(s.IOHandlerOptions()->IOCP()->IOCPThreads, 8);
  EXPECT_EQ(s.IOHandlerOptions()->IOCP()->TimeOut, 10000);
  EXPECT_EQ(s.IOHandlerOptions()->IOCP()->WorkOpThreads, 32);
  EXPECT_FALSE(s.LoadBalancer()->Enabled);
  EXPECT_FALSE(s.FallBack()->Flash()->Enabled);
  EXPECT_EQ(s.FallBack()->Flash()->Domain, "*");
  EXPECT_EQ(s.FallBack()->Flash()->Ports, "*");
  EXPECT_FALSE(s.FallBack()->ServerSentEvents()->Enabled);
  EXPECT_EQ(s.FallBack()->ServerSentEvents()->Retry, 3000);
  EXPECT_FALSE(s.HTTP2Options()->Enabled);
  EXPECT_EQ(s.QueueOptions()->Text()->Level, qmNone);
}

// The groups are built without a server, so the values come from their own constructors and not
// from anything a server sets afterwards.
TEST(ServerOptions, GroupDefaults) {
  TvrnWSOptionsServer o;
  EXPECT_EQ(o.ReadTimeOut(), 10);
  EXPECT_EQ(o.WriteTimeOut, 0);
  EXPECT_TRUE(o.JavascriptFiles);
  EXPECT_FALSE(o.HTMLFiles);
  EXPECT_TRUE(o.RaiseDisconnectExceptions);
  EXPECT_FALSE(o.ValidateUTF8);
  EXPECT_FALSE(o.CleanDisconnect);
  EXPECT_EQ(o.FragmentedMessages, frgOnlyBuffer);

  TvrnHTTP2ServerSettings h2;
  EXPECT_EQ(h2.HeaderTableSize, 4096);
  EXPECT_TRUE(h2.EnablePush);
  EXPECT_EQ(h2.MaxConcurrentStreams, 100);
  EXPECT_EQ(h2.InitialWindowSize, 65535);
  EXPECT_EQ(h2.MaxFrameSize, 16384);
  // This is 2^31 - 1, the largest value a signed 32-bit integer holds.
  EXPECT_EQ(h2.MaxHeaderListSize, 2147483647);
  EXPECT_FALSE(h2.EnableConnectProtocol);

  TvrnWSHTTP2Server_Options h2o;
  EXPECT_TRUE(h2o.AltSvc()->Enabled);
  EXPECT_FALSE(h2o.Events()->OnConnect);
  EXPECT_EQ(h2o.FragmentedData, h2fdOnlyBuffer);

  TvrnHTTPUploadFilesServer up;
  EXPECT_EQ(up.StreamType, pstMemoryStream);
  EXPECT_EQ(up.MinSize, 0);
  EXPECT_TRUE(up.RemoveBoundaries);

  TvrnWSLoadBalancerServer_Options lb;
  EXPECT_FALSE(lb.AutoRegisterBindings);
  EXPECT_EQ(lb.AutoRestart, 0);
  EXPECT_EQ(lb.Port, 0);
  EXPECT_EQ(lb.Bindings()->Count(), 0);
}

// The setter takes any number, but the getter has a floor of 1, so code that waits on the value
// never sees zero or a negative one.
TEST(ServerOptions, ReadTimeOutNeverReadsBelowOne) {
  for (Integer stored : {0, -5}) {
    TvrnWSOptionsServer o;
    o.SetReadTimeOut(stored);
    EXPECT_EQ(o.ReadTimeOut(), 1) << stored;
    // The second read shows that the first one left nothing behind that changes the answer.
    EXPECT_EQ(o.ReadTimeOut(), 1) << stored;
  }
}

// Each case fills a source, assigns it to a fresh destination and checks what came over.
struct TAssignCase {
  const char* Name;
  // The expectations inside do not throw or return a result; a failure is recorded by the test
  // framework and labelled with Name through the trace in the loop below.
  std::function<void()> Run;
};

TEST(ServerOptions, AssignCopiesItsFields) {
  const TAssignCase cases[] = {
      {"options, WriteTimeOut stays",
       [] {
         TvrnWSOptionsServer src, dst;
         // Where GroupDefaults pins a default, the source gets another value, for example
         // JavascriptFiles goes from true to false. A field that Assign forgot would keep its
         // default in the destination and fail.
         src.CleanDisconnect = true;
         src.FragmentedMessages = frgAll;
         src.HTMLFiles = true;
         src.JavascriptFiles = false;
         // Stored as 0, this must read as 1 in the destination. A fresh group reads 10, so the 1
         // shows both that the value was copied and that the floor still applies.
         src.SetReadTimeOut(0);
         src.WriteTimeOut = 77;
         src.RaiseDisconnectExceptions = false;
         src.ValidateUTF8 = true;
         src.MaxMessageSize = 3;
         src.MaxQueuedOutput = 4;
         // 5 is neither the source's 77 nor the default 0, so finding it afterwards proves that
         // Assign neither copied nor reset the field.
         dst.WriteTimeOut = 5;
         dst.Assign(&src);
         EXPECT_EQ(dst.MaxMessageSize, 3);
         EXPECT_EQ(dst.MaxQueuedOutput, 4);
         EXPECT_TRUE(dst.CleanDisconnect && dst.HTMLFiles && dst.ValidateUTF8);
         EXPECT_FALSE(dst.JavascriptFiles || dst.RaiseDisconnectExceptions);
         EXPECT_EQ(dst.FragmentedMessages, frgAll);
         EXPECT_EQ(dst.ReadTimeOut(), 1);
         EXPECT_EQ(dst.WriteTimeOut, 5);
       }},
      {"authentication",
       [] {
         TvrnWSAuthenticationServer_Options src, dst;
         src.Enabled = true;
         src.AllowNonAuth = true;
         src.AuthUsers()->Add("user=pass");
         src.URL()->Enabled = true;
         src.Session()->Enabled = true;
         src.Basic()->Enabled = true;
         // No objects lie behind these two addresses; they are only compared. Assign and the
         // destructors must treat them as plain values and not call through them. The addresses
         // differ, so mixing up the JWT and OAuth pointers would show.
         src.JWT()->JWT = reinterpret_cast<IvrnAuthTokenCheck*>(0x10);
         src.OAuth()->OAuth2 = reinterpret_cast<IvrnAuthTokenCheck*>(0x20);
         dst.Assign(&src);
         EXPECT_TRUE(dst.Enabled && dst.AllowNonAuth && dst.URL()->Enabled && dst.Session()->Enabled &&
                     dst.Basic()->Enabled);
         EXPECT_EQ(dst.AuthUsers()->Text(), src.AuthUsers()->Text());
         EXPECT_EQ(dst.JWT()->JWT, src.JWT()->JWT);
         EXPECT_EQ(dst.OAuth()->OAuth2, src.OAuth()->OAuth2);
       }},
      {"fallbacks",
       [] {
         TvrnWSFallBack_Options src, dst;
         src.Flash()->Enabled = true;
         src.Flash()->Domain = "d";
         src.Flash()->Ports = "843";
         src.ServerSentEvents()->Enabled = true;
         src.ServerSentEvents()->Retry = 7;
         dst.Assign(&src);
         EXPECT_TRUE(dst.Flash()->Enabled && dst.ServerSentEvents()->Enabled);
         EXPECT_EQ(dst.Flash()->Domain, "d");
         EXPECT_EQ(dst.Flash()->Ports, "843");
         EXPECT_EQ(dst.ServerSentEvents()->Retry, 7);
       }},
      {"HTTP/2",
       [] {
         TvrnWSHTTP2Server_Options src, dst;
         src.Enabled = true;
         src.FragmentedData = h2fdAll;
         // Alt-Svc is on by default, so it has to be switched off for the copy to be visible.
         src.AltSvc()->Enabled = false;
         src.Events()->OnConnect = true;
         src.Events()->OnDisconnect = true;
         src.Settings()->EnableConnectProtocol = true;
         src.Settings()->MaxFrameSize = 32768;
         dst.Assign(&src);
         EXPECT_TRUE(dst.Enabled && dst.Events()->OnConnect && dst.Events()->OnDisconnect &&
                     dst.Settings()->EnableConnectProtocol);
         EXPECT_FALSE(dst.AltSvc()->Enabled);
         EXPECT_EQ(dst.FragmentedData, h2fdAll);
         EXPECT_EQ(dst.Settings()->MaxFrameSize, 32768);
       }},
      {"uploads, security",
       [] {
         TvrnHTTPUploadFilesServer src, dst;
         src.StreamType = pstFileStream;
         src.MinSize = 9;
         src.RemoveBoundaries = false;
         src.SaveDirectory = "/tmp/x/";
         dst.Assign(&src);
         EXPECT_EQ(dst.StreamType, pstFileStream);
         EXPECT_EQ(dst.MinSize, 9);
         EXPECT_FALSE(dst.RemoveBoundaries);
         EXPECT_EQ(dst.SaveDirectory, "/tmp/x/");
         TvrnWSSecurity_Options s1, s2;
         s1.OriginsAllowed = "http://a*";
         s2.Assign(&s1);
         EXPECT_EQ(s2.OriginsAllowed, "http://a*");
       }},
      {"thread pool, I/O handler with its completion-port group",
       [] {
         TvrnWSThreadPool_Options p1, p2;
         p1.MaxThreads = 3;
         p1.PoolSize = 4;
         p2.Assign(&p1);
         EXPECT_EQ(p2.MaxThreads, 3);
         EXPECT_EQ(p2.PoolSize, 4);
         TvrnWSIOHandler_Options src, dst;
         src.IOHandlerType = iohIOCP;
         // Assigning the outer group must reach into the nested one. The three numbers differ from
         // each other and from the defaults (8, 10000, 32), so a field that is skipped or crossed
         // with another is caught.
         src.IOCP()->IOCPThreads = 2;
         src.IOCP()->TimeOut = 3;
         src.IOCP()->WorkOpThreads = 4;
         dst.Assign(&src);
         EXPECT_EQ(dst.IOHandlerType, iohIOCP);
         EXPECT_EQ(dst.IOCP()->IOCPThreads, 2);
         EXPECT_EQ(dst.IOCP()->TimeOut, 3);
         EXPECT_EQ(dst.IOCP()->WorkOpThreads, 4);
       }},
      {"binding",
       [] {
         TvrnWSBindings list;
         TvrnWSBinding* b = list.NewBinding("h", 8080, "p", true, "hash", ipV6, "MY");
         // This overload makes a second entry in the same list from an existing one; every field
         // given to the first is read back from the second.
         TvrnWSBinding* c = list.NewBinding(b);
         EXPECT_EQ(c->Host, "h");
         EXPECT_EQ(c->Port, 8080);
         EXPECT_EQ(c->Parameters, "p");
         EXPECT_TRUE(c->SSL);
         EXPECT_EQ(c->SSLHash, "hash");
         EXPECT_EQ(c->IPVersion, ipV6);
         EXPECT_EQ(c->SSLCertStoreName, "MY");
       }},
  };
  // A failed expectation does not stop the loop, so one run reports all the groups that copy
  // wrongly.
  for (const TAssignCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Run();
  }
}

// The security group serves as the source because it is unrelated to the three destinations. The
// message names the source's class first and the destination's second.
TEST(ServerOptions, AssignFromAnotherClassRaises) {
  struct TCase {
    TPersistent* Destination;
    const char* Text;
  };
  TvrnWSOptionsServer options;
  TvrnWSFallBack_Flash flash;
  TvrnWSIOHandler_Options io;
  TvrnWSLoadBalancerServer_Options lb, lb2;
  TvrnWSSecurity_Options security;
  const TCase cases[] = {
      {&options, "Cannot assign a TvrnWSSecurity_Options to a TvrnWSOptionsServer"},
      {&flash, "Cannot assign a TvrnWSSecurity_Options to a TvrnWSFallBack_Flash"},
      {&io, "Cannot assign a TvrnWSSecurity_Options to a TvrnWSIOHandler_Options"},
  };
  for (const TCase& c : cases) {
    EXPECT_RAISES(c.Destination->Assign(&security), EConvertError, c.Text);
  }
  // The load-balancer group has no copy of its own, not even from its own class.
  EXPECT_RAISES(lb.Assign(&lb2), EConvertError,
                "Cannot assign a TvrnWSLoadBalancerServer_Options to a TvrnWSLoadBalancerServer_Options");
}

// The port is written out even when it is the scheme's usual one, and the path gets exactly one
// slash at each end: "chat", "/chat" and "chat/" all give "/chat/", while an empty path gives a
// single "/".
TEST(ServerOptions, BindingURLs) {
  struct TCase {
    std::string Host;
    Integer Port;
    std::string Parameters;
    bool SSL;
    const char* URL;
  } cases[] = {
      {"+", 80, "ws", false, "http://+:80/ws/"},       {"127.0.0.1", 443, "", true, "https://127.0.0.1:443/"},
      {"h", 81, "/chat", false, "http://h:81/chat/"},  {"h", 81, "chat", false, "http://h:81/chat/"},
      {"h", 81, "chat/", true, "https://h:81/chat/"},
  };
  TvrnWSBindings list;
  // Entries must keep the order they were added in, since the next loop matches list index i with
  // cases[i].
  for (const TCase& c : cases) list.NewBinding(c.Host, c.Port, c.Parameters, c.SSL, "", ipV4, "");
  for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.GetURL(i), cases[i].URL);
  // With five entries this asks for index 5, one past the end: the answer is an empty string, not
  // an exception.
  EXPECT_EQ(list.GetURL(list.Count()), "");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(ServerOptions, SessionIDIsMadeOnceAndDiffersPerConnection) {
  TvrnWSConnectionAuthentication a, b;
  // Kept as a copy, so the later comparison is with the first value even if the accessor hands out
  // a reference.
  const std::string id = a.SessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(a.SessionID(), id);
  EXPECT_NE(b.SessionID(), id);
  // Having a session ID does not count as being authenticated; this is checked after the ID was
  // read.
  EXPECT_FALSE(a.Authenticated());
  EXPECT_EQ(a.AuthType(), authNone);
}

// Port 0 puts TLS on whichever port is asked about, here 80 and 443. Any other value limits it to
// that port, so 443 answers true for 443 and false for 80.
TEST(ServerOptions, QuerySSLPort) {
  TServerFixture f;
  struct TCase {
    Integer SSLPort;
    Integer Asked;
    bool SSL;
  } cases[] = {{0, 80, true}, {0, 443, true}, {443, 443, true}, {443, 80, false}};
  for (const TCase& c : cases) {
    // The same server is asked after each change, so the handler must read the setting at every
    // call and not remember an earlier one.
    f.Server->SSLOptions()->Port = c.SSLPort;
    // Starts false, so a true can only come from the handler.
    bool ssl = false;
    f.Server->OnServerQuerySSLPortEvent(c.Asked, ssl);
    EXPECT_EQ(ssl, c.SSL) << c.SSLPort << " " << c.Asked;
  }
}

// TLS goes with the I/O handler type of each activation: the completion-port variant of the
// TLS handler (with the engine's numbers and the completion-port scheduler), and back.
TEST(ServerOptions, TLSFollowsTheIOHandlerTypeAtEachActivation) {
  TServerFixture f;
  f.Server->SSLOptions()->CertFile = "vrn-test-none.pem";
  // Creates the handler at once, before any activation, as the next check relies on.
  f.Server->SetSSL(true);
  ASSERT_NE(dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(f.Server->HandlerSSL()), nullptr);
  // A cast to the plain class would also accept a class derived from it, so the completion-port
  // variant is ruled out separately.
  EXPECT_EQ(dynamic_cast<TvrnIdServerIOHandlerIOCPOpenSSL*>(f.Server->HandlerSSL()), nullptr);
  f.Server->IOHandlerOptions()->IOHandlerType = iohIOCP;
  f.Server->IOHandlerOptions()->IOCP()->IOCPThreads = 3;
  f.Server->IOHandlerOptions()->IOCP()->WorkOpThreads = 5;
  // No certificate: the start fails after the handler was chosen.
  try {
    f.Server->SetActive(true);
  } catch (const Exception&) {
  }
  // Fetched anew because the activation put another handler in place. This pointer in turn must
  // not be used after the second activation below.
  auto* iocp = dynamic_cast<TvrnIdServerIOHandlerIOCPOpenSSL*>(f.Server->HandlerSSL());
  ASSERT_NE(iocp, nullptr);
  EXPECT_EQ(iocp->IOCPThreads, 3);
  EXPECT_EQ(iocp->WorkOpThreads, 5);
  // The certificate file was set before the exchange, so the new handler has to receive the
  // server's TLS options too.
  EXPECT_EQ(iocp->SSLOptions()->CertFile, "vrn-test-none.pem");
  EXPECT_NE(dynamic_cast<TvrnIdSchedulerOfIOCP*>(f.Server->GetTCPServer()->Scheduler()), nullptr);
  // The completion-port handler refuses a thread-pool scheduler with an exception instead of
  // accepting one it cannot work with.
  EXPECT_RAISES(iocp->SetScheduler(Make<TIdSchedulerOfThreadPool>(f.Server.get())), EIdException,
                "Scheduler not a IOCP scheduler");
  f.Server->IOHandlerOptions()->IOHandlerType = iohDefault;
  try {
    f.Server->SetActive(true);
  } catch (const Exception&) {
  }
  EXPECT_EQ(dynamic_cast<TvrnIdServerIOHandlerIOCPOpenSSL*>(f.Server->HandlerSSL()), nullptr);
  EXPECT_NE(dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(f.Server->HandlerSSL()), nullptr);
  // The scheduler has to change back together with the handler, or the default handler would be
  // left paired with the completion-port one.
  EXPECT_EQ(dynamic_cast<TvrnIdSchedulerOfIOCP*>(f.Server->GetTCPServer()->Scheduler()), nullptr);
  // After the failed starts the server must still report itself as stopped.
  EXPECT_FALSE(f.Server->Active());
}

}  // namespace
