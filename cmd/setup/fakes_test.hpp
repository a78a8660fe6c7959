// Test doubles of the setup command: a terminal that records what the
// program writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/options.hpp"
#include "internal/base/error.hpp"

#include "cmd/setup/terminal.hpp"

namespace vq::setup::testing {

class RecordingTerminal final : public Terminal {
 public:
  void Out(std::string_view utf8) override { out += utf8; }
  void Err(std::string_view utf8) override { err += utf8; }
  OutColor EnableOutColor() override {
    if (!color) return {};
    return {true, [this] { ++restores; }};
  }
  bool color = false;  // answer as a console that takes colour
  int restores = 0;
  std::string out;
  std::string err;
};

// The handoff of a process that is not elevated (Wine's processes all are).
inline base::Result<bool> stayInPlace(const Options&, const std::vector<std::string>&) { return false; }

}  // namespace vq::setup::testing
