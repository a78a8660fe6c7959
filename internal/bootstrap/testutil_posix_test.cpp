/*
 * Counts this test program's live guardians by searching the command lines under /proc for the
 * guardian mode followed by the program's own object-name suffix.
 */
#include <filesystem>
#include <string>

#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/bootstrap/testutil_test.hpp"

namespace vq::bootstrap::testing {

int RunningGuardians() {
  int n = 0;
  const std::string mark = std::string(kGuardianMode) + '\0' + detail::objectNameSuffix();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = sys::procFile(entry.path() / "cmdline");
    const std::string stat = sys::procFile(entry.path() / "stat");
    // The process name may contain a parenthesis, so the last one counts: in "12 (a) b) Z" the
    // state is Z.
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmd.find(mark) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace vq::bootstrap::testing
