#include "relay/relay.hpp"

PYBIND11_MODULE(relay, module) {
    module.doc() = "A chat and embeddings client for the hosted service, and the choice of client.";
    relay::register_http_client(module);
    relay::register_saved_state(module);
    relay::register_client(module);
    relay::register_selection(module);
}
