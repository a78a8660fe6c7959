/*
 * Finds the profile and state folders from the environment as cleaned absolute paths; LocalAppData
 * falls back on ActualProfile, and a relative value is a failure.
 */
#include <cstdlib>

#include "cmd/setup/profile.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/path.hpp"

namespace vq::setup {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A null pointer may not build a std::string, so an unset variable reads as an empty one.
  return v ? v : "";
}

}  // namespace

base::Result<std::string> ActualProfile() {
  const std::string home = env("HOME");
  if (!base::path::posix::IsAbs(home)) return base::Fail(std::string(text::kErrProfileUnknown));
  return base::path::posix::Clean(home);
}

base::Result<std::string> LocalAppData() {
  std::string state = env("XDG_STATE_HOME");
  if (state.empty()) {
    auto home = ActualProfile();
    if (!home) return base::Fail(std::string(text::kErrLocalAppData));
    state = base::path::posix::Join(*home, ".local/state");
  }
  if (!base::path::posix::IsAbs(state)) return base::Fail(std::string(text::kErrLocalAppData));
  return base::path::posix::Clean(state);
}

}  // namespace vq::setup
