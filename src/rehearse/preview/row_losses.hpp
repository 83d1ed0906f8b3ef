// The run's closures that the late passes share: single-row losses, the response
// log-probability and the magnitude sort. Each reads the run's fields when it is called.
#pragma once

#include "rehearse/preview/run.hpp"

namespace rehearse {

// The loss of tokenised row `k` alone (padding labelled -100), under the caller's gradient
// mode and without touching stored gradients: the building block of the update's mean gradient.
py::object row_loss(const Run& run, py::handle k);

// `_batch_loss_fresh(bi)`: clears the gradients, then the loss of row `bi` with gradient
// recording on, on a new graph.
py::object batch_loss_fresh(const Run& run, py::handle bi);

// `_log_prob(response)`: minus the model's loss on run.prompt + "\n" + response (the response
// alone when the prompt is empty), prompt span and pad ids masked; keeps its graph.
py::object log_prob(const Run& run, py::handle response);

// `entries.sort(key=lambda x: abs(x[key]), reverse=True)`: Python's stable sort, so entries of
// equal magnitude keep their order.
void sort_by_magnitude(py::handle entries, const char* key);

}  // namespace rehearse
