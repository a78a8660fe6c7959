// Named fault points: fixed places in the code where a test can make a step
// fail, or use the window to change files as another program would. One
// process-wide hook answers every point; only the test build can arm it, so
// in a product build a point is the check of a hook that is never set.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.hpp"

namespace vq::base {

// Called with the point's name ("safeio.write.before-swap"); a non-empty
// error is what the point returns, the empty error lets the code go on.
using FaultHook = std::function<Error(std::string_view point)>;

// The armed hook's answer at the named point; the empty error when no hook is
// armed (always in a product build).
Error FaultPoint(std::string_view point);

// Arms the hook (an empty one disarms). The test build only: elsewhere it
// arms nothing and returns false.
bool SetFaultHook(FaultHook hook);

// Arms a hook for one scope and disarms it on every way out.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook) : armed_(SetFaultHook(std::move(hook))) {}
  ~ScopedFaultHook() { (void)SetFaultHook(nullptr); }  // disarming cannot fail
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
  bool armed() const { return armed_; }

 private:
  bool armed_;
};

}  // namespace vq::base
