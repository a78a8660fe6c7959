// POSIX: a process that is never elevated, so the handoff never relaunches;
// a ready event is a name this process holds.
#include <unistd.h>

#include <mutex>
#include <set>

#include "cmd/setup/elevation.hpp"

namespace vq::setup {

namespace {

// Carries no handle or state, because every service below ignores the token it is given.
class posixToken final : public adminToken {};

base::Error unsupported() { return base::NewError("elevação: somente no Windows"); }

// Names stay in the set until the process ends, and each access to them holds mu.
struct heldEvents {
  std::mutex mu;
  std::set<std::string> names;
};

heldEvents& events() {
  static heldEvents e;
  return e;
}

}  // namespace

const tokenServices& tokenServicesOfSystem() {
  // Built once, on the first call. It starts from the shared services and replaces those that
  // depend on the platform.
  static const tokenServices s = [] {
    tokenServices t = sharedTokenServices();
    t.processToken = []() -> base::Result<adminTokenPtr> { return std::make_unique<posixToken>(); };
    t.readAdminIdentity = [](const adminToken&) -> base::Result<adminIdentity> {
      // For user id 1000 the SID reads "S-1-22-1-1000". Elevated is the constant false, even when
      // getuid() returns 0.
      return adminIdentity{"S-1-22-1-" + std::to_string(getuid()), static_cast<uint32_t>(getsid(0)), false};
    };
    t.defaultElevationType = [](const adminToken&) { return true; };
    // An empty optional is a successful answer meaning there is no shell, unlike the error the
    // unsupported calls return.
    t.shellAdminToken = []() -> base::Result<std::optional<shellAdmin>> { return std::nullopt; };
    t.linkedToken = [](const adminToken&) -> base::Result<adminTokenPtr> { return base::Fail(unsupported()); };
    t.profileFolder = [](const adminToken&) -> base::Result<std::string> { return base::Fail(unsupported()); };
    t.defaultEnvironment = [](const adminToken&) -> base::Result<std::vector<std::string>> {
      return base::Fail(unsupported());
    };
    t.createAdminUserProcess = [](const adminToken&, std::string_view, const std::vector<std::string>&,
                                  std::string_view, const std::vector<std::string>&) { return unsupported(); };
    t.systemFolder = []() -> base::Result<std::string> { return base::Fail(unsupported()); };
    t.eventExists = [](const std::string& name) {
      std::lock_guard lock(events().mu);
      return events().names.contains(name);
    };
    t.createReadyEvent = [](const std::string& name) -> base::Error {
      std::lock_guard lock(events().mu);
      // insert reports false for a name already held, so creating the same event twice fails, as
      // ERROR_ALREADY_EXISTS does on Windows.
      if (!events().names.insert(name).second) return base::NewError("evento de confirmação já existe");
      return {};
    };
    return t;
  }();
  return s;
}

}  // namespace vq::setup
