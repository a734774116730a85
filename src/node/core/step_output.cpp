/*
 * Builds step outputs for JavaScript as a JSON array with a kind tag beside it, and reads both
 * back. Each static factory sets the two together and no member changes them later, so they stay
 * in agreement.
 */
#include "node/core/step_output.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::JsonValue;
using napi::Result;

Result<napi_value> js_none(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  // An empty array rather than JSON null, so `events` returns an array for this kind too.
  return napi::factory_instance(*call, JsStepOutput{JsonValue::array(), StepOutputKind::None},
                                "none");
}

Result<napi_value> js_single(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(event, napi::from_napi<JsonValue>(env, call->args[0]));
  JsonValue events = JsonValue::array();
  // The event is appended whole: {"a":1} is stored as [{"a":1}], and an event that is itself an
  // array, such as [1,2], becomes [[1,2]].
  events.push_back(std::move(*event));
  return napi::factory_instance(*call, JsStepOutput{std::move(events), StepOutputKind::Single},
                                "single");
}

// The kind follows the factory, not the count: an empty list still gives a Multiple, with no
// events in it.
Result<napi_value> js_multiple(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(list, napi::from_napi<std::vector<JsonValue>>(env, call->args[0]));
  JsonValue events = JsonValue::array();
  for (JsonValue& event : *list) events.push_back(std::move(event));
  return napi::factory_instance(*call, JsStepOutput{std::move(events), StepOutputKind::Multiple},
                                "multiple");
}

Result<napi_value> output_kind(napi_env env, const JsStepOutput& self) {
  // The enum's number picks the text: None is 2 and reads "None". The enum and the table must
  // change together.
  return napi::to_napi(env, kStepOutputKinds[static_cast<std::size_t>(self.kind)]);
}

template <StepOutputKind K>
Result<napi_value> is_output_kind(napi_env env, const JsStepOutput& self) {
  // Compares the tag and not the length, so a Multiple made from one event answers true to
  // `isMultiple` and false to `isSingle`.
  return napi::to_napi(env, self.kind == K);
}

Result<napi_value> events(napi_env env, const JsStepOutput& self) {
  // The stored array is converted anew on each call and stays with the instance.
  return napi::to_napi(env, self.events.get());
}

}  // namespace

void commit_step_output_members() {
  using napi::js_callback;
  using types::member_callback;
  using T = JsStepOutput;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .method("events", member_callback<T, events>)
      .method("isMultiple", member_callback<T, is_output_kind<StepOutputKind::Multiple>>)
      .method("isNone", member_callback<T, is_output_kind<StepOutputKind::None>>)
      .method("isSingle", member_callback<T, is_output_kind<StepOutputKind::Single>>)
      .getter("kind", member_callback<T, output_kind>)
      .static_method("multiple", js_callback<js_multiple>)
      .static_method("none", js_callback<js_none>)
      .static_method("single", js_callback<js_single>)
      .commit();
}

}  // namespace vornek::node::workflow_state
