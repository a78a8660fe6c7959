// The test program's own main: its objects carry a suffix of its own (test
// programs run in parallel), and it is also the guardian child that the
// mutating runs start ("--bootstrap-guardian" SUFFIX, the state folder as its
// working folder).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/testutil_test.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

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
  vq::bootstrap::detail::setObjectNameSuffix(vq::bootstrap::testing::ObjectSuffix());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
