// The simulation kernels: gradients, Hessian-vector products, influence and curvature
// estimates and SAE gradient attribution, all computed by torch on the caller's tensors.
#include "rehearse/analysis/kernels.hpp"

#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/numbers.hpp"
#include "support/operators.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <tuple>
#include <utility>

namespace rehearse::kernels {

using namespace py::literals;
using support::from;

namespace {

// `for items in zip(*iterables): f(*items)`: stops as soon as any iterable ends.
template <typename F, typename... Iterables>
void zip_each(F&& f, const Iterables&... iterables) {
    // Iterators advance from left to right, so an item already taken from an earlier iterable is
    // dropped when a later one ends. With lengths 3 and 2, f runs twice and the third item of the
    // first is lost. Length mismatches therefore pass silently in every kernel built on this loop.
    std::array<py::iterator, sizeof...(Iterables)> iterators{py::iter(iterables)...};
    for (;;) {
        std::array<py::object, sizeof...(Iterables)> items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // PyIter_Next returns a new reference, which the object takes over. Null means either
            // exhaustion or an error, and only the pending-exception check tells them apart.
            items[i] = py::reinterpret_steal<py::object>(PyIter_Next(iterators[i].ptr()));
            if (!items[i]) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;
            }
        }
        std::apply(f, items);
    }
}

// Tensor methods of the per-tensor loops: called once per parameter tensor, so looked up
// the cheap way (see support::Method).
struct TensorMethods {
    support::Method sum{"sum"}, item{"item"}, to_float{"float"}, pow{"pow"}, detach{"detach"}, clone{"clone"};
};
const TensorMethods& tensor() {
    // Built on the first call rather than when the library loads, then shared by all kernels.
    static const TensorMethods methods;
    return methods;
}

// `float(tensor.item())`
double item(py::handle scalar) { return support::as_double(tensor().item(scalar)); }

// `(a * b).sum().item()`, multiplied in the tensors' own dtype.
double sum_of_products(py::handle a, py::handle b) { return item(tensor().sum(a * b)); }

// `math.sqrt(Σ (t * t).sum().item())` over the list.
double own_dtype_norm(py::handle tensors) {
    // Tensors [3] and [4] give 9 + 16 = 25 and a norm of 5. The squares stay in the tensors'
    // dtype, unlike in tensor_list_norm, which converts to float first.
    double total = 0.0;
    for (py::handle t : tensors) total += sum_of_products(t, t);
    return std::sqrt(total);
}

// `[t / divisor for t in tensors]`
py::list divided(py::handle tensors, double divisor) {
    // The divisor becomes a Python float once and serves every tensor. The quotients are new
    // tensors, so the inputs stay unchanged.
    py::float_ by(divisor);
    py::list result;
    for (py::handle t : tensors) result.append(t / by);
    return result;
}

// Pairs what autograd returned with the parameters: zeros_like(param) where the loss does
// not reach it, else the gradient, detached when asked (first-order gradients feeding a
// second differentiation keep their graph).
py::list gradient_list(py::handle grads, py::handle params, bool detach) {
    // Replacing None with zeros keeps the result aligned one to one with the parameters, which the
    // later pairwise loops depend on.
    py::object zeros_like = from("torch", "zeros_like");
    py::list result;
    zip_each(
        [&](py::handle grad, py::handle param) {
            if (grad.is_none()) result.append(zeros_like(param));
            else result.append(detach ? tensor().detach(grad) : py::reinterpret_borrow<py::object>(grad));
        },
        grads, params);
    return result;
}

// The double backward of `_hvp`. `retain_graph` keeps the loss's graph for further
// products (the power iteration); `_hvp` itself frees it.
py::list hessian_vector_product(py::handle loss, py::handle params, py::handle v, bool retain_graph) {
    // Differentiates the loss, forms the scalar g·v, and differentiates that, which gives H·v
    // without ever building H. For loss x³ at x = 3 with v = 2, g is 27, g·v is 3x²·2 = 54, and
    // its derivative 12x = 36 equals the second derivative 18 times 2. create_graph must stay
    // true, or the first gradient could not be differentiated again.
    py::object grad = from("torch.autograd", "grad");
    py::list first = gradient_list(grad(loss, params, "create_graph"_a = true, "allow_unused"_a = true),
                                   params, /*detach=*/false);
    // Starts from the integer 0 like sum(): with nothing reaching the parameters `gv` has no
    // graph and the second differentiation raises.
    py::object gv = py::int_(0);
    // A v shorter than the parameter list leaves the remaining gradients out of the scalar, as if
    // their entries in v were zero.
    zip_each([&](py::handle g, py::handle vk) { gv = gv + tensor().sum(g * vk); }, first, v);
    return gradient_list(grad(gv, params, "retain_graph"_a = retain_graph, "allow_unused"_a = true),
                         params, /*detach=*/true);
}

// --- Gradient and Hessian-vector primitives ---

py::list grad_vector(py::handle loss, py::handle params, bool retain_graph) {
    // One backward pass without a graph of its own, so the result cannot be differentiated
    // further. A caller that still needs the loss's graph, for instance for a Hessian-vector
    // product, must pass retain_graph as true.
    py::object grads = from("torch.autograd", "grad")(loss, params, "retain_graph"_a = retain_graph,
                                                      "create_graph"_a = false, "allow_unused"_a = true);
    return gradient_list(grads, params, /*detach=*/true);
}

// The loss's graph is gone afterwards, so repeated products need a new loss each time; hvp_from_fn
// covers that case.
py::list hvp(py::handle loss, py::handle params, py::handle v) {
    return hessian_vector_product(loss, params, v, /*retain_graph=*/false);
}

// loss_fn has to run inside the enable_grad context: under a caller's no_grad the loss would
// otherwise be built without a graph and could not be differentiated.
py::object hvp_from_fn(py::handle globals, py::object loss_fn, py::handle params, py::handle v) {
    return support::with_context(from("torch", "enable_grad")(),
                                 [&] { return module_global(globals, "_hvp")(loss_fn(), params, v); });
}

// Each pair's product is reduced in the tensors' dtype, while the running total is a double. Extra
// tensors in the longer list are ignored.
double grad_dot(py::handle ga, py::handle gb) {
    double total = 0.0;
    zip_each([&](py::handle a, py::handle b) { total += sum_of_products(a, b); }, ga, gb);
    return total;
}

// Converting to float before squaring avoids half-precision overflow: 300² = 90000 is beyond the
// float16 maximum of 65504 and would turn the norm into infinity.
double tensor_list_norm(py::handle ts) {
    py::int_ two(2);
    double total = 0.0;
    for (py::handle t : ts) total += item(tensor().sum(tensor().pow(tensor().to_float(t), two)));
    // max(total, 0.0) with total first: a NaN total stays NaN.
    return std::sqrt(0.0 > total ? 0.0 : total);
}

// --- Influence estimators ---

double normalized_influence(py::handle globals, py::handle ga, py::handle gb) {
    double na = support::as_double(module_global(globals, "_tensor_list_norm")(ga));
    double nb = support::as_double(module_global(globals, "_tensor_list_norm")(gb));
    // A vanishing gradient has no direction, so it scores 0.0 instead of dividing by almost zero.
    // A NaN norm fails both comparisons and carries on into the result.
    if (na < 1e-12 || nb < 1e-12) return 0.0;
    // For ga = (3, 4) and gb = (6, 8) the norms are 5 and 10 and the dot product is 50, giving
    // -1.0. Aligned gradients are thus negative, which influence_record labels "helpful".
    return -support::as_double(module_global(globals, "_grad_dot")(ga, gb)) / (na * nb);
}

// Iterates v = v0 + (1 - damping)·v - H·v / scale, where v0 is the test gradient and H comes from
// one training loss per step. If H were fixed, v / scale would settle at (H +
// scale·damping·I)⁻¹·v0. That requires the eigenvalues of H to lie between -scale·damping and
// scale·(2 - damping), which is -1.25 to 48.75 with the defaults; outside that range the iteration
// grows. With n_iter 0 the result is v0 / scale.
py::list lissa_inverse_hvp(py::handle globals, py::object test_loss_fn, py::object train_loss_fn,
                           py::ssize_t n_train, py::handle params, double scale, double damping, py::ssize_t n_iter) {
    py::object test_loss = test_loss_fn();
    py::object v0 = module_global(globals, "_grad_vector")(test_loss, params);
    py::list v;
    // v starts as a copy of v0, because v0 is added again in every step.
    for (py::handle t : v0) v.append(tensor().clone(t));
    py::int_ slots(n_train);
    py::float_ keep(1.0 - damping);
    py::float_ scale_by(scale);
    for (py::ssize_t i = 0; i < n_iter; ++i) {
        // Python's modulo: n_train == 0 raises ZeroDivisionError here.
        py::object slot = support::remainder(py::int_(i), slots);
        // Wraps the one-argument training loss as the no-argument callable that _hvp_from_fn
        // expects, so each step builds a new graph. Capturing by value keeps the function and slot
        // alive as long as the callable. With n_train 3 the slots run 0, 1, 2, 0, 1.
        py::cpp_function slot_loss([train_loss_fn, slot] { return train_loss_fn(slot); });
        py::object hv = module_global(globals, "_hvp_from_fn")(slot_loss, params, v);
        py::list next;
        // In one dimension with H = 10, v0 = 1 and the default scale and damping, the first step
        // gives 1 + 0.95 - 0.4 = 1.55. The limit is 1 / 0.45 ≈ 2.222, and dividing it by 25 gives
        // 1 / 11.25 ≈ 0.0889.
        zip_each([&](py::handle v0k, py::handle vk, py::handle hvk) { next.append((v0k + keep * vk) - hvk / scale_by); },
                 v0, v, hv);
        v = std::move(next);
    }
    return divided(v, scale);
}

py::list influence_via_grad_dot(py::handle globals, py::object test_loss_fn, py::handle train_indices,
                                py::handle rows, py::handle params, py::object train_loss_fn) {
    // The test gradient is computed once and compared with every row. Each row then costs one
    // training loss and one backward pass, with retain_graph left at its default.
    py::object test_loss = test_loss_fn();
    py::object test_g = module_global(globals, "_grad_vector")(test_loss, params);
    py::list scores;
    zip_each(
        [&](py::handle bi, py::handle row) {
            py::object train_g = module_global(globals, "_grad_vector")(train_loss_fn(bi), params);
            double influence = support::as_double(module_global(globals, "_normalized_influence")(test_g, train_g));
            scores.append(influence_record(bi, row, influence));
        },
        train_indices, rows);
    return scores;
}

// --- Curvature estimates ---

py::dict ntk_diagonal(py::handle globals, py::handle loss, py::handle params, py::handle grads) {
    // The product uses the loss's graph and frees it. If grads came from _grad_vector on this same
    // loss, that earlier call must have kept the graph.
    py::object hg = module_global(globals, "_hvp")(loss, params, grads);
    py::dict result;
    py::ssize_t position = 0;
    zip_each(
        [&](py::handle g, py::handle hg_i) {
            // Each value is the quotient g·(Hg) / g·g for one tensor, where Hg comes from the full
            // Hessian and so includes the influence of the other tensors. With g = (1, 2) and Hg =
            // (3, 6) it is 15 / 5 = 3. Negative or tiny curvature is raised to 1e-06, and a tensor
            // with almost no gradient keeps 1.0.
            double g_norm_sq = sum_of_products(g, g);
            double value = 1.0;
            if (g_norm_sq > 1e-12) {
                double q = sum_of_products(g, hg_i) / g_norm_sq;
                value = 1e-06 > q ? 1e-06 : q;  // max(q, 1e-06): a NaN quotient stays NaN
            }
            // position advances for every pair, including those that keep the default, so the keys
            // match the parameter order.
            result[py::int_(position++)] = value;
        },
        grads, hg);
    return result;
}

double power_iteration_max_eigenvalue(py::handle loss, py::handle params, py::ssize_t n_iter) {
    // Also the result when n_iter is 0 and the set-up succeeds.
    double lam = 1.0;
    auto failure = support::ordinary_error_of([&] {
        py::object randn_like = from("torch", "randn_like");
        py::list v;
        // The start vector is random, so with few steps the estimate depends on torch's random
        // state. It is scaled to unit length so that the norm of the first product is already an
        // estimate.
        for (py::handle p : params) v.append(randn_like(p));
        v = divided(v, own_dtype_norm(v));
        for (py::ssize_t i = 0; i < n_iter; ++i) {
            // Every step differentiates the same loss, so its graph must survive each product.
            py::list hv = hessian_vector_product(loss, params, v, /*retain_graph=*/true);
            // v has length 1, so the norm of H·v estimates the largest eigenvalue in absolute
            // value and cannot be negative: eigenvalues -5 and 2 lead towards 5.
            lam = own_dtype_norm(hv);
            // Stops before dividing by a norm near zero, and that small norm is what gets
            // returned.
            if (lam < 1e-10) break;
            v = divided(hv, lam);
        }
    });
    // An ordinary error in any step discards the estimate reached so far and yields 0.0.
    return failure ? 0.0 : lam;
}

// --- SAE gradient attribution ---

py::object hidden_state_index(py::handle /*model*/, py::handle sae_layer) { return sae_layer + py::int_(1); }

py::object sae_grad_scores_from_batch(py::handle globals, py::handle model, py::handle sae, py::handle sae_layer,
                                      py::handle input_ids, py::handle attention_mask, py::handle base_acts_mean) {
    // Clears gradients left on the parameters. The torch.autograd.grad call below returns its
    // gradient instead of storing it, so the parameters end without any.
    model.attr("zero_grad")("set_to_none"_a = true);
    py::object labels = input_ids.attr("clone")();
    // -100 is the label that the cross-entropy loss ignores, so padding is not a prediction
    // target. The labels are a clone because this write would otherwise change the caller's
    // input_ids.
    labels[attention_mask.attr("__eq__")(0)] = py::int_(-100);
    py::object out = model("input_ids"_a = input_ids, "attention_mask"_a = attention_mask,
                           "labels"_a = labels, "output_hidden_states"_a = true);
    py::object hs_idx = module_global(globals, "_hidden_state_index")(model, sae_layer);
    py::object hidden_states = out.attr("hidden_states");
    // A model that returns no hidden states, or too few for this layer, gives None before any
    // backward pass is spent.
    if (hidden_states.is_none() || hs_idx >= py::int_(py::len(hidden_states))) return py::none();
    py::object hidden = hidden_states[hs_idx];
    // Differentiates with respect to the hidden state alone, not the weights. grad returns a tuple
    // even for one input, hence the [0].
    py::object grad = from("torch.autograd", "grad")(out.attr("loss"), hidden, "retain_graph"_a = false)[py::int_(0)];
    // Padding positions count in the position mean.
    py::object grad_resid = grad[py::int_(0)].attr("mean")("dim"_a = 0).attr("float")();
    // The decoder is detached because the scores need no graph, and it is moved to the gradient's
    // device because matmul needs both operands in one place.
    py::object decoder =
        sae.attr("W_dec").attr("detach")().attr("float")().attr("to")(grad_resid.attr("device"));
    // Each score is one decoder row dotted with the averaged gradient: row (1, 0, 2) with gradient
    // (0.5, 1, 0.25) gives 0.5 + 0 + 0.5 = 1.0.
    py::object scores = support::matmul(decoder, grad_resid);
    // Weights each feature by its mean activation, so a feature whose mean is 0 scores 0 whatever
    // its direction.
    if (!base_acts_mean.is_none())
        scores = scores * base_acts_mean.attr("to")(scores.attr("device")).attr("float")();
    return scores;
}

}  // namespace

py::dict influence_record(py::handle idx, py::handle row, double influence) {
    py::object instruction =
        support::first_truthy({support::get(row, "instruction"), support::get(row, "text"), py::str("")});
    // The text is cut to its first 80 characters. The direction comes from the unrounded
    // influence, so -0.0000004 is "helpful" although it rounds to zero; exactly 0 counts as
    // "harmful".
    return support::record("idx"_a = idx, "instruction"_a = instruction[py::slice(std::nullopt, 80, std::nullopt)],
                           "influence"_a = support::round_to(influence, 6),
                           "direction"_a = influence < 0 ? "helpful" : "harmful");
}

}  // namespace rehearse::kernels

namespace rehearse {

// Kernels that look up other functions by name are bound with define_with_globals and take the
// globals as a first argument that the Python signature leaves out; the others use
// define_function.
void register_kernels(py::module_& module) {
    using namespace kernels;
    using support::define_function;
    // The default of false is what the LiSSA and influence kernels rely on when they call
    // _grad_vector with two arguments.
    define_function(module, "_grad_vector", {{"loss"}, {"params"}, {"retain_graph", py::bool_(false)}},
                    "The detached gradient of loss for each parameter (zeros where it does not reach).",
                    &grad_vector);
    define_function(module, "_hvp", {{"loss"}, {"params"}, {"v"}},
                    "The Hessian of loss times the vector list v, by double backward.", &hvp);
    define_with_globals(module, "_hvp_from_fn", {{"loss_fn"}, {"params"}, {"v"}},
                        "_hvp of a new loss from loss_fn(), with gradients recorded.", &hvp_from_fn);
    define_function(module, "_grad_dot", {{"ga"}, {"gb"}}, "The dot product of two tensor lists, as a float.",
                    &grad_dot);
    define_function(module, "_tensor_list_norm", {{"ts"}}, "The Euclidean norm of a tensor list, as a float.",
                    &tensor_list_norm);
    define_with_globals(module, "_normalized_influence", {{"ga"}, {"gb"}},
                        "Minus the cosine similarity of two gradient lists (0.0 for a zero gradient).",
                        &normalized_influence);
    define_with_globals(module, "_lissa_inverse_hvp",
                        {{"test_loss_fn"}, {"train_loss_fn"}, {"n_train"}, {"params"}, {"scale", py::float_(25.0)},
                         {"damping", py::float_(0.05)}, {"n_iter", py::int_(10)}},
                        "The inverse Hessian times the test gradient, by LiSSA iteration.", &lissa_inverse_hvp);
    define_with_globals(module, "_influence_via_grad_dot",
                        {{"test_loss_fn"}, {"train_indices"}, {"rows"}, {"params"}, {"train_loss_fn"}},
                        "The influence record of each training row on the test loss.", &influence_via_grad_dot);
    define_with_globals(module, "_ntk_diagonal", {{"loss"}, {"params"}, {"grads"}},
                        "The NTK diagonal per parameter tensor, by parameter index.", &ntk_diagonal);
    define_function(module, "_power_iteration_max_eigenvalue", {{"loss"}, {"params"}, {"n_iter", py::int_(3)}},
                    "The loss's sharpness: its Hessian's largest eigenvalue, by power iteration.",
                    &power_iteration_max_eigenvalue);
    define_function(module, "_hidden_state_index", {{"model"}, {"sae_layer"}},
                    "The index of the SAE layer's output among the model's hidden states.", &hidden_state_index);
    define_with_globals(module, "_sae_grad_scores_from_batch",
                        {{"model"}, {"sae"}, {"sae_layer"}, {"input_ids"}, {"attention_mask"}, {"base_acts_mean"}},
                        "The loss gradient's weight on each SAE feature direction, or None.",
                        &sae_grad_scores_from_batch);
}

}  // namespace rehearse
