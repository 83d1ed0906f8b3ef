// Normalisation statistics and the SAE training of one layer.
#include "codebook/codebook.hpp"

#include "support/console.hpp"
#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/numbers.hpp"

#include <utility>

namespace codebook {

using namespace py::literals;
using support::print_line;

namespace {

// These three are compiled in, unlike the settings read through Globals: rebinding a name on the
// module cannot change them.
constexpr int kEpochs = 10;
constexpr long long kStepLineEvery = 100;
constexpr long long kPreBiasRows = 5000;

// Both callers need it: compute_norm may return cached statistics without looking at the chunks,
// so their absence can first show in initialise_pre_bias.
[[noreturn]] void no_activation_rows(const Globals& globals, long long layer) {
    support::raise(PyExc_RuntimeError, "no activation rows for layer " + std::to_string(layer) + " in " +
                                           py::str(globals["ACTS_DIR"]).cast<std::string>());
}

py::object float32_zeros(const Globals& globals) {
    py::object torch = globals["torch"];
    return torch.attr("zeros")(globals["D_MODEL"], "dtype"_a = torch.attr("float32"));
}

// (rows - mean) / std in place: every caller owns the rows it passes.
py::object normalise(const py::object& rows, const py::object& mean, const py::object& std) {
    // The result is the same tensor as `rows`, and a slice passed in shares its storage with the
    // chunk it was cut from. Applying this twice to the same rows would normalise them twice.
    return rows.attr("sub_")(mean).attr("div_")(std);
}

void save_checkpoint(const py::object& sae, const py::object& path) {
    // The SAE's own save receives the temporary target, not `path`, so a run killed in mid-write
    // leaves no partial file under the checkpoint's name.
    write_complete(path, [&](const py::object& target) { sae.attr("save")(target); });
}

// b_pre starts at the mean of the first chunk's first rows, normalised; the chunk is
// released before training starts.
void initialise_pre_bias(const Globals& globals, long long layer, const py::object& sae, const py::object& mean,
                         const py::object& std) {
    py::object paths = globals["chunk_paths"](layer);
    if (py::len(paths) == 0) no_activation_rows(globals, layer);
    // Autograd refuses an in-place copy_ into a leaf tensor that requires gradients, as a
    // trainable parameter does, unless gradients are off.
    support::with_context(globals["torch"].attr("no_grad")(), [&] {
        // A chunk with fewer than kPreBiasRows rows gives all it has. The slice is a view that
        // keeps the whole chunk in memory until this lambda returns.
        py::object head = load_chunk(globals, paths[py::int_(0)])[py::slice(0, kPreBiasRows, 1)];
        sae.attr("b_pre").attr("copy_")(normalise(head, mean, std).attr("to")(globals["DEVICE"]).attr("mean")(0));
    });
}

std::string step_line(const std::string& prefix, long long step, int epoch, const py::object& f,
                      const py::object& mse, const py::object& n_features) {
    py::object codes = f.attr("detach")();
    // A feature counts as dead when its largest code in this one batch is exactly 0, and L0 is the
    // mean number of positive codes per row. Codes [[0, 2, 0], [0, 0, 3]] have column maxima 0, 2,
    // 3, so dead is 1 and L0 is 1.0.
    long long dead = codes.attr("amax")(0).attr("eq")(0).attr("sum")().attr("item")().cast<long long>();
    double l0 = codes.attr("gt")(0).attr("float")().attr("sum")(1).attr("mean")().attr("item")().cast<double>();
    double recon = mse.attr("item")().cast<double>();
    return prefix + "step=" + std::to_string(step) + " epoch=" + std::to_string(epoch) +
           " recon=" + support::fixed_text(recon, 4) + " L0=" + support::fixed_text(l0, 1) +
           " dead=" + std::to_string(dead) + "/" + py::str(n_features).cast<std::string>();
}

// `mean, std = value`, with the interpreter's errors for any other number of values.
std::pair<py::object, py::object> unpack_pair(const py::object& value) {
    // Copying into a list accepts any iterable, so a rebound `compute_norm` need not return a
    // tuple.
    py::list values(value);
    const size_t count = py::len(values);
    if (count < 2)
        support::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    if (count > 2) support::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

// Two passes over the chunks, one chunk in memory at a time.
py::tuple compute_norm(const Globals& globals, long long layer) {
    py::object np_path = globals["norm_cache_path"](layer);
    // An existing file is returned without reading the chunks, so statistics stay as first saved
    // even if the layer's chunks change later.
    if (support::truthy(np_path.attr("exists")())) {
        py::object saved = load_tensors(globals, np_path);
        return py::make_tuple(saved["mean"], saved["std"]);
    }
    print_line(layer_prefix(layer) + "computing mean/std...");

    py::object running_mean = float32_zeros(globals);
    long long n_total = 0;
    for (py::handle path : globals["chunk_paths"](layer)) {
        py::object chunk = load_chunk(globals, py::reinterpret_borrow<py::object>(path));
        // Sums are added up and divided once at the end, so chunks of unequal length weigh by
        // their rows: sums of 10 over 2 rows and 2 over 1 row give 12 / 3 = 4, where averaging the
        // chunk means would give 3.5.
        running_mean.attr("add_")(chunk.attr("sum")(0));
        n_total += chunk.attr("shape")[py::int_(0)].cast<long long>();
    }
    // Statistics of no rows would be NaN, and cached for good.
    if (n_total == 0) no_activation_rows(globals, layer);
    py::object mean = running_mean / py::int_(n_total);

    // The second pass needs the finished mean, so it reads every file again. Below, the clamp
    // keeps a dimension that never varies from having a deviation of 0, which normalise would
    // divide by.
    py::object running_var = float32_zeros(globals);
    for (py::handle path : globals["chunk_paths"](layer)) {
        py::object chunk = load_chunk(globals, py::reinterpret_borrow<py::object>(path));
        // Overwrites the loaded rows rather than allocating a second chunk-sized tensor; the file
        // on disk is untouched.
        running_var.attr("add_")(chunk.attr("sub_")(mean).attr("pow_")(2).attr("sum")(0));
    }
    // Divided by the row count, not the row count minus one.
    py::object std = (running_var / py::int_(n_total)).attr("sqrt")().attr("clamp")("min"_a = 1e-6);

    // The cached branch above reads these same two keys.
    py::dict stats;
    stats["mean"] = mean;
    stats["std"] = std;
    prepare_directory(np_path.attr("parent"));
    save_tensors(globals, stats, np_path);
    return py::make_tuple(mean, std);
}

void train_layer(const Globals& globals, long long layer) {
    const std::string prefix = layer_prefix(layer);
    py::object save_path = globals["sae_save_path"](layer);
    if (support::truthy(save_path.attr("exists")())) {
        print_line(prefix + "checkpoint exists, skipping");
        // A run killed while rewriting a checkpoint left its temporary here; runs that only
        // skip would otherwise keep it for good.
        remove_stale_temporaries(save_path.attr("parent"));
        return;
    }
    const auto [mean, std] = unpack_pair(globals["compute_norm"](layer));
    // Comes after the statistics, so a layer with neither cached statistics nor rows fails before
    // this directory is created.
    prepare_directory(globals["SAE_DIR"]);

    const py::object device = globals["DEVICE"];
    const py::object n_features = globals["N_FEATURES"];
    const py::object l1_coeff = globals["L1_COEFF"];
    // A batch size of zero would keep the batch loop from advancing, and a save interval of zero
    // would divide by zero in the modulo below.
    const long long batch_size = globals.positive_integer("BATCH_SIZE");
    const long long save_every = globals.positive_integer("SAVE_EVERY");

    py::object sae = globals["SparseAutoencoder"](
                         "d_model"_a = globals["D_MODEL"], "n_features"_a = n_features)
                         .attr("to")(device);
    // Built after the move to the device, so Adam holds the parameters that are trained. The
    // pre-bias is then filled in place, which keeps the tensor object the same.
    py::object opt = globals["torch"].attr("optim").attr("Adam")(sae.attr("parameters")(), "lr"_a = globals["LR"]);
    initialise_pre_bias(globals, layer, sae, mean, std);

    py::object chunks = globals["chunk_paths"](layer);
    print_line(prefix + "training on " + std::to_string(py::len(chunks)) + " chunks");

    const py::object shuffle = globals["random"].attr("shuffle");
    const py::object randperm = globals["torch"].attr("randperm");
    const py::object mse_loss = globals["torch"].attr("nn").attr("functional").attr("mse_loss");
    const py::object zero_grad = opt.attr("zero_grad");
    const py::object optimiser_step = opt.attr("step");
    const py::object normalise_decoder = sae.attr("_normalise_decoder");
    long long step = 0;  // runs on across epochs
    for (int epoch = 1; epoch <= kEpochs; ++epoch) {
        // Reorders the list in place, each epoch starting from the order the last one left.
        shuffle(chunks);
        for (py::handle path : chunks) {
            // Loaded from disk again in every epoch, so the in-place normalisation always starts
            // from raw rows.
            py::object acts = normalise(load_chunk(globals, py::reinterpret_borrow<py::object>(path)), mean, std);
            const long long rows = acts.attr("shape")[py::int_(0)].cast<long long>();
            // Indexing with a permutation makes a shuffled copy, so both copies exist briefly.
            // Rows mix only within their chunk.
            acts = acts[randperm(rows)];
            // Stops short of rows - BATCH_SIZE: every batch is full, and a chunk whose row
            // count is a multiple of BATCH_SIZE leaves its last batch out.
            for (long long start = 0; start < rows - batch_size; start += batch_size) {
                // With 50000 rows and batches of 2048, start runs from 0 to 47104: 24 batches,
                // leaving 848 rows unused. The new permutation in each epoch changes which rows
                // those are.
                py::object batch = acts[py::slice(start, start + batch_size, 1)].attr("to")(device);
                py::tuple out = sae(batch);
                py::object f = out[0];
                py::object mse = mse_loss(out[1], batch);
                // The penalty is averaged over rows and features alike: at a coefficient of 4.0, a
                // mean absolute code of 0.01 adds 0.04 to the loss.
                py::object loss = mse + l1_coeff * f.attr("abs")().attr("mean")();
                // Gradients accumulate across backward calls, so they are cleared first. The
                // decoder is normalised after the optimiser has changed the weights, and so before
                // the next forward pass or save.
                zero_grad();
                loss.attr("backward")();
                optimiser_step();
                normalise_decoder();
                ++step;
                // The figures come from the forward pass made before this step's update.
                if (step % kStepLineEvery == 0) print_line(step_line(prefix, step, epoch, f, mse, n_features));
                if (step % save_every == 0) save_checkpoint(sae, save_path);
            }
        }  // each chunk is released after its batches
        // Covers the steps since the last periodic save, overwriting the same file.
        save_checkpoint(sae, save_path);
        print_line(prefix + "epoch " + std::to_string(epoch) + " done");
    }
    print_line(prefix + "training complete -> " + py::str(save_path).cast<std::string>());
}

}  // namespace

void register_training(py::module_& module) {
    // The lambdas below capture this by value, so they keep their own handle on the module's
    // namespace after this function returns.
    Globals globals(module);
    support::define_function(module, "compute_norm", {{"layer"}},
                             "The layer's per-dimension mean and standard deviation, computed once and cached.",
                             [globals](long long layer) { return compute_norm(globals, layer); });
    support::define_function(module, "train_layer", {{"layer"}}, "Train and checkpoint the layer's sparse autoencoder.",
                             [globals](long long layer) { train_layer(globals, layer); });
}

}  // namespace codebook
