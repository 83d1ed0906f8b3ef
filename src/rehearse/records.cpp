#include "rehearse/rehearse.hpp"

namespace rehearse {

void register_records(py::module_&) {}

}  // namespace rehearse
