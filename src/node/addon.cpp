// The production addon, build/vornek.node.
#include "napi/module_entry.hpp"
#include "node/registration.hpp"

VORNEK_NAPI_MODULE(vornek::node::register_all)
