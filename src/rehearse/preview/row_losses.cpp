// The run's single-row losses, each computed on the run's current model when called.
#include "rehearse/preview/row_losses.hpp"

#include "rehearse/analysis/kernels.hpp"
#include "support/context.hpp"

#include <optional>

namespace rehearse {

RowInputs row_inputs(const Run& run, py::handle k) {
    py::object padded_ids = run.input_ids[k].attr("unsqueeze")(0);
    py::object padded_mask = run.attention_mask[k].attr("unsqueeze")(0);
    // The mask alone sets the length, and ids and mask are both cut to it so that they stay
    // aligned.
    const py::ssize_t length = kernels::real_length(padded_mask);
    py::object ids = kernels::first_positions(padded_ids, length);
    py::object mask = kernels::first_positions(padded_mask, length);
    py::object labels = ids.attr("clone")();
    // Zeros can remain after the cut: a mask of 0 0 1 1 keeps all four positions and labels the
    // first two -100, while 1 1 0 0 is cut to two.
    labels[mask.attr("eq")(0)] = -100;
    return {padded_ids, padded_mask, ids, mask, labels};
}

py::object row_loss(const Run& run, py::handle k) {
    RowInputs row = row_inputs(run, k);
    return run.model("input_ids"_a = row.input_ids, "attention_mask"_a = row.attention_mask, "labels"_a = row.labels)
        .attr("loss");
}

py::object batch_loss_fresh(const Run& run, py::handle bi) {
    // Gradients stored by an earlier backward are dropped here, so a caller copies any it still
    // needs first.
    run.model.attr("zero_grad")("set_to_none"_a = true);
    // Recording is switched on explicitly so that the loss can be differentiated even when called
    // under no_grad.
    return support::with_context(support::from("torch", "enable_grad")(), [&] { return row_loss(run, bi); });
}

py::object log_prob(const Run& run, py::handle response) {
    const py::object& prompt = run.prompt;
    const bool has_prompt = support::truthy(prompt);
    py::object text = has_prompt ? py::str("{}\n{}").format(prompt, response)
                                 : py::reinterpret_borrow<py::object>(response);
    py::object encoding = run.tokenizer(text, "return_tensors"_a = "pt", "truncation"_a = true,
                                        "max_length"_a = run.req.attr("max_seq_len"))
                              .attr("to")(run.global("DEVICE"));
    py::object ids = encoding["input_ids"];
    py::object labels = ids.attr("clone")();
    labels[labels.attr("eq")(run.tokenizer.attr("pad_token_id"))] = -100;
    if (has_prompt) {
        // Counted without special tokens but masked from the joined text's first position, so
        // a leading start token takes one of the masked places.
        py::ssize_t prompt_len = py::len(run.tokenizer(prompt, "add_special_tokens"_a = false)["input_ids"]);
        // Index 0 selects the single row; a prompt count of 5 masks positions 0 to 4.
        labels[py::make_tuple(0, py::slice(std::nullopt, prompt_len, std::nullopt))] = -100;
    }
    py::object out = support::with_context(support::from("torch", "enable_grad")(), [&] {
        return run.model("input_ids"_a = ids, "labels"_a = labels);
    });
    // The model's loss is a mean over the scored tokens, so this is an average log-probability per
    // token, not a sum: a loss of 2.5 gives -2.5.
    return -out.attr("loss");
}

}  // namespace rehearse
