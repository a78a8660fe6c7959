// POSIX has no package repository and no WindowsApps folder: the fallbacks
// find nothing.
#include "internal/platform/desktop.hpp"

namespace vq::platform {

std::vector<packageRecord> repositoryPackages() { return {}; }

std::vector<packageRecord> runningPackages(const std::vector<processInfo>&) { return {}; }

}  // namespace vq::platform
