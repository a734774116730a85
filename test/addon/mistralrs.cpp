// The mistral.rs value classes that no member of the module hands out yet:
//
//   mistralRsChunkStream(items) -> an InferenceChunkStream that yields `items` in order, then
//       ends; an item is a chunk {delta?, reasoningDelta?, finishReason?, toolCalls?: [{id,
//       name, arguments}]} or an error {error: "invalidOptions" | "init" | "inference" |
//       "engineNotAvailable" | "adapterFailed", detail?}. Each item is pulled only once.
//   mistralRsInferenceResult({content?, reasoningContent?, toolCalls?, finishReason, model,
//       promptTokens, completionTokens, totalTokens, totalTimeSec}) -> an InferenceResult
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <deque>
#include <optional>
#include <string>

#include "common/try.hpp"
#include "llm/mistralrs/mistralrs_error.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "node/providers/mistralrs.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace mistralrs_test {

using llm::mistralrs::MistralRsError;
using namespace vornek::node::providers;

// A missing key and an explicit null both read as absent. A value of another type, such as a
// number, makes nlohmann's get throw instead.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

std::vector<JsInferenceToolCall> tool_calls_of(const nlohmann::json& object) {
  std::vector<JsInferenceToolCall> calls;
  // value() returns a new array, which the range-for keeps alive for the whole loop. Without
  // `toolCalls` it is the empty default and the list stays empty.
  for (const auto& call : object.value("toolCalls", nlohmann::json::array())) {
    // Missing fields become empty text, but unlike in optional_text a null throws, since value()
    // uses its default only for an absent key. `arguments` must already be JSON text, not an
    // object.
    calls.push_back({call.value("id", ""), call.value("name", ""), call.value("arguments", "")});
  }
  return calls;
}

// "inference" has no test of its own: it is the fallback, so a misspelt kind also gives an
// inference error. `detail` is dropped for engineNotAvailable, which takes none.
MistralRsError error_of(const std::string& kind, std::string detail) {
  if (kind == "invalidOptions") return MistralRsError::invalid_options(std::move(detail));
  if (kind == "init") return MistralRsError::init(std::move(detail));
  if (kind == "engineNotAvailable") return MistralRsError::engine_not_available();
  if (kind == "adapterFailed") return MistralRsError::adapter_failed(std::move(detail));
  return MistralRsError::inference(std::move(detail));
}

// Holds the whole script of a stream in memory and gives it out from the front. It has no lock, so
// calls to next() must not overlap.
class ListedChunks final : public InferenceChunkSource {
 public:
  explicit ListedChunks(std::deque<InferenceChunkItem> items) : items_(std::move(items)) {}
  runtime::Awaitable<std::optional<InferenceChunkItem>> next() override {
    // An empty optional means the end, and further calls repeat it. An error is an ordinary item
    // here, so this source would still give the items listed after it.
    if (items_.empty()) co_return std::nullopt;
    // Moved out before pop_front, which destroys the element at the front.
    InferenceChunkItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<InferenceChunkItem> items_;
};

Result<napi_value> js_chunk_stream(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  std::deque<InferenceChunkItem> items;
  // All items are converted before the stream exists, so a malformed one fails this call and not a
  // later pull. An empty array gives a stream that ends at once.
  for (const auto& item : *json) {
    // `error` wins: an item with both `error` and `delta` becomes an error and its delta is
    // ignored.
    if (item.contains("error")) {
      items.emplace_back(
          std::unexpected(error_of(item["error"].get<std::string>(), item.value("detail", ""))));
      continue;
    }
    // Filled by position. Three of the four fields are optional texts, so swapping two of them
    // would still compile.
    items.emplace_back(JsInferenceChunk{optional_text(item, "delta"),
                                        optional_text(item, "reasoningDelta"), tool_calls_of(item),
                                        optional_text(item, "finishReason")});
  }
  // The stream takes ownership of the source, and with it the items that are left.
  return napi::to_napi(
      env, JsInferenceChunkStream::over(std::make_unique<ListedChunks>(std::move(items))));
}

Result<napi_value> js_inference_result(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  // Absent content stays absent, while an absent finishReason or model becomes empty text. The
  // defaults 0u and 0.0f also set the type that value() returns. The counts are taken as given and
  // never added up: promptTokens 3 and completionTokens 4 without totalTokens give a total of 0.
  JsInferenceResult result{optional_text(*json, "content"),
                           optional_text(*json, "reasoningContent"),
                           tool_calls_of(*json),
                           json->value("finishReason", ""),
                           json->value("model", ""),
                           {json->value("promptTokens", 0u), json->value("completionTokens", 0u),
                            json->value("totalTokens", 0u), json->value("totalTimeSec", 0.0f)}};
  return napi::to_napi(env, std::move(result));
}

}  // namespace mistralrs_test

void register_mistralrs_exports() {
  napi::register_function_export("mistralRsChunkStream",
                                 napi::js_callback<mistralrs_test::js_chunk_stream>);
  napi::register_function_export("mistralRsInferenceResult",
                                 napi::js_callback<mistralrs_test::js_inference_result>);
}

}  // namespace vornek::test
