#include "napi/module_entry.hpp"
#include "node/registration.hpp"

namespace {
void register_test_addon() { vornek::node::register_all(); }
}  // namespace

VORNEK_NAPI_MODULE(register_test_addon)
