// Shared by the bootstrap tests: this test program's object-name suffix, the
// guardian arguments that make a copy of it the guardian, and (Windows) the
// local copies that the path rules accept.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::bootstrap::testing {

inline std::string ObjectSuffix() {
#ifdef _WIN32
  return "-test-" + std::to_string(_getpid());
#else
  return "-test-" + std::to_string(::getpid());
#endif
}

// A copy of this test program runs as the guardian.
inline std::vector<std::string> GuardianArgs() {
#ifdef _WIN32
  // Under Wine the program's own path is on drive Z:, which the path check
  // refuses: the guardian is a copy in the local temporary folder.
  static const bool copied = [] {
    std::error_code ec;
    const auto copy = std::filesystem::temp_directory_path(ec) / ("vq-bootstrap-guardian" + ObjectSuffix() + ".exe");
    std::filesystem::copy_file(std::filesystem::u8path(testkit::TestProgramPath()), copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    detail::setGuardianProgram(copy.string());
    return !ec;
  }();
  (void)copied;
#endif
  return {std::string(kGuardianMode), detail::objectNameSuffix()};
}

// Polls `done` for up to a minute (a slow machine is no failure).
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace vq::bootstrap::testing
