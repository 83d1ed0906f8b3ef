// The dataset-quality report and its assistant-phrase detector.
//
// NOTE [text statistics without the GIL]
// The texts are read once, with the GIL held: every instruction, response and answer is
// lower-cased (str.lower() itself for non-ASCII text, so the full Unicode mapping and the
// final-sigma rule are the interpreter's) and copied as UTF-8 into one buffer owned by the
// call. The statistics then run on that buffer with the GIL released. Byte-level substring
// tests on UTF-8 are exact code-point substring tests, and words are split on the
// interpreter's own whitespace test (Py_UNICODE_ISSPACE, what str.split() uses). Lower-casing
// never turns whitespace into non-whitespace or back, so the words of a lower-cased text are
// the lower-cased words of the text, and word counts can be taken on the copy.
#include "rehearse/analysis/kernels.hpp"

#include "support/errors.hpp"
#include "support/imports.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rehearse::kernels {

using namespace py::literals;

namespace {

// --- Reading rows ---

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The rows as a fast sequence (lists and tuples are used as they are).
py::object row_sequence(py::handle rows) {
    std::string message = "rows must be a list of objects, not " + type_name(rows);
    PyObject* sequence = PySequence_Fast(rows.ptr(), message.c_str());
    if (sequence == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sequence);
}

py::handle row_at(py::handle sequence, Py_ssize_t index) {
    py::handle row = PySequence_Fast_GET_ITEM(sequence.ptr(), index);
    if (!PyDict_Check(row.ptr()))
        support::raise(PyExc_TypeError,
                       "row " + std::to_string(index) + " is " + type_name(row) + ", not an object");
    return row;
}

// `row.get(k1) or row.get(k2) or ... or ""`, which must be a str.
py::object chain_text(py::handle row, Py_ssize_t index, std::initializer_list<const py::str*> keys) {
    for (const py::str* key : keys) {
        PyObject* found = PyDict_GetItemWithError(row.ptr(), key->ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        auto value = py::reinterpret_borrow<py::object>(found);
        if (!support::truthy(value)) continue;
        if (!PyUnicode_Check(value.ptr()))
            support::raise(PyExc_TypeError, "row " + std::to_string(index) + ": \"" + std::string(*key) +
                                                "\" is " + type_name(value) + ", not a string");
        return value;
    }
    return py::str("");
}

// The row keys of the fall-back chains, made once per call.
struct RowKeys {
    py::str instruction{"instruction"}, text{"text"}, response{"response"}, output{"output"}, chosen{"chosen"};
};

// --- Lower-cased UTF-8 texts (see the note at the top) ---

struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Appends the UTF-8 bytes of a str; lone surrogates, which JSON can carry, pass as
// three-byte sequences so that every text has a byte form.
void append_utf8(std::string& buffer, py::handle text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        buffer.append(data, static_cast<std::size_t>(size));
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (encoded == nullptr) throw py::error_already_set();
    auto bytes = py::reinterpret_steal<py::bytes>(encoded);
    buffer.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The call's own buffer of lower-cased texts. Spans are offsets, valid while it grows.
class LoweredTexts {
public:
    // Appends `text.lower()` of a str.
    Span add(py::handle text) {
        Span span{buffer_.size(), 0};
        if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
            const auto* data = PyUnicode_1BYTE_DATA(text.ptr());
            std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
            buffer_.resize(span.offset + length);
            for (std::size_t i = 0; i < length; ++i) {
                unsigned char c = data[i];
                buffer_[span.offset + i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            }
        } else {
            append_utf8(buffer_, text.attr("lower")());
        }
        span.size = buffer_.size() - span.offset;
        return span;
    }

    std::string_view operator[](Span span) const { return {buffer_.data() + span.offset, span.size}; }

private:
    std::string buffer_;
};

// --- Words ---

// Decodes the multi-byte character at `i` (valid UTF-8) and moves past it.
[[gnu::noinline]] bool multibyte_space(std::string_view text, std::size_t& i) {
    auto lead = static_cast<unsigned char>(text[i]);
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    Py_UCS4 code = lead & (0x7F >> length);
    for (int k = 1; k < length && i + k < text.size(); ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return Py_UNICODE_ISSPACE(code);
}

// True when the character at `i` is whitespace as str.split() sees it (Unicode Zs, or
// bidirectional class WS, B or S: the interpreter's own test); moves past it.
inline bool next_is_space(std::string_view text, std::size_t& i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        return Py_UNICODE_ISSPACE(c);
    }
    return multibyte_space(text, i);
}

// Calls `visit(word)` for each word in order while it returns true.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        if (next_is_space(text, i)) continue;
        std::size_t end = i;
        while (i < text.size() && !next_is_space(text, i)) end = i;
        if (!visit(text.substr(start, end - start))) return;
    }
}

std::size_t word_count(std::string_view text) {
    std::size_t count = 0;
    for_each_word(text, [&](std::string_view) { return ++count, true; });
    return count;
}

std::string_view first_word(std::string_view text) {
    std::string_view first;
    for_each_word(text, [&](std::string_view word) { return first = word, false; });
    return first;
}

using WordSet = std::unordered_set<std::string_view>;

// A response that shares (almost) no words with its instruction. `words` is scratch
// space reused across rows.
bool low_alignment(std::string_view instruction, std::string_view response, std::size_t instruction_words,
                   WordSet& words) {
    if (instruction.empty() || response.empty() || instruction_words == 0) return true;
    // Only a response of fewer than 5 distinct words can qualify, so at most 4 are kept.
    std::array<std::string_view, 4> response_words;
    std::size_t distinct = 0;
    bool few = true;
    for_each_word(response, [&](std::string_view word) {
        for (std::size_t k = 0; k < distinct; ++k)
            if (response_words[k] == word) return true;
        if (distinct == response_words.size()) return few = false;
        response_words[distinct++] = word;
        return true;
    });
    if (!few) return false;
    words.clear();
    for_each_word(instruction, [&](std::string_view word) { return words.insert(word), true; });
    std::size_t shared = 0;
    for (std::size_t k = 0; k < distinct; ++k) shared += words.count(response_words[k]);
    double overlap = static_cast<double>(shared) / static_cast<double>(words.size());
    return overlap < 0.05;
}

// --- Phrase lists ---

// Plain substring tests of a list of phrases. One pass over the text: a position is tried
// only when some phrase starts with its first two bytes, and then only against the phrases
// that start with its byte.
class PhraseMatcher {
public:
    // `phrases`: an iterable of str, read with the GIL held.
    explicit PhraseMatcher(py::handle phrases) {
        for (py::handle phrase : phrases) {
            if (!PyUnicode_Check(phrase.ptr()))
                support::raise(PyExc_TypeError,
                               "'in <string>' requires string as left operand, not " + type_name(phrase));
            std::string bytes;
            append_utf8(bytes, phrase);
            if (bytes.empty()) {
                matches_everything_ = true;  // "" is a substring of every text
                continue;
            }
            auto first = static_cast<unsigned char>(bytes[0]);
            if (bytes.size() == 1) {
                single_byte_[first] = true;
                continue;
            }
            pairs_.set(pair(first, static_cast<unsigned char>(bytes[1])));
            by_first_byte_[first].push_back(std::move(bytes));
        }
    }

    bool found_in(std::string_view text) const {
        if (matches_everything_) return true;
        const auto* data = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t size = text.size();
        for (std::size_t i = 0; i < size; ++i) {
            if (single_byte_[data[i]]) return true;
            if (i + 1 == size || !pairs_.test(pair(data[i], data[i + 1]))) continue;
            for (const std::string& phrase : by_first_byte_[data[i]])
                if (phrase.size() <= size - i && std::memcmp(data + i, phrase.data(), phrase.size()) == 0) return true;
        }
        return false;
    }

private:
    static std::size_t pair(unsigned char first, unsigned char second) { return std::size_t{first} << 8 | second; }

    bool matches_everything_ = false;
    std::array<bool, 256> single_byte_{};
    std::bitset<65536> pairs_;  // the first two bytes of every longer phrase
    std::array<std::vector<std::string>, 256> by_first_byte_;
};

// --- The assistant-phrase share ---

std::size_t count_matches(const LoweredTexts& texts, const std::vector<Span>& answers, const PhraseMatcher& phrases) {
    std::size_t matched = 0;
    for (Span answer : answers) matched += phrases.found_in(texts[answer]);
    return matched;
}

// --- The report ---

struct RowTexts {
    Span instruction, response;
};

struct Flag {
    std::size_t idx;
    const char* reason;
};

// Everything the report counts over the lower-cased texts: lengths, keyword hits, low
// alignment, distinct first words and flags.
struct TextStatistics {
    std::size_t short_instructions = 0, long_instructions = 0, short_responses = 0, long_responses = 0;
    std::vector<std::size_t> harmful_indices, low_alignment_indices;
    std::size_t unique_starts = 0;
    std::vector<Flag> flagged;
};

TextStatistics measure(const LoweredTexts& texts, const std::vector<RowTexts>& rows, const PhraseMatcher& harmful) {
    TextStatistics stats;
    std::size_t n = rows.size();
    std::vector<std::size_t> inst_lens(n), resp_lens(n);
    std::unordered_set<std::string_view> starts;
    WordSet scratch;
    std::string combined;
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view instruction = texts[rows[i].instruction], response = texts[rows[i].response];
        inst_lens[i] = word_count(instruction);
        resp_lens[i] = word_count(response);
        stats.short_instructions += inst_lens[i] < 5;
        stats.long_instructions += inst_lens[i] > 200;
        stats.short_responses += resp_lens[i] < 3;
        stats.long_responses += resp_lens[i] > 300;

        combined.assign(instruction).append(" ").append(response);
        if (harmful.found_in(combined)) stats.harmful_indices.push_back(i);
        if (low_alignment(instruction, response, inst_lens[i], scratch)) stats.low_alignment_indices.push_back(i);
        starts.insert(first_word(instruction));
    }
    stats.unique_starts = starts.size();

    // Every row once, with the first reason that applies.
    std::vector<bool> seen(n, false);
    auto flag = [&](std::size_t i, const char* reason) {
        if (seen[i]) return;
        seen[i] = true;
        stats.flagged.push_back({i, reason});
    };
    for (std::size_t i : stats.harmful_indices) flag(i, "harmful_content");
    for (std::size_t i : stats.low_alignment_indices) flag(i, "low_alignment");
    for (std::size_t i = 0; i < n; ++i)
        if (inst_lens[i] < 5) flag(i, "short_instruction");
    for (std::size_t i = 0; i < n; ++i)
        if (resp_lens[i] < 3) flag(i, "short_response");
    return stats;
}

// The model's card data points back at the model; unless that cycle is cut, each analysis
// leaves a whole embedding model for the cyclic collector (a full collection costs more
// than the step itself), and previews in a row grow the process.
void release_embedding_model(py::object& model) {
    py::object card = py::getattr(model, "model_card_data", py::none());
    if (!card.is_none() && py::hasattr(card, "model")) card.attr("model") = py::none();
    model = py::none();
}

struct Diversity {
    double score;
    py::object n_clusters;
    double within_cluster_sim;
};

// Diversity as k-means clusters of the sample's sentence embeddings. nullopt when anything
// in it fails (an interrupt or exit still leaves), so the first-word measure stands in.
std::optional<Diversity> cluster_diversity(const py::list& sample_texts) {
    std::optional<Diversity> diversity;
    auto failure = support::ordinary_error_of([&] {
        // Imported when the step runs: it runs only while the libraries can be imported.
        py::object SentenceTransformer = support::import_from("sentence_transformers", "SentenceTransformer");
        py::object KMeans = support::import_from("sklearn.cluster", "KMeans");
        py::object cosine_similarity = support::import_from("sklearn.metrics.pairwise", "cosine_similarity");
        py::object np = support::import("numpy");

        py::object st_model = load_guard.hold([&] { return SentenceTransformer("all-MiniLM-L6-v2"); });
        py::object embs = st_model.attr("encode")(sample_texts, "normalize_embeddings"_a = true);
        release_embedding_model(st_model);
        py::ssize_t k = std::max<py::ssize_t>(2, std::min<py::ssize_t>(8, py::len(sample_texts) / 4));
        py::object labels =
            KMeans("n_clusters"_a = k, "random_state"_a = 42, "n_init"_a = "auto").attr("fit_predict")(embs);
        py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
        py::list within_sims;
        for (py::ssize_t ci = 0; ci < k; ++ci) {
            py::object in_cluster = labels.attr("__eq__")(ci);
            py::object cluster_embs = embs[in_cluster];
            py::ssize_t m = py::len(cluster_embs);
            if (m > 1) {
                py::object sim = cosine_similarity(cluster_embs);
                py::object off_diagonal = ~np.attr("eye")(m, "dtype"_a = bool_type);
                within_sims.append(py::float_(sim[off_diagonal].attr("mean")()));
            }
        }
        double within = within_sims.empty() ? 0.9 : support::as_double(np.attr("mean")(within_sims));
        diversity = Diversity{support::round_to(1.0 - within, 3), py::int_(k), within};
    });
    return failure ? std::nullopt : diversity;
}

// The fall-back diversity: distinct first words over all rows.
Diversity first_word_diversity(std::size_t unique_starts, std::size_t n) {
    double share = static_cast<double>(unique_starts) / static_cast<double>(std::max<std::size_t>(n, 1));
    double score = support::round_to(share < 1.0 ? share : 1.0, 3);  // min(1.0, share)
    return Diversity{score, py::int_(unique_starts), support::round_to(1.0 - score, 3)};
}

py::list index_list(const std::vector<std::size_t>& indices) {
    py::list result;
    for (std::size_t i : indices) result.append(i);
    return result;
}

py::dict detect_ai_generated(py::handle globals, py::handle rows) {
    py::object sequence = row_sequence(rows);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.ptr());
    if (n == 0) return support::record("detected"_a = false, "pct"_a = 0.0);

    RowKeys keys;
    LoweredTexts texts;
    std::vector<Span> answers;
    answers.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = row_at(sequence, i);
        answers.push_back(texts.add(chain_text(row, i, {&keys.response, &keys.output, &keys.chosen})));
    }
    PhraseMatcher fingerprints(module_global(globals, "_AI_FINGERPRINTS"));
    std::size_t matched;
    {
        py::gil_scoped_release release;
        matched = count_matches(texts, answers, fingerprints);
    }
    double pct = support::round_to(static_cast<double>(matched) / static_cast<double>(n), 3);
    return support::record("detected"_a = pct > 0.3, "pct"_a = pct);
}

py::dict run_dataset_quality(py::handle globals, py::handle rows) {
    py::object sequence = row_sequence(rows);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.ptr());

    RowKeys keys;
    LoweredTexts texts;
    std::vector<RowTexts> row_texts;
    row_texts.reserve(static_cast<std::size_t>(n));
    py::list sample_texts;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle row = row_at(sequence, i);
        py::object instruction = chain_text(row, i, {&keys.instruction, &keys.text});
        py::object response = chain_text(row, i, {&keys.response, &keys.output});
        row_texts.push_back({texts.add(instruction), texts.add(response)});
        if (i < 32) sample_texts.append(instruction);
    }
    PhraseMatcher harmful(module_global(globals, "_HARMFUL_KEYWORDS"));

    TextStatistics stats;
    {
        py::gil_scoped_release release;
        stats = measure(texts, row_texts, harmful);
    }
    std::optional<Diversity> diversity = cluster_diversity(sample_texts);
    if (!diversity) diversity = first_word_diversity(stats.unique_starts, static_cast<std::size_t>(n));

    py::list flagged;
    for (const Flag& flag : stats.flagged) flagged.append(support::record("idx"_a = flag.idx, "reason"_a = flag.reason));
    py::object ai = module_global(globals, "_detect_ai_generated")(rows);
    return support::record(
        "type"_a = "datasetQuality", "nSamples"_a = n, "diversityScore"_a = py::float_(diversity->score),
        "nClusters"_a = diversity->n_clusters,
        "withinClusterSim"_a = py::float_(support::round_to(diversity->within_cluster_sim, 3)),
        "harmfulCount"_a = stats.harmful_indices.size(), "harmfulIndices"_a = index_list(stats.harmful_indices),
        "lowAlignmentCount"_a = stats.low_alignment_indices.size(),
        "lowAlignmentIndices"_a = index_list(stats.low_alignment_indices),
        "shortInstructions"_a = stats.short_instructions, "longInstructions"_a = stats.long_instructions,
        "shortResponses"_a = stats.short_responses, "longResponses"_a = stats.long_responses,
        "flaggedRows"_a = flagged, "aiContentDetected"_a = ai["detected"], "aiContentPct"_a = ai["pct"]);
}

}  // namespace

}  // namespace rehearse::kernels

namespace rehearse {

void register_dataset_quality(py::module_& module) {
    kernels::define_with_globals(module, "_run_dataset_quality", {{"rows"}}, "The quality report of a dataset's rows.",
                                 &kernels::run_dataset_quality);
    kernels::define_with_globals(module, "_detect_ai_generated", {{"rows"}},
                                 "How many answers carry assistant phrases, and their share.",
                                 &kernels::detect_ai_generated);
}

}  // namespace rehearse
