// Queued messages and a close from another thread, for any server: in each round an
// application thread writes numbered messages through the connection's outgoing queues (texts
// "t<n>" on level 0, binaries "b<n>" on level 1) while the test's thread calls Close(1000) at a
// different point of the writing each round; a real peer (tests/peers/ws_numbered_receiver.py,
// Python websockets) reports what it got. Sound: every message queued before the call, each
// level's in order with none missing, then the close frame with its code. The peer keeps
// talking, so that a server working in passes makes them one after the other meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_process.h"
#include "common/wait_until.h"
#include "engine/ws_connection.h"
#include "rtl/streams.h"

namespace vrn::test {

constexpr int cQueuedCloseRounds = 50;
// The most messages of each level a round's writer queues (it stops once the connection closes).
constexpr int cQueuedCloseMost = 3000;

// The numbers of one level as the peer printed them ("1,2,3").
inline std::vector<int> QueuedCloseNumbers(const std::string& aList) {
  std::vector<int> numbers;
  std::stringstream in(aList);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) numbers.push_back(std::stoi(item));
  return numbers;
}

// What is wrong with one level's numbers, which must run 1, 2, 3 ... with none missing and at
// least aQueued of them; empty when nothing is.
inline std::string QueuedCloseFault(const char* aLevel, const std::vector<int>& aNumbers, int aQueued) {
  for (size_t i = 0; i < aNumbers.size(); ++i)
    if (aNumbers[i] != static_cast<int>(i) + 1)
      return std::string(aLevel) + ": message " + std::to_string(aNumbers[i]) + " came as the " +
             std::to_string(i + 1) + "th (" +
             (aNumbers[i] > static_cast<int>(i) + 1 ? "one before it is missing or late" : "late") + "); ";
  if (static_cast<int>(aNumbers.size()) < aQueued)
    return std::string(aLevel) + ": " + std::to_string(aNumbers.size()) + " came of the " + std::to_string(aQueued) +
           " queued before the close; ";
  return "";
}

// What is wrong with the peer's report of a round ("T <list> B <list> CLOSE <code>[ BAD ...]")
// when aTexts and aBinaries were queued before the close; empty when nothing is.
inline std::string QueuedCloseReportFault(const std::string& aReport, int aTexts, int aBinaries) {
  const size_t b = aReport.find(" B "), close = aReport.find(" CLOSE ");
  if (aReport.rfind("T ", 0) != 0 || b == std::string::npos || close == std::string::npos || close < b)
    return "a report of another form: " + aReport.substr(0, 200);
  const std::string texts = aReport.substr(2, b - 2), binaries = aReport.substr(b + 3, close - b - 3);
  std::string rest = aReport.substr(close + 7);
  const size_t bad = rest.find(" BAD ");
  std::string fault = QueuedCloseFault("texts", QueuedCloseNumbers(texts), aTexts) +
                      QueuedCloseFault("binaries", QueuedCloseNumbers(binaries), aBinaries);
  if (bad != std::string::npos) {
    fault += "messages of another form:" + rest.substr(bad + 4) + "; ";
    rest.resize(bad);
  }
  if (rest != "1000") fault += "the close frame's code is " + rest + "; ";
  return fault;
}

// The server's connection of a round: the round-th whose Guid its connect event put in aGuids
// (under aLock), looked up on aServer once it is there; nullptr when none came in time.
template <class TServer>
std::shared_ptr<TvrnWSConnection> QueuedCloseRoundConnection(TServer& aServer, std::mutex& aLock,
                                                             const std::vector<std::string>& aGuids, int aRound) {
  std::string guid;
  const bool came = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(aLock);
        if (static_cast<int>(aGuids.size()) < aRound) return false;
        guid = aGuids[aRound - 1];
        return true;
      },
      30000 * cSlowBuildFactor);
  return came ? std::shared_ptr<TvrnWSConnection>(aServer.GetConnectionByGuid(guid)) : nullptr;
}

// Plays cQueuedCloseRounds rounds against the server at aURL (ws:// or wss://, checked against
// aCAFile); aConnection(round) gives the server's connection of the round once it is there (the
// round-th connection it got), nullptr when none came. Per round, what went wrong ("" for a
// sound round); it stops at a round that brought no connection or report.
inline std::vector<std::string> PlayQueuedCloseRounds(
    const std::string& aURL, const std::string& aCAFile,
    const std::function<std::shared_ptr<TvrnWSConnection>(int aRound)>& aConnection) {
  std::vector<std::string> args = {aURL, std::to_string(cQueuedCloseRounds), "--chatter"};
  if (!aCAFile.empty()) args.insert(args.end(), {"--cafile", aCAFile});
  TPeerProcess peer(PythonPeer("ws_numbered_receiver.py", args));
  std::vector<std::string> faults;
  for (int round = 1; round <= cQueuedCloseRounds; ++round) {
    const std::shared_ptr<TvrnWSConnection> connection = aConnection(round);
    if (!connection) {
      faults.push_back("no connection: " + peer.AllOutput());
      break;
    }
    std::atomic<int> texts{0}, binaries{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int n = 1; n <= cQueuedCloseMost && !connection->Disconnected(); ++n) {
        try {
          connection->WriteData("t" + std::to_string(n));
          texts.store(n);
          const std::string binary = "b" + std::to_string(n);
          TBytesStream stream(TIdBytes(binary.begin(), binary.end()));
          connection->WriteData(&stream);
          binaries.store(n);
        } catch (const std::exception&) {
          // Written after the close: nothing more goes.
          break;
        }
      }
      done.store(true);
    });
    // The close comes at another point of the writing each round.
    const int closeAt = 1 + (round * 37) % 150;
    while (texts.load() < closeAt && !done.load()) std::this_thread::yield();
    const int textsQueued = texts.load(), binariesQueued = binaries.load();
    connection->Close(1000);
    writer.join();
    const std::optional<std::string> report =
        peer.WaitForLine("ROUND " + std::to_string(round) + " ", 60000 * cSlowBuildFactor);
    if (!report) {
      faults.push_back("no report of the round: " + peer.AllOutput());
      break;
    }
    faults.push_back(QueuedCloseReportFault(*report, textsQueued, binariesQueued));
  }
  return faults;
}

// The rounds that went wrong, as a test's message: how many, and the first few.
inline std::string QueuedCloseSummary(const std::vector<std::string>& aFaults, int& VBad) {
  VBad = 0;
  std::string shown;
  for (size_t i = 0; i < aFaults.size(); ++i) {
    if (aFaults[i].empty()) continue;
    if (++VBad <= 5) shown += "round " + std::to_string(i + 1) + ": " + aFaults[i] + "\n";
  }
  return std::to_string(VBad) + " of " + std::to_string(aFaults.size()) + " rounds went wrong, among them:\n" + shown;
}

}  // namespace vrn::test
