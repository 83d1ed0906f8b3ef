// The preview stages from the model set-up to the SAE feature prediction, in run order.
#pragma once

#include "rehearse/run.hpp"

namespace rehearse {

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

}  // namespace rehearse
