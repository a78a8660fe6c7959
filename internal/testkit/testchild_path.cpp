#include "internal/testkit/guidouble.hpp"
#include "internal/testkit/testchild.hpp"
#include "testkit_paths.hpp"

namespace vq::testkit {

std::string TestChildPath() { return build::kTestChildPath; }

std::string GuiDoublePath() { return build::kGuiDoublePath; }

}  // namespace vq::testkit
