// The full inspection of a prompt: generation, feature attribution, logit lens and colour map.
#pragma once

#include "support/python.hpp"

namespace pipelines {

namespace py = support::py;

// Binds run_full_inspection.
void register_inspection(py::module_& module);

}  // namespace pipelines
