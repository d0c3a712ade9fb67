/*
 * Checks how a component turns reports from connection threads into handler calls in three notify
 * modes: run on the reporting thread, queued for the main thread, or synchronised with it. A test
 * plays the reader: it loads a connection's message, binary data, error or close code and calls
 * the matching Handle method. The handlers record what they saw, and the main thread pumps until
 * the expected number has come. Where a synchronised handler has to run, the main thread pumps
 * before it joins the reporter, which is waiting for it.
 */
#include "engine/ws_component_base.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/wait_until.h"
#include "engine/component_fixtures.h"

namespace vrn::test {
namespace {

// Takes the length from the stream, so zero bytes in the data do not cut the text short.
std::string StreamText(TMemoryStream& aStream) {
  return std::string(reinterpret_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
}

// Replaces the content of the connection's one receive buffer. Without the Clear a shorter payload
// could keep the tail of the one before it.
void SetBinary(TvrnWSConnection& aConnection, const std::string& aData) {
  TMemoryStream* stream = aConnection.MsgBinaryReceived();
  stream->Clear();
  stream->WriteBuffer(aData.data(), static_cast<int64_t>(aData.size()));
}

// Records every event as text, per connection, in the order the handlers ran.
struct TEventLog {
  std::mutex Lock;
  std::map<TvrnWSConnection*, std::vector<std::string>> ByConnection;
  std::vector<std::string> All;

  // Both lists change under one lock, so a count read from another thread matches the entries per
  // connection.
  void Add(TvrnWSConnection* c, const std::string& entry) {
    std::lock_guard<std::mutex> g(Lock);
    ByConnection[c].push_back(entry);
    All.push_back(entry);
  }
  // Returns a copy, which stays valid while handlers go on adding. A connection without events
  // gets an empty list, and Count does not change.
  std::vector<std::string> Of(TvrnWSConnection* c) {
    std::lock_guard<std::mutex> g(Lock);
    return ByConnection[c];
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(Lock);
    return All.size();
  }

  // The handlers hold a pointer to this log, so no event may be delivered once the log is gone.
  void Attach(TvrnWSComponent_Base& aComponent) {
    aComponent.OnConnect = [this](TvrnWSConnection* c) { Add(c, "connect"); };
    aComponent.OnDisconnect = [this](TvrnWSConnection* c, Integer code) {
      Add(c, "disconnect " + std::to_string(code));
    };
    aComponent.OnMessage = [this](TvrnWSConnection* c, const std::string& t) { Add(c, "message " + t); };
    aComponent.OnBinary = [this](TvrnWSConnection* c, TMemoryStream& d) { Add(c, "binary " + StreamText(d)); };
    aComponent.OnFragmented = [this](TvrnWSConnection* c, TMemoryStream& d, TOpcode op, bool more) {
      // The opcode is logged as its number: a text piece "f2" with more to come reads "fragment f2
      // 1 more".
      Add(c, "fragment " + StreamText(d) + " " + std::to_string(op) + (more ? " more" : " last"));
    };
    aComponent.OnError = [this](TvrnWSConnection* c, const std::string& e) { Add(c, "error " + e); };
    aComponent.OnException = [this](TvrnWSConnection* c, Exception& e) {
      Add(c, "exception " + e.ClassName() + " " + e.Message());
    };
  }
};

// Pumps the main thread's calls until Done() or about TimeoutMs; returns how many raised.
int PumpCatching(const std::function<bool()>& Done, uint32_t TimeoutMs = 10000) {
  int raised = 0;
  uint64_t start = GetTickCount64();
  // Done is asked before each pump. Running out of time is not reported, so callers have to check
  // the outcome themselves.
  while (!Done() && GetTickCount64() - start < TimeoutMs) {
    try {
      CheckSynchronize(5);
    } catch (Exception&) {
      // A raising handler ends only this one CheckSynchronize; the loop goes on, so the calls
      // queued behind it still run.
      ++raised;
    }
  }
  return raised;
}

TOwned<TvrnWSComponent_Base> NewComponent(TwsNotifyEvent aMode) {
  TOwned<TvrnWSComponent_Base> component = MakeOwned<TvrnWSComponent_Base>(nullptr);
  component->SetNotifyEvents(aMode);
  return component;
}

// One connection's whole life, reported from its own thread.
void PlayConnection(TvrnWSComponent_Base& aComponent, const TTestWSConnectionPtr& c, int aMessages) {
  aComponent.HandleConnect(c);
  for (int i = 0; i < aMessages; ++i) {
    std::string n = std::to_string(i);
    // Cycles through text, binary and fragment, so neighbouring events are of different kinds and
    // a mix-up between kinds shows in the order.
    switch (i % 3) {
      case 0:
        // Overwrites the text of an earlier round, which may still be waiting for delivery in the
        // queued mode. An event therefore has to carry its own copy.
        c->SetMsgReceived("m" + n);
        aComponent.HandleMessage(c);
        break;
      case 1:
        SetBinary(*c, "b" + n);
        aComponent.HandleBinary(c);
        break;
      default: {
        // Gone at the end of this block, so a queued fragment cannot rely on the caller's stream.
        TMemoryStream piece;
        piece.WriteBuffer(("f" + n).data(), static_cast<int64_t>(1 + n.size()));
        aComponent.HandleFragmented(c, piece, opText, true);
      }
    }
  }
  // Neither the error nor the exception ends the reported life: the disconnect still has to arrive
  // after them.
  c->SetMsgError("bad frame");
  aComponent.HandleError(c);
  c->SetMsgException("broken");
  TvrnWSException raised("broken");
  c->SetRawException(CaptureException(&raised));
  aComponent.HandleException(c);
  // Set before the report, since the disconnect handler is given this code.
  c->SetCode(1000);
  aComponent.HandleDisconnect(c);
}

// Has to follow PlayConnection step by step. For 3 messages it gives connect, "message m0",
// "binary b1", "fragment f2 1 more", the error, the exception and "disconnect 1000": 3 + 4
// entries.
std::vector<std::string> ExpectedLife(int aMessages) {
  std::vector<std::string> expected{"connect"};
  for (int i = 0; i < aMessages; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        expected.push_back("message m" + n);
        break;
      case 1:
        expected.push_back("binary b" + n);
        break;
      default:
        expected.push_back("fragment f" + n + " 1 more");
    }
  }
  expected.push_back("error bad frame");
  expected.push_back("exception TvrnWSException broken");
  expected.push_back("disconnect 1000");
  return expected;
}

class DispatchModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

// Several connection threads report at once; the main thread pumps. Every event arrives once,
// in the order its connection reported it, and each connection is let go after its disconnect.
TEST_P(DispatchModes, EveryEventOnceAndInOrderPerConnection) {
  constexpr int Threads = 4;
  constexpr int Messages = 30;
  TOwned<TvrnWSComponent_Base> component = NewComponent(GetParam());
  TEventLog log;
  log.Attach(*component);
  std::vector<TTestWSConnectionPtr> connections;
  for (int i = 0; i < Threads; ++i) connections.push_back(NewTestConnection());
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  // Each thread takes its own copy of the connection pointer, while the component and the counter
  // are shared.
  for (auto& c : connections)
    threads.emplace_back([&, c] {
      PlayConnection(*component, c, Messages);
      finished.fetch_add(1);
    });
  // Each life has its messages plus connect, error, exception and disconnect: 4 * (30 + 4) = 136.
  const size_t total = Threads * (Messages + 4);
  // Both conditions are needed: queued events can still be waiting when all the threads have
  // finished. The joins come after it because synchronised reporters need this pumping.
  EXPECT_TRUE(WaitUntil([&] { return finished.load() == Threads && log.Count() == total; }, 20000));
  for (auto& t : threads) t.join();
  // One more round of pumping, so that an event delivered twice would push the count above the
  // total.
  PumpFor(20);
  EXPECT_EQ(log.Count(), total);
  for (auto& c : connections) {
    // Compared per connection only, because the threads interleave freely and the overall order is
    // not fixed.
    EXPECT_EQ(log.Of(c.get()), ExpectedLife(Messages));
    EXPECT_TRUE(c->Freed());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DispatchModes, ::testing::Values(neNoSync, neAsynchronous, neSynchronous));

// Drains of different kinds are queued as the events are reported; a drain that runs early
// must not deliver a later event of the same connection ahead of one of another kind.
TEST(ComponentDispatch, OneConnectionKeepsOrderAcrossKinds) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(neAsynchronous);
  TEventLog log;
  log.Attach(*component);
  TTestWSConnectionPtr first = NewTestConnection();
  TTestWSConnectionPtr second = NewTestConnection();
  std::thread([&] {
    // Queues a binary drain ahead of everything from the second connection. When it runs, "y" is
    // already waiting too, and taking it then would put it before "hello".
    SetBinary(*first, "x");
    component->HandleBinary(first);
    second->SetMsgReceived("hello");
    component->HandleMessage(second);
    SetBinary(*second, "y");
    component->HandleBinary(second);
    second->SetCode(1001);
    component->HandleDisconnect(second);
  }).join();
  // Four events in all: one of the first connection and three of the second.
  EXPECT_TRUE(WaitUntil([&] { return log.Count() == 4; }));
  EXPECT_EQ(log.Of(second.get()), (std::vector<std::string>{"message hello", "binary y", "disconnect 1001"}));
}

class RaisingHandler : public ::testing::TestWithParam<TwsNotifyEvent> {};

// A handler that raises on one message sees that message once and does not hold up the
// messages after it.
TEST_P(RaisingHandler, LaterEventsStillArrive) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(GetParam());
  std::mutex lock;
  std::vector<std::string> seen;
  // Copies under the lock, because in some modes the handler runs on the reporter while the main
  // thread looks.
  auto seenNow = [&] {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  };
  component->OnMessage = [&](TvrnWSConnection*, const std::string& t) {
    {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(t);
    }
    if (t == "bad") throw Exception("handler failed");
  };
  TTestWSConnectionPtr c = NewTestConnection();
  std::atomic<int> raisedOnReporter{0};
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (const char* text : {"a", "bad", "c"}) {
      c->SetMsgReceived(text);
      // Caught per message, so a handler raising on the reporter does not keep "c" from being
      // reported.
      try {
        component->HandleMessage(c);
      } catch (Exception& e) {
        EXPECT_EQ(e.Message(), "handler failed");
        raisedOnReporter.fetch_add(1);
      }
    }
    done = true;
  });
  // Waits for the reporter as well as the three messages: its count of raised exceptions is final
  // only when it is done.
  int raisedOnMain = PumpCatching([&] { return done && seenNow().size() == 3; });
  reporter.join();
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"a", "bad", "c"}));
  // Queued drains raise on the main thread; synchronised ones and neNoSync in the reporter.
  EXPECT_EQ(raisedOnMain + raisedOnReporter.load(), 1);
  EXPECT_EQ(raisedOnMain, GetParam() == neAsynchronous ? 1 : 0);
  // A fourth message, sent after the failure has been dealt with, shows that the component still
  // delivers.
  c->SetMsgReceived("d");
  // Joined only after the main thread has pumped, which a synchronised drain waits for.
  std::thread last([&] { component->HandleMessage(c); });
  EXPECT_TRUE(WaitUntil([&] { return seenNow().size() == 4; }));
  last.join();
}

INSTANTIATE_TEST_SUITE_P(Modes, RaisingHandler, ::testing::Values(neNoSync, neAsynchronous, neSynchronous));

// A record keeps its connection: the reader may let go of it before the main thread delivers.
TEST(ComponentDispatch, RecordOutlivesTheReadersReference) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(neAsynchronous);
  std::vector<std::string> seen;
  // Reading the Guid uses the connection itself, not just the text, at a time when the reporter
  // has dropped its reference.
  component->OnMessage = [&](TvrnWSConnection* c, const std::string& t) { seen.push_back(c->Guid().empty() ? "no guid" : t); };
  // Expects "live": the connection is let go only after its disconnect handler has run.
  component->OnDisconnect = [&](TvrnWSConnection* c, Integer) { seen.push_back(c->Freed() ? "freed" : "live"); };
  std::weak_ptr<TTestWSConnection> watch;
  std::thread([&] {
    TTestWSConnectionPtr c = NewTestConnection();
    // A weak pointer, so the test observes the connection without keeping it alive.
    watch = c;
    c->SetMsgReceived("kept");
    component->HandleMessage(c);
    component->HandleDisconnect(c);
  }).join();
  // The thread's own pointer is gone by now; what still holds the connection are the two queued
  // records.
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(WaitUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"kept", "live"}));
  // With both records delivered, nothing may hold the connection any longer.
  EXPECT_TRUE(watch.expired());
}

TEST(ComponentDispatch, FreedComponentRunsNoPendingDrain) {
  // A plain pointer, because the test frees the component itself while events are pending.
  TvrnWSComponent_Base* component = Make<TvrnWSComponent_Base>(nullptr);
  component->SetNotifyEvents(neAsynchronous);
  std::atomic<int> delivered{0};
  component->OnMessage = [&](TvrnWSConnection*, const std::string&) { delivered.fetch_add(1); };
  component->OnDisconnect = [&](TvrnWSConnection*, Integer) { delivered.fetch_add(1); };
  // Held by the test, so its state can still be asked after the component is gone.
  TTestWSConnectionPtr c = NewTestConnection();
  std::thread([&] {
    c->SetMsgReceived("late");
    component->HandleMessage(c);
    component->HandleDisconnect(c);
  }).join();
  component->Free();
  // Pumping now would run any drain that outlived the component and raise the count.
  PumpFor(30);
  EXPECT_EQ(delivered.load(), 0);
  // The undelivered disconnect still lets the connection go.
  EXPECT_TRUE(c->Freed());
}

TEST(ComponentDispatch, HandlerThatFreesTheComponentEndsTheDrain) {
  TvrnWSComponent_Base* component = Make<TvrnWSComponent_Base>(nullptr);
  component->SetNotifyEvents(neAsynchronous);
  std::vector<std::string> seen;
  component->OnMessage = [&](TvrnWSConnection*, const std::string& t) {
    seen.push_back(t);
    // Frees the component while its own drain is still running. The drain has to notice this,
    // stop, and leave "two" and "three" undelivered. Nothing the handler captured is used after
    // this call.
    component->Free();
  };
  TTestWSConnectionPtr c = NewTestConnection();
  std::thread([&] {
    // All three are reported before the main thread pumps, so two more are waiting when the first
    // handler runs.
    for (const char* text : {"one", "two", "three"}) {
      c->SetMsgReceived(text);
      component->HandleMessage(c);
    }
  }).join();
  PumpFor(30);
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST(ComponentDispatch, InternalConnectionsRaiseNothingAndAreLetGo) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TOwned<TvrnWSComponent_Base> component = NewComponent(mode);
    TEventLog log;
    log.Attach(*component);
    TTestWSConnectionPtr internal = NewTestConnection();
    // Silences the whole life, the error and the exception included, and not just connect and
    // disconnect.
    internal->Internal = true;
    TTestWSConnectionPtr quiet = NewTestConnection();
    // An ordinary connection with only these two notices turned off; it must still be let go at
    // its disconnect.
    quiet->DisconnectNotification = false;
    quiet->ConnectNotification = false;
    // Joined without pumping even in the synchronised mode: no handler is to be called, so the
    // reporter has nothing to wait for.
    std::thread([&] {
      PlayConnection(*component, internal, 3);
      component->HandleConnect(quiet);
      component->HandleDisconnect(quiet);
    }).join();
    PumpFor(20);
    EXPECT_EQ(log.Count(), 0u) << mode;
    EXPECT_TRUE(internal->Freed()) << mode;
    EXPECT_TRUE(quiet->Freed()) << mode;
  }
}

TEST(ComponentDispatch, ParkedMessagesReleaseInOrder) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(neNoSync);
  TEventLog log;
  log.Attach(*component);
  TTestWSConnectionPtr c = NewTestConnection();
  // From here on messages are held back. In neNoSync they would otherwise reach the handlers
  // inside the Handle calls.
  component->SetQueueMessages(true);
  TMemoryStream piece;
  piece.WriteBuffer("p", 1);
  c->SetMsgReceived("t1");
  component->HandleMessage(c);
  SetBinary(*c, "b1");
  component->HandleBinary(c);
  component->HandleFragmented(c, piece, opBinary, false);
  c->SetMsgReceived("t2");
  component->HandleMessage(c);
  EXPECT_EQ(log.Count(), 0u);
  // The parked copy is independent of the connection's buffer.
  SetBinary(*c, "changed");
  // A handler changing QueueMessages during the release is ignored.
  component->OnBinary = [&](TvrnWSConnection* conn, TMemoryStream& d) {
    log.Add(conn, "binary " + StreamText(d));
    component->SetQueueMessages(true);
  };
  // The release goes by kind and keeps the order of arrival only within a kind: reported as t1,
  // b1, p, t2, delivered as t1, t2, b1, p.
  component->SetQueueMessages(false);
  EXPECT_FALSE(component->QueueMessages());
  EXPECT_EQ(log.Of(c.get()),
            (std::vector<std::string>{"message t1", "message t2", "binary b1", "fragment p 2 last"}));
}

TEST(ComponentDispatch, ParkingNeedsAHandlerAndARaisingReleaseKeepsTheRest) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(neNoSync);
  TTestWSConnectionPtr c = NewTestConnection();
  component->SetQueueMessages(true);
  c->SetMsgReceived("dropped");
  component->HandleMessage(c);  // no OnMessage yet: not parked
  std::vector<std::string> seen;
  component->OnMessage = [&](TvrnWSConnection*, const std::string& t) {
    seen.push_back(t);
    if (t == "bad") throw Exception("no");
  };
  for (const char* text : {"a", "bad", "c"}) {
    c->SetMsgReceived(text);
    component->HandleMessage(c);
  }
  // The exception reaches the caller and stops the release at "bad". That message counts as
  // delivered, while "c" stays parked.
  EXPECT_THROW(component->SetQueueMessages(false), Exception);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bad"}));
  // Goes on behind the message that raised, so "bad" is not delivered a second time.
  component->SetQueueMessages(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bad", "c"}));
  // An empty release is harmless.
  component->SetQueueMessages(false);
  component->SetQueueMessages(true);
  // The connection still holds "c" from the loop, so this parks it once more, and QueueClear then
  // has something to discard.
  component->HandleMessage(c);
  component->QueueClear();
  component->SetQueueMessages(false);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(ComponentDispatch, ErrorsAndExceptionsAreReportedAndDropTheConnection) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(neAsynchronous);
  // Needs no lock: the reporter adds to it only before the join and the main thread only after it.
  std::vector<std::string> seen;
  std::atomic<int> onReporter{0};
  std::thread::id mainId = std::this_thread::get_id();
  component->OnError = [&](TvrnWSConnection* c, const std::string& e) {
    if (std::this_thread::get_id() != mainId) onReporter.fetch_add(1);
    seen.push_back((c ? "conn " : "none ") + e);
    throw Exception("handler failed");
  };
  component->OnException = [&](TvrnWSConnection* c, Exception& e) {
    seen.push_back((c ? "conn " : "none ") + e.ClassName() + " " + e.Message());
  };
  TTestWSConnectionPtr c = NewTestConnection();
  std::thread([&] {
    // Without a connection the error handler runs at once, whatever NotifyEvents says.
    component->DoError(nullptr, "component error");
    component->DoError(c, "frame error");
    // An exception without a message of its own is reported with the text passed beside it, here
    // "filled in".
    TvrnWSException empty("");
    component->DoException(c, "filled in", &empty);
    // Without an exception object the handler is given a plain Exception made from the text.
    component->DoException(nullptr, "no object", nullptr);
  }).join();
  // Only the error without a connection ran on the reporter; "frame error" waited for the main
  // thread.
  EXPECT_EQ(onReporter.load(), 1);
  EXPECT_EQ(c->MsgError(), "frame error");
  // One drop for the error and one for the exception. Both happen during the reporting calls,
  // before any queued handler has run.
  EXPECT_EQ(c->DropCount.load(), 2);
  // The error handler that failed on the reporting thread is heard of as an exception; the one
  // that failed on the main thread raised there.
  EXPECT_EQ(PumpCatching([&] { return seen.size() == 5; }), 1);
  // The order of the four calls, with the failed handler's exception right behind the error that
  // caused it. The failure on "frame error" adds no entry, because it was raised to the pumping
  // main thread.
  EXPECT_EQ(seen, (std::vector<std::string>{"none component error", "none Exception handler failed", "conn frame error",
                                            "conn TvrnWSException filled in", "none Exception no object"}));
}

// An exception of the exception handler itself, where nobody else could hear of it, is written
// to the error output instead of vanishing.
TEST(ComponentDispatch, AnExceptionHandlerThatRaisesLeavesATrace) {
  TOwned<TvrnWSComponent_Base> component = NewComponent(neNoSync);
  component->OnException = [](TvrnWSConnection*, Exception& e) {
    // Raises a different class than the one being handled, so the output shows which of the two
    // exceptions was written.
    throw EConvertError("while handling " + e.Message());
  };
  TTestWSConnectionPtr c = NewTestConnection();
  ::testing::internal::CaptureStderr();
  component->DoException(c, "first", nullptr);
  component->DoError(nullptr, "unheard");  // no OnError: nothing to report
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The comparison is exact, so the DoError without a handler must have added nothing.
  EXPECT_EQ(written, "OnException handler raised EConvertError: while handling first\n");
  // The connection is dropped although its exception handler raised.
  EXPECT_EQ(c->DropCount.load(), 1);
}

}  // namespace
}  // namespace vrn::test
