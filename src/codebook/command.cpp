// The trainer's command line, and the entry that executes this module as the main program.
#include "codebook/codebook.hpp"

#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/imports.hpp"

#include <optional>
#include <vector>

// Defined by PYBIND11_MODULE in module.cpp.
PYBIND11_PLUGIN_DECL(codebook)

namespace codebook {

using namespace py::literals;
using support::from;
using support::print_line;

namespace {

const char* const kLayersHelp = "Comma-separated layer indices (0-11), or 'all'. Default: 11 (final layer)";

// "all", or the comma-separated parts as integers in their order (duplicates kept). A part
// that is not an integer ends the command with int()'s own error; a layer the model does
// not have ends it through the parser, naming the number and the valid range.
std::vector<long long> chosen_layers(const Globals& globals, const py::object& parser, const py::str& value) {
    const long long n_layers = globals.integer("N_LAYERS");
    std::vector<long long> layers;
    if (value.cast<std::string>() == "all") {
        for (long long layer = 0; layer < n_layers; ++layer) layers.push_back(layer);
        return layers;
    }
    py::list numbers;
    for (py::handle part : value.attr("split")(",")) numbers.append(from("builtins", "int")(part));
    for (py::handle number : numbers) {
        if (number < py::int_(0) || !(number < py::int_(n_layers)))
            parser.attr("error")("argument --layers: layer " + py::str(number).cast<std::string>() +
                                 " is outside the valid range 0 to " + std::to_string(n_layers - 1));
        layers.push_back(number.cast<long long>());
    }
    return layers;
}

// NOTE [running as the main program]
// `python -m ostra.compute.codebook` cannot run this module: runpy executes a module's
// code object, and an extension module has none ("No code object available"). The
// console script `ostra-codebook` calls this instead. It makes a fresh module named
// "__main__" from this extension's own definition (PyInit_codebook returns it: the
// module uses multi-phase initialisation) and executes its body there, in place of the
// script's own "__main__" for the duration, as runpy would; the body sees that name and
// goes on to the command line. pybind11 reports a failing module body as
// ImportError("initialization failed") raised from the real error, so that wrapper is
// taken off again: the command's own errors, SystemExit from the parser included, leave
// as they are.
void run_as_main(const Globals& globals) {
    PyObject* definition = PyInit_codebook();
    if (definition == nullptr) throw py::error_already_set();
    if (!PyObject_TypeCheck(definition, &PyModuleDef_Type))
        support::raise(PyExc_RuntimeError, "codebook: expected a multi-phase module definition");
    auto* module_def = reinterpret_cast<PyModuleDef*>(definition);
    py::object file = globals["__file__"];
    py::object spec = from("importlib.machinery", "ModuleSpec")("__main__", py::none(), "origin"_a = file);
    PyObject* created = PyModule_FromDefAndSpec(module_def, spec.ptr());
    if (created == nullptr) throw py::error_already_set();
    py::object main = py::reinterpret_steal<py::object>(created);
    main.attr("__spec__") = spec;
    main.attr("__file__") = file;

    py::object modules = from("sys", "modules");
    py::object previous = modules.attr("get")("__main__");
    modules["__main__"] = main;
    std::optional<py::error_already_set> failure;
    if (PyModule_ExecDef(main.ptr(), module_def) != 0) failure.emplace();
    if (previous.is_none()) {
        modules.attr("pop")("__main__", py::none());
    } else {
        modules["__main__"] = previous;
    }
    if (!failure) return;
    py::object cause = py::getattr(failure->value(), "__cause__", py::none());
    if (failure->matches(PyExc_ImportError) && !cause.is_none() &&
        py::str(failure->value()).cast<std::string>() == "initialization failed") {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
        throw py::error_already_set();
    }
    throw *failure;
}

}  // namespace

void run_command_line(const Globals& globals) {
    py::object parser = globals["argparse"].attr("ArgumentParser")();
    parser.attr("add_argument")("--layers", "type"_a = from("builtins", "str"), "default"_a = "11", "help"_a = kLayersHelp);
    py::object args = parser.attr("parse_args")();
    const std::vector<long long> layers = chosen_layers(globals, parser, args.attr("layers"));

    const py::object hf_name = globals["HF_NAME"];
    const py::object device = globals["DEVICE"];
    print_line("[main] loading " + py::str(hf_name).cast<std::string>() + "...");
    // Only model code that Transformers itself provides; none shipped in a hub repository.
    py::object tokenizer =
        globals["AutoTokenizer"].attr("from_pretrained")(hf_name, "trust_remote_code"_a = false);
    py::object model = globals["AutoModel"]
                           .attr("from_pretrained")(hf_name, "dtype"_a = globals["torch"].attr("float32"),
                                                    "trust_remote_code"_a = false)
                           .attr("to")(device);
    model.attr("eval")();

    for (long long layer : layers) globals["collect_activations"](tokenizer, model, layer);

    // The model leaves memory before the first SAE is built.
    model = py::object();
    globals["gc"].attr("collect")();
    if (py::str(device).cast<std::string>() == "cuda") globals["torch"].attr("cuda").attr("empty_cache")();
    print_line("[main] collection done, training...");

    for (long long layer : layers) globals["train_layer"](layer);
    print_line("[main] all done.");
}

bool executed_as_main(const py::module_& module) {
    return py::str(module.attr("__name__")).cast<std::string>() == "__main__";
}

void register_command_line(py::module_& module) {
    Globals globals(module);
    support::define_function(module, "_run_as_main", {}, "Run the trainer's command line as the main program.",
                             [globals] { run_as_main(globals); });
}

}  // namespace codebook
