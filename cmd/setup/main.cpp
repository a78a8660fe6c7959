#include <string>

#include "buildsettings.hpp"
#include "internal/base/console.hpp"
#include "internal/ferretkit/skillset.hpp"

int main(int argc, char** argv) {
  vq::base::HardenProcessStart();
  // The skill's install set is chosen once, at start-up, from the embedded reader.
  (void)vq::ferretkit::UseWindowsHelper();
  auto args = vq::base::ProgramArgs(argc, argv);
  if (args.size() == 2 && args[1] == "--version") {
    vq::base::WriteStdout(std::string("veltrasquimore ") + vq::build::kVersion + "\n");
    return 0;
  }
  vq::base::WriteStderr("veltrasquimore: ainda não implementado\n");
  return 2;
}
