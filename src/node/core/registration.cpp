// The workflow-state area's load-time registration: its classes, member blocks and exports, in
// the order JavaScript sees them.

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
#include "node/areas.hpp"
#include "node/core/area_parts.hpp"
#include "node/core/bytes_wrapper.hpp"
#include "node/core/peer_client.hpp"
#include "node/core/state_value.hpp"
#include "node/core/step_output.hpp"
#include "node/core/step_registration.hpp"
#include "node/core/step_registry.hpp"
#include "node/core/sub_executable.hpp"
#include "node/core/workflow_snapshot.hpp"

namespace vornek::node::workflow_state {
namespace {

void export_enumeration(std::string_view name, std::span<const std::string_view> keys) {
  napi::register_module_export(
      std::nullopt, name, [keys](napi_env env) { return napi::enumeration_object(env, keys); });
}

}  // namespace

void register_core_area() {
  napi::declare_class<JsPeerClient>();
  commit_peer_client_members();
  // RegistryKey, RefLifetime, SessionRefRegistry.
  register_registry_classes();
  napi::declare_class<JsStepDeserializerRegistry>();
  napi::register_function_export("lookupStepBuilder", js_lookup_step_builder,
                                 "lookup_step_builder_ids");
  napi::register_function_export("registerStepBuilder", js_register_step_builder,
                                 "register_step_builder_id");
  commit_step_deserializer_registry_members();
  napi::register_function_export("registeredStepIds", js_registered_step_ids,
                                 "registered_step_builder_ids");
  napi::declare_class<JsSubExecutable>();
  commit_sub_executable_members();
  napi::declare_class<JsStepOutput>();
  napi::declare_class<JsStepRegistration>();
  commit_step_output_members();
  export_enumeration("StepOutputKind", kStepOutputKinds);
  commit_step_registration_members();
  napi::declare_class<JsStateValue>();
  napi::declare_class<JsBytesWrapper>();
  commit_state_value_members();
  commit_bytes_wrapper_members();
  export_enumeration("StateValueKind", kStateValueKinds);
  napi::declare_class<JsWorkflowSnapshot>();
  commit_workflow_snapshot_members();
}

}  // namespace vornek::node::workflow_state
