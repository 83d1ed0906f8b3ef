#include "codebook/codebook.hpp"

PYBIND11_MODULE(codebook, module) {
    module.doc() = "Sparse autoencoders trained on a sentence-embedding model's activations, one per layer.";
    codebook::register_layout(module);
    codebook::register_collection(module);
    codebook::register_training(module);
    codebook::register_command_line(module);
    // Executed as the main program (see NOTE [running as the main program] in command.cpp),
    // the body goes on to the command line; a plain import stops here.
    if (codebook::executed_as_main(module)) codebook::run_command_line(codebook::Globals(module));
}
