// The guardian's share of the system layer lives with the job's.
#pragma once

#include "internal/bootstrap/mutator_sys.hpp"
