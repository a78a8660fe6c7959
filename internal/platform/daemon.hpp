// The app-server daemons that the command-line client leaves running from a
// Codex home: recognised during discovery only when their executable is
// byte-identical to a Codex image discovery already trusts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

inline constexpr size_t kDaemonFileLimit = 4096;
inline constexpr size_t kDaemonImageLimit = 16;

// One pid file or release description, at most 4096 bytes of JSON. The open
// error comes back unchanged (so a missing file can be told); every other
// failure is E_DAEMON_SCOPE.
base::Result<base::JsonValue> readDaemonJSON(const std::string& path, std::string* storage);
// The canonical home whose packages\app-server-daemon\releases\<version>-<target>\bin\codex.exe
// is `executable`, with a release description that fits; "" when none.
std::string managedDaemonHome(std::string_view executable, const std::vector<std::string>& homes,
                              std::string_view architecture);
// Records the proven daemons of `homes` in the Host; fails only when the
// context ended.
base::Error discoverManagedDaemons(const base::Context& ctx, Host& host, const std::vector<processInfo>& inventory,
                                   const std::vector<std::string>& homes);

}  // namespace vq::platform
