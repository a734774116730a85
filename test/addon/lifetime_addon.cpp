// A small test addon for the lifetime scenarios that run under AddressSanitizer: the binding
// runtime's promises, instances, off-thread values and descriptor watches, without the product
// surface.
#include "napi/module_entry.hpp"
#include "test_support.hpp"

namespace {

void register_lifetime_test_addon() {
  vornek::test::register_instance_exports();
  vornek::test::register_async_exports();
  vornek::test::register_fd_watch_exports();
}

}  // namespace

VORNEK_NAPI_MODULE(register_lifetime_test_addon)
