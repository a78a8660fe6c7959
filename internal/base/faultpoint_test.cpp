/*
 * Checks that a hook answers only while its scope lasts and that it receives the point names in
 * call order.
 */
#include "internal/base/faultpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::base {
namespace {

TEST(FaultPoint, OnlyTheArmedHookAnswers) {
  EXPECT_FALSE(FaultPoint("x.first"));
  const Error injected = NewError("E_TEST: injected");
  std::vector<std::string> seen;
  {
    ScopedFaultHook hook([&](std::string_view point) -> Error {
      seen.emplace_back(point);
      return point == "x.second" ? injected : Error();
    });
    ASSERT_TRUE(hook.armed());  // the tests run in the test build
    EXPECT_FALSE(FaultPoint("x.first"));
    EXPECT_TRUE(Is(FaultPoint("x.second"), injected));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x.first", "x.second"}));
  EXPECT_FALSE(FaultPoint("x.second"));  // disarmed with the scope
  // The result says whether a hook is now armed, not whether the call worked, so clearing gives
  // false even in the test build.
  EXPECT_FALSE(SetFaultHook(nullptr));
}

}  // namespace
}  // namespace vq::base
