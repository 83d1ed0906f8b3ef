/*
 * Importing headscan also imports torch and transformer_lens, since register_scoring binds both
 * first.
 */
#include "headscan/headscan.hpp"

PYBIND11_MODULE(headscan, module) {
    module.doc() = "Score every attention head of a hooked transformer for sink and induction behaviour.";
    headscan::register_scoring(module);
}
