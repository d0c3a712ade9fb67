// Echoes that go through the connection's outgoing queues (QueueOptions: the text and binary
// messages on level 0) on the run's engine: every echo reaches the peer, in order, whether the
// peer then ends its sending side, sends its close frame (our reply comes last) or sends nothing
// more (no input is needed to bring them out).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "server_fixture.h"

namespace vrn::test {
namespace {

enum TQueuedEnd { qeFin, qeCloseFrame, qeNothing };

// A binary payload of aSize octets that shows where it was cut.
std::string QueuedEchoPayload(size_t aSize, char aSeed) {
  std::string payload(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) payload[i] = static_cast<char>(aSeed + (i * 7 + i / 4099) % 53);
  return payload;
}

// Runs the exchange on aFixture (started here, queues on): the peer sends the messages and then
// ends as aEnd says; the frames it got, as "opcode:payload" (a close as "8:" and its code's
// octets), up to the end of the connection or aTimeoutMs of silence.
template <class TFixture>
std::vector<std::string> QueuedEchoExchange(TFixture& aFixture, TQueuedEnd aEnd,
                                            const std::vector<std::pair<uint8_t, std::string>>& aMessages) {
  aFixture.Server->QueueOptions()->Text()->Level = qmLevel0;
  aFixture.Server->QueueOptions()->Binary()->Level = qmLevel0;
  aFixture.Server->OnMessage = [](TvrnWSConnection* c, const std::string& t) { c->WriteData(t); };
  aFixture.Server->OnBinary = [](TvrnWSConnection* c, TMemoryStream& d) { c->WriteData(&d); };
  aFixture.Start();
  TRawPeer peer;
  std::vector<std::string> got;
  if (!peer.Connect(aFixture.Port) || !peer.Send(UpgradeRequest())) return got;
  if (TServerFixture::ReadHead(peer, 10000 * cSlowBuildFactor).find(" 101 ") == std::string::npos) return got;
  std::string wire;
  for (const auto& [opcode, payload] : aMessages) wire += ClientFrame(opcode, payload);
  if (aEnd == qeCloseFrame) wire += ClientFrame(8, std::string("\x03\xE8", 2));
  if (!peer.Send(wire)) return got;
  if (aEnd == qeFin) ::shutdown(peer.Fd(), SHUT_WR);
  // Every echo must come with no further input from the peer: it sends nothing while it waits
  // (the close that ends the last case comes only after all of them).
  const size_t expected = aMessages.size() + (aEnd == qeCloseFrame ? 1 : 0);
  while (got.size() < expected) {
    uint8_t opcode = 0;
    std::string payload;
    if (!ReadServerFrame(peer, opcode, payload, 30000 * cSlowBuildFactor)) break;
    got.push_back(std::to_string(opcode) + ":" + payload);
  }
  if (aEnd == qeNothing) peer.Send(ClientFrame(8, std::string("\x03\xE8", 2)));
  return got;
}

}  // namespace

TEST(QueuedEchoes, EveryQueuedEchoGoesOutInOrderWhateverThePeerDoesNext) {
  // A text, a binary larger than the sockets take at once, and a text behind it.
  const std::vector<std::pair<uint8_t, std::string>> messages = {
      {1, "first"}, {2, QueuedEchoPayload(size_t(2) << 20, 'A')}, {1, "third"}};
  std::vector<std::string> expected;
  for (const auto& [opcode, payload] : messages) expected.push_back(std::to_string(opcode) + ":" + payload);
  struct TCase {
    const char* Name;
    TQueuedEnd End;
  };
  const TCase cases[] = {{"messages, then FIN", qeFin},
                         {"messages, then a close frame", qeCloseFrame},
                         {"messages, then nothing", qeNothing}};
  for (const TCase& c : cases) {
    for (const bool http : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (http ? ", WebSocket and HTTP server" : ", WebSocket server"));
      std::vector<std::string> got;
      if (http) {
        TWSHTTPServerFixture f;
        got = QueuedEchoExchange(f, c.End, messages);
      } else {
        TServerFixture f;
        got = QueuedEchoExchange(f, c.End, messages);
      }
      std::vector<std::string> want = expected;
      if (c.End == qeCloseFrame) want.push_back(std::string("8:\x03\xE8", 4));
      EXPECT_EQ(got.size(), want.size());
      for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        EXPECT_TRUE(got[i] == want[i]) << "frame " << i << " is " << got[i].substr(0, 40);
    }
  }
}

}  // namespace vrn::test
