// C++ entry points of the simulation kernels; the module's functions of the same names wrap them.
//
// Every function runs on the caller's thread with the GIL held, keeps no state and lets
// Python errors through as py::error_already_set, exactly like the module function.
// Tensors, parameter lists and rows are the caller's Python objects.
#pragma once

#include "rehearse/rehearse.hpp"

#include <functional>

namespace rehearse::kernels {

// A loss closure: builds a new scalar loss, with its own autograd graph, on every call.
using LossFn = std::function<py::object()>;
// The loss of one training row, given its slot number (LiSSA) or its row index (gradient dot).
using RowLossFn = std::function<py::object(py::handle)>;

// --- Gradient and Hessian-vector primitives (kernels.cpp) ---

// `_grad_vector`: d loss / d params, detached; zeros_like(param) where the loss does not reach.
py::list grad_vector(py::handle loss, py::handle params, bool retain_graph = false);
// `_hvp`: (d² loss / d params²) · v by double backward; uses up the loss's graph.
py::list hvp(py::handle loss, py::handle params, py::handle v);
// `_hvp_from_fn`: `hvp(loss_fn(), params, v)` with gradient recording on for the call.
py::list hvp_from_fn(const LossFn& loss_fn, py::handle params, py::handle v);
// `_grad_dot`: Σ (a·b).sum().item() over the paired tensors, in their own dtype.
double grad_dot(py::handle ga, py::handle gb);
// `_tensor_list_norm`: sqrt(max(Σ t.float().pow(2).sum().item(), 0.0)).
double tensor_list_norm(py::handle ts);

// --- Influence estimators (kernels.cpp) ---

// `_normalized_influence`: −cos(ga, gb); 0.0 when either norm is below 1e-12.
double normalized_influence(py::handle ga, py::handle gb);
// `_lissa_inverse_hvp`: the LiSSA estimate of (H + damping·scale·I)⁻¹ ∇test over the
// training slots 0 … n_train−1 in turn, n_iter products.
py::list lissa_inverse_hvp(const LossFn& test_loss_fn, const RowLossFn& train_loss_fn,
                           py::ssize_t n_train, py::handle params, double scale = 25.0,
                           double damping = 0.05, py::ssize_t n_iter = 10);
// `_influence_via_grad_dot`: one influence record per (train index, row) pair, unsorted.
py::list influence_via_grad_dot(const LossFn& test_loss_fn, py::handle train_indices,
                                py::handle rows, py::handle params,
                                const RowLossFn& train_loss_fn);
// The influence record {"idx", "instruction", "influence", "direction"} of one training row,
// from its unrounded normalised influence.
py::dict influence_record(py::handle idx, py::handle row, double influence);

// --- Curvature estimates (kernels.cpp) ---

// `_ntk_diagonal`: {position: max(gᵀ(Hg)_i / gᵀg, 1e-06)}, 1.0 where gᵀg ≤ 1e-12.
py::dict ntk_diagonal(py::handle loss, py::handle params, py::handle grads);
// `_power_iteration_max_eigenvalue`: |dominant Hessian eigenvalue| estimate; 0.0 on any
// ordinary error. Keeps the loss's graph for the caller.
double power_iteration_max_eigenvalue(py::handle loss, py::handle params, py::ssize_t n_iter = 3);

// --- SAE gradient attribution (kernels.cpp) ---

// `_hidden_state_index`: sae_layer + 1 (entry 0 of hidden_states is the embedding output).
py::object hidden_state_index(py::handle model, py::handle sae_layer);
// `_sae_grad_scores_from_batch`: W_dec · mean_pos(d loss / d hidden), optionally × the
// baseline activations; float32 [n_features], or None when the layer has no hidden state.
py::object sae_grad_scores_from_batch(py::handle model, py::handle sae, py::handle sae_layer,
                                      py::handle input_ids, py::handle attention_mask,
                                      py::handle base_acts_mean);

// --- Dataset analysis (dataset_quality.cpp) ---

// `_run_dataset_quality`: the 16-key "datasetQuality" report of `rows`.
py::dict run_dataset_quality(py::handle rows);
// `_detect_ai_generated`: {"detected", "pct"}, the share of rows whose answer holds an
// assistant phrase.
py::dict detect_ai_generated(py::handle rows);

}  // namespace rehearse::kernels
