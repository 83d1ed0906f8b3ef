#include "rehearse/rehearse.hpp"

namespace rehearse {

void register_service(py::module_&) {}

}  // namespace rehearse
