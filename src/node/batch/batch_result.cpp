#include "node/batch/batch_result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "codec/float_text.hpp"
#include "common/try.hpp"
#include "llm/batch_completion.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/members.hpp"
#include "node/types/usage.hpp"

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::batch::JsBatchResult>::to_napi_value(
    napi_env env, node::batch::JsBatchResult value) {
  return instance_from_native(env, std::move(value));
}

}  // namespace vornek::napi

namespace vornek::node::batch {

JsBatchResult JsBatchResult::from_batch(llm::BatchResult batch) {
  JsBatchResult out;
  out.errors.reserve(batch.responses.size());
  for (const auto& outcome : batch.responses) {
    out.errors.push_back(outcome ? std::nullopt
                                 : std::optional<std::string>(outcome.error().message()));
  }
  out.responses = std::move(batch.responses);
  out.total_usage = batch.total_usage;
  out.total_cost = batch.total_cost;
  return out;
}

// Named rather than anonymous: the surface is a unity build.
namespace batch_result_counts {

// The counts are 32-bit numbers in JavaScript; a larger one reads as the largest.
std::uint32_t saturated_count(std::size_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t success_count(const JsBatchResult& self) {
  return static_cast<std::size_t>(std::ranges::count_if(
      self.responses, [](const auto& outcome) { return outcome.has_value(); }));
}

}  // namespace batch_result_counts

using batch_result_counts::saturated_count;
using batch_result_counts::success_count;

std::string JsBatchResult::to_string() const {
  std::string cost = "None";
  if (total_cost) cost = "Some(" + codec::format_f64_debug(*total_cost) + ")";
  return fmt::format("BatchResult(length={}, successCount={}, totalCost={})",
                     saturated_count(responses.size()), saturated_count(success_count(*this)),
                     cost);
}

// Named rather than anonymous: the surface is a unity build and these names are common.
namespace batch_result_js {

using napi::Result;

// A new array of `length` elements, element i made by `convert(i)`.
template <class Convert>
Result<napi_value> outcome_array(napi_env env, std::size_t length, Convert&& convert) {
  VORNEK_TRY_VALUE(array, napi::Array::create(env, saturated_count(length)));
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    VORNEK_TRY_VALUE(element, convert(i));
    VORNEK_TRY_VALUE(set, array->set_element(i, *element));
  }
  return array->value();
}

Result<napi_value> read_responses(napi_env env, const JsBatchResult& self) {
  return outcome_array(env, self.responses.size(), [&](std::uint32_t i) -> Result<napi_value> {
    const auto& outcome = self.responses[i];
    if (!outcome) return napi::Object::get_null(env);
    return napi::to_napi(env, types::JsCompletionResponse::from_model_response(*outcome));
  });
}

Result<napi_value> read_errors(napi_env env, const JsBatchResult& self) {
  return outcome_array(env, self.errors.size(), [&](std::uint32_t i) -> Result<napi_value> {
    return napi::to_napi(env, self.errors[i]);
  });
}

Result<napi_value> read_length(napi_env env, const JsBatchResult& self) {
  return napi::to_napi(env, saturated_count(self.responses.size()));
}

Result<napi_value> read_success_count(napi_env env, const JsBatchResult& self) {
  return napi::to_napi(env, saturated_count(success_count(self)));
}

Result<napi_value> read_failure_count(napi_env env, const JsBatchResult& self) {
  return napi::to_napi(env, saturated_count(self.responses.size() - success_count(self)));
}

Result<napi_value> read_total_usage(napi_env env, const JsBatchResult& self) {
  if (!self.total_usage) return napi::Object::get_null(env);
  return types::token_usage_to_js_object(env, *self.total_usage);
}

Result<napi_value> read_total_cost(napi_env env, const JsBatchResult& self) {
  return napi::to_napi(env, self.total_cost);
}

Result<napi_value> batch_result_to_string(napi_env env, const JsBatchResult& self) {
  return napi::to_napi(env, self.to_string());
}

}  // namespace batch_result_js

void declare_batch_result() {
  napi::declare_class(napi::class_id_of<JsBatchResult>(), JsBatchResult::kJsName);
}

void commit_batch_result_members() {
  using namespace batch_result_js;
  using types::member_callback;
  napi::ClassBlock(napi::class_id_of<JsBatchResult>(), JsBatchResult::kJsName)
      .getter("errors", member_callback<JsBatchResult, read_errors>)
      .getter("failureCount", member_callback<JsBatchResult, read_failure_count>)
      .getter("length", member_callback<JsBatchResult, read_length>)
      .getter("responses", member_callback<JsBatchResult, read_responses>)
      .getter("successCount", member_callback<JsBatchResult, read_success_count>)
      .method("toString", member_callback<JsBatchResult, batch_result_to_string>)
      .getter("totalCost", member_callback<JsBatchResult, read_total_cost>)
      .getter("totalUsage", member_callback<JsBatchResult, read_total_usage>)
      .commit();
}

}  // namespace vornek::node::batch
