// A loopback connection for I/O handler tests: a TIdIOHandlerStack under test, connected to a
// raw socket handle that plays the peer. Every read of the handler ends within five seconds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/core/base_component.h"
#include "transport/io/io_handler_socket.h"

namespace vrn::test {

using THandle = std::unique_ptr<TIdSocketHandle>;

// A socket handle bound to 127.0.0.1 on a port the kernel chooses; listening when ABacklog is
// above 0 (a bound handle that does not listen refuses connects).
inline THandle BoundHandle(Integer ABacklog = 5, Word APort = 0) {
  THandle h(Make<TIdSocketHandle>(nullptr));
  h->AllocateSocket();
  h->SetBinding("127.0.0.1", APort);
  h->Bind();
  if (ABacklog > 0) h->Listen(ABacklog);
  return h;
}

// An anti-freeze for the waits that give it turns: counts them, and runs OnTurn (with the
// turn's number, from 1) in each. It is in use on the main thread, where the tests run.
struct TTurnCountingAntiFreeze : TIdAntiFreezeBase {
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  void Process() override {
    ++Turns;
    if (OnTurn) OnTurn(Turns);
  }
  int Turns = 0;
  std::function<void(int)> OnTurn;
};

struct LoopbackTest : ::testing::Test {
  void SetUp() override {
    TIdStack::IncUsage();
    Listener = BoundHandle();
    Client.reset(Make<TIdIOHandlerStack>(nullptr));
    Client->SetReadTimeout(5000);  // every read in these tests ends in bounded time
    Client->SetHost("127.0.0.1");
    Client->SetPort(Listener->Port());
    Client->OnStatus = [this](TObject*, TIdStatus AStatus, const std::string&) { Statuses.push_back(AStatus); };
    Client->Open();
    Peer.reset(Make<TIdSocketHandle>(nullptr));
    ASSERT_TRUE(Peer->Accept(Listener->Handle()));
  }
  void TearDown() override {
    Client.reset();
    Peer.reset();
    Listener.reset();
    TIdStack::DecUsage();
  }

  void PeerSend(const std::string& AData) {
    TIdBytes bytes(AData.begin(), AData.end());
    Integer sent = 0;
    while (sent < static_cast<Integer>(bytes.size())) sent += Peer->Send(bytes, sent);
  }
  void PeerSend(const TIdBytes& AData) {
    Integer sent = 0;
    while (sent < static_cast<Integer>(AData.size())) sent += Peer->Send(AData, sent);
  }
  // What the peer receives within AMs milliseconds of quiet.
  std::string PeerReceive(Integer AMs = 100) {
    std::string result;
    TIdBytes buf(65536);
    while (Peer->Readable(AMs)) {
      Integer n = Peer->Receive(buf);
      if (n <= 0) break;
      result.append(buf.begin(), buf.begin() + n);
    }
    return result;
  }
  // The peer ends the connection in an orderly way.
  void PeerClose() { Peer->CloseSocket(); }

  THandle Listener;
  THandle Peer;
  TOwned<TIdIOHandlerStack> Client;
  std::vector<TIdStatus> Statuses;
};

}  // namespace vrn::test
