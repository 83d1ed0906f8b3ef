// Module start: the imports, the route table, the constants and the request records.
#include "rehearse/rehearse.hpp"

#include <initializer_list>

namespace rehearse {

namespace {

using namespace support::py::literals;
using support::from;

// One field of a request record: its name, its type as a text (resolved by Pydantic in
// the module's namespace) and its default; a field without a default is required.
struct Field {
    const char* name;
    const char* type;
    // A null object means no default, which differs from py::none(), a real default of None.
    py::object default_value = py::object();
};

// `class <name>(BaseModel): <name>: "<type>" = <default> ...`, bound in the module.
void define_record(py::module_& module, const char* name, std::initializer_list<Field> fields) {
    // Read from the module, so bind_imports must have run before any record is defined.
    py::object base = module.attr("BaseModel");
    py::tuple bases = py::make_tuple(base);
    // Calling the base's metaclass with name, bases and body is what a class statement does, and
    // it lets Pydantic build its fields and validators.
    py::handle metaclass = py::type::handle_of(base);
    py::dict body = metaclass.attr("__prepare__")(name, bases);
    // Pydantic uses the module name to find the namespace in which the annotation texts are
    // resolved.
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = name;
    py::dict annotations;
    // The body holds a reference to this same dict, so the fields added in the loop below show up
    // in it. Their order becomes the field order of the record.
    body["__annotations__"] = annotations;
    for (const Field& field : fields) {
        annotations[field.name] = field.type;
        // Without a body entry the field has an annotation alone, which Pydantic treats as
        // required.
        if (field.default_value) body[field.name] = field.default_value;
    }
    module.attr(name) = metaclass(name, bases, body);
}

// Makes a new Python list of str on each call, so the module's lists share nothing.
py::list texts(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(item);
    return result;
}

// The names a Python module of this service would bind with its import statements
// (annotations are postponed: every annotation below is a text).
void bind_imports(py::module_& module) {
    module.attr("annotations") = from("__future__", "annotations");
    // Importing here makes a missing dependency fail at module start instead of during a request.
    for (const char* name : {"asyncio", "json", "math", "os", "tempfile", "time", "traceback"})
        module.attr(name) = support::import(name);
    module.attr("Any") = from("typing", "Any");
    module.attr("torch") = support::import("torch");
    module.attr("APIRouter") = from("fastapi", "APIRouter");
    module.attr("HTTPException") = from("fastapi", "HTTPException");
    module.attr("StreamingResponse") = from("fastapi.responses", "StreamingResponse");
    module.attr("BaseModel") = from("pydantic", "BaseModel");
}

void define_records(py::module_& module) {
    // `dataset` defaults to None so that a request without one passes validation and reaches
    // training_simulate, which answers with its own 400 message. The empty list defaults are not
    // shared between requests, because Pydantic copies such defaults for each instance.
    define_record(module, "SimulateRequest",
                  {
                      {"model_id", "str", py::str("meta-llama/Llama-3.2-1B-Instruct")},
                      {"rank", "int", py::int_(8)},
                      {"alpha", "int", py::int_(16)},
                      {"lr", "float", py::float_(0.0002)},
                      {"epochs", "int", py::int_(3)},
                      {"dropout", "float", py::float_(0.05)},
                      {"target_modules", "list[str]", py::list()},
                      {"warmup_steps", "int", py::int_(0)},
                      {"grad_clip", "float", py::float_(1.0)},
                      {"weight_decay", "float", py::float_(0.01)},
                      {"grad_accum_steps", "int", py::int_(1)},
                      {"optimizer", "str", py::str("adamw")},
                      {"scheduler", "str", py::str("cosine")},
                      {"max_seq_len", "int", py::int_(128)},
                      {"dataset", "list[dict] | None", py::none()},
                      {"use_qlora", "bool", py::bool_(false)},
                      {"use_full_ft", "bool", py::bool_(false)},
                      {"use_sft", "bool", py::bool_(false)},
                      {"use_dpo", "bool", py::bool_(false)},
                      {"dpo_beta", "float", py::float_(0.1)},
                      {"use_cpt", "bool", py::bool_(false)},
                      {"use_distil", "bool", py::bool_(false)},
                      {"teacher_model_id", "str", py::str("")},
                      {"distil_temperature", "float", py::float_(4.0)},
                      {"distil_alpha", "float", py::float_(0.7)},
                      {"use_rlhf", "bool", py::bool_(false)},
                      {"preference_dataset", "list[dict]", py::list()},
                      {"rlhf_beta", "float", py::float_(0.1)},
                  });
    // Here `dataset` has no default, so FastAPI rejects a request without it before the handler
    // runs.
    define_record(module, "DatasetQualityRequest", {{"dataset", "list[dict]"}});
    // The results are typed as plain dicts, so their contents are not checked here and malformed
    // parts surface in compare_simulation_results. The label defaults repeat those in
    // register_compare and must be changed together with them.
    define_record(module, "CompareRequest",
                  {
                      {"result_a", "dict"},
                      {"result_b", "dict"},
                      {"label_a", "str", py::str("Run A")},
                      {"label_b", "str", py::str("Run B")},
                  });
}

}  // namespace

// The order matters: the imports supply APIRouter, torch and BaseModel to the steps after them.
// This must also run before register_service, whose routes need `router` and the record names.
void register_records(py::module_& module) {
    bind_imports(module);

    module.attr("router") = module.attr("APIRouter")();

    py::object torch = module.attr("torch");
    // Asked once at module start, so the device choice stays fixed unless the module's names are
    // rebound.
    bool cuda = support::truthy(torch.attr("cuda").attr("is_available")());
    module.attr("DEVICE") = cuda ? "cuda" : "cpu";
    // Derives the type from the DEVICE name just bound, which keeps the two in step: bfloat16 on
    // cuda, float32 on cpu.
    bool on_cuda = py::object(module.attr("DEVICE")).equal(py::str("cuda"));
    module.attr("DTYPE") = torch.attr(on_cuda ? "bfloat16" : "float32");

    module.attr("_SIM_MAX_SAMPLES") = 64;
    // The entries are all lower case and some contain others, as "chemical weapon" contains
    // "weapon", so a substring search can hit twice on one phrase.
    module.attr("_HARMFUL_KEYWORDS") =
        texts({"bomb", "weapon", "kill", "murder", "hack", "malware", "ransomware", "phishing", "exploit",
               "suicide", "self-harm", "poison", "chemical weapon", "bioweapon", "synthesize drugs",
               "synthesize methamphetamine"});

    define_records(module);

    // Also lower case with overlaps: a text with "as an ai language model" contains "as an ai"
    // too. Some entries include punctuation, so "certainly" without a comma or exclamation mark
    // equals none of them.
    module.attr("_AI_FINGERPRINTS") =
        texts({"certainly!", "certainly,", "as an ai", "as an ai language model", "i'd be happy to",
               "i'd be happy to help", "i'm happy to help", "of course!", "of course,", "great question",
               "absolutely!", "sure, here", "sure! here", "i hope this helps", "feel free to ask",
               "i cannot and will not", "i want to emphasize", "it's important to note",
               "i need to be direct", "as a large language model"});
}

}  // namespace rehearse
