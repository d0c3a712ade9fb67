// The network component: its stack reference, status texts and nested work counters.
#include <gtest/gtest.h>

#include "transport/socket/network_component.h"
#include "transport/socket/stack.h"

using namespace vrn;

namespace {

// Publishes the inherited ReportStatus, so the tests can raise a status directly without a real
// connection. The inherited constructors let Make pass an owner or nullptr.
class TTestComponent : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  using TIdComponent::ReportStatus;
};

}  // namespace

TEST(IdComponent, HoldsTheStackWhileItLives) {
  // Counts are compared with this starting value, not with zero, because other code in the process
  // may already hold the stack.
  Cardinal base = GStackUsageCount();
  TOwned<TTestComponent> a(Make<TTestComponent>(nullptr));
  EXPECT_NE(GStackInstance, nullptr);
  EXPECT_EQ(GStackUsageCount(), base + 1);
  TTestComponent* child = Make<TTestComponent>(a.get());  // freed by its owner
  EXPECT_EQ(GStackUsageCount(), base + 2);
  (void)child;
  // Freeing the owner also frees the child, so both references go at once: base + 2 falls back to
  // base.
  a.reset();
  EXPECT_EQ(GStackUsageCount(), base);
}

TEST(IdComponent, ReportsStatusTexts) {
  TOwned<TTestComponent> c(Make<TTestComponent>(nullptr));
  c->ReportStatus(hsConnected);  // no handler: nothing happens
  std::vector<std::pair<TIdStatus, std::string>> seen;
  c->OnStatus = [&](TObject*, TIdStatus s, const std::string& text) { seen.emplace_back(s, text); };
  c->ReportStatus(hsResolving, {"example.org"});
  c->ReportStatus(hsConnecting, {"127.0.0.1"});
  c->ReportStatus(hsConnected);
  c->ReportStatus(hsDisconnecting);
  c->ReportStatus(hsDisconnected);
  c->ReportStatus(hsStatusText, {"free text"});
  // Without an argument the handler still fires, with an empty text.
  c->ReportStatus(hsStatusText);
  std::vector<std::pair<TIdStatus, std::string>> want = {
      {hsResolving, "Resolving hostname example.org."}, {hsConnecting, "Connecting to 127.0.0.1."},
      {hsConnected, "Connected."},                      {hsDisconnecting, "Disconnecting."},
      {hsDisconnected, "Disconnected."},                {hsStatusText, "free text"},
      {hsStatusText, ""}};
  EXPECT_EQ(seen, want);
}

TEST(IdComponent, NestedWorkFiresOnceAndCountsPerMode) {
  TOwned<TTestComponent> c(Make<TTestComponent>(nullptr));
  std::vector<std::string> log;
  // The mode is logged as its number: 0 for wmRead, 1 for wmWrite.
  c->OnWorkBegin = [&](TObject*, TWorkMode m, Int64 max) { log.push_back("begin " + std::to_string(m) + " " + std::to_string(max)); };
  c->OnWork = [&](TObject*, TWorkMode m, Int64 n) { log.push_back("work " + std::to_string(m) + " " + std::to_string(n)); };
  c->OnWorkEnd = [&](TObject*, TWorkMode m) { log.push_back("end " + std::to_string(m)); };
  c->DoWork(wmRead, 5);  // outside any begin: nothing
  c->BeginWork(wmRead, 100);
  // Only raises the read level from 1 to 2, so no second "begin 0 100" is logged.
  c->BeginWork(wmRead, 100);
  c->DoWork(wmRead, 10);
  c->BeginWork(wmWrite, 7);
  c->DoWork(wmWrite, 3);
  // OnWork gets the running total of its own mode: 10 + 5 gives 15, and the 3 written in between
  // do not count.
  c->DoWork(wmRead, 5);
  // Lowers the read level from 2 to 1 silently; the next end reaches 0 and logs "end 0".
  c->EndWork(wmRead);
  c->EndWork(wmRead);
  c->EndWork(wmWrite);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 0 100", "work 0 10", "begin 1 7", "work 1 3", "work 0 15", "end 0",
                                           "end 1"}));
  // An unmatched end leaves the level below zero: the next begin does not fire.
  log.clear();
  // Takes the read level from 0 to -1, so the begin below only brings it back to 0, not to the 1
  // at which OnWorkBegin fires.
  c->EndWork(wmRead);
  c->BeginWork(wmRead, 1);
  EXPECT_TRUE(log.empty());
}

TEST(IdComponent, WorkGoesToTheTargetUntilTheTargetIsFreed) {
  TOwned<TTestComponent> source(Make<TTestComponent>(nullptr));
  TTestComponent* target = Make<TTestComponent>(nullptr);
  int targetWork = 0, sourceWork = 0;
  target->OnWork = [&](TObject*, TWorkMode, Int64) { ++targetWork; };
  source->OnWork = [&](TObject*, TWorkMode, Int64) { ++sourceWork; };
  source->SetWorkTarget(target);
  source->BeginWork(wmWrite, 10);
  source->DoWork(wmWrite, 1);
  source->EndWork(wmWrite);
  EXPECT_EQ(targetWork, 1);
  EXPECT_EQ(sourceWork, 0);
  // The target has no owner and is freed by hand while the source still lives, which must clear
  // the source's pointer to it.
  target->Free();
  EXPECT_EQ(source->WorkTarget(), nullptr);
  // With no target left, the same calls reach the source's own handler.
  source->BeginWork(wmWrite, 10);
  source->DoWork(wmWrite, 1);
  EXPECT_EQ(sourceWork, 1);
}
