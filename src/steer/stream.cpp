#include "steer/steer.hpp"

#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/imports.hpp"
#include "support/operators.hpp"

#include <string>

namespace steer {

using namespace support::py::literals;
using support::checked;

namespace {

// NOTE [the token loop's calls]
// Outside its forward pass a token costs about a dozen interpreter calls, which the plain
// Python loop makes cheaply: interned names, constant tuples, keyword arguments passed by
// name beside the positional ones (vectorcall), `torch` read as a module global. Spelt with C
// strings and pybind11's keyword collector, each call would build and hash its names and a
// tuple and a dict for its arguments, and each sys.modules lookup of torch would check the
// module's import state (about 1.3k instructions apiece), which made our loop dearer than
// the plain one. So the loop's names and constants are made once and kept for the process,
// and the module's `torch` is read where the loop uses it, with no dictionary lookup while
// the module keeps it (support::ModuleAttribute); each torch function is still looked up
// where it is used, so a patched `torch.tensor` is seen.

// An interned str, kept for the process.
PyObject* interned(const char* text) { return checked(PyUnicode_InternFromString(text)).release().ptr(); }

// The keyword names of a vectorcall, kept for the process.
PyObject* keyword_names(const char* name) { return py::make_tuple(py::handle(interned(name))).release().ptr(); }

struct Run {
    PyObject* token_event;
    PyObject* end_event;
    bool steered;
};

// What the token loop names or passes on every token (see the NOTE above).
struct Constants {
    PyObject* DEVICE = interned("DEVICE");
    PyObject* type = interned("type");
    PyObject* token = interned("token");
    PyObject* softmax = interned("softmax");
    PyObject* multinomial = interned("multinomial");
    PyObject* tensor = interned("tensor");
    PyObject* cat = interned("cat");
    PyObject* run_with_hooks = interned("run_with_hooks");
    PyObject* decode = interned("decode");
    PyObject* dim = keyword_names("dim");
    PyObject* device = keyword_names("device");
    PyObject* fwd_hooks = keyword_names("fwd_hooks");
    PyObject* skip_special_tokens = keyword_names("skip_special_tokens");
    PyObject* one = py::int_(1).release().ptr();
    PyObject* minus_one = py::int_(-1).release().ptr();
    PyObject* min_temperature = py::float_(1e-06).release().ptr();
    PyObject* last_of_row_0 = py::make_tuple(0, -1).release().ptr();  // [0, -1]
    PyObject* last_position = py::make_tuple(py::slice(), -1, py::slice()).release().ptr();  // [:, -1, :]
    support::Method item{"item"}, clone{"clone"};
    // The baseline run, then the steered one.
    Run runs[2] = {{interned("baseline"), interned("baseline_done"), false},
                   {interned("steered"), interned("done"), true}};
};

const Constants& constants() {
    static const Constants* made = new Constants();  // never freed, so nothing is released after the interpreter
    return *made;
}

// `self.<name>(*args)` through the interpreter's method-call path, as support::Method calls:
// the last len(keywords) arguments go by those names (`keywords` from keyword_names, or
// nullptr). On a module, `torch.cat(...)`, it calls the module's function.
template <typename... Args>
py::object call_method(py::handle self, PyObject* name, PyObject* keywords, const Args&... args) {
    PyObject* arguments[] = {nullptr, self.ptr(), py::handle(args).ptr()...};
    const std::size_t positional = 1 + sizeof...(Args) - (keywords ? PyTuple_GET_SIZE(keywords) : 0);
    return checked(
        PyObject_VectorcallMethod(name, arguments + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

// The stream's arguments, bound when it is made and first read when it runs (the frame's
// parameters, seen here).
struct Arguments {
    const py::object& prompt;
    const py::object& feature_idx;
    const py::object& strength;
    const py::object& model_id;
    const py::object& max_new_tokens;
    const py::object& temperature;
};

// What a stream loads and derives at its first event request, before any forward pass.
struct Setup {
    py::object model;
    py::object steer_vec;
    py::str hook_name;
    py::object input_ids;
};

// The module's DEVICE as it is now (it may be rebound after import).
py::object device(py::handle steer) { return checked(PyObject_GetAttr(steer.ptr(), constants().DEVICE)); }

// The module's `torch` as it is now (see the NOTE above).
py::object torch_of(py::handle steer) {
    static support::ModuleAttribute torch(steer, "torch");
    return torch();
}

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

// `steer_hook(value, hook)`, the stream's nested def: a copy of the activation with strength *
// steer_vec added at the last position of every batch row; the activation handed in stays as
// it was.
py::object steer_hook(py::handle steer, py::object strength, py::object steer_vec) {
    return support::make_function(
        steer, "run_steer_stream.<locals>.steer_hook", {{"value"}, {"hook"}},
        "The activation with the steering vector added at the last position.",
        [strength, steer_vec](py::object value, py::object /*hook*/) {
            const Constants& c = constants();
            py::object steered = c.clone(value);
            py::object last = checked(PyObject_GetItem(steered.ptr(), c.last_position));
            py::object shifted = last + strength * steer_vec;
            if (PyObject_SetItem(steered.ptr(), c.last_position, shifted.ptr()) < 0) throw py::error_already_set();
            return steered;
        });
}

// `max(a, b)`: `b` when `b > a`, else `a`, compared as the built-in compares.
py::handle larger(py::handle a, py::handle b) {
    const int b_greater = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (b_greater < 0) throw py::error_already_set();
    return b_greater ? b : a;
}

// One id drawn from the temperature-scaled distribution at the last position of row 0:
// `torch.multinomial(torch.softmax(logits[0, -1] / max(temperature, 1e-06), dim=-1), 1).item()`.
py::object sample_next_id(py::handle torch, py::handle logits, py::handle temperature) {
    const Constants& c = constants();
    py::object last_logits = checked(PyObject_GetItem(logits.ptr(), c.last_of_row_0));
    py::handle divisor = larger(temperature, c.min_temperature);
    py::object next_logits = checked(PyNumber_TrueDivide(last_logits.ptr(), divisor.ptr()));
    py::object probs = call_method(torch, c.softmax, c.dim, next_logits, c.minus_one);
    return c.item(call_method(torch, c.multinomial, nullptr, probs, c.one));
}

// `torch.cat([cur, torch.tensor([ids], device=DEVICE)], dim=1)`: the sequence one token longer.
py::object extended(py::handle torch, py::handle cur, py::handle ids, py::handle device) {
    const Constants& c = constants();
    py::list row;
    row.append(ids);
    py::object appended = call_method(torch, c.tensor, c.device, row, device);
    return call_method(torch, c.cat, c.dim, py::make_tuple(cur, appended), c.one);
}

// {"type": type} and {"type": type, "token": token}: the stream's two event shapes.
py::dict event(PyObject* type) {
    py::dict made;
    if (PyDict_SetItem(made.ptr(), constants().type, type) < 0) throw py::error_already_set();
    return made;
}
py::dict event(PyObject* type, py::handle token) {
    py::dict made = event(type);
    if (PyDict_SetItem(made.ptr(), constants().token, token.ptr()) < 0) throw py::error_already_set();
    return made;
}

// Both runs sample from the prompt alone, each with the whole budget and no key-value
// cache. No-gradient mode covers each run's loop, and so stays on while the consumer
// holds the generator at one of that run's tokens. What the body keeps across a `co_yield`
// is a parameter or a support::Local, so a stream in a reference cycle is collected (and
// closed, which ends the no-gradient mode).
support::Generator stream(py::object steer, py::object prompt, py::object feature_idx, py::object strength,
                          py::object model_id, py::object max_new_tokens, py::object temperature) {
    const Constants& c = constants();
    const Arguments args{prompt, feature_idx, strength, model_id, max_new_tokens, temperature};
    Setup loaded = set_up(steer, args);
    // Held across the suspensions where the cycle collector sees them (moved out of `loaded`).
    const support::ThisFrame frame = co_await support::this_frame;
    const support::Local model(frame, std::move(loaded.model));
    const support::Local steer_vec(frame, std::move(loaded.steer_vec));
    const support::Local hook_name(frame, std::move(loaded.hook_name));
    const support::Local input_ids(frame, std::move(loaded.input_ids));
    support::Local tokenizer(frame, model->attr("tokenizer"));
    for (const Run& run : c.runs) {
        support::Local fwd_hooks(frame, py::list{});
        if (run.steered)
            fwd_hooks->cast<py::list>().append(py::make_tuple(*hook_name, steer_hook(steer, strength, *steer_vec)));
        // `with torch.no_grad():` around the loop, spanning its suspensions: `__exit__` gets
        // the error that ends the loop (a close's GeneratorExit included), as `with` passes it.
        support::Local no_grad(frame, torch_of(steer).attr("no_grad")());
        support::Local exit(frame, no_grad->attr("__exit__"));
        no_grad->attr("__enter__")();
        try {
            support::Local cur(frame, *input_ids);
            support::Local ids(frame, py::none());
            const long long budget = checked(PyNumber_Index(max_new_tokens.ptr())).cast<long long>();
            support::Local eos_token_id(frame, tokenizer->attr("eos_token_id"));
            for (long long step = 0; step < budget; ++step) {
                py::object token;
                {
                    // The hook is attached for this one forward pass only.
                    py::object logits = run.steered ? call_method(*model, c.run_with_hooks, c.fwd_hooks, *cur,
                                                                  *fwd_hooks)
                                                     : support::call(*model, *cur);
                    py::object next_id = sample_next_id(torch_of(steer), logits, temperature);
                    if (next_id.equal(*eos_token_id)) break;
                    py::list next_ids;
                    next_ids.append(next_id);
                    token = call_method(*tokenizer, c.decode, c.skip_special_tokens, next_ids, py::handle(Py_True));
                    ids = std::move(next_ids);
                }
                co_yield event(run.token_event, token);
                cur = extended(torch_of(steer), *cur, *ids, device(steer));
            }
        } catch (...) {
            support::exit_with_current_error(*exit);
            throw;
        }
        (*exit)(py::none(), py::none(), py::none());
        co_yield event(run.end_event);
    }
}

}  // namespace

void register_stream(py::module_& module) {
    module.attr("torch") = support::import("torch");
    const bool has_cuda = support::truthy(module.attr("torch").attr("cuda").attr("is_available")());
    module.attr("DEVICE") = has_cuda ? "cuda" : "cpu";

    py::handle steer = module;
    support::define_function<support::Kind::generator>(
        module, "run_steer_stream",
        {{"prompt"},
         {"feature_idx"},
         {"strength", py::float_(20.0)},
         {"model_id", py::str("llama-3.2-1b")},
         {"max_new_tokens", py::int_(200)},
         {"temperature", py::float_(0.7)}},
        "Stream text generated plainly and with an SAE feature direction added.",
        [steer](const support::Arguments& a) {
            return stream(py::reinterpret_borrow<py::object>(steer), a[0], a[1], a[2], a[3], a[4], a[5]);
        });
}

}  // namespace steer
