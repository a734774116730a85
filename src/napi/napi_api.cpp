#include "napi/napi_api.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <type_traits>

#include "common/fatal.hpp"

namespace vornek::napi {
namespace {

// A stub with the exact signature of the function it stands in for. It fails (a Node-API
// status of generic failure, 0 for other results) rather than answer success with its outputs
// left unset.
template <class Fn>
struct Stub;

template <class R, class... Args>
struct Stub<R (*)(Args...)> {
  template <const char* Name>
  static R call(Args...) {
    std::fprintf(stderr, "Node-API symbol %s has not been loaded\n", Name);
    if constexpr (std::is_same_v<R, napi_status>) {
      return napi_generic_failure;
    } else {
      return R{};
    }
  }
};

#define VORNEK_NAPI_FN(name) constexpr char name##_symbol[] = #name;
#include "napi/napi_functions.def"
#undef VORNEK_NAPI_FN

}  // namespace
}  // namespace vornek::napi

namespace vornek::napi::sys {

#define VORNEK_NAPI_FN(name) \
  decltype(&::name) name = &Stub<decltype(&::name)>::template call<name##_symbol>;
#include "napi/napi_functions.def"
#undef VORNEK_NAPI_FN

CreatePropertyKeyLatin1 node_api_create_property_key_latin1 = nullptr;

}  // namespace vornek::napi::sys

namespace vornek::napi {

// Resolved once: later registrations would only store the same addresses again, and writing
// the table while other environments' threads call through it would be a data race.
void resolve_napi_api() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) fatal("Failed to open the symbol table of the host process");
#define VORNEK_NAPI_FN(name)                                  \
  if (void* address = dlsym(self, #name)) {                   \
    sys::name = reinterpret_cast<decltype(&::name)>(address); \
  }
#include "napi/napi_functions.def"
#undef VORNEK_NAPI_FN
    sys::node_api_create_property_key_latin1 = reinterpret_cast<sys::CreatePropertyKeyLatin1>(
        dlsym(self, "node_api_create_property_key_latin1"));
    dlclose(self);
  });
}

}  // namespace vornek::napi
