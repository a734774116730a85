/*
 * Carries stream chunks from native code to a JavaScript callback. A provider chunk is first
 * mapped to a JsStreamChunk that holds no JavaScript values, so it can be built and queued off the
 * JavaScript thread. The threadsafe function later runs stream_chunk_arguments, which turns it
 * into the callback's argument through the ToNapiValue writer at the end.
 */
#include "node/types/stream_chunk.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "napi/values/object.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::types {

JsStreamChunk JsStreamChunk::from_stream_chunk(llm::StreamChunk chunk) {
  return JsStreamChunk{
      .tool_calls = std::move(chunk.tool_calls),
      .citations = JsCitation::collect_from_citations(std::move(chunk.citations)),
      .artifacts = JsArtifact::collect_from_artifacts(std::move(chunk.artifacts)),
      .delta = std::move(chunk.delta),
      .finish_reason = std::move(chunk.finish_reason),
      .reasoning_delta = std::move(chunk.reasoning_delta),
  };
}

namespace {

// The call's single argument: the chunk object. A failure here is raised as an uncaught
// exception by the threadsafe function, and the callback is not called for this chunk.
napi::Result<std::vector<napi_value>> stream_chunk_arguments(napi_env env, JsStreamChunk& chunk) {
  // Moving empties the queued chunk, so it can be converted only once.
  auto object = napi::to_napi(env, std::move(chunk));
  if (!object) return std::unexpected(std::move(object.error()));
  return std::vector<napi_value>{*object};
}

}  // namespace

napi::Result<StreamChunkFunction> create_stream_chunk_function(napi_env env, napi_value callback) {
  return StreamChunkFunction::create(env, callback, stream_chunk_arguments);
}

napi::Status call_stream_chunk(const StreamChunkFunction& function, JsStreamChunk chunk) {
  // In nonblocking mode a full queue comes back as a status instead of stalling the thread that
  // reads the stream.
  return function.call(std::move(chunk), napi_tsfn_nonblocking);
}

}  // namespace vornek::node::types

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::types::JsStreamChunk>::to_napi_value(
    napi_env env, node::types::JsStreamChunk chunk) {
  ResultObject out(env);
  // The lists go first and unconditionally, so a callback can iterate them without checking that
  // they exist.
  out.required("toolCalls", std::move(chunk.tool_calls))
      .required("citations", std::move(chunk.citations))
      .required("artifacts", std::move(chunk.artifacts));
  out.optional("delta", std::move(chunk.delta))
      .optional("finishReason", std::move(chunk.finish_reason))
      .optional("reasoningDelta", std::move(chunk.reasoning_delta));
  return out.finish();
}

}  // namespace vornek::napi
