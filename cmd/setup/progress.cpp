/*
 * Turns raw workflow lines into the customer's wording and passes them to the terminal display. An
 * unrecognised line becomes an empty string, which Write still hands on.
 */
#include "cmd/setup/progress.hpp"

#include "cmd/setup/texts.hpp"

namespace vq::setup {

std::string CustomerProgress(std::string_view raw) {
  if (raw == text::kDoNotOpenCodex) return std::string(raw);
  for (int n = 1; n <= 7; ++n) {
    const std::string prefix = "[" + std::to_string(n) + "/7]";
    // Steps count from 1 and the table from 0: "[3/7] x" gives "[3/7] " plus kStepTexts[2].
    if (raw.starts_with(prefix)) return prefix + " " + std::string(text::kStepTexts[n - 1]);
  }
  if (raw.starts_with("Aguardando") || raw.starts_with("Baixando componente oficial:")) {
    return std::string(text::kHintStillPreparing);
  }
  if (raw == "CLIENT_RESTART_NOTICE") return std::string(text::kHintRestart);
  if (raw == "CLIENT_INSTALL_NOTICE") return std::string(text::kHintInstall);
  return {};
}

void CustomerDisplay::Write(std::string_view raw) {
  // Tested before details_, so json wins when both are set.
  if (json_) return;
  if (details_) {
    ui_->Line(raw);
  } else {
    ui_->Line(CustomerProgress(raw));
  }
}

void CustomerDisplay::Percent(int p) {
  if (!json_) ui_->Percent(p);
}

void CustomerDisplay::Finish() { ui_->Finish(); }

}  // namespace vq::setup
