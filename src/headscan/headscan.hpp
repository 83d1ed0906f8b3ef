// Attention-head scoring: sink and induction scores of every head on one prompt.
#pragma once

#include "support/python.hpp"

namespace headscan {

namespace py = support::py;

// Binds torch and transformer_lens' HookedTransformer (torch read when the scoring runs), then
// run_headscan, _score_head and _count_induction_pairs.
void register_scoring(py::module_& module);

}  // namespace headscan
