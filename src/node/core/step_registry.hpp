#pragma once
// `StepDeserializerRegistry` and the step-builder functions: JavaScript's read-only view of the
// process-wide step-deserializer registry. Every instance answers for that one registry.

#include <cstdint>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::node::workflow_state {

struct JsStepDeserializerRegistry {
  static constexpr std::string_view kJsName = "StepDeserializerRegistry";
  static constexpr std::string_view kNativePath =
      "vornek_node::core::step_registry::JsStepDeserializerRegistry";
  std::uint8_t placeholder = 0;  //!< the registry is process-wide; an instance holds nothing
};

//! Commits the member block of `StepDeserializerRegistry`.
void commit_step_deserializer_registry_members();

//! The bodies of the exported functions `lookupStepBuilder`, `registerStepBuilder` and
//! `registeredStepIds`.
napi_value js_lookup_step_builder(napi_env env, napi_callback_info info) noexcept;
napi_value js_register_step_builder(napi_env env, napi_callback_info info) noexcept;
napi_value js_registered_step_ids(napi_env env, napi_callback_info info) noexcept;

}  // namespace vornek::node::workflow_state
