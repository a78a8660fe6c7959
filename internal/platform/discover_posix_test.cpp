#include <gtest/gtest.h>

#include "internal/platform/discover.hpp"

namespace vq::platform {
namespace {

// There is no Windows to discover on the host: sandbox runs fill their Host.
TEST(DiscoverOnPosix, RefusedAsThePlatform) {
  Host h;
  base::Error e = Discover(base::Context::Background(), h);
  EXPECT_EQ(e.Text().rfind("E_PLATFORM: Windows 0.0, build 0, tipo 0, arquitetura ", 0), 0u) << e.Text();
  EXPECT_NE(ToJson(h).find(R"("conflicts":[])"), std::string::npos);
}

}  // namespace
}  // namespace vq::platform
