/*
 * Converts a native audio result into a JavaScript object, building the nested timing and usage
 * objects first and then adding the fields in a fixed order.
 */
#include "node/providers/audio_result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/result_lists.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::providers {

napi::Result<napi_value> audio_result_to_js_object(napi_env env, llm::AudioResult result) {
  VORNEK_TRY_VALUE(timing, types::request_timing_to_js_object(env, result.timing));
  // Stays empty when the result has no usage, which leaves the field out. A failed conversion
  // returns before the output object is begun.
  std::optional<napi::RawValue> usage;
  if (result.usage) {
    VORNEK_TRY_VALUE(object, types::token_usage_to_js_object(env, *result.usage));
    usage = napi::RawValue{*object};
  }
  napi::ResultObject out(env);
  out.required("audio", types::JsGeneratedAudio::collect(std::move(result.audio)))
      .required("timing", napi::RawValue{*timing})
      .required("metadata", result.metadata.get());
  // Wrapping audio_seconds in an optional lets it use the same call as cost and usage.
  out.optional("cost", result.cost)
      .optional("usage", usage)
      .optional("audioSeconds", std::optional<double>(result.audio_seconds));
  return out.finish();
}

}  // namespace vornek::node::providers
