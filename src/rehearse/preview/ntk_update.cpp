// Pass 3: the one NTK-linearised update of the weights, each trainable tensor moved once
// against its mean gradient at a rate scaled by its curvature; and the loss sharpness.
#include "rehearse/preview/stages.hpp"

#include "rehearse/preview/row_losses.hpp"
#include "rehearse/preview/run.hpp"
#include "support/context.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <algorithm>
#include <string>

namespace rehearse {

namespace {

constexpr double kCurvatureDamping = 0.001;
constexpr py::ssize_t kSharpnessIterations = 5;

// Every trainable tensor's gradient accumulated over the first n_batches rows, each row's
// loss divided by n_batches: the mean gradient, copied; zeros where no loss reached a tensor.
py::list mean_gradients(const Run& run) {
    py::int_ n_batches(run.n_batches);
    for (long long k = 0; k < run.n_batches; ++k) (row_loss(run, py::int_(k)) / n_batches).attr("backward")();
    py::list mean_grads;
    for (py::handle param : run.params) {
        py::object grad = param.attr("grad");
        mean_grads.append(grad.is_none() ? support::from("torch", "zeros_like")(param)
                                         : grad.attr("detach")().attr("clone")());
    }
    return mean_grads;
}

// lr × virtual steps / (curvature + damping), in double precision, product first.
double effective_rate(double lr, double virtual_steps, const py::dict& ntk_diag, py::ssize_t i) {
    double curvature = support::as_double(ntk_diag.attr("get")(py::int_(i), 1.0));
    return support::as_double(py::float_(lr * virtual_steps) / py::float_(curvature + kCurvatureDamping));
}

const char* sharpness_label(double loss_sharpness) {
    if (loss_sharpness > 10.0) return "sharp";
    if (loss_sharpness > 1.0) return "moderate";
    return "flat";
}

struct Curvature {
    py::dict ntk_diag;       // parameter position -> curvature along the mean gradient
    double sharpness = 0.0;  // |largest Hessian eigenvalue|
};

// The NTK diagonal and the sharpness, under the step's own guard: after a failure every
// value not yet estimated keeps its default (curvature 1.0, sharpness 0.0).
Curvature estimate_curvature(const Run& run, const py::list& mean_grads) {
    Curvature curvature;
    const py::ssize_t n_params = static_cast<py::ssize_t>(py::len(run.params));
    for (py::ssize_t i = 0; i < n_params; ++i) curvature.ntk_diag[py::int_(i)] = 1.0;
    run.guarded("[Pass 3] NTK/sharpness fallback: ", [&] {
        run.model.attr("zero_grad")("set_to_none"_a = true);
        curvature.ntk_diag = run.global("_ntk_diagonal")(row_loss(run, py::int_(0)), run.params, mean_grads);
        run.model.attr("zero_grad")("set_to_none"_a = true);
        py::int_ j(std::min<py::ssize_t>(1, static_cast<py::ssize_t>(py::len(run.input_ids)) - 1));
        curvature.sharpness = support::as_double(
            run.global("_power_iteration_max_eigenvalue")(row_loss(run, j), run.params, kSharpnessIterations));
    });
    return curvature;
}

// Parameter name -> effective rate rounded to 8 places, for every trainable tensor in order.
py::dict reported_rates(const Run& run, double lr, double steps, const py::dict& ntk_diag) {
    py::dict rates;
    py::ssize_t position = 0;
    for (py::handle named : run.model.attr("named_parameters")()) {
        if (!support::truthy(named[py::int_(1)].attr("requires_grad"))) continue;
        rates[named[py::int_(0)]] = support::round_to(effective_rate(lr, steps, ntk_diag, position++), 8);
    }
    return rates;
}

// Moves every trainable tensor once against its mean gradient by its unrounded effective
// rate, each step clipped in norm to grad_clip on its own.
void apply_update(const Run& run, const py::list& mean_grads, double lr, double steps, const py::dict& ntk_diag) {
    py::object grad_clip = run.req.attr("grad_clip");
    support::with_context(support::from("torch", "no_grad")(), [&] {
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(run.params)); ++i) {
            py::object delta = py::float_(effective_rate(lr, steps, ntk_diag, i)) * mean_grads[i];
            double delta_norm = support::as_double(delta.attr("norm")().attr("item")());
            if (delta_norm > support::as_double(grad_clip)) delta = delta * (grad_clip / py::float_(delta_norm));
            run.params[i].attr("data").attr("sub_")(delta);  // p.data -= delta
        }
    });
}

}  // namespace

void ntk_update(Run& run) {
    const py::object& model = run.model;
    run.log("[Pass 3] NTK-linearized delta…");
    model.attr("train")();  // dropout, where the model has any, acts on every pass of this stage
    model.attr("zero_grad")("set_to_none"_a = true);
    py::list mean_grads = mean_gradients(run);
    Curvature curvature = estimate_curvature(run, mean_grads);

    py::object steps = virtual_steps(run);
    const double lr = support::as_double(run.req.attr("lr"));
    py::dict effective_lrs = reported_rates(run, lr, support::as_double(steps), curvature.ntk_diag);
    apply_update(run, mean_grads, lr, support::as_double(steps), curvature.ntk_diag);
    model.attr("zero_grad")();

    run.log("[Pass 3] NTK-linearized delta applied: " + py::str(steps).cast<std::string>() + " virtual steps.");
    run.emit(support::record("type"_a = "effectiveLR", "perParam"_a = effective_lrs, "virtualSteps"_a = steps));
    run.emit(support::record("type"_a = "lossSharpness", "maxEigenvalue"_a = support::round_to(curvature.sharpness, 6),
                             "sharpnessLabel"_a = sharpness_label(curvature.sharpness)));
}

}  // namespace rehearse
