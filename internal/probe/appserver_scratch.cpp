// The removal of a scratch folder the program made: only strictly inside its
// root, never through a link, retried while Windows holds a file busy.
#include <thread>

#include "internal/base/path.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/appserver_detail.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kPauses[] = {0ms, 50ms, 150ms, 300ms, 600ms, 1000ms};
}  // namespace

void removeOwnedSchemaScratch(std::string_view root, std::string_view target) {
  removeOwnedSchemaScratch(root, target, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void removeOwnedSchemaScratch(std::string_view root, std::string_view target, const ScratchPause& pause) {
  namespace native = base::path::native;
  auto rel = native::Rel(root, target);
  if (!rel || *rel == "." || rel->starts_with("..") || native::IsAbs(*rel)) return;
  const std::string path = native::Clean(target);
  for (auto d : kPauses) {
    pause(d);
    if (safeio::CheckPath(path)) return;
    base::Error err = removeTree(path);
    if (!err || !safeio::ReplacementBusy(err)) return;
  }
}

}  // namespace vq::probe
