#include "cmd/setup/entry.hpp"
#include "cmd/setup/terminal.hpp"
#include "internal/base/console.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/platform/browser.hpp"

int main(int argc, char** argv) {
  vq::base::HardenProcessStart();
  // The skill's install set is chosen once, at start-up, from the embedded reader.
  (void)vq::ferretkit::UseWindowsHelper();
  vq::setup::ConsoleTerminal terminal;
  vq::setup::Services services{terminal};
  services.openGuide = vq::platform::OpenDefaultHTTPS;
  return vq::setup::Main(vq::base::ProgramArgs(argc, argv), services);
}
