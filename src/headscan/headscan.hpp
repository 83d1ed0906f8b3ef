// Attention-head scoring: sink and induction scores of every head on one prompt.
#pragma once

#include "support/python.hpp"

namespace headscan {

namespace py = support::py;

// Imports torch and transformer_lens' HookedTransformer; binds run_headscan, _score_head,
// _count_induction_pairs.
void register_scoring(py::module_& module);

}  // namespace headscan
