#pragma once
// Defines an addon's two entry points and its load-time registration.
//
// Include in exactly one source file of an addon and write VORNEK_NAPI_MODULE(fn): `fn` runs
// once when the shared object is loaded, before Node calls the entry point, and fills the
// registries; the entry point then builds the module for each environment.

#include <cstdint>
#include <exception>

#include "napi/module_register.hpp"

#define VORNEK_NAPI_MODULE(register_all)                                                       \
  extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(        \
      napi_env env, napi_value exports) {                                                      \
    try {                                                                                      \
      return ::vornek::napi::register_module(env, exports);                                    \
    } catch (const std::exception& e) {                                                        \
      ::vornek::napi::Error(::vornek::napi::Status::GenericFailure, e.what()).throw_into(env); \
      return exports;                                                                          \
    } catch (...) {                                                                            \
      ::vornek::napi::Error(::vornek::napi::Status::GenericFailure, "registration failed")     \
          .throw_into(env);                                                                    \
      return exports;                                                                          \
    }                                                                                          \
  }                                                                                            \
  extern "C" __attribute__((visibility("default"))) std::int32_t                               \
  node_api_module_get_api_version_v1(void) {                                                   \
    return NAPI_VERSION;                                                                       \
  }                                                                                            \
  __attribute__((constructor)) static void vornek_load_time_registration() {                   \
    register_all();                                                                            \
  }
