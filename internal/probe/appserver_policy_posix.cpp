// POSIX builds: a fixed system folder stands in for ProgramData\OpenAI\Codex.
#include "internal/probe/appserver.hpp"

namespace vq::probe {

base::Result<std::string> hostPolicyFolder() { return std::string("/etc/veltrasquimore/ProgramData/OpenAI/Codex"); }

}  // namespace vq::probe
