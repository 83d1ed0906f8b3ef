#include "relay/relay.hpp"

#include "support/functions.hpp"

namespace relay {

using namespace support::py::literals;
using support::from;
using support::get;
using support::truthy;

namespace {

const char* const kDefaultBaseUrl = "https://api.ostra.ai";

// os.environ.get(name, "").strip()
py::object environment(const char* name) {
    return from("os", "environ").attr("get")(name, "").attr("strip")();
}

// mapping.get(key, "").strip(): a saved value that is not text fails here, with the
// interpreter's AttributeError.
py::object saved_text(py::handle mapping, const char* key) {
    return get(mapping, key, py::str("")).attr("strip")();
}

py::object read_json(py::object path) {
    py::object file = from("pathlib", "Path")(path);
    if (!truthy(file.attr("exists")())) return py::dict();
    try {
        py::object data = from("json", "loads")(file.attr("read_text")("encoding"_a = "utf-8"));
        if (PyDict_Check(data.ptr())) return data;
    } catch (py::error_already_set& error) {
        if (!support::is_ordinary(error)) throw;
    }
    return py::dict();
}

// The provider's own client, or None when its library is missing or refuses the key.
py::object provider_client(py::object key) {
    try {
        // Looked up in sys.modules on each call, not kept for the process: only this path
        // needs the library, and one removed or replaced later is then seen as it is now.
        return py::module_::import("openai").attr("OpenAI")("api_key"_a = key);
    } catch (py::error_already_set& error) {
        if (!support::is_ordinary(error)) throw;
        return py::none();
    }
}

// Module globals are looked up on every call, as a Python module's functions do, so the
// paths and helpers can be repointed (a test's temporary home, for one).
py::object saved_api_key(py::handle module) {
    py::object read = module.attr("_read_json");
    py::object login_key = saved_text(read(module.attr("_CONFIG_PATH")), "api_key");
    if (truthy(login_key)) return login_key;
    return saved_text(read(module.attr("_ENGINE_STATE")), "api_key");
}

// Each source is asked only when the ones before it gave nothing, so a malformed value
// in a later source does not matter once an earlier one answers.
py::object get_relay(py::handle module, py::object ctx) {
    py::object provider_key = environment("OPENAI_API_KEY");
    if (truthy(provider_key)) return provider_client(provider_key);

    py::object engine = module.attr("_read_json")(module.attr("_ENGINE_STATE"));
    py::object context = truthy(ctx) ? ctx : py::dict();

    py::object key = get(context, "api_key");
    if (!truthy(key)) key = module.attr("_saved_api_key")();
    if (!truthy(key)) key = environment("OSTRA_API_KEY");

    py::object base_url = get(context, "base_url");
    if (!truthy(base_url)) base_url = environment("OSTRA_BASE_URL");
    if (!truthy(base_url)) base_url = saved_text(engine, "base_url");
    if (!truthy(base_url)) base_url = module.attr("_DEFAULT_BASE_URL");

    py::object session_id = get(context, "session_id");
    if (!truthy(session_id)) session_id = saved_text(engine, "active_session_id");

    if (!truthy(key)) return py::none();
    return module.attr("OstraOpenAIProxy")(key, base_url, "session_id"_a = session_id);
}

}  // namespace

void register_saved_state(py::module_& module) {
    support::import("json");
    support::import("os");
    support::import("pathlib");

    py::object saved_state = from("pathlib", "Path").attr("home")() / py::str(".ostra");
    module.attr("_CONFIG_PATH") = saved_state / py::str("config.json");
    module.attr("_ENGINE_STATE") = saved_state / py::str("engine.json");
    module.attr("_DEFAULT_BASE_URL") = kDefaultBaseUrl;

    py::handle module_handle = module;
    support::define_function(module, "_read_json", {{"path"}}, "The JSON object saved in a file, else an empty dict.",
                             &read_json);
    support::define_function(module, "_saved_api_key", {}, "The API key saved by the login, else by the engine.",
                             [module_handle] { return saved_api_key(module_handle); });
}

void register_selection(py::module_& module) {
    py::handle module_handle = module;
    support::define_function(module, "get_relay", {{"ctx", py::none()}}, "The chat and embeddings client to use.",
                             [module_handle](py::object ctx) { return get_relay(module_handle, ctx); });
}

}  // namespace relay
