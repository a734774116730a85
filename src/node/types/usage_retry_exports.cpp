/*
 * Adds the enumerations and free functions for usage events, retry stacks and provider identities
 * to the module's exports, in two separate steps so that a caller can register other things
 * between them; within a step, the order of the calls is the order of registration.
 */
#include "node/types/usage_retry_exports.hpp"

#include <optional>

#include "napi/module_register.hpp"
#include "node/types/enums.hpp"
#include "node/types/retry_stack.hpp"
#include "node/types/usage_event.hpp"

namespace vornek::node::types {

void register_usage_event_exports() {
  napi::register_module_export(std::nullopt, "Modality", modality_enumeration);
  napi::register_module_export(std::nullopt, "ProgressKind", progress_kind_enumeration);
  napi::register_function_export("newUsageEvent", js_new_usage_event);
  napi::register_function_export("addUsageToTokenUsage", js_add_usage_to_token_usage);
}

void register_retry_and_provider_exports() {
  napi::register_function_export("newRetryStack", js_new_retry_stack);
  napi::register_function_export("resolveRetryStack", js_resolve_retry_stack);
  napi::register_module_export(std::nullopt, "ProviderId", provider_id_enumeration);
}

}  // namespace vornek::node::types
