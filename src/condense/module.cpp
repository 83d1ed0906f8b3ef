/*
 * Defines the condense Python extension module and leaves its contents to register_thinning.
 */
#include "condense/condense.hpp"

PYBIND11_MODULE(condense, module) { condense::register_thinning(module); }
