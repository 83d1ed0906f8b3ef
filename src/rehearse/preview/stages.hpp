// The stages of a preview run, in the order the run calls them. Each lives in the file named
// for what it computes, the settings summary with the tokenised batches whose count it reports;
// Pass 0 (dataset quality) and the completion step belong to the run's frame, run.cpp.
#pragma once

#include "rehearse/preview/run.hpp"

namespace rehearse {

// Each stage reads and sets fields of `run` and emits through run.emit / run.log. "Own
// guard" means the stage catches its ordinary (Exception-family) failures itself, logs its
// one skipped/fallback line and returns normally; any other error propagates to the run's
// outer guard, which ends the run with the error report.

// Resolves the model id, loads tokenizer and model, attaches the LoRA adapter (one retry
// with inferred targets when PEFT refuses the target modules). No guard of its own.
void model_setup(Run& run);

// Counts the trainable parameters, emits "meta" and the "running" state. No guard.
void settings_summary(Run& run);

// One training text per usable row, tokenised as one padded batch on DEVICE. No guard.
void tokenised_batches(Run& run);

// Pass 1: SAE layer, SAE, hooked base model, baseline feature activations. Own guard.
void sae_baseline(Run& run);

// Pass 2: per-row gradient events, then the training-health signals and the
// "saePrediction" event; sets run.mean_max_grad. No guard.
void gradient_landscape(Run& run);

// Pass 2b, influence. Own guard ("[Pass 2b] influence skipped: "); the steps before it
// (mode switch, opening log) propagate.
void influence_pass(Run& run);

// Pass 2c, preference pass. Does nothing unless the request sets use_rlhf and carries
// preference pairs (the stage tests that itself). Own guard ("[Pass 2c] RLHF skipped: ").
void preference_pass(Run& run);

// Pass 3, NTK-linearised update: the one change of weights. Only its curvature sub-step is
// guarded ("[Pass 3] NTK/sharpness fallback: "); everything else propagates.
void ntk_update(Run& run);

// Updated-weights file and evaluation prompts: sets run.ft_model and run.eval_prompts. No
// guard of its own (only inner fall-backs); errors propagate.
void updated_weights(Run& run);

// Behavioural diff: sets run.diff. Own guard ("Model diff skipped: ").
void behavioural_diff(Run& run);

// Calibration. Own guard ("Calibration skipped: ").
void calibration_pass(Run& run);

}  // namespace rehearse
