// POSIX has no application activation or shell: both report a refusal
// without a code.
#include "internal/platform/activation.hpp"

namespace vq::platform {

activationReply activateRegisteredApplication(const std::string&) { return {0, 0, false}; }

activationReply shellActivateDesktopTarget(const std::string&) { return {0, 0, false}; }

}  // namespace vq::platform
