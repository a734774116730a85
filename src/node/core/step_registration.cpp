/*
 * Gives JavaScript getters over a step's definition; the block has no constructor, factory or
 * setter.
 */
#include "node/core/step_registration.hpp"

#include <algorithm>
#include <limits>

#include "napi/class_builder.hpp"
#include "napi/values/object.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::Result;

Result<napi_value> name(napi_env env, const JsStepRegistration& self) {
  return napi::to_napi(env, self.name);
}

Result<napi_value> accepts(napi_env env, const JsStepRegistration& self) {
  // The conversion is given a copy, so the instance keeps its own list for the next read.
  return napi::to_napi(env, std::vector<std::string>(self.accepts));
}

Result<napi_value> emits(napi_env env, const JsStepRegistration& self) {
  return napi::to_napi(env, std::vector<std::string>(self.emits));
}

Result<napi_value> max_concurrency(napi_env env, const JsStepRegistration& self) {
  // The limit is 64 bits wide natively and is clamped before it is narrowed: 4294967296 reads as
  // 4294967295, where a bare cast would give 0, a limit of no steps.
  return napi::to_napi(env, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                self.max_concurrency, std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

void commit_step_registration_members() {
  using types::member_callback;
  using T = JsStepRegistration;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("accepts", member_callback<T, accepts>)
      .getter("emits", member_callback<T, emits>)
      .getter("maxConcurrency", member_callback<T, max_concurrency>)
      .getter("name", member_callback<T, name>)
      .commit();
}

}  // namespace vornek::node::workflow_state
