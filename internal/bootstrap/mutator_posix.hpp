// The POSIX state of a mutator job: the job file.
#pragma once

#include <memory>
#include <string>

#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/mutator_sys.hpp"

namespace vq::bootstrap {

struct mutatingJob::State {
  int job = -1;  // the job file: the leader of the child's process group
  std::string path;  // of the job file
  ~State();
};

}  // namespace vq::bootstrap
