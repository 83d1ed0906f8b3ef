// Thinning of tool results and point sets before sync.
#pragma once

#include "support/python.hpp"

namespace condense {

namespace py = support::py;

// UMAP_WEB_MAX_POINTS, downsample_umap_points, slim_tool_result_for_sync.
void register_thinning(py::module_& module);

}  // namespace condense
