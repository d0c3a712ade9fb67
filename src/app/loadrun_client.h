// The measuring side of the load test: N WebSocket clients play a counting ping-pong with an
// echo server until their share of the M messages is done; the runner prints when each
// connection started and ended and how long the round took. The "all" series runs one echo
// round with the given counts, then rounds of 100000 messages with 10, 100, 500 and 1000
// connections, and finally sends "exit" to stop the server.
//
// Threads: Initialize runs on the main thread; every handler runs on the read thread of its
// client (NotifyEvents neNoSync), so up to N handlers run at once. The round's live count is
// atomic, and the handler whose decrement reaches zero ends the round (and in the "all" series
// starts the next one on its own thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loadrun_base.h"
#include "rtl/datetime.h"

namespace vrn {

class TvrnWSConnection;
class TvrnWebSocketClient;
class TMemoryStream;

enum TvrnLrunWSClientMethods : uint8_t { lrwcEcho, lrwcText, lrwcBinary };

// The timing record of one connection, hung on its Data when it opens; owned by the runner.
class TvrnLrunWSClientData : public TObject {
 public:
  VRN_CLASSNAME(TvrnLrunWSClientData)
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  // Monotonic marks of the same moments (ms), from which the durations are taken.
  uint64_t StartTick = 0;
  uint64_t EndTick = 0;
  // The error texts reported for the connection, one after the other.
  std::string Error;
};

class TvrnLoadrun_WSClient : public TvrnLoadrun_Base {
 public:
  explicit TvrnLoadrun_WSClient(TComponent* AOwner = nullptr);
  ~TvrnLoadrun_WSClient() override;
  VRN_CLASSNAME(TvrnLoadrun_WSClient)

  // Starts the method: "echo", "text", "binary" or "all" (compared exactly); any other text
  // starts nothing. aInstances 0 raises EZeroDivide, a negative count EConvertError.
  void Initialize(const std::string& aMethod, const std::string& aURL, Integer aInstances, Integer aNumber);

  // "%.10d" of aCounter followed by aCounter characters "0".
  static std::string BuildMessage(Integer aCounter);
  // The counter in the first ten characters; false when they are no number.
  static bool ReadCounter(const std::string& aText, Integer& aCounter);

 protected:
  void BeforeDestruction() override;

  virtual void CreateClients();
  virtual void RunEcho();
  virtual void RunText();
  virtual void RunBinary();
  virtual void NextAllTest();
  virtual void StartRound();

  void WSClientConnect(TvrnWSConnection* Connection);
  void WSClientDisconnect(TvrnWSConnection* Connection, Integer Code);
  void WSClientError(TvrnWSConnection* Connection, const std::string& Error);
  void WSClientException(TvrnWSConnection* Connection, Exception& E);
  void WSClientMessage(TvrnWSConnection* Connection, const std::string& Text);
  void WSClientBinary(TvrnWSConnection* Connection, TMemoryStream& Data);

 private:
  void Run(TvrnLrunWSClientMethods aMethod);
  // The reply counter N answered with N+1; the connection closes once N reaches the
  // iteration count. A reply without a counter is an error of that connection.
  void Answer(TvrnWSConnection* Connection, bool aParsed, Integer aCounter);
  void AddError(TvrnWSConnection* Connection, const std::string& aText);
  static TvrnLrunWSClientData* Record(TvrnWSConnection* Connection);
  void EndRound();

  std::atomic<Integer> FCount{0};
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
  uint64_t FStartTick = 0;
  // The running round's clients (owned by the runner as their owner).
  std::vector<TvrnWebSocketClient*> FClients;
  Integer FIterations = 0;
  Integer FInstances = 0;
  bool FAll = false;
  Integer FAllTest = 0;
  std::string FURL;
  TvrnLrunWSClientMethods FMethod = lrwcEcho;
  std::mutex FRecordsLock;
  std::deque<std::unique_ptr<TvrnLrunWSClientData>> FRecords;
};

// The process-wide client runner, made on first use.
TvrnLoadrun_WSClient* LoadrunClient();
void FreeLoadrunClient();
// The "all" series told the server to stop (its "exit" was sent).
bool LoadrunClientSentExit();

}  // namespace vrn
