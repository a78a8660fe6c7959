/*
 * Checks that a system error's code and details can still be found after wrapping and joining.
 */
#include "internal/base/syserror.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vq::base {
namespace {

TEST(SystemError, CodeSurvivesWrapping) {
  Error sys = ErrnoError("open /x", ENOENT);
  // Only the prefix is compared, as the system's wording varies by platform.
  EXPECT_EQ(sys.Text().rfind("open /x: ", 0), 0u) << sys.Text();
  // The lookup has to pass a plain sibling first.
  Error chain = Join({NewError("other"), WrapError("outer", Annotate("middle", sys))});
  EXPECT_EQ(SystemErrorCode(chain), static_cast<long>(ENOENT));
  EXPECT_EQ(SystemErrorCode(NewError("plain")), std::nullopt);
  EXPECT_EQ(SystemErrorCode(Error()), std::nullopt);
  auto* node = As<SystemError>(chain);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Operation(), "open /x");
  EXPECT_FALSE(node->SystemText().empty());
}

}  // namespace
}  // namespace vq::base
