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
#include <functional>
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

// How long the runner waits for a connection's handshake, and by default for a reply (ms).
constexpr Integer cvrnConnectTimeout = 10000;
constexpr Integer cvrnReplyTimeoutDefault = 30000;
// Connections of the "all" series' rounds after the first, each with 100000 messages.
constexpr Integer cvrnAllSeriesInstances[] = {10, 100, 500, 1000};

// The timing record of one connection, hung on its Data when it opens; owned by the runner.
class TvrnLrunWSClientData : public TObject {
 public:
  VRN_CLASSNAME(TvrnLrunWSClientData)
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  // Monotonic marks of the same moments (ms), from which the durations are taken.
  uint64_t StartTick = 0;
  uint64_t EndTick = 0;
  // The error texts reported for the connection, one after the other (under the runner's
  // records lock).
  std::string Error;
  // Its end has been reported: an error that comes later is shown at once.
  bool Ended = false;
};

// Where one client stands in its round: waiting for its connect event, open, or ended (its
// end reported and counted). Each client's part ends exactly once, whether its connection
// opened or not, and the round ends when every part has. Owned by the runner.
struct TvrnLrunWSClientPart {
  enum TState : uint8_t { psPending, psOpen, psEnded };
  explicit TvrnLrunWSClientPart(TvrnWebSocketClient* aClient) : Client(aClient) {}
  TvrnWebSocketClient* Client;
  std::atomic<uint8_t> State{psPending};
  // An error of this client was printed before its connection opened.
  std::atomic<bool> ErrorShown{false};
  // The counter of the last message sent (0: none yet), and whether the last one went out.
  std::atomic<Integer> Sent{0};
  std::atomic<bool> Done{false};
  // The echo's last message sent from a handler, and its counter: a reply that repeats it
  // carries that counter without being parsed, and the next message is its text counted up.
  // Used by the handlers only (the first message, sent by the runner, is not kept).
  std::string EchoText;
  Integer EchoCounter = 0;
  // The reply watch's own marks (main thread only): the counter it saw and since when.
  Integer SeenSent = 0;
  uint64_t SeenTick = 0;
  bool TimedOut = false;
};

class TvrnLoadrun_WSClient : public TvrnLoadrun_Base {
 public:
  explicit TvrnLoadrun_WSClient(TComponent* AOwner = nullptr);
  ~TvrnLoadrun_WSClient() override;
  VRN_CLASSNAME(TvrnLoadrun_WSClient)

  // Starts the method: "echo", "text", "binary" or "all" (compared exactly); any other text
  // starts nothing. aInstances 0 raises EZeroDivide, a negative count EConvertError.
  void Initialize(const std::string& aMethod, const std::string& aURL, Integer aInstances, Integer aNumber);

  // How long a connection may wait for the reply to its message (ms) before it is ended with
  // an error; 0 or less: no limit. Set before Initialize.
  Integer ReplyTimeout = cvrnReplyTimeoutDefault;

  // The run ends at once with aCause, an error line (the server copy cannot accept, was stopped
  // or ended): no connection is made any more, those open or on their way are dropped without a
  // line of their own, and no round starts after this one. aBeforeEnding, when given, runs once
  // the line is said and before the connections are told to end (the stopped server is ended
  // first, which answers no close). Only the first call acts: false for the others. From any
  // thread while the runner lives; it returns once every connection was told to end.
  bool AbortRun(const std::string& aCause, const std::function<void()>& aBeforeEnding = {});

  // "%.10d" of aCounter followed by aCounter characters "0".
  static std::string BuildMessage(Integer aCounter);
  // The counter in the first ten characters; false when they are no number.
  static bool ReadCounter(const std::string& aText, Integer& aCounter);

 protected:
  void BeforeDestruction() override;
  // The run ends: no round starts after this one.
  void OutputFailed() override;
  // The reply watch (see ReplyTimeout).
  void WaitPass() override;

  virtual void CreateClients();
  virtual void RunEcho();
  virtual void RunText();
  virtual void RunBinary();
  virtual void NextAllTest();
  virtual void StartRound();

  void WSClientConnect(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection);
  void WSClientDisconnect(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, Integer Code);
  void WSClientError(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, const std::string& Error);
  void WSClientException(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, Exception& E);
  void WSClientMessage(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, const std::string& Text);
  void WSClientBinary(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, TMemoryStream& Data);

 private:
  void Run(TvrnLrunWSClientMethods aMethod);
  // Sends the message with counter aCounter on aConnection (or through the client without
  // one) and notes it for the reply watch.
  void Send(TvrnLrunWSClientPart* aPart, TvrnWSConnection* aConnection, Integer aCounter);
  // Send's text and binary messages.
  [[gnu::noinline]] void SendBuilt(TvrnLrunWSClientPart* aPart, TvrnWSConnection* aConnection, Integer aCounter);
  // A reply without a counter: the connection's error, and its end.
  [[gnu::noinline]] void NoCounter(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection);
  // A reply whose counter is not the one just sent: the connection's error, and its end.
  [[gnu::noinline]] void WrongCounter(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, Integer aCounter);
  // The echo's text for aCounter, kept in aPart (see EchoText).
  static const std::string& EchoText(TvrnLrunWSClientPart* aPart, Integer aCounter);
  // The reply counter N answered with N+1; the connection closes once N reaches the
  // iteration count. A reply without a counter is an error of that connection (one with
  // another counter than was sent is found before it: WrongCounter).
  void Answer(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, bool aParsed, Integer aCounter);
  // aAddressed: aText names the address already ("Cannot connect to host:port: ...").
  void AddError(TvrnLrunWSClientPart* aPart, TvrnWSConnection* Connection, const std::string& aText,
                bool aAddressed = false);
  static TvrnLrunWSClientData* Record(TvrnWSConnection* Connection);
  // aPart's connect did not open a connection (it failed, or its handshake got no reply
  // within the connect time-out): the client is stopped and its part ends with its error.
  void FailBeforeConnect(TvrnLrunWSClientPart* aPart);
  // One part of the round ended; the last one ends the round.
  void EndPart();
  void EndRound();
  // The run is to end: no new round starts, and Active goes false; aAbandon: a connect loop
  // under way connects no more clients either.
  void Stop(bool aAbandon);
  bool StopRequested() const { return FStopRequested.load(); }

  std::atomic<Integer> FCount{0};
  // Parts of the running round that ended without their connection's work done.
  std::atomic<Integer> FFailures{0};
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
  uint64_t FStartTick = 0;
  // The running round's clients (owned by the runner as their owner), and their parts.
  std::vector<TvrnWebSocketClient*> FClients;
  std::vector<TvrnLrunWSClientPart*> FParts;
  Integer FIterations = 0;
  Integer FInstances = 0;
  bool FAll = false;
  Integer FAllTest = 0;
  std::string FURL;
  TvrnLrunWSClientMethods FMethod = lrwcEcho;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FAbandoned{false};
  // AbortRun was called: the connections' own errors are not shown.
  std::atomic<bool> FAborted{false};
  // The part whose connect the running round's connect loop is making (nullptr between loops).
  std::atomic<TvrnLrunWSClientPart*> FConnectingPart{nullptr};
  // A connect of the running round failed for want of threads, open files or memory.
  std::atomic<bool> FOutOfResources{false};
  // Held while the "all" series starts its next round, and taken by the runner's end, which so
  // never meets a round that is being set up.
  std::recursive_mutex FRoundLock;
  // Guards the records' errors, the list of parts the reply watch looks at (FWatched) and the
  // storage of records and parts.
  std::mutex FRecordsLock;
  std::vector<TvrnLrunWSClientPart*> FWatched;
  std::deque<std::unique_ptr<TvrnLrunWSClientData>> FRecords;
  std::deque<std::unique_ptr<TvrnLrunWSClientPart>> FAllParts;
};

// The process-wide client runner, made on first use.
TvrnLoadrun_WSClient* LoadrunClient();
void FreeLoadrunClient();
// The "all" series told the server to stop (its "exit" was sent).
bool LoadrunClientSentExit();

}  // namespace vrn
