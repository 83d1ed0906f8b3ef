/*
 * Registers nothing: the function takes the module and leaves it unchanged.
 */
#include "rehearse/rehearse.hpp"

namespace rehearse {

void register_dataset_quality(py::module_&) {}

}  // namespace rehearse
