/*
 * Creates the Python extension module pipelines, whose contents come from register_inspection.
 */
#include "pipelines/pipelines.hpp"

PYBIND11_MODULE(pipelines, module) {
    pipelines::register_inspection(module);
}
