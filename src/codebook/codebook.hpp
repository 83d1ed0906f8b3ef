// The embedding SAE trainer: what its source files share.
#pragma once

#include "support/functions.hpp"
#include "support/python.hpp"

#include <functional>
#include <string>

namespace codebook {

namespace py = support::py;

// The module's namespace. The trainer's functions read every module-level name from it each
// time they use it, as a Python function reads its globals: its constants, directories and
// libraries, and its sibling functions too, so rebinding `N_TOKENS`, `torch` or
// `compute_norm` on the module changes what the next call does.
class Globals {
public:
    explicit Globals(const py::module_& module) : names_(module.attr("__dict__")) {}

    // NameError when absent, as for a Python global.
    py::object operator[](const char* name) const { return support::module_global(names_, name); }
    long long integer(const char* name) const { return (*this)[name].cast<long long>(); }
    // A count the trainer steps or divides by: zero or less is refused with ValueError.
    long long positive_integer(const char* name) const;

private:
    py::dict names_;
};

// "[layer 3] ", the start of every line about one layer.
std::string layer_prefix(long long layer);

// --- file layout and formats (layout.cpp) ---

py::object chunk_path(const Globals& globals, long long layer, long long index);
// Whether `name` is that of a chunk, normalisation file or checkpoint, of any layer.
bool is_trainer_file_name(const std::string& name);

py::object load_tensors(const Globals& globals, const py::object& path);
// One chunk file as a [rows, D_MODEL] float32 CPU tensor; anything else on disk under a
// chunk's name is refused with an error that names the file.
py::object load_chunk(const Globals& globals, const py::object& path);
// The row count of one chunk file, checked as `load_chunk` checks it, without reading its rows.
long long chunk_row_count(const Globals& globals, const py::object& path);

// --- complete writes and stale temporaries (writes.cpp) ---

// Writes `path` through `write(target)`, `target` a path under the same name in a private
// directory, so that the file and any written beside it appear only once complete (see
// NOTE [complete files only] in writes.cpp).
void write_complete(const py::object& path, const std::function<void(const py::object&)>& write);
void save_tensors(const Globals& globals, const py::object& value, const py::object& path);
// Removes the temporaries that dead writers left in `directory`, when it exists (NOTE [stale
// temporaries] in writes.cpp).
void remove_stale_temporaries(const py::object& directory);
// Creates `directory` when missing (parents too) and removes the stale temporaries in it.
// Stages call it before they first write there.
void prepare_directory(const py::object& directory);

// --- the command line ---

void run_command_line(const Globals& globals);
bool executed_as_main(const py::module_& module);

// Module start-up, in the order the module binds its names.
void register_layout(py::module_& module);
void register_collection(py::module_& module);
void register_training(py::module_& module);
void register_command_line(py::module_& module);

}  // namespace codebook
