/*
 * Builds the JavaScript object of session pause policies from the variant table in the
 * `StringEnum` specialization.
 */
#include "node/workflow/enums.hpp"

#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::node::workflow {

napi::Result<napi_value> session_pause_policy_object(napi_env env) {
  return napi::enumeration_object<core::SessionPausePolicy>(env);
}

}  // namespace vornek::node::workflow
