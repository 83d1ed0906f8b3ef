#include "rehearse/rehearse.hpp"

namespace rehearse {

void register_run(py::module_&) {}

}  // namespace rehearse
