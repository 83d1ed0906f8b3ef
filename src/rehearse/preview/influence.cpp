// Pass 2b: the influence of each training row on a test row, by LiSSA's inverse-HVP estimate or,
// when that fails, by plain gradient agreement. Measures gradients without changing a weight and
// clears them on every exit.
#include "rehearse/preview/stages.hpp"

#include "rehearse/analysis/kernels.hpp"
#include "rehearse/preview/row_losses.hpp"
#include "rehearse/preview/run.hpp"
#include "support/errors.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace rehearse {

namespace {

constexpr py::ssize_t kTopSamples = 20;
constexpr double kLissaDamping = 0.05;
constexpr double kMaxStableNorm = 1000.0;

// The adapter's B matrices when there are any, else every adapter matrix, else `params`.
py::list influence_params(const Run& run) {
    for (const char* tag : {"lora_b", "lora"}) {
        py::list kept;
        for (py::handle named : run.model.attr("named_parameters")()) {
            py::object param = named[py::int_(1)];
            if (support::truthy(param.attr("requires_grad")) && named[py::int_(0)].attr("lower")().contains(tag))
                kept.append(param);
        }
        if (py::len(kept) > 0) return kept;
    }
    return run.params;
}

// max(250.0, s ** 2): NaN gives 250.0 and a square beyond the double range raises
// OverflowError, which sends the pass to its fall-back.
double lissa_scale(double mean_max_grad) {
    double squared = support::as_double(support::power(py::float_(mean_max_grad), py::int_(2)));
    return squared > 250.0 ? squared : 250.0;
}

// The pass's closures, as the kernels get them: Python callables over the run.

// A new loss closure of the test row (each kernel call gets its own).
py::cpp_function test_loss(const Run& run) {
    return py::cpp_function([run = run.ref()] { return batch_loss_fresh(*run, py::int_(run->test_bi)); });
}

// `_batch_loss_fresh`, taking the batch position itself.
py::cpp_function batch_loss_by_position(const Run& run) {
    return py::cpp_function([run = run.ref()](py::handle bi) { return batch_loss_fresh(*run, bi); });
}

// `_train_loss_by_slot`: slot j stands for the batch position train_indices[j].
py::cpp_function train_loss_by_slot(const Run& run) {
    return py::cpp_function([run = run.ref()](py::handle j) { return batch_loss_fresh(*run, run->train_indices[j]); });
}

// The LiSSA estimate: one record per training row, scored against the inverse-HVP.
py::list lissa_scores(const Run& run, const py::list& train_rows) {
    const py::ssize_t n_train = py::len(run.train_indices);
    py::object inv_hvp = run.global("_lissa_inverse_hvp")(
        "test_loss_fn"_a = test_loss(run), "train_loss_fn"_a = train_loss_by_slot(run), "n_train"_a = n_train,
        "params"_a = run.lissa_params, "scale"_a = lissa_scale(run.mean_max_grad), "damping"_a = kLissaDamping,
        "n_iter"_a = std::min<py::ssize_t>(10, std::max<py::ssize_t>(6, 2 * n_train)));
    double ih_norm = support::as_double(run.global("_tensor_list_norm")(inv_hvp));
    if (!std::isfinite(ih_norm) || ih_norm > kMaxStableNorm)
        support::raise(PyExc_RuntimeError, "LiSSA iHVP norm " + support::scientific_text(ih_norm, 2) + " unstable");

    py::list scores;
    for (py::ssize_t k = 0; k < n_train; ++k) {
        py::object bi = run.train_indices[k];
        py::object train_grad = run.global("_grad_vector")(batch_loss_fresh(run, bi), run.lissa_params);
        double influence = support::as_double(run.global("_normalized_influence")(inv_hvp, train_grad));
        scores.append(kernels::influence_record(bi, train_rows[k], influence));
    }
    return scores;
}

// LiSSA's records, or, when any step of it fails, the plain gradient agreement of every row
// (records LiSSA had made already are dropped). Sets `method` to the estimator used.
py::object influence_records(const Run& run, const py::list& train_rows, std::string& method) {
    method = "lissa";
    py::object records;
    auto failure = ordinary_error_of([&] { records = lissa_scores(run, train_rows); });
    if (!failure) return records;
    method = "grad_dot";
    run.log(py::str("[Pass 2b] LiSSA unavailable ({}); grad-dot fallback").format(support::error_text(*failure)));
    return run.global("_influence_via_grad_dot")("test_loss_fn"_a = test_loss(run),
                                                 "train_indices"_a = run.train_indices, "rows"_a = train_rows,
                                                 "params"_a = run.lissa_params,
                                                 "train_loss_fn"_a = batch_loss_by_position(run));
}

// Ranks the records by |influence| and emits them with the harmful count over all of them.
void report_influence(const Run& run, py::handle records, const std::string& method) {
    sort_by_magnitude(records, "influence");
    py::ssize_t n_harmful = 0;
    for (py::handle record : records) n_harmful += py::object(record["direction"]).equal(py::str("harmful"));
    const py::ssize_t n_records = py::len(records);
    run.emit(support::record("type"_a = "influenceScores", "topSamples"_a = first(records, kTopSamples),
                             "nHarmful"_a = n_harmful, "nHelpful"_a = n_records - n_harmful, "method"_a = method,
                             "simulated"_a = true));
    run.log("[Pass 2b] " + std::to_string(n_harmful) + "/" + std::to_string(n_records) + " samples harmful (" +
            method + ")");
}

void score_influence(Run& run) {
    const bool was_training = support::truthy(run.model.attr("training"));
    run.model.attr("eval")();
    run.model.attr("zero_grad")("set_to_none"_a = true);
    run.lissa_params = influence_params(run);

    // The test row is the last of the first n_batches rows; the rows before it train.
    const long long batch_rows = static_cast<long long>(py::len(run.input_ids));
    const long long m = std::min(run.n_batches, batch_rows);
    run.test_bi = batch_rows > 1 ? m - 1 : 0;
    run.train_indices = py::list();
    py::list train_rows;
    for (long long i = 0; i < m; ++i) {
        if (i == run.test_bi) continue;
        run.train_indices.append(i);
        train_rows.append(run.rows[py::int_(i)]);
    }

    if (py::len(run.train_indices) == 0) {
        run.log("[Pass 2b] LiSSA skipped: need at least 2 samples");
    } else {
        std::string method;
        py::object records = influence_records(run, train_rows, method);
        report_influence(run, records, method);
    }
    if (was_training) run.model.attr("train")();
}

}  // namespace

void influence_pass(Run& run) {
    run.log("[Pass 2b] LiSSA influence scoring…");
    then_always([&] { run.guarded("[Pass 2b] influence skipped: ", [&] { score_influence(run); }); },
                [&] { run.model.attr("zero_grad")(); });
}

}  // namespace rehearse
