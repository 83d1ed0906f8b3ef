// The run's single-row losses: a tokenised row as a batch of one, its loss, the fresh-graph
// loss the influence kernels call back, and a preference pair's response log-probability.
// Each reads the run's fields when it is called.
#pragma once

#include "rehearse/preview/run.hpp"

namespace rehearse {

// Row k of the tokenised batch as a batch of one, as the batch holds it and cut after its
// last real token (NOTE [padded rows], kernels.hpp), with the cut row's labels: its ids with
// the positions its mask leaves out set to -100 (the mask, not the token id, decides).
struct RowInputs {
    py::object padded_ids;
    py::object padded_mask;
    py::object input_ids;
    py::object attention_mask;
    py::object labels;
};
RowInputs row_inputs(const Run& run, py::handle k);

// The loss of tokenised row `k` alone (padding labelled -100), under the caller's gradient
// mode and without touching stored gradients: the building block of the update's mean gradient.
py::object row_loss(const Run& run, py::handle k);

// `_batch_loss_fresh(bi)`: clears the gradients, then the loss of row `bi` with gradient
// recording on, on a new graph.
py::object batch_loss_fresh(const Run& run, py::handle bi);

// `_log_prob(response)`: minus the model's loss on run.prompt + "\n" + response (the response
// alone when the prompt is empty), prompt span and pad ids masked; keeps its graph.
py::object log_prob(const Run& run, py::handle response);

}  // namespace rehearse
