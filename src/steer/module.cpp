#include "steer/steer.hpp"
#include "support/functions.hpp"

PYBIND11_MODULE(steer, module) {
    support::register_bridge_types(module);
    steer::register_stream(module);
}
