// Intercept chains on a loopback connection: every byte passes each link in both directions in
// chain order, a link may rewrite what it sends, circular chains are refused and a destroyed
// link is forgotten.
#include <gtest/gtest.h>

#include "rtl/strings.h"
#include "transport/io/intercept.h"
#include "transport/loopback_fixture.h"

using namespace vrn;

namespace {

using InterceptTest = vrn::test::LoopbackTest;

TEST_F(InterceptTest, InterceptsSeeEveryByteInBothDirections) {
  std::vector<std::string> log;
  TOwned<TIdConnectionIntercept> a(Make<TIdConnectionIntercept>(nullptr));
  TOwned<TIdConnectionIntercept> b(Make<TIdConnectionIntercept>(nullptr));
  auto record = [&log](const char* AName) {
    return [&log, AName](TIdConnectionIntercept*, TIdBytes& ABuffer) {
      log.push_back(std::string(AName) + ":" + std::string(ABuffer.begin(), ABuffer.end()));
    };
  };
  a->OnSend = [&log](TIdConnectionIntercept*, TIdBytes& ABuffer) {
    log.push_back("a:" + std::string(ABuffer.begin(), ABuffer.end()));
    for (auto& c : ABuffer) c = static_cast<Byte>(UpCase(static_cast<char>(c)));
  };
  b->OnSend = record("b");
  a->OnReceive = record("a");
  b->OnReceive = record("b");
  a->OnDisconnect = [&log](TIdConnectionIntercept*) { log.push_back("a:closed"); };
  b->OnDisconnect = [&log](TIdConnectionIntercept*) { log.push_back("b:closed"); };
  a->SetIntercept(b.get());
  EXPECT_THROW(b->SetIntercept(a.get()), EIdInterceptCircularLink);
  try {
    a->SetIntercept(a.get());
  } catch (const EIdInterceptCircularLink& e) {
    EXPECT_EQ(e.Message(), "TIdConnectionIntercept: Circular links are not allowed");
  }
  Client->SetIntercept(a.get());

  Client->Write("hello");
  EXPECT_EQ(PeerReceive(), "HELLO");
  PeerSend("world");
  EXPECT_EQ(Client->ReadString(5), "world");
  Client->Close();
  EXPECT_EQ(log, (std::vector<std::string>{"a:hello", "b:HELLO", "b:world", "a:world", "b:closed", "a:closed"}));

  b.reset();  // a destroyed link is forgotten
  EXPECT_EQ(a->Intercept(), nullptr);
  a.reset();
  EXPECT_EQ(Client->Intercept(), nullptr);
}

}  // namespace
