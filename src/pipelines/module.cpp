/*
 * Defines the pipelines extension module and has register_inspection fill it.
 */
#include "pipelines/pipelines.hpp"

PYBIND11_MODULE(pipelines, module) {
    module.doc() = "A one-call inspection of a prompt and the model's response to it.";
    pipelines::register_inspection(module);
}
