/*
 * Defines register_kernels with an empty body, so calling it registers nothing.
 */
#include "rehearse/rehearse.hpp"

namespace rehearse {

void register_kernels(py::module_&) {}

}  // namespace rehearse
