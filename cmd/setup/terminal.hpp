// The setup command's standard streams. Tests put a recording fake in place of
// the console.
#pragma once

#include <functional>
#include <string_view>

namespace vq::setup {

// Colour on standard output for one screen; `restore` puts the console mode
// back and is never empty.
struct OutColor {
  bool on = false;
  std::function<void()> restore = [] {};
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Virtual-terminal colour while standard output is a console; off otherwise.
  virtual OutColor EnableOutColor() { return {}; }
  virtual void Out(std::string_view utf8) = 0;  // standard output
  virtual void Err(std::string_view utf8) = 0;  // standard error
};

// The process's streams: WriteConsoleW on a Windows console, UTF-8 otherwise.
class ConsoleTerminal final : public Terminal {
 public:
  void Out(std::string_view utf8) override;
  void Err(std::string_view utf8) override;
  OutColor EnableOutColor() override;
};

}  // namespace vq::setup
