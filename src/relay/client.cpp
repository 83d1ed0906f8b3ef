#include "relay/relay.hpp"

#include "support/classes.hpp"
#include "support/functions.hpp"

namespace relay {

using namespace support::py::literals;
using support::from;
using support::get;
using support::truthy;

namespace {

const double kTimeoutSeconds = 120.0;
const char* const kGenericChatPath = "/api/sync/openai/chat";
const char* const kGenericEmbeddingsPath = "/api/sync/openai/embeddings";
const char* const kSessionsPath = "/api/sync/sessions/";

// `types.SimpleNamespace(**fields)`: the plain attribute objects the results are made of.
template <typename... Fields>
py::object attributes(Fields&&... fields) {
    return from("types", "SimpleNamespace")(std::forward<Fields>(fields)...);
}

py::dict without_none(py::handle arguments) {
    py::dict payload;
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(arguments))
        if (!value.is_none()) payload[name] = value;
    return payload;
}

// The session id as exactly one path segment. Nothing is left "safe" for quote, so "/",
// "?" and "#" stay inside the segment; "." and ".." are encoded as well, because the HTTP
// client resolves them as dot segments and the request would land on another path.
py::object session_segment(py::handle session_id) {
    py::str segment = from("urllib.parse", "quote")(session_id, "safe"_a = "");
    std::string text = segment;
    if (text == ".") return py::str("%2E");
    if (text == "..") return py::str("%2E%2E");
    return segment;
}

// The session route when the client has a session, else the generic path.
py::object service_path(py::handle proxy, const char* session_route, const char* generic_path) {
    py::object session_id = proxy.attr("_session_id");
    if (!truthy(session_id)) return py::str(generic_path);
    return py::str(kSessionsPath) + session_segment(session_id) + py::str(session_route);
}

void init_proxy(py::handle module, py::object self, py::object api_key, py::object base_url,
                py::object session_id) {
    self.attr("_api_key") = api_key;
    self.attr("_base_url") = base_url.attr("rstrip")("/");
    self.attr("_session_id") = session_id.attr("strip")();
    self.attr("chat") = attributes("completions"_a = module.attr("_ProxyChatCompletions")(self));
    self.attr("embeddings") = module.attr("_ProxyEmbeddings")(self);
}

// What keeps `key` (as text) out of an HTTP header value, or nothing. The HTTP library
// refuses such a header with an error that quotes it whole, so the key is checked first and
// refused with an error that names the problem only. Everything else goes in unchanged.
const char* header_problem(const py::str& key) {
    const Py_ssize_t length = PyUnicode_GetLength(key.ptr());
    if (length == 0) return "it is empty";
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(key.ptr(), i);
        if (c == '\r' || c == '\n') return "it contains a line break";
        if (c == '\0') return "it contains a NUL character";
        if (c > 0x7f) return "it contains a non-ASCII character";
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "it contains a control character";
    }
    // A header value cannot end in white space.
    const Py_UCS4 last = PyUnicode_ReadChar(key.ptr(), length - 1);
    if (last == ' ' || last == '\t') return "it ends in white space";
    return nullptr;
}

py::dict headers(py::object self) {
    py::str key = py::str("{}").format(self.attr("_api_key"));
    if (const char* problem = header_problem(key))
        support::raise(PyExc_ValueError, std::string("the API key cannot be sent in an HTTP header: ") + problem);
    return support::record("Authorization"_a = py::str("Bearer ") + key);
}

py::object post(py::handle module, py::object self, py::object path, py::object payload) {
    py::object base_url = self.attr("_base_url");
    py::object url = base_url + path;
    py::object reply = module.attr("httpx").attr("post")(url, "json"_a = payload, "headers"_a = self.attr("_headers")(),
                                             "timeout"_a = kTimeoutSeconds);
    py::object status = reply.attr("status_code");
    if (status >= py::int_(400)) {
        py::object body = reply.attr("text")[py::slice(0, 300, 1)];
        py::str message = py::str("OpenAI proxy {} failed ({}) at {}: {}").format(path, status, url, body);
        py::set_error(PyExc_RuntimeError, message);
        throw py::error_already_set();
    }
    return reply.attr("json")();
}

py::object chat(py::object self, py::object payload) {
    py::dict body = from("builtins", "dict")(payload);
    // Assigning keeps a caller's "stream" where the caller put it; a streamed reply is never asked for.
    body["stream"] = false;
    return self.attr("_post")(service_path(self, "/agent", kGenericChatPath), body);
}

py::object embeddings(py::object self, py::object payload) {
    return self.attr("_post")(service_path(self, "/embeddings", kGenericEmbeddingsPath), payload);
}

py::object create_chat_completion(py::object self, py::object arguments) {
    py::object reply = self.attr("_proxy").attr("_chat")(without_none(arguments));
    py::list no_choices;
    no_choices.append(py::dict());
    py::object choices = support::first_truthy({get(reply, "choices"), no_choices});
    py::object first_choice = choices[py::int_(0)];
    py::object message = support::first_truthy({get(first_choice, "message"), py::dict()});
    py::object content = get(message, "content", py::str(""));
    py::list result_choices;
    result_choices.append(attributes("message"_a = attributes("content"_a = content)));
    return attributes("choices"_a = result_choices);
}

py::object create_embeddings(py::object self, py::object arguments) {
    py::object reply = self.attr("_proxy").attr("_embeddings")(without_none(arguments));
    py::list data;
    for (py::handle row : support::first_truthy({get(reply, "data"), py::list()}))
        data.append(attributes("embedding"_a = get(row, "embedding", py::list())));
    return attributes("data"_a = data);
}

void init_facade(py::object self, py::object proxy) { self.attr("_proxy") = proxy; }

}  // namespace

void register_http_client(py::module_& module) {
    // Loading the module needs the HTTP client library.
    module.attr("httpx") = support::import("httpx");
}

void register_client(py::module_& module) {
    support::import("types");
    support::import("urllib.parse");

    // Every entry point binds its arguments as the Python def would (support/signature.hpp):
    // a wrong call must not quote its arguments, the key among them.
    py::object completions = support::define_class(module, "_ProxyChatCompletions");
    support::define_method(module, completions, "__init__", {{"self"}, {"proxy"}},
                           "Chat completions through the given proxy.", &init_facade);
    support::define_method(module, completions, "create", {{"self"}, {"**kwargs"}},
                           "Create a chat completion through the proxy.", &create_chat_completion);

    py::object embeddings_facade = support::define_class(module, "_ProxyEmbeddings");
    support::define_method(module, embeddings_facade, "__init__", {{"self"}, {"proxy"}},
                           "Embeddings through the given proxy.", &init_facade);
    support::define_method(module, embeddings_facade, "create", {{"self"}, {"**kwargs"}},
                           "Create embeddings through the proxy.", &create_embeddings);

    py::object proxy = support::define_class(module, "OstraOpenAIProxy");
    py::handle module_handle = module;
    support::define_method(module, proxy, "__init__",
                           {{"self"}, {"api_key"}, {"base_url"}, {"session_id", py::str("")}},
                           "A client of the hosted service's proxy, per session or generic.",
                           [module_handle](py::object self, py::object api_key, py::object base_url,
                                           py::object session_id) {
                               init_proxy(module_handle, self, api_key, base_url, session_id);
                           });
    support::define_method(module, proxy, "_headers", {{"self"}}, "The request headers.", &headers);
    support::define_method(module, proxy, "_post", {{"self"}, {"path"}, {"payload"}},
                           "POST a JSON payload to the service and return the decoded answer.",
                           [module_handle](py::object self, py::object path, py::object payload) {
                               return post(module_handle, self, path, payload);
                           });
    support::define_method(module, proxy, "_chat", {{"self"}, {"payload"}}, "Post a chat payload.", &chat);
    support::define_method(module, proxy, "_embeddings", {{"self"}, {"payload"}}, "Post an embeddings payload.",
                           &embeddings);
}

}  // namespace relay
