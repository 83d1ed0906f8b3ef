// The hosted-service bridge: its client and the choice of client; module.cpp binds them in this order.
#pragma once

#include "support/python.hpp"

namespace relay {

namespace py = support::py;

// httpx.
void register_http_client(py::module_& module);
// _CONFIG_PATH, _ENGINE_STATE, _DEFAULT_BASE_URL, _read_json, _saved_api_key.
void register_saved_state(py::module_& module);
// _ProxyChatCompletions, _ProxyEmbeddings, OstraOpenAIProxy.
void register_client(py::module_& module);
// get_relay.
void register_selection(py::module_& module);

}  // namespace relay
