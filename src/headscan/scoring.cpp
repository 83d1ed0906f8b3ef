#include "headscan/headscan.hpp"

#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/imports.hpp"
#include "support/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace headscan {

using namespace support::py::literals;
using support::from;

namespace {

constexpr int kScorePlaces = 4;

std::vector<long long> to_ids(py::handle token_ids) {
    std::vector<long long> ids;
    for (py::handle id : token_ids) ids.push_back(id.cast<long long>());
    return ids;
}

// The position pairs (j, q), j < q, of the first `length` token ids whose ids are equal.
// Visited q ascending and, within one q, j ascending: the order of the plain double loop,
// so sums over the pairs come out bit for bit the same. Finding the pairs by grouping
// equal ids costs O(length + pairs) instead of comparing every pair.
class RepeatPairs {
public:
    RepeatPairs(const std::vector<long long>& ids, size_t length) : length_(length) {
        // As the plain loop does, a matrix longer than the id list fails on reading an id.
        if (length > 1 && ids.size() < length) support::raise(PyExc_IndexError, "list index out of range");
        std::unordered_map<long long, size_t> group_of;
        const size_t scanned = std::min(length, ids.size());
        earlier_.reserve(scanned);
        for (size_t q = 0; q < scanned; ++q) {
            auto [found, added] = group_of.try_emplace(ids[q], groups_.size());
            if (added) groups_.emplace_back();
            std::vector<size_t>& group = groups_[found->second];
            earlier_.push_back({found->second, group.size()});
            count_ += group.size();
            group.push_back(q);
        }
    }

    size_t length() const { return length_; }
    size_t count() const { return count_; }

    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (size_t q = 0; q < earlier_.size(); ++q) {
            const auto [group, rank] = earlier_[q];
            const std::vector<size_t>& positions = groups_[group];
            for (size_t i = 0; i < rank; ++i) visit(q, positions[i]);
        }
    }

private:
    size_t length_;
    size_t count_ = 0;
    std::vector<std::vector<size_t>> groups_;             // positions of each distinct id, ascending
    std::vector<std::pair<size_t, size_t>> earlier_;      // per position: its group, and how many came before
};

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
    explicit HostTensor(py::handle tensor) {
        tensor_ = tensor.attr("detach")().attr("cpu")();
        py::object dtype = tensor_.attr("dtype");
        if (!dtype.is(from("torch", "float32")) && !dtype.is(from("torch", "float64")))
            tensor_ = tensor_.attr("float")();
        array_ = tensor_.attr("numpy")();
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
    py::object sink = seq_len > 1 ? pattern[py::make_tuple(py::slice(1, std::nullopt, std::nullopt), 0)].attr("mean")()
                                  : pattern[py::make_tuple(0, 0)];
    return sink.attr("item")().cast<double>();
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

py::tuple score_head(py::handle pattern, py::handle token_ids) {
    const py::ssize_t seq_len = pattern.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    const HostTensor host(pattern);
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

py::dict run_headscan(py::object model, py::object prompt, py::object top_k, py::object model_id) {
    py::object tokens = model.attr("to_tokens")(prompt);
    const std::vector<long long> ids = to_ids(tokens[py::int_(0)].attr("tolist")());
    py::object config = model.attr("cfg");
    py::object n_layers = config.attr("n_layers");
    py::object n_heads = config.attr("n_heads");

    py::object cache = support::with_context(from("torch", "no_grad")(), [&] {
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
        const HostTensor patterns(cache[key][py::int_(0)].attr("float")());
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
    support::import("torch");
    support::import_from("transformer_lens", "HookedTransformer");

    support::def(module, "run_headscan", &run_headscan, "model"_a, "prompt"_a, py::kw_only(), "top_k"_a = 5,
                 "model_id"_a = "");
    support::def(module, "_score_head", &score_head, "pattern"_a, "token_ids"_a);
    support::def(module, "_count_induction_pairs", &count_induction_pairs, "token_ids"_a);
}

}  // namespace headscan
