#pragma once
// Token usage in JavaScript: the plain usage object of results, and the `TokenUsage` class.

#include <cstdint>
#include <optional>
#include <string_view>

#include "llm/token_usage.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! The native value of a `TokenUsage` instance.
struct JsTokenUsageClass {
  static constexpr std::string_view kJsName = "TokenUsage";
  static constexpr std::string_view kNativePath = "vornek_node::types::usage::JsTokenUsageClass";
  llm::TokenUsage usage;
};

//! The native value of a `RequestTiming` instance: three optional durations in milliseconds.
struct JsRequestTimingClass {
  static constexpr std::string_view kJsName = "RequestTiming";
  static constexpr std::string_view kNativePath = "vornek_node::types::usage::JsRequestTimingClass";
  std::optional<std::int64_t> queue_ms;
  std::optional<std::int64_t> execution_ms;
  std::optional<std::int64_t> total_ms;
};

//! Declares `TokenUsage` and `RequestTiming`, then their member blocks.
void register_usage_classes();

//! A plain object with the seven counts: promptTokens, completionTokens, totalTokens (defined
//! together), then reasoningTokens, cachedInputTokens, audioInputTokens, audioOutputTokens.
napi::Result<napi_value> token_usage_to_js_object(napi_env env, const llm::TokenUsage& usage);

//! A new `TokenUsage` instance owning a copy of `usage`.
napi::Result<napi_value> token_usage_instance(napi_env env, const llm::TokenUsage& usage);

}  // namespace vornek::node::types
