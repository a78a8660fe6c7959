// What the customer sees of the workflow's raw progress lines: the step
// wording and the few hints, or the raw lines with --details, or nothing
// with --json.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/setup/options.hpp"
#include "internal/terminalprogress/terminalprogress.hpp"

namespace vq::setup {

// Lines of step 5 become the live line with a percentage.
inline constexpr std::string_view kLivePrefix = "[5/7]";

// The customer wording of a raw line, or "" when the customer sees nothing of it.
std::string CustomerProgress(std::string_view raw);

class CustomerDisplay {
 public:
  CustomerDisplay(std::shared_ptr<terminalprogress::Display> ui, const Options& opts)
      : ui_(std::move(ui)), json_(opts.json), details_(opts.details) {}

  void Write(std::string_view raw);
  void Percent(int p);
  void Finish();

 private:
  std::shared_ptr<terminalprogress::Display> ui_;
  bool json_;
  bool details_;
};

}  // namespace vq::setup
