#pragma once
// Token counting in JavaScript: `estimateTokens` and `countMessageTokens` (length-based
// estimates), and the counter classes `TokenCounter` (a base that JavaScript subclasses),
// `EstimateCounter` (the estimate with its own ratio and context size) and `TiktokenCounter`
// (exact counts with a model's published encoding). Registered together with `ChatMessage`
// and `JsRole`, which the counters take and which load among them.

namespace vornek::node::types {

//! The counters, the two functions, `ChatMessage` and `JsRole`, in load order.
void register_token_counting_and_messages();

}  // namespace vornek::node::types
