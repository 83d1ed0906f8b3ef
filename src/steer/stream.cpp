#include "steer/steer.hpp"

#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/generator.hpp"
#include "support/imports.hpp"
#include "support/operators.hpp"

#include <string>

namespace steer {

using namespace support::py::literals;
using support::from;

namespace {

// The stream's arguments, bound when it is made and first read when it runs.
struct Arguments {
    py::object prompt;
    py::object feature_idx;
    py::object strength;
    py::object model_id;
    py::object max_new_tokens;
    py::object temperature;
};

// What a stream loads and derives at its first event request, before any forward pass.
struct Setup {
    py::object model;
    py::object steer_vec;
    py::str hook_name;
    py::object input_ids;
};

// The module's DEVICE as it is now (it may be rebound after import).
py::object device(py::handle steer) { return steer.attr("DEVICE"); }

Setup set_up(py::handle steer, const Arguments& args) {
    py::object get_config = support::import_from("ostra.compute.hangar", "get_config");
    py::object load_model = support::import_from("ostra.compute.hangar", "load_model");
    py::object resolve_model_id = support::import_from("ostra.compute.hangar", "resolve_model_id");
    py::object load_sae = support::import_from("ostra.compute.lexicon", "_load_sae");
    py::object load_norm = support::import_from("ostra.compute.lexicon", "_load_norm");
    py::object format_prompt = support::import_from("ostra.compute.lantern", "_format_prompt");

    py::object model_id = resolve_model_id(args.model_id);
    py::object model = load_model(model_id);
    py::object layer = support::get(get_config(model_id), "sae_layer", py::int_(8));
    py::object sae = load_sae(model_id, layer);
    py::object norm = load_norm(model_id, layer);

    py::object feat_dir = sae.attr("W_dec")[args.feature_idx].attr("to")(device(steer));
    py::object steer_vec = norm.is_none() ? feat_dir : feat_dir * norm[py::str("std")];
    py::str hook_name("blocks." + std::string(py::str(layer)) + ".hook_resid_post");

    py::object formatted = format_prompt(model, args.prompt);
    py::object encoding = model.attr("tokenizer")(formatted, "return_tensors"_a = "pt");
    py::object input_ids = encoding.attr("input_ids").attr("to")(device(steer));
    return {model, steer_vec, hook_name, input_ids};
}

// `steer_hook(value, hook)`: a copy of the activation with strength * steer_vec added at the
// last position of every batch row; the activation handed in stays as it was.
py::cpp_function steer_hook(py::object strength, py::object steer_vec) {
    return py::cpp_function(
        [strength, steer_vec](py::object value, py::object /*hook*/) {
            py::object steered = value.attr("clone")();
            const py::tuple last_position = py::make_tuple(py::slice(), -1, py::slice());
            py::object last = steered[last_position];
            steered[last_position] = last + strength * steer_vec;
            return steered;
        },
        py::name("steer_hook"), py::arg("value"), py::arg("hook"));
}

// One id drawn from the temperature-scaled distribution at the last position of row 0.
py::object sample_next_id(py::handle logits, py::handle temperature) {
    py::object last_logits = logits[py::make_tuple(0, -1)];
    py::object next_logits = last_logits / from("builtins", "max")(temperature, 1e-06);
    py::object probs = from("torch", "softmax")(next_logits, "dim"_a = -1);
    return from("torch", "multinomial")(probs, 1).attr("item")();
}

// `torch.cat([cur, torch.tensor([ids], device=DEVICE)], dim=1)`: the sequence one token longer.
py::object extended(py::handle cur, const py::list& ids, py::handle device) {
    py::list row;
    row.append(ids);
    py::object appended = from("torch", "tensor")(row, "device"_a = device);
    return from("torch", "cat")(py::make_tuple(cur, appended), "dim"_a = 1);
}

struct Run {
    const char* token_event;
    const char* end_event;
    bool steered;
};

constexpr Run kRuns[] = {{"baseline", "baseline_done", false}, {"steered", "done", true}};

// Both runs sample from the prompt alone, each with the whole budget and no key-value
// cache. No-gradient mode covers each run's loop, and so stays on while the consumer
// holds the generator at one of that run's tokens.
support::Generator stream(py::object steer, Arguments args) {
    const Setup setup = set_up(steer, args);
    py::object tokenizer = setup.model.attr("tokenizer");
    for (const Run& run : kRuns) {
        py::list fwd_hooks;
        if (run.steered) fwd_hooks.append(py::make_tuple(setup.hook_name, steer_hook(args.strength, setup.steer_vec)));
        {
            const support::ContextScope no_grad(from("torch", "no_grad")());
            py::object cur = setup.input_ids;
            const long long budget = support::checked(PyNumber_Index(args.max_new_tokens.ptr())).cast<long long>();
            py::object eos_token_id = tokenizer.attr("eos_token_id");
            for (long long step = 0; step < budget; ++step) {
                // The hook is attached for this one forward pass only.
                py::object logits = run.steered ? setup.model.attr("run_with_hooks")(cur, "fwd_hooks"_a = fwd_hooks)
                                                : setup.model(cur);
                py::object next_id = sample_next_id(logits, args.temperature);
                if (next_id.equal(eos_token_id)) break;
                py::list ids;
                ids.append(next_id);
                py::object token = tokenizer.attr("decode")(ids, "skip_special_tokens"_a = true);
                co_yield support::record("type"_a = run.token_event, "token"_a = token);
                cur = extended(cur, ids, device(steer));
            }
        }
        co_yield support::record("type"_a = run.end_event);
    }
}

}  // namespace

void register_stream(py::module_& module) {
    const bool has_cuda = support::truthy(support::import("torch").attr("cuda").attr("is_available")());
    module.attr("DEVICE") = has_cuda ? "cuda" : "cpu";

    py::handle steer = module;
    support::def(
        module, "run_steer_stream",
        [steer](py::object prompt, py::object feature_idx, py::object strength, py::object model_id,
                py::object max_new_tokens, py::object temperature) {
            return stream(py::reinterpret_borrow<py::object>(steer),
                          Arguments{prompt, feature_idx, strength, model_id, max_new_tokens, temperature});
        },
        "prompt"_a, "feature_idx"_a, "strength"_a = 20.0, "model_id"_a = "llama-3.2-1b", "max_new_tokens"_a = 200,
        "temperature"_a = 0.7);
}

}  // namespace steer
