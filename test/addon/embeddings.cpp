// Calls the native embedding model of a `UsageRecordingEmbeddingModel`, which JavaScript itself
// cannot call: what a component taking that model (memory, later) would do with it.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "llm/embedding_model.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "node/errors/llm_error.hpp"
#include "node/types/usage_recording.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::JsonValue;

asio::awaitable<Result<JsonValue>> metered_embed_body(std::shared_ptr<llm::EmbeddingModel> model,
                                                      std::vector<std::string> texts) {
  std::expected<llm::EmbeddingResponse, llm::LlmError> response =
      co_await model->embed(std::move(texts));
  if (!response) co_return std::unexpected(node::errors::llm_error_to_napi(response.error()));
  JsonValue out = JsonValue::object();
  out["model"] = response->model;
  out["embeddings"] = JsonValue::array();
  for (const auto& vector : response->embeddings) {
    JsonValue row = JsonValue::array();
    for (float component : vector) row.push_back(static_cast<double>(component));
    out["embeddings"].push_back(std::move(row));
  }
  co_return out;
}

// meteredEmbed(wrapper, texts): one embed through the wrapper's native model; resolves with
// {model, embeddings}, or rejects with the model error's class.
Result<napi_value> js_metered_embed(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto wrapper = napi::unwrap<node::types::JsUsageRecordingEmbeddingModel>(env, call->args[0]);
  if (!wrapper) return std::unexpected(std::move(wrapper.error()));
  auto texts = napi::from_napi<std::vector<std::string>>(env, call->args[1]);
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto keep = napi::keep_until_settled(env, {call->args[0]});
  if (!keep) return std::unexpected(std::move(keep.error()));
  return napi::execute_future<JsonValue>(
      env, metered_embed_body((*wrapper)->model, std::move(*texts)), std::move(*keep));
}

}  // namespace

void register_embedding_exports() {
  napi::register_function_export("meteredEmbed", napi::js_callback<js_metered_embed>);
}

}  // namespace vornek::test
