#include "condense/condense.hpp"

#include "condense/python_random.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"

#include <algorithm>
#include <bit>

namespace condense {

using namespace support::py::literals;
using support::get;
using support::truthy;

namespace {

const long long kUmapWebMaxPoints = 8192;
const std::uint64_t kSampleSeed = 42;
const char* const kUmapTool = "ensure_umap_loaded";

// Distinct positions below n, sorted in place. A comparison sort of k random positions
// mispredicts about k log k branches; while n is within 1024 times k it is much cheaper to
// mark them in a bitmap of n bits and read that back in order.
void sort_distinct(std::vector<std::uint64_t>& positions, std::uint64_t n) {
    if (n / 1024 > positions.size()) {
        std::sort(positions.begin(), positions.end());
        return;
    }
    std::vector<std::uint64_t> marked((n + 63) / 64);
    for (std::uint64_t position : positions) marked[position / 64] |= std::uint64_t{1} << (position % 64);
    std::size_t next = 0;
    for (std::size_t word = 0; word < marked.size(); ++word)
        for (std::uint64_t bits = marked[word]; bits != 0; bits &= bits - 1)
            positions[next++] = word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
}

// The positions that random.Random(42).sample(range(n), max_points) keeps, ascending.
std::vector<std::uint64_t> kept_positions(std::uint64_t n, std::uint64_t max_points) {
    PythonRandom random(kSampleSeed);
    std::vector<std::uint64_t> positions = sample_indices(random, n, max_points);
    sort_distinct(positions, n);
    return positions;
}

py::object downsample_umap_points(py::object points, py::object max_points) {
    Py_ssize_t n = py::len(points);
    if (py::int_(n) <= max_points) return points;
    if (max_points < py::int_(0)) support::raise(PyExc_ValueError, "Sample larger than population or is negative");

    Py_ssize_t count = PyNumber_AsSsize_t(max_points.ptr(), PyExc_OverflowError);  // below n, so it fits
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    std::vector<std::uint64_t> positions;
    {
        py::gil_scoped_release release;
        positions = kept_positions(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(count));
    }
    // The GIL was released, so `points` may have changed meanwhile: fetch with bounds checks.
    py::list kept(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* point = PySequence_GetItem(points.ptr(), static_cast<Py_ssize_t>(positions[i]));
        if (point == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(kept.ptr(), i, point);
    }
    return kept;
}

bool is_umap_tool(py::handle tool_name) {
    return PyUnicode_Check(tool_name.ptr()) && PyUnicode_CompareWithASCIIString(tool_name.ptr(), kUmapTool) == 0;
}

py::object slim_tool_result_for_sync(py::object tool_name, py::object result, py::object card) {
    if (!is_umap_tool(tool_name)) return result;

    py::object card_points = py::list();
    if (truthy(card)) {
        py::object data = get(card, "data");
        if (PyDict_Check(data.ptr())) card_points = support::first_truthy({get(data, "points"), py::list()});
    }
    py::object model_id = get(result, "model_id");
    py::object layer = get(result, "layer");
    py::object n_features = get(result, "n_features");
    py::object n_points = py::int_(py::len(card_points));
    if (!truthy(n_points)) n_points = get(result, "n_points");
    return support::record("model_id"_a = model_id, "layer"_a = layer, "n_features"_a = n_features,
                           "n_points"_a = n_points);
}

}  // namespace

void register_thinning(py::module_& module) {
    // Bound as the body's import binds it, though the kept positions come from the port.
    module.attr("random") = support::import("random");
    module.attr("UMAP_WEB_MAX_POINTS") = kUmapWebMaxPoints;
    support::define_function(module, "downsample_umap_points",
                             {{"points"}, {"max_points", module.attr("UMAP_WEB_MAX_POINTS")}},
                             "The points, or max_points of them drawn at random when there are more.",
                             &downsample_umap_points);
    support::define_function(module, "slim_tool_result_for_sync", {{"tool_name"}, {"result"}, {"card", py::none()}},
                             "A tool's result as it is synced: the UMAP tool's without its points.",
                             &slim_tool_result_for_sync);
}

}  // namespace condense
