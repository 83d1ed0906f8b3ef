/*
 * Defines the headscan Python extension module and leaves its contents to register_scoring.
 */
#include "headscan/headscan.hpp"

PYBIND11_MODULE(headscan, module) {
    headscan::register_scoring(module);
}
