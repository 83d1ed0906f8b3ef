/*
 * Importing condense runs register_thinning, which binds the point limit and both functions.
 */
#include "condense/condense.hpp"

PYBIND11_MODULE(condense, module) {
    module.doc() = "Thinning of tool results and point sets before they are synced.";
    condense::register_thinning(module);
}
