// The Windows state of a mutator job: the job object handle.
#pragma once

#include <windows.h>

#include "internal/base/handle_windows.hpp"
#include "internal/bootstrap/mutator.hpp"

namespace vq::bootstrap {

struct mutatingJob::State {
  base::win::UniqueHandle job;
};

namespace sys {
// The security attributes of both named objects (not inheritable).
struct objectSecurity {
  base::win::UniqueLocal<PSECURITY_DESCRIPTOR> sd;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};
base::Error makeObjectSecurity(const std::string& sid, objectSecurity& out);
// The job's limit flags must all be clear.
base::Error checkNoLimits(HANDLE job);
}  // namespace sys

}  // namespace vq::bootstrap
