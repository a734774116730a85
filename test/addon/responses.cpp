// Exports that write model results the way completions and streams hand them to JavaScript,
// from JSON descriptions of the native records (the JSON forms a custom provider replies with).
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <vector>

#include "llm/model_response.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/stream_chunk.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::from_napi;
using napi::JsonValue;

napi::Error response_description_error(const codec::CodecError& error) {
  return napi::Error(napi::Status::InvalidArg, "bad description: " + error.message());
}

// writeCompletion(response): the completion object of a native response given in its JSON form.
Result<napi_value> js_write_completion(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto json = from_napi<JsonValue>(env, call->args[0]);
  if (!json) return std::unexpected(std::move(json.error()));
  auto response = llm::ModelResponse::deserialize(std::move(*json));
  if (!response) return std::unexpected(response_description_error(response.error()));
  return napi::to_napi(
      env, node::types::JsCompletionResponse::from_model_response(std::move(*response)));
}

asio::awaitable<Result<napi::Undefined>> chunk_stream_body(
    node::types::StreamChunkFunction function, std::vector<llm::StreamChunk> chunks) {
  for (auto& chunk : chunks) {
    node::types::call_stream_chunk(function,
                                   node::types::JsStreamChunk::from_stream_chunk(std::move(chunk)));
  }
  co_return napi::Undefined{};
}

// streamChunks(callback, chunks): a stream body that converts each chunk (given in its JSON form)
// on a worker thread and queues it to the callback without waiting, then resolves.
Result<napi_value> js_stream_chunks(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto descriptions = from_napi<std::vector<JsonValue>>(env, call->args[1]);
  if (!descriptions) return std::unexpected(std::move(descriptions.error()));
  std::vector<llm::StreamChunk> chunks;
  for (auto& description : *descriptions) {
    auto chunk = llm::StreamChunk::deserialize(std::move(description));
    if (!chunk) return std::unexpected(response_description_error(chunk.error()));
    chunks.push_back(std::move(*chunk));
  }
  auto function = node::types::create_stream_chunk_function(env, call->args[0]);
  if (!function) return std::unexpected(std::move(function.error()));
  return napi::execute_future<napi::Undefined>(
      env, chunk_stream_body(std::move(*function), std::move(chunks)));
}

}  // namespace

void register_response_exports() {
  napi::register_function_export("writeCompletion", napi::js_callback<js_write_completion>);
  napi::register_function_export("streamChunks", napi::js_callback<js_stream_chunks>);
}

}  // namespace vornek::test
