#pragma once
// The chunk object of every stream callback, and its delivery.
//
// The object: toolCalls, citations, artifacts (always, defined together; possibly empty arrays),
// then delta, finishReason, reasoningDelta, each only when the chunk has it (an empty text delta
// is present). Its lists are written by the same writers as a completion's, so an artifact or a
// citation has one shape in both (a "json" artifact's content is the JSON value itself).
//
// Delivery: a stream body converts each provider chunk on its worker thread and queues it
// without waiting. On the JavaScript thread the chunk becomes the object and the callback is
// called with null as `this`; what it returns is ignored, a promise included. A throw in the
// callback is raised as an uncaught exception of Node, never as a rejection of the stream, and
// the stream goes on; a failure to build the object is raised the same way and only that chunk
// is lost. Once Node has finalized the function, later chunks are dropped unseen.

#include <optional>
#include <string>
#include <vector>

#include "llm/content/tool_call.hpp"
#include "llm/model_response.hpp"
#include "napi/threadsafe_function.hpp"
#include "node/types/result_lists.hpp"

namespace vornek::node::types {

struct JsStreamChunk {
  std::vector<llm::ToolCall> tool_calls;
  std::vector<JsCitation> citations;
  std::vector<JsArtifact> artifacts;
  std::optional<std::string> delta = {};
  std::optional<std::string> finish_reason = {};
  std::optional<std::string> reasoning_delta = {};

  //! Moves the texts and tool calls over and maps citations and artifacts; cannot fail. Runs on
  //! the worker thread that read the chunk.
  static JsStreamChunk from_stream_chunk(llm::StreamChunk chunk);
};

//! The chunk callback of one stream.
using StreamChunkFunction = napi::ThreadsafeFunction<JsStreamChunk>;

//! Makes the weak threadsafe function that delivers chunks to `callback` (JavaScript thread).
napi::Result<StreamChunkFunction> create_stream_chunk_function(napi_env env, napi_value callback);

//! Queues one chunk without waiting (any thread). Closing when the function is gone; the chunk
//! is then dropped.
napi::Status call_stream_chunk(const StreamChunkFunction& function, JsStreamChunk chunk);

}  // namespace vornek::node::types

namespace vornek::napi {

template <>
struct ToNapiValue<node::types::JsStreamChunk> {
  static Result<napi_value> to_napi_value(napi_env env, node::types::JsStreamChunk chunk);
};

}  // namespace vornek::napi
