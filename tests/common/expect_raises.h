// The one check for "this call raises E with message M", so that a test states both the class
// and the exact text, and a call that raises nothing or something else fails with what it did.
#pragma once

#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "rtl/sysutils.h"

namespace vrn::test {

// Runs aCall; passes when it raises an E whose Message() is aMessage. Returns whether it did,
// so a caller can go on to check more of the state it left.
template <class E, class F>
::testing::AssertionResult Raises(F&& aCall, const std::string& aMessage) {
  try {
    aCall();
  } catch (const E& e) {
    if (e.Message() == aMessage) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "raised \"" << e.Message() << "\", expected \"" << aMessage << "\"";
  } catch (const Exception& e) {
    return ::testing::AssertionFailure() << "raised " << e.ClassName() << " \"" << e.Message() << "\", expected "
                                         << typeid(E).name() << " \"" << aMessage << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "raised " << typeid(e).name() << " \"" << e.what() << "\"";
  }
  return ::testing::AssertionFailure() << "raised nothing, expected \"" << aMessage << "\"";
}

}  // namespace vrn::test

// EXPECT_RAISES(call, E, "message"): the call (an expression) raises E with that exact message.
#define EXPECT_RAISES(aCall, E, aMessage) EXPECT_TRUE(::vrn::test::Raises<E>([&] { aCall; }, aMessage))
#define ASSERT_RAISES(aCall, E, aMessage) ASSERT_TRUE(::vrn::test::Raises<E>([&] { aCall; }, aMessage))
