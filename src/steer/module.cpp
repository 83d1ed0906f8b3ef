/*
 * Builds the steering extension module, registering the generator type before the function
 * returning it.
 */
#include "steer/steer.hpp"
#include "support/generator.hpp"

PYBIND11_MODULE(steer, module) {
    support::Generator::register_type(module);
    steer::register_stream(module);
}
