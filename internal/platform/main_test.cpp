// The platform test program's entry. It is also its own child: started with
// the lone argument "--desktop-activate" it is the activation child, and
// copied as powershell.exe it answers the package query with the file
// "powershell.out" beside it (nothing without one, as Wine's own stub).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "internal/base/console.hpp"
#include "internal/base/strings.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/helper.hpp"

namespace {

int fakePowerShell(const std::filesystem::path& self) {
  std::ifstream in(self.parent_path() / "powershell.out", std::ios::binary);
  if (in) std::cout << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vq::base::ProgramArgs(argc, argv);
  if (args.size() == 2 && args[1] == vq::platform::kDesktopActivateMode) {
    return vq::platform::DesktopActivationEntry(std::cin, std::cout);
  }
  if (auto self = vq::platform::OwnExecutable()) {
    const std::filesystem::path p = *self;
    if (vq::base::EqualFoldAscii(p.filename().string(), "powershell.exe")) return fakePowerShell(p);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
