// POSIX stand-ins of the desktop launch: there is no desktop app, no alias
// and no window, so a start fails after its checks and nothing is observed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.hpp"
#include "internal/platform/desktoplaunch.hpp"
#include "internal/platform/errors.hpp"

namespace vq::platform {

void closeDesktopProcess(const desktopProcess& p) {
  if (p.process > 0) ::close(p.process);
}

base::Result<desktopProcess> createDesktopProcess(const std::vector<std::string>& environment, bool storeAlias,
                                                  const Host& host) {
  auto block = desktopStartBlock(environment, host);
  if (!block) return base::Fail(block.error());
  if (storeAlias) {
    auto alias = desktopStoreAlias(host);
    if (!alias) return base::Fail(alias.error());
  }
  return base::Fail(base::ErrnoError("desktop.start", ENOSYS));
}

// No file here is an app execution link.
base::Result<std::string> desktopStoreAlias(const Host& host) {
  auto path = desktopStoreAliasPath(host);
  if (!path) return path;
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return base::Fail(base::LastErrnoError("lstat"));
  return base::Fail(kErrDesktopAlias);
}

bool verifiedDesktopWindow(const Host&, const processInfo&) { return false; }

}  // namespace vq::platform
