#include "internal/testkit/testchild.hpp"
#include "testkit_paths.hpp"

namespace vq::testkit {

std::string TestChildPath() { return build::kTestChildPath; }

}  // namespace vq::testkit
