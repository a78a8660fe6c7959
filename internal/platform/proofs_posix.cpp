// POSIX paths have no short forms: the long form is the cleaned path.
#include "internal/base/path.hpp"
#include "internal/platform/proofs.hpp"

namespace vq::platform {

base::Result<std::string> longWindowsPath(const std::string& path) { return base::path::posix::Clean(path); }

}  // namespace vq::platform
