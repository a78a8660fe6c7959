/*
 * Turns a folder and the current user into a lock name and takes that lock, resolving links first
 * so that different paths to one folder meet at the same name.
 */
#include "internal/platform/lock.hpp"

#include "internal/base/crypto.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

std::string resolveLockFolder(std::string_view folder) {
  std::string cleaned = base::path::native::Clean(folder);
  if (auto resolved = sys::resolveLinks(cleaned)) return base::path::native::Clean(*resolved);
  return cleaned;
}

std::string lockObjectName(std::string_view folder, std::string_view sid) {
  // The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give the
  // same hash.
  std::string key(sid);
  key.push_back('\0');
  key += normalizeImage(folder);
  return "Global\\veltrasquimore-" + base::Sha256Hex(key);
}

std::string lockSecurityDescriptor(std::string_view sid) {
  return "D:P(A;;GA;;;" + std::string(sid) + ")(A;;GA;;;SY)";
}

base::Result<std::unique_ptr<Lease>> AcquireLock(std::string_view folder) {
  // A relative folder is refused because its meaning depends on the working directory, so two
  // copies could lock different names.
  if (!base::path::native::IsAbs(folder)) return base::Fail(std::string(kErrLockPath));
  const std::string resolved = resolveLockFolder(folder);
  auto sid = currentSID();
  if (!sid) return base::Fail(sid.error());
  return sys::takeLock(lockObjectName(resolved, *sid), *sid);
}

}  // namespace vq::platform
