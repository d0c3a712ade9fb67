// The HTTP forwarding settings of a server connection.
#include <gtest/gtest.h>

#include <thread>

#include "tcp_link.h"

using namespace vrn;
using namespace vrn::test;

TEST(WSForward, ForwardURLJoinsURLAndDocumentAsTheyAre) {
  TOwned<TvrnWSServerForwardHTTP> forward(Make<TvrnWSServerForwardHTTP>());
  EXPECT_FALSE(forward->Enabled);
  EXPECT_EQ(forward->GetForwardURL(), "");
  forward->URL = "http://backend:8080";
  forward->Document = "/api/items?id=1";
  EXPECT_EQ(forward->GetForwardURL(), "http://backend:8080/api/items?id=1");
  forward->URL = "http://backend/";
  forward->Document = "/x";
  EXPECT_EQ(forward->GetForwardURL(), "http://backend//x");
  TvrnTCPTLS_Options* tls = forward->TLSOptions();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(forward->TLSOptions(), tls);
}

// Each connection owns one, made on first use, also when two threads ask first at once.
TEST(WSForward, ConnectionMakesItsSettingsOnce) {
  TTCPTestConnectionPtr connection = MakeShared<TTCPTestConnection>(true);
  TvrnWSServerForwardHTTP* seen[2] = {};
  std::thread other([&] { seen[0] = connection->Forward_HTTP(); });
  seen[1] = connection->Forward_HTTP();
  other.join();
  ASSERT_NE(seen[1], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_FALSE(seen[1]->Enabled);
}
