// A server that stops just as a connection's TLS handshake ends: the stop closes the
// connection's handler from its own thread while the connection's thread comes out of the
// handshake. The stop is prompted through a socket, which orders nothing between the two
// threads, so the race build sees every access they share that is not guarded.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/wait_until.h"
#include "tls_fixtures.h"

using namespace vrn;
using namespace vrn::test;

namespace {

TEST(TLSHandlerStop, AStopAsTheHandshakeEndsClosesTheConnection) {
  int prompt[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, prompt), 0);
  TTLSEchoServer server;
  server.Server->OnConnect = [&](TIdContext* AContext) {
    auto* io = static_cast<TIdSSLIOHandlerSocketBase*>(AContext->Connection()->IOHandler());
    io->SetPassThrough(false);
    // The handshake is over: the test stops the server now, and this thread waits for the
    // stop to close its handler.
    const char go = 1;
    (void)::send(prompt[0], &go, 1, MSG_NOSIGNAL);
    WaitUntil([io] { return !io->Opened(); }, 10000);
  };
  const Word port = server.Start();
  TTLSClient client;
  client.Connect(port);
  pollfd p{prompt[1], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server's handshake did not end";
  const uint64_t start = GetTickCount64();
  server.Server->SetActive(false);
  EXPECT_LT(GetTickCount64() - start, 10000u);
  EXPECT_EQ(server.Server->Contexts()->Count(), 0);
  ::close(prompt[0]);
  ::close(prompt[1]);
}

}  // namespace
