#pragma once
// The plain object every completion resolves with, whichever provider answered.
//
// Keys in this order: toolCalls, model, images, audio, videos, citations, artifacts, metadata
// (always, defined together), then content, usage, finishReason, cost, timing, reasoning, each
// only when the response has it (an absent one is a missing key, so `'content' in r` is false
// for a response without text and true for an empty text). A present usage always shows all
// seven counts, the ones the provider did not report as 0.

#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/content/tool_call.hpp"
#include "llm/model_response.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"
#include "node/types/result_lists.hpp"

namespace vornek::node::types {

struct JsCompletionResponse {
  std::vector<llm::ToolCall> tool_calls;
  std::string model;
  std::vector<JsGeneratedImage> images;
  std::vector<JsGeneratedAudio> audio;
  std::vector<JsGeneratedVideo> videos;
  std::vector<JsCitation> citations;
  std::vector<JsArtifact> artifacts;
  events::OwnedJson metadata;
  std::optional<std::string> content = {};
  std::optional<llm::TokenUsage> usage = {};
  std::optional<std::string> finish_reason = {};
  std::optional<double> cost = {};  //!< US dollars
  std::optional<llm::RequestTiming> timing = {};
  std::optional<JsReasoningTrace> reasoning = {};

  //! Moves the texts, tool calls and JSON values over and maps the rest; cannot fail.
  static JsCompletionResponse from_model_response(llm::ModelResponse response);
};

//! {queueMs, executionMs, totalMs}, each only when known, as numbers (millisecond counts above
//! 2^53 lose their lowest bits).
napi::Result<napi_value> request_timing_to_js_object(napi_env env,
                                                     const llm::RequestTiming& timing);

}  // namespace vornek::node::types

namespace vornek::napi {

//! Writes the response object (JavaScript thread); a failure leaves no partial object.
template <>
struct ToNapiValue<node::types::JsCompletionResponse> {
  static Result<napi_value> to_napi_value(napi_env env, node::types::JsCompletionResponse response);
};

}  // namespace vornek::napi
