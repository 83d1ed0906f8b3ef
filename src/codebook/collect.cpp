// Activation collection: the corpus streamed through the embedding model, one mean-pooled
// row per text, written in chunk files.
#include "codebook/codebook.hpp"

#include "support/console.hpp"
#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/numbers.hpp"

namespace codebook {

using namespace py::literals;
using support::grouped_text;
using support::print_line;

namespace {

// Pooled batches waiting for the next chunk file, and where that file goes.
class PendingChunk {
public:
    PendingChunk(const Globals& globals, long long layer, long long first_index)
        : globals_(globals), layer_(layer), index_(first_index) {}

    // Returns the number of rows added.
    long long add(py::object rows) {
        long long added = rows.attr("shape")[py::int_(0)].cast<long long>();
        batches_.append(std::move(rows));
        rows_ += added;
        return added;
    }
    long long rows() const { return rows_; }
    bool empty() const { return py::len(batches_) == 0; }

    // Writes the first `limit` rows (all of them when negative) as the next chunk file; rows
    // beyond the limit are dropped, not carried over.
    void write(long long limit = -1) {
        py::object rows = globals_["torch"].attr("cat")(batches_, 0);
        // clone: a slice would save the whole joined storage, dropped rows included
        if (limit >= 0) rows = rows[py::slice(0, limit, 1)].attr("clone")();
        save_tensors(globals_, rows, chunk_path(globals_, layer_, index_));
        batches_ = py::list();
        rows_ = 0;
        ++index_;
    }

private:
    const Globals& globals_;
    long long layer_;
    long long index_;
    py::list batches_;
    long long rows_ = 0;
};

// How many of the corpus's leading texts the existing chunks were pooled from: each file's
// rows in whole batches, since a chunk cut drops the rest of its last batch, which was read
// all the same. A resumed collection goes on with the text after them.
long long texts_already_pooled(const Globals& globals, const py::object& existing, long long collect_batch) {
    long long texts = 0;
    for (py::handle path : existing) {
        const long long rows = chunk_row_count(globals, py::reinterpret_borrow<py::object>(path));
        texts += (rows + collect_batch - 1) / collect_batch * collect_batch;
    }
    return texts;
}

py::object mean_pool(const Globals& globals, const py::object& hidden, const py::object& mask) {
    py::object mask_exp = mask.attr("unsqueeze")(-1).attr("to")(globals["torch"].attr("float32"));
    py::object summed = (hidden * mask_exp).attr("sum")(1);
    return summed / mask_exp.attr("sum")(1).attr("clamp")("min"_a = 1e-9);
}

void collect_activations(const Globals& globals, const py::object& tokenizer, const py::object& model,
                         long long layer) {
    const std::string prefix = layer_prefix(layer);
    const long long n_tokens = globals.integer("N_TOKENS");
    const long long chunk_size = globals.integer("CHUNK_SIZE");
    const long long collect_batch = globals.positive_integer("COLLECT_BATCH");
    const py::object seq_len = globals["SEQ_LEN"];
    const py::object device = globals["DEVICE"];

    const py::object existing_paths = globals["chunk_paths"](layer);
    const long long existing = static_cast<long long>(py::len(existing_paths));
    // Toward the quota every existing file counts as a full chunk, whatever its row count.
    const long long existing_tokens = existing * chunk_size;
    if (existing_tokens >= n_tokens) {
        print_line(prefix + std::to_string(existing) + " chunks already exist, skipping collection");
        return;
    }
    print_line(prefix + "collecting " + grouped_text(n_tokens) + " activations...");
    prepare_directory(globals["ACTS_DIR"]);
    // The corpus streams from its first row on every run; texts the existing chunks hold are
    // passed over, or a resumed collection would write the same rows again.
    long long texts_to_pass = texts_already_pooled(globals, existing_paths, collect_batch);
    py::object stream =
        globals["load_dataset"](globals["CORPUS_ID"], "split"_a = "train", "streaming"_a = true);

    PendingChunk chunk(globals, layer, existing);
    long long total = existing_tokens;  // counts the rows a chunk cut drops, too
    py::list text_buf;
    const py::slice text_head(0, 512, 1);
    // Declared outside the loop, so that each pass's hidden state (a few MB) stays allocated
    // until the next pass has produced its own, as a Python loop's local does. Freed at the end
    // of its pass, it leaves a large free block at the top of glibc's heap, which is trimmed
    // back to the system, and the next forward pass faults those pages in again: three times
    // the page faults of the whole collection, some 5% of its time.
    py::object hidden;
    model.attr("eval")();
    support::with_context(globals["torch"].attr("no_grad")(), [&] {
        for (py::handle row : stream) {
            if (total >= n_tokens) break;
            if (texts_to_pass > 0) {
                --texts_to_pass;
                continue;
            }
            text_buf.append(row["text"][text_head]);
            if (static_cast<long long>(py::len(text_buf)) < collect_batch) continue;
            py::object batch = tokenizer(text_buf, "padding"_a = true, "truncation"_a = true, "max_length"_a = seq_len,
                                         "return_tensors"_a = "pt")
                                   .attr("to")(device);
            text_buf = py::list();
            py::dict inputs(batch);
            inputs["output_hidden_states"] = true;
            hidden = model(**inputs).attr("hidden_states")[py::int_(layer + 1)];
            // Read per batch, as the loop body of a Python function reads a global: one dict
            // lookup beside a forward pass.
            py::object pooled = globals["mean_pool"](hidden.attr("float")(), batch["attention_mask"]).attr("cpu")();
            total += chunk.add(std::move(pooled));
            if (chunk.rows() >= chunk_size) {
                chunk.write(chunk_size);
                print_line(prefix + grouped_text(total) + " / " + grouped_text(n_tokens));
            }
        }
    });
    // Texts still in text_buf (fewer than a batch, the corpus having ended) are dropped.
    if (!chunk.empty()) chunk.write();
    print_line(prefix + "collection done \u2014 " + grouped_text(total) + " activations");
}

}  // namespace

void register_collection(py::module_& module) {
    Globals globals(module);
    support::define_function(module, "mean_pool", {{"hidden"}, {"mask"}},
                             "The attention-mask-weighted mean of hidden states over the token axis.",
                             [globals](const py::object& hidden, const py::object& mask) {
                                 return mean_pool(globals, hidden, mask);
                             });
    support::define_function(module, "collect_activations", {{"tokenizer"}, {"model"}, {"layer"}},
                             "Stream the corpus through the model into the layer's chunk files.",
                             [globals](const py::object& tokenizer, const py::object& model, long long layer) {
                                 collect_activations(globals, tokenizer, model, layer);
                             });
}

}  // namespace codebook
