/*
 * Tests that a component is prepared through its virtual overrides, that exceptions keep their
 * class name and ancestry, and that one anti-freeze object at a time serves the whole process.
 */
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "rtl/sysutils.h"
#include "transport/core/base_component.h"
#include "transport/core/exceptions.h"

using namespace vrn;

namespace {

struct TLayered : TIdBaseComponent {
  using TIdBaseComponent::TIdBaseComponent;
  void PrepareComponent() override {
    TIdBaseComponent::PrepareComponent();
    // The order in Steps shows that preparation runs on the fully built object: called from a base
    // constructor, neither override would be reached.
    Steps += "base;";
    PrepareMore();
  }
  virtual void PrepareMore() {}
  std::string Steps;
};

struct TDerived : TLayered {
  using TLayered::TLayered;
  void PrepareMore() override { Steps += "derived;"; }
};

struct TTestAntiFreeze : TIdAntiFreezeBase {
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  void Process() override { ++Calls; }
  int Calls = 0;
};

}  // namespace

TEST(BaseComponent, PrepareReachesTheMostDerivedClass) {
  TOwned<TDerived> d(Make<TDerived>(nullptr));
  EXPECT_EQ(d->Steps, "base;derived;");
  EXPECT_EQ(d->Version(), "1.0.0.0");
  EXPECT_FALSE(d->InDesignMode());
}

TEST(BaseComponent, ExceptionTreeNamesAndParents) {
  try {
    EIdConnClosedGracefully::Toss("Connection Closed Gracefully.");
  } catch (const EIdSilentException& e) {
    EXPECT_EQ(e.ClassName(), "EIdConnClosedGracefully");
    EXPECT_EQ(ExceptionText(e), "EIdConnClosedGracefully: Connection Closed Gracefully.");
  }
  EXPECT_THROW(throw EIdSocksAuthError("x"), EIdException);
}

TEST(AntiFreeze, OnlyOneInstanceAndPlainSleepWithoutOne) {
  uint64_t start = GetTickCount64();
  TIdAntiFreezeBase::Sleep(50);
  EXPECT_GE(GetTickCount64() - start, 50u);

  TOwned<TTestAntiFreeze> first(Make<TTestAntiFreeze>(nullptr));
  EXPECT_TRUE(TIdAntiFreezeBase::ShouldUse());
  EXPECT_RAISES(Make<TTestAntiFreeze>(nullptr), EIdException, "Only one TIdAntiFreeze can exist per application.");
  // The refused second instance must not displace the first, whose Process has to run during this
  // sleep.
  TIdAntiFreezeBase::Sleep(30);
  EXPECT_GE(first->Calls, 1);
  // Destroying the instance ends its registration, which would otherwise outlast this test.
  first.reset();
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
}
