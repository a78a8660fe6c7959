// POSIX: no window to keep in front; the final wait reads one line from a
// terminal.
#include <unistd.h>

#include "cmd/setup/focus.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {

std::unique_ptr<noticeWindow> findNativeNoticeWindow() { return nullptr; }

void holdFinalNotice(const std::shared_ptr<noticeFocus>& focus, const std::function<void(std::string_view)>& out) {
  out("\n" + std::string(text::kFinalNotice) + "\n");
  if (focus) {
    focus->present();
    focus->close();
  }
  if (!isatty(STDIN_FILENO)) return;
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
}

}  // namespace vq::setup
