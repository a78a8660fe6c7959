// The escape switch over any console mode.
#include "internal/base/console.hpp"

#include <utility>

namespace vq::base {

VirtualTerminal::VirtualTerminal(ConsoleModeOps ops) : ops_(std::move(ops)) {
  if (!ops_.get || !ops_.set || !ops_.get(saved_)) return;
  if (saved_ & kVirtualTerminalProcessing) {
    on_ = true;  // already on: nothing to put back
    return;
  }
  if (!ops_.set(saved_ | kProcessedOutput | kVirtualTerminalProcessing)) return;
  switched_ = true;
  // A console may take the call and still not keep the flag.
  uint32_t now = 0;
  if (!ops_.get(now) || !(now & kVirtualTerminalProcessing)) {
    Restore();
    return;
  }
  on_ = true;
}

void VirtualTerminal::Restore() {
  if (switched_) (void)ops_.set(saved_);  // nothing better to do when the old mode cannot come back
  switched_ = false;
  on_ = false;
}

}  // namespace vq::base
