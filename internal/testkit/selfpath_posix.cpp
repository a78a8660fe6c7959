#include <filesystem>
#include <string>

#include "internal/testkit/testchild.hpp"

namespace vq::testkit {

std::string TestProgramPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace vq::testkit
