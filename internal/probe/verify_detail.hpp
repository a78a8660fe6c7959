// What the config-schema check and the native verification share: the end
// checks that run on every way out, in reverse order of arming.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

// Whether the file at `path` still reads back with the state `before`.
bool sameFile(const std::string& path, const safeio::Snapshot& before);

class endChecks {
 public:
  // Runs on every way out after this point; it may Add an error.
  void Arm(std::function<void()> check) { checks_.push_back(std::move(check)); }
  // The check of one user file: `unchanged` tells whether it kept `before`;
  // when it did not, `changed` runs and `code` is added.
  void ArmFile(std::string path, safeio::Snapshot before, bool& unchanged, std::string_view code,
               std::function<void()> changed = {});
  void Add(base::Error err);
  // Adds `err`, runs the checks, and gives every error so far, joined.
  base::Error Finish(base::Error err);

 private:
  std::vector<std::function<void()>> checks_;
  std::vector<base::Error> errs_;
};

}  // namespace vq::probe
