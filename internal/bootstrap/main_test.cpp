// The test program's own main: its objects carry a suffix of its own (test
// programs run in parallel), and it is also the guardian child that the
// mutating runs start ("--bootstrap-guardian" SUFFIX, the state folder as its
// working folder) and, copied over Windows PowerShell in the test prefix, a
// fake of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/testutil_test.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The fake PowerShell: its script says what to do; the input comes back.
int fakePowerShell(std::string_view script) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (script.find("FAKE_SLEEP") != std::string_view::npos) std::this_thread::sleep_for(std::chrono::seconds(120));
  if (script.find("FAKE_EXIT3") != std::string_view::npos) return 3;
  if (script.find("FAKE_BOM") != std::string_view::npos) std::fputs("\xEF\xBB\xBF", stdout);
  std::fwrite(input.data(), 1, input.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == vq::bootstrap::kGuardianMode) {
    vq::bootstrap::detail::setObjectNameSuffix(argv[2]);
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::error_code ec;
    const std::string root = std::filesystem::current_path(ec).string();
    return vq::bootstrap::RunMutatorGuardian(stdin, root);
  }
  if (argc == 6 && std::string_view(argv[1]) == "-NoLogo") return fakePowerShell(argv[5]);
  if (argc == 4 && std::string_view(argv[1]) == "--orphan-guardian") {
    // A parent that reserves and launches a guardian, then ends without
    // telling it anything.
    vq::bootstrap::detail::setObjectNameSuffix(argv[2]);
    auto job = vq::bootstrap::openMutatingJobLocked();
    if (!job) return 2;
    auto r = vq::bootstrap::reserveMutatingJournal(argv[3]);
    if (!r) return 3;
    auto args = vq::bootstrap::testing::GuardianArgs();
    auto g = vq::bootstrap::launchMutatorGuardian(vq::base::Context::Background(), *job, argv[3], r->snapshot,
                                                  {args[0], argv[2]});
    if (!g) return 4;
    std::_Exit(0);  // no decision, no unlock: the process's end says it
  }
  vq::bootstrap::detail::setObjectNameSuffix(vq::bootstrap::testing::ObjectSuffix());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
