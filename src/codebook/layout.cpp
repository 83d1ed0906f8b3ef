// Module start-up: the libraries, the tuning constants, the directories under the home
// directory, the file names and the three file formats.
#include "codebook/codebook.hpp"

#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/imports.hpp"

#include <regex>

namespace codebook {

using namespace py::literals;
using support::from;
using support::import;

namespace {

// The body's imports, bound as its import statements bind them; the trainer's functions read
// these names from the module when they run, so a patched `load_dataset` is the one called. A
// missing library (or sibling module) fails the import, before anything is defined.
void import_libraries(py::module_& module) {
    module.attr("torch") = import("torch");
    import("torch.nn.functional");
    import("torch.optim");
    module.attr("AutoModel") = support::import_from("transformers", "AutoModel");
    module.attr("AutoTokenizer") = support::import_from("transformers", "AutoTokenizer");
    module.attr("load_dataset") = support::import_from("datasets", "load_dataset");
    for (const char* name : {"argparse", "gc", "random"}) module.attr(name) = import(name);
    module.attr("Path") = support::import_from("pathlib", "Path");
    module.attr("SparseAutoencoder") = support::import_from("ostra.compute.atlas", "SparseAutoencoder");
}

// A setting from the environment, read once as the module starts; unset or empty gives
// `fallback`.
py::object setting(const char* variable, const char* fallback) {
    py::object value = from("os", "environ").attr("get")(variable, "");
    return support::truthy(value) ? value : py::str(fallback);
}

void bind_constants(py::module_& module) {
    module.attr("MODEL_ID") = "gte-small";
    // The trainer's two settings: the embedding model's hub id (or its folder) and the
    // corpus's hub id (or a local folder of .txt files, one text per line).
    module.attr("HF_NAME") = setting("OSTRA_CODEBOOK_MODEL", "thenlper/gte-small");
    module.attr("CORPUS_ID") = setting("OSTRA_CODEBOOK_CORPUS", "HuggingFaceFW/fineweb-edu");
    module.attr("D_MODEL") = 384;
    module.attr("N_LAYERS") = 12;
    module.attr("N_FEATURES") = 4096;
    module.attr("L1_COEFF") = 4.0;
    module.attr("LR") = 0.0001;
    module.attr("BATCH_SIZE") = 2048;
    module.attr("N_TOKENS") = 500000;
    module.attr("SEQ_LEN") = 64;
    module.attr("COLLECT_BATCH") = 64;
    module.attr("CHUNK_SIZE") = 50000;
    module.attr("SAVE_EVERY") = 500;
    module.attr("DEVICE") = support::truthy(module.attr("torch").attr("cuda").attr("is_available")()) ? "cuda" : "cpu";

    // Computed only: nothing is created or read until a stage runs.
    py::object sae_base = module.attr("Path").attr("home")().attr("joinpath")(".ostra", "sae", module.attr("MODEL_ID"));
    module.attr("SAE_BASE") = sae_base;
    module.attr("ACTS_DIR") = sae_base.attr("joinpath")("embed_acts");
    module.attr("SAE_DIR") = sae_base;
}

const char* const kChunkStem = "chunk_gtesmall_layer";
const char* const kNormStem = "norm_gtesmall_layer";
const char* const kCheckpointStem = "embed_sae_gtesmall_layer";

// Numbers in file names are written as the integer prints: "chunk_gtesmall_layer3_".
std::string chunk_name_start(long long layer) { return kChunkStem + std::to_string(layer) + "_"; }

// `torch.is_tensor(value) and value.dtype == torch.float32 and value.dim() == 2 and
// value.shape[1] == D_MODEL`, else what was found instead.
std::string chunk_mismatch(const Globals& globals, const py::object& value) {
    py::object torch = globals["torch"];
    if (!support::truthy(torch.attr("is_tensor")(value)))
        return "an object of type " + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
    py::object shape = from("builtins", "list")(value.attr("shape"));
    bool fits = value.attr("dtype").equal(torch.attr("float32")) && py::len(shape) == 2 &&
                shape[py::int_(1)].cast<long long>() == globals.integer("D_MODEL");
    if (fits) return {};
    return "a " + py::str(value.attr("dtype")).cast<std::string>() + " tensor of shape " +
           py::str(shape).cast<std::string>();
}

std::string corrupt_chunk_message(const py::object& path, const std::string& reason) {
    return "corrupt activation chunk " + py::str(path).cast<std::string>() + ": " + reason;
}

}  // namespace

long long Globals::positive_integer(const char* name) const {
    const long long value = integer(name);
    if (value <= 0) support::raise(PyExc_ValueError, std::string(name) + " must be positive, not " + std::to_string(value));
    return value;
}

std::string layer_prefix(long long layer) { return "[layer " + std::to_string(layer) + "] "; }

py::object chunk_path(const Globals& globals, long long layer, long long index) {
    return globals["ACTS_DIR"].attr("joinpath")(chunk_name_start(layer) + std::to_string(index) + ".pt");
}

bool is_trainer_file_name(const std::string& name) {
    static const std::regex names(std::string("(") + kChunkStem + R"(-?\d+_\d+|)" + kNormStem + R"(-?\d+|)" +
                                  kCheckpointStem + R"(-?\d+)\.pt)");
    return std::regex_match(name, names);
}

py::object load_tensors(const Globals& globals, const py::object& path) {
    return globals["torch"].attr("load")(path, "map_location"_a = "cpu", "weights_only"_a = true);
}

namespace {

// Text order equals index order because a layer never has more than ten chunks; the "_"
// after the layer keeps layer 1 from matching layer 11's files.
py::object chunk_paths(const Globals& globals, long long layer) {
    py::object matches = globals["ACTS_DIR"].attr("glob")(chunk_name_start(layer) + "*.pt");
    return from("builtins", "sorted")(matches);
}

py::object norm_cache_path(const Globals& globals, long long layer) {
    return globals["ACTS_DIR"].attr("joinpath")(kNormStem + std::to_string(layer) + ".pt");
}

py::object sae_save_path(const Globals& globals, long long layer) {
    return globals["SAE_DIR"].attr("joinpath")(kCheckpointStem + std::to_string(layer) + ".pt");
}

// A chunk file loaded whole, or mapped into memory (its rows read only when touched), and
// checked to be one.
py::object open_chunk(const Globals& globals, const py::object& path, bool mapped) {
    py::object chunk;
    try {
        chunk = mapped ? globals["torch"].attr("load")(path, "map_location"_a = "cpu", "weights_only"_a = true,
                                                       "mmap"_a = true)
                       : load_tensors(globals, path);
    } catch (py::error_already_set& error) {
        // A file that cannot be opened keeps its own error; one that opens but does not
        // load is not a chunk this trainer wrote.
        if (error.matches(PyExc_OSError) || !support::is_ordinary(error)) throw;
        py::raise_from(error, PyExc_RuntimeError, corrupt_chunk_message(path, "not a loadable tensor file").c_str());
        throw py::error_already_set();
    }
    std::string mismatch = chunk_mismatch(globals, chunk);
    if (!mismatch.empty()) {
        std::string expected = "a torch.float32 tensor of shape [rows, " + std::to_string(globals.integer("D_MODEL")) + "]";
        support::raise(PyExc_RuntimeError, corrupt_chunk_message(path, "expected " + expected + ", found " + mismatch));
    }
    return chunk;
}

}  // namespace

py::object load_chunk(const Globals& globals, const py::object& path) { return open_chunk(globals, path, false); }

long long chunk_row_count(const Globals& globals, const py::object& path) {
    return open_chunk(globals, path, true).attr("shape")[py::int_(0)].cast<long long>();
}

void register_layout(py::module_& module) {
    import_libraries(module);
    bind_constants(module);
    Globals globals(module);
    support::define_function(module, "chunk_paths", {{"layer"}}, "The layer's chunk files, sorted by name.",
                             [globals](long long layer) { return chunk_paths(globals, layer); });
    support::define_function(module, "sae_save_path", {{"layer"}}, "The path of the layer's SAE checkpoint.",
                             [globals](long long layer) { return sae_save_path(globals, layer); });
    support::define_function(module, "norm_cache_path", {{"layer"}}, "The path of the layer's normalisation file.",
                             [globals](long long layer) { return norm_cache_path(globals, layer); });
}

}  // namespace codebook
