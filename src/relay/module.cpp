#include "relay/relay.hpp"

PYBIND11_MODULE(relay, module) {
    relay::register_client(module);
    relay::register_selection(module);
}
