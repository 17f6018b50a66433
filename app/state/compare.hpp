#pragma once
// State object Compare: the job counter and the running compare jobs' cancel flags.

#include "core/compare/jobs.hpp"

namespace uvo {

struct Compare {
  CompareJobs jobs;
};

}  // namespace uvo
