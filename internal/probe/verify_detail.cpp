/*
 * Compares files with earlier snapshots and gathers the errors of deferred checks, with the error
 * given to Finish placed ahead of those the checks add.
 */
#include "internal/probe/verify_detail.hpp"

namespace vq::probe {

bool sameFile(const std::string& path, const safeio::Snapshot& before) {
  // A failed read counts as changed.
  auto now = safeio::Read(path);
  return now && safeio::Same(*now, before);
}

void endChecks::ArmFile(std::string path, safeio::Snapshot before, bool& unchanged, std::string_view code,
                        std::function<void()> changed) {
  // Keeps `this`, a reference to `unchanged` and a view of `code`, so all three must stay valid
  // until Finish.
  Arm([this, path = std::move(path), before = std::move(before), &unchanged, code, changed = std::move(changed)] {
    unchanged = sameFile(path, before);
    if (unchanged) return;
    if (changed) changed();
    Add(base::NewError(code));
  });
}

void endChecks::Add(base::Error err) {
  if (err) errs_.push_back(std::move(err));
}

base::Error endChecks::Finish(base::Error err) {
  Add(std::move(err));
  for (auto it = checks_.rbegin(); it != checks_.rend(); ++it) (*it)();
  checks_.clear();
  if (errs_.empty()) return {};
  return errs_.size() == 1 ? errs_.front() : base::Join(errs_);
}

}  // namespace vq::probe
