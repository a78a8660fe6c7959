// The profile lock: two copies of the setup program never work on the same
// user folder at once, in any session, and a copy that dies does not leave
// the folder locked. Windows: a named mutex in the global namespace, owned by
// a thread of its own for the life of the lease. POSIX: flock on a file named
// the same way (the lock dies with its holder).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::platform {

// A held lock. Close releases it; every call returns the result of the one
// release. Dropping an open lease closes it.
class Lease {
 public:
  virtual ~Lease() = default;
  virtual base::Error Close() = 0;
};

// Takes the lock of `folder` for the current user without waiting for
// another holder. E_LOCK_PATH, E_IDENTITY, E_LOCK_SECURITY, E_LOCK_CREATE,
// E_LOCK_WAIT, E_BUSY; a failure leaves no handle or thread behind.
base::Result<std::unique_ptr<Lease>> AcquireLock(std::string_view folder);

// The cleaned folder with its links resolved, or only cleaned when they
// cannot be (a folder that does not exist yet).
std::string resolveLockFolder(std::string_view folder);

// "Global\veltrasquimore-" and the SHA-256 (hex) of the SID, a NUL byte and
// normalizeImage(folder).
std::string lockObjectName(std::string_view folder, std::string_view sid);

// Full access for the user and SYSTEM only, no inherited entries.
std::string lockSecurityDescriptor(std::string_view sid);

namespace sys {
// Takes the lock object of `name` (see lockObjectName) for `sid`.
base::Result<std::unique_ptr<Lease>> takeLock(const std::string& name, const std::string& sid);
}  // namespace sys

}  // namespace vq::platform
