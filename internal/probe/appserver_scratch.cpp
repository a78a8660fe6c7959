// The removal of a scratch folder the program made: only strictly inside its
// root, never through a link, retried while Windows holds a file busy.
#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/probe/appserver_detail.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kPauses[] = {0ms, 50ms, 150ms, 300ms, 600ms, 1000ms};
void sleepPause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
}  // namespace

void removeOwnedSchemaScratch(std::string_view root, std::string_view target) {
  removeOwnedSchemaScratch(root, target, sleepPause);
}

void removeOwnedSchemaScratch(std::string_view root, std::string_view target, const ScratchPause& pause) {
  (void)removeOwnedSchemaScratchLeft(root, target, pause);  // reports nothing: a later run removes what stays
}

base::Error removeOwnedSchemaScratchLeft(std::string_view root, std::string_view target) {
  return removeOwnedSchemaScratchLeft(root, target, sleepPause);
}

base::Error removeOwnedSchemaScratchLeft(std::string_view root, std::string_view target, const ScratchPause& pause) {
  namespace native = base::path::native;
  auto rel = native::Rel(root, target);
  if (!rel || *rel == "." || rel->starts_with("..") || native::IsAbs(*rel)) return {};
  const std::string path = native::Clean(target);
  base::Error err;
  for (auto d : kPauses) {
    pause(d);
    if ((err = safeio::CheckPath(path))) break;
    err = removeTree(path);
    if (!err || !safeio::ReplacementBusy(err)) break;
  }
  std::error_code ec;
  const auto fsp = std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  if (err && std::filesystem::symlink_status(fsp, ec).type() == std::filesystem::file_type::not_found) return {};
  return err;
}

}  // namespace vq::probe
