#include "headscan/headscan.hpp"

#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/imports.hpp"
#include "support/numbers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace headscan {

using namespace support::py::literals;

namespace {

constexpr int kScorePlaces = 4;

// One token id. A plain int is read directly; anything else goes through pybind11's
// conversion (the index protocol, int() for other numbers), which also raises its errors.
long long to_id(py::handle id) {
    if (PyLong_CheckExact(id.ptr())) {
        auto* number = reinterpret_cast<PyLongObject*>(id.ptr());
        if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number);
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        if (overflow == 0) return value;
    }
    return py::reinterpret_borrow<py::object>(id).cast<long long>();
}

// The ids of any iterable of ints. A list or tuple is walked by index, as its iterator
// walks it (a list is re-measured at each step, since a conversion may run Python code);
// any other iterable is consumed one id at a time, so a bad id stops it where it is.
std::vector<long long> to_ids(py::handle token_ids) {
    std::vector<long long> ids;
    PyObject* items = token_ids.ptr();
    if (PyList_CheckExact(items)) {
        ids.reserve(static_cast<size_t>(PyList_GET_SIZE(items)));
        for (py::ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) ids.push_back(to_id(PyList_GET_ITEM(items, i)));
    } else if (PyTuple_CheckExact(items)) {
        ids.reserve(static_cast<size_t>(PyTuple_GET_SIZE(items)));
        for (py::ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) ids.push_back(to_id(PyTuple_GET_ITEM(items, i)));
    } else {
        for (py::handle id : token_ids) ids.push_back(to_id(id));
    }
    return ids;
}

// Numbers the distinct ids 0, 1, 2, ... in the order they are first seen, in a flat
// open-addressing table sized once for at most `capacity` distinct ids.
class IdNumbering {
public:
    explicit IdNumbering(size_t capacity) : mask_(std::bit_ceil(2 * capacity + 1) - 1), slots_(mask_ + 1) {}

    // The number of `id`; the next free number when `id` is new.
    uint32_t operator()(long long id) {
        for (size_t at = hash(id) & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.number == kFree) {
                slot = {id, size_};
                return size_++;
            }
            if (slot.id == id) return slot.number;
        }
    }

private:
    static constexpr uint32_t kFree = UINT32_MAX;
    struct Slot {
        long long id = 0;
        uint32_t number = kFree;
    };

    // Fibonacci hashing: nearby ids (a vocabulary's common tokens) spread over the table.
    static size_t hash(long long id) {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32);
    }

    size_t mask_;
    std::vector<Slot> slots_;
    uint32_t size_ = 0;
};

// The position pairs (j, q), j < q, of the first `length` token ids whose ids are equal.
// Visited q ascending and, within one q, j ascending: the order of the plain double loop,
// so sums over the pairs come out bit for bit the same. The positions are laid out id by
// id, ascending within an id, so the earlier copies of a position are a run just before
// it: laying them out costs O(length), visiting the pairs O(pairs), with no comparison of
// every pair.
class RepeatPairs {
public:
    RepeatPairs(const std::vector<long long>& ids, size_t length) : length_(length) {
        // As the plain loop does, a matrix longer than the id list fails on reading an id.
        if (length > 1 && ids.size() < length) support::raise(PyExc_IndexError, "list index out of range");
        const size_t scanned = std::min(length, ids.size());
        IdNumbering numbering(scanned);
        std::vector<uint32_t> copies;  // per id number: its positions seen so far
        earlier_.resize(scanned);
        for (size_t q = 0; q < scanned; ++q) {
            const uint32_t number = numbering(ids[q]);
            if (number == copies.size()) copies.push_back(0);
            earlier_[q] = {number, copies[number]++};  // an id number and a rank, until the layout below
            count_ += earlier_[q].second;
        }
        std::vector<size_t> first(copies.size());  // where each id's run starts
        std::exclusive_scan(copies.begin(), copies.end(), first.begin(), size_t{0});
        by_id_.resize(scanned);
        for (size_t q = 0; q < scanned; ++q) {
            const auto [number, rank] = earlier_[q];
            by_id_[first[number] + rank] = q;
            earlier_[q] = {first[number], first[number] + rank};
        }
    }

    size_t length() const { return length_; }
    size_t count() const { return count_; }

    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (size_t q = 0; q < earlier_.size(); ++q) {
            const auto [begin, end] = earlier_[q];
            for (size_t i = begin; i < end; ++i) visit(q, by_id_[i]);
        }
    }

private:
    size_t length_;
    size_t count_ = 0;
    std::vector<size_t> by_id_;                       // the positions, id by id, ascending within an id
    std::vector<std::pair<size_t, size_t>> earlier_;  // per position: the run of its earlier copies in by_id_
};

// The tensor methods called for every head, looked up the cheap way (see support::Method).
struct TensorMethods {
    support::Method detach{"detach"}, cpu{"cpu"}, to_float{"float"}, numpy{"numpy"}, mean{"mean"}, item{"item"};
};
const TensorMethods& methods() {
    static const TensorMethods tensor_methods;
    return tensor_methods;
}

// One head's [query, key] matrix, read in place.
struct Matrix {
    const char* data;
    py::ssize_t rows, cols, row_stride, col_stride;  // strides in bytes
    bool is_double;

    template <typename Element>
    double at(size_t row, size_t col) const {
        return static_cast<double>(*reinterpret_cast<const Element*>(
            data + static_cast<py::ssize_t>(row) * row_stride + static_cast<py::ssize_t>(col) * col_stride));
    }
};

// A tensor's values on the CPU as float32 (float64 stays as it is), read through the
// buffer protocol. Holds the host copy, so the memory stays valid while it lives.
class HostTensor {
public:
    HostTensor(py::handle tensor, py::handle torch) {
        tensor_ = methods().cpu(methods().detach(tensor));
        py::object dtype = tensor_.attr("dtype");
        if (!dtype.is(torch.attr("float32")) && !dtype.is(torch.attr("float64"))) tensor_ = methods().to_float(tensor_);
        array_ = methods().numpy(tensor_);
        buffer_ = py::buffer(array_).request();
    }

    const py::object& tensor() const { return tensor_; }
    py::ssize_t size(py::ssize_t dim) const {
        if (dim >= buffer_.ndim) support::raise(PyExc_IndexError, "tensor has fewer dimensions than expected");
        return buffer_.shape[dim];
    }

    // The whole tensor as a matrix (it must be [query, key]).
    Matrix matrix() const {
        if (buffer_.ndim != 2) support::raise(PyExc_IndexError, "an attention pattern is a [query, key] matrix");
        return view(static_cast<const char*>(buffer_.ptr), 0);
    }

    // Matrix `index` of a [head, query, key] tensor.
    Matrix matrix(py::ssize_t index) const {
        if (buffer_.ndim != 3) support::raise(PyExc_IndexError, "attention patterns are [head, query, key]");
        return view(static_cast<const char*>(buffer_.ptr) + index * buffer_.strides[0], 1);
    }

private:
    Matrix view(const char* data, py::ssize_t first) const {
        return {data,
                buffer_.shape[first],
                buffer_.shape[first + 1],
                buffer_.strides[first],
                buffer_.strides[first + 1],
                buffer_.format == py::format_descriptor<double>::format()};
    }

    py::object tensor_;
    py::object array_;
    py::buffer_info buffer_;
};

// Mean attention of the queries after the first to position 0; a single query's own entry.
double sink_score(py::handle pattern, py::ssize_t seq_len) {
    py::object sink = seq_len > 1 ? methods().mean(pattern[py::make_tuple(py::slice(1, std::nullopt, std::nullopt), 0)])
                                  : pattern[py::make_tuple(0, 0)];
    return methods().item(sink).cast<double>();
}

template <typename Element>
double sum_of_reads(const Matrix& pattern, const RepeatPairs& pairs) {
    double sum = 0.0;
    pairs.for_each([&](size_t q, size_t j) { sum += pattern.at<Element>(q, j + 1); });
    return sum;
}

// Mean attention of each query to the position just after an earlier copy of its token.
double induction_score(const Matrix& pattern, const RepeatPairs& pairs) {
    if (pairs.count() == 0) return 0.0;
    // The widest read is [q, q] of the last query that repeats a token.
    if (pattern.cols < static_cast<py::ssize_t>(pairs.length()))
        support::raise(PyExc_IndexError, "the attention pattern has fewer key positions than queries");
    double sum;
    {
        py::gil_scoped_release released;
        sum = pattern.is_double ? sum_of_reads<double>(pattern, pairs) : sum_of_reads<float>(pattern, pairs);
    }
    return sum / static_cast<double>(pairs.count());
}

py::tuple score_head(py::handle globals, py::handle pattern, py::handle token_ids) {
    const py::ssize_t seq_len = pattern.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    const HostTensor host(pattern, support::module_global(globals, "torch"));
    const double sink = sink_score(host.tensor(), seq_len);
    const RepeatPairs pairs(to_ids(token_ids), static_cast<size_t>(seq_len));
    return py::make_tuple(sink, induction_score(host.matrix(), pairs));
}

size_t count_induction_pairs(py::handle token_ids) {
    std::vector<long long> ids = to_ids(token_ids);
    return RepeatPairs(ids, ids.size()).count();
}

// Record indices, highest score first. The sort is stable so equal rounded scores keep
// the layer-then-head order; NaN goes last so the comparison stays a strict weak order.
std::vector<size_t> ranking(const std::vector<double>& scores) {
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&scores](size_t a, size_t b) {
        if (std::isnan(scores[a])) return false;
        if (std::isnan(scores[b])) return true;
        return scores[a] > scores[b];
    });
    return order;
}

// `[records[i] for i in order][:top_k]`, with the slice's own rules for top_k.
py::object top_of(const py::list& records, const std::vector<size_t>& order, py::handle top_k) {
    py::list ranked;
    for (size_t index : order) ranked.append(records[index]);
    return ranked[py::slice(py::none(), top_k, py::none())];
}

// `key in container`, by `__contains__` or, like the `in` operator, by iterating
// (TransformerLens' ActivationCache only iterates).
bool holds(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

bool is_pattern_hook(const std::string& name) { return name.ends_with("attn.hook_pattern"); }

py::dict run_headscan(py::handle globals, py::object model, py::object prompt, py::object top_k,
                      py::object model_id) {
    py::object torch = support::module_global(globals, "torch");
    py::object tokens = model.attr("to_tokens")(prompt);
    const std::vector<long long> ids = to_ids(tokens[py::int_(0)].attr("tolist")());
    py::object config = model.attr("cfg");
    py::object n_layers = config.attr("n_layers");
    py::object n_heads = config.attr("n_heads");

    py::object cache = support::with_context(torch.attr("no_grad")(), [&] {
        py::object run = model.attr("run_with_cache")(tokens, "names_filter"_a = py::cpp_function(&is_pattern_hook));
        return py::object(run[py::int_(1)]);
    });

    const RepeatPairs prompt_pairs(ids, ids.size());
    std::optional<RepeatPairs> other_pairs;  // only for a pattern whose length is not the prompt's
    py::list heads;
    std::vector<double> sink_scores;
    std::vector<double> induction_scores;
    const long long layers = n_layers.cast<long long>();
    for (long long layer = 0; layer < layers; ++layer) {
        py::str key("blocks." + std::to_string(layer) + ".attn.hook_pattern");
        if (!holds(cache, key)) continue;
        const HostTensor patterns(cache[key][py::int_(0)].attr("float")(), torch);
        const size_t seq_len = static_cast<size_t>(patterns.size(1));
        const RepeatPairs& pairs = seq_len == prompt_pairs.length() ? prompt_pairs : other_pairs.emplace(ids, seq_len);
        for (py::ssize_t head = 0; head < patterns.size(0); ++head) {
            const Matrix pattern = patterns.matrix(head);
            py::object head_pattern = patterns.tensor()[py::int_(head)];
            const double sink = support::round_to(sink_score(head_pattern, pattern.rows), kScorePlaces);
            const double induction = support::round_to(induction_score(pattern, pairs), kScorePlaces);
            heads.append(support::record("layer"_a = layer, "head"_a = head, "sink_score"_a = sink,
                                         "induction_score"_a = induction));
            sink_scores.push_back(sink);
            induction_scores.push_back(induction);
        }
    }

    py::object top_sink_heads = top_of(heads, ranking(sink_scores), top_k);
    py::object top_induction_heads =
        prompt_pairs.count() != 0 ? top_of(heads, ranking(induction_scores), top_k) : py::list();
    return support::record("prompt"_a = prompt, "model_id"_a = model_id, "n_layers"_a = n_layers,
                           "n_heads"_a = n_heads, "n_induction_pairs"_a = prompt_pairs.count(),
                           "heads"_a = heads, "top_sink_heads"_a = top_sink_heads,
                           "top_induction_heads"_a = top_induction_heads);
}

}  // namespace

void register_scoring(py::module_& module) {
    module.attr("torch") = support::import("torch");
    module.attr("HookedTransformer") = support::import_from("transformer_lens", "HookedTransformer");

    py::dict globals = module.attr("__dict__");
    support::define_function(
        module, "run_headscan", {{"model"}, {"prompt"}, {"*"}, {"top_k", py::int_(5)}, {"model_id", py::str("")}},
        "The sink and induction scores of every attention head on the prompt, and the top heads.",
        [globals](py::object model, py::object prompt, py::object top_k, py::object model_id) {
            return run_headscan(globals, model, prompt, top_k, model_id);
        });
    support::define_function(module, "_score_head", {{"pattern"}, {"token_ids"}},
                             "The (sink, induction) scores of one head's attention pattern.",
                             [globals](py::handle pattern, py::handle token_ids) {
                                 return score_head(globals, pattern, token_ids);
                             });
    support::define_function(module, "_count_induction_pairs", {{"token_ids"}},
                             "The number of position pairs holding the same token id.",
                             &count_induction_pairs);
}

}  // namespace headscan
