// The setup command's standard streams. Tests put a recording fake in place of
// the console.
#pragma once

#include <string_view>

namespace vq::setup {

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void Out(std::string_view utf8) = 0;  // standard output
  virtual void Err(std::string_view utf8) = 0;  // standard error
};

// The process's streams: WriteConsoleW on a Windows console, UTF-8 otherwise.
class ConsoleTerminal final : public Terminal {
 public:
  void Out(std::string_view utf8) override;
  void Err(std::string_view utf8) override;
};

}  // namespace vq::setup
