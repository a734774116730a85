#include "node/types/completion_response.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::types {

JsCompletionResponse JsCompletionResponse::from_model_response(llm::ModelResponse response) {
  JsCompletionResponse out{
      .tool_calls = std::move(response.tool_calls),
      .model = std::move(response.model),
      .images = JsGeneratedImage::collect(std::move(response.images)),
      .audio = JsGeneratedAudio::collect(std::move(response.audio)),
      .videos = JsGeneratedVideo::collect(std::move(response.videos)),
      .citations = JsCitation::collect_from_citations(std::move(response.citations)),
      .artifacts = JsArtifact::collect_from_artifacts(std::move(response.artifacts)),
      .metadata = std::move(response.metadata),
      .content = std::move(response.content),
      .usage = response.usage,
      .finish_reason = std::move(response.finish_reason),
      .cost = response.cost,
      .timing = response.timing,
  };
  if (response.reasoning)
    out.reasoning = JsReasoningTrace::from_reasoning_trace(std::move(*response.reasoning));
  return out;
}

napi::Result<napi_value> request_timing_to_js_object(napi_env env,
                                                     const llm::RequestTiming& timing) {
  const auto ms = [](std::optional<std::uint64_t> v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  napi::ResultObject out(env);
  out.optional("queueMs", ms(timing.queue_ms))
      .optional("executionMs", ms(timing.execution_ms))
      .optional("totalMs", ms(timing.total_ms));
  return out.finish();
}

}  // namespace vornek::node::types

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::types::JsCompletionResponse>::to_napi_value(
    napi_env env, node::types::JsCompletionResponse response) {
  ResultObject out(env);
  out.required("toolCalls", std::move(response.tool_calls))
      .required("model", response.model)
      .required("images", std::move(response.images))
      .required("audio", std::move(response.audio))
      .required("videos", std::move(response.videos))
      .required("citations", std::move(response.citations))
      .required("artifacts", std::move(response.artifacts))
      .required("metadata", response.metadata.get());
  out.optional("content", std::move(response.content));
  auto made = out.finish();
  if (!made) return made;
  Object object(env, *made);
  // The rest one after another in key order; the first failure ends the writing.
  if (response.usage) {
    auto usage = node::types::token_usage_to_js_object(env, *response.usage);
    if (!usage) return std::unexpected(std::move(usage.error()));
    if (auto set = object.set_field("usage", *usage); !set)
      return std::unexpected(std::move(set.error()));
  }
  if (response.finish_reason) {
    if (auto set = object.set("finishReason", std::move(*response.finish_reason)); !set)
      return std::unexpected(std::move(set.error()));
  }
  if (response.cost) {
    if (auto set = object.set("cost", *response.cost); !set)
      return std::unexpected(std::move(set.error()));
  }
  if (response.timing) {
    auto timing = node::types::request_timing_to_js_object(env, *response.timing);
    if (!timing) return std::unexpected(std::move(timing.error()));
    if (auto set = object.set_field("timing", *timing); !set)
      return std::unexpected(std::move(set.error()));
  }
  if (response.reasoning) {
    if (auto set = object.set("reasoning", *response.reasoning); !set)
      return std::unexpected(std::move(set.error()));
  }
  return object.value();
}

}  // namespace vornek::napi
