// `Model` objects over scripted native models, so the members of `Model` can be driven without a
// vendor, and a key resolver the factories' tests can plug in.
//
//   scriptedModel(spec) -> a Model whose provider answers from `spec`:
//     {modelId?, replies?: [{response: ModelResponse JSON} | {error: llm error spec}],
//      streams?: [{openError: spec} | {items: [{chunk: StreamChunk JSON} | {error: spec}]}
//                | {count: n}   (n chunks whose deltas are "0", "1", ...)]}
//     Calls take the entries in order; the last entry answers every later call. No entry at
//     all fails the call with an invalid-input error.
//   scriptedRequests(model) -> the requests the scripted provider behind `model` (made by
//     scriptedModel) received, in their JSON form, oldest first.
//   scriptedLocalModel(spec) -> scriptedModel(spec) that also holds an in-process model handle:
//     {..., loadError?: llm error spec, memoryBytes?: number | "max" (2^64 - 1), device?: text
//     (a device option; the CPU when absent), chat?: false (the Model then holds the in-process
//     handle alone)}; load sets it loaded (or fails with loadError), unload clears it.
//   decoratorSettings(model) -> what the decorator behind `model` was built with:
//     {kind: "cache", ttlSeconds, maxEntries, strategy} | {kind: "retry", maxRetries,
//     initialDelayMs, maxDelayMs, honorRetryAfter, jitter} | {kind: "fallback", models: count};
//     64-bit counts as decimal strings; null for any other provider.
//   registerKeyResolver(provider, key) -> registers, for the rest of the process, a resolver
//     answering `key` for `provider` and nothing for any other.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/api_keys.hpp"
#include "llm/cached_model.hpp"
#include "llm/completion_model.hpp"
#include "llm/fallback_model.hpp"
#include "llm/llm_error.hpp"
#include "llm/local_model.hpp"
#include "llm/retry_model.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "node/providers/model.hpp"
#include "node/providers/provider_enums.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using llm::LlmError;
using napi::JsonValue;

// Builds `Model` objects whose native side answers from data a JavaScript test supplies, and reads
// back what that side saw. A spec is turned into plain native values during the callback, stored
// in a scripted provider, and wrapped in a `JsModel`, so later calls never go back to the
// JavaScript object. Each call on the provider logs its request and picks the next script entry
// under one mutex, then answers from its own copy of that entry. The remaining callbacks unwrap a
// `JsModel` and find the concrete provider by `dynamic_cast`, or register a key resolver.
struct ScriptedReply {
  std::optional<JsonValue> response;
  std::optional<LlmError> error;
};

// One step of a scripted stream. When `error` is set it is delivered and `chunk` is ignored; when
// neither is set, an empty JSON object is parsed as the chunk.
struct ScriptedStreamItem {
  std::optional<JsonValue> chunk;
  std::optional<LlmError> error;
};

struct ScriptedStreamScript {
  // When set, `stream()` itself fails with this error, and `items` and `count` are never reached.
  std::optional<LlmError> open_error;
  std::vector<ScriptedStreamItem> items;
  std::size_t count = 0;  // generated delta chunks, after `items`
};

// Plays one script from start to end. It owns its copy of the script, so two streams opened from
// the same entry keep separate positions and each starts at the first item.
class ScriptedItems final : public llm::CompletionStream {
 public:
  explicit ScriptedItems(ScriptedStreamScript script) : script_(std::move(script)) {}

  runtime::Awaitable<std::optional<llm::CompletionStreamItem>> next() override {
    if (index_ < script_.items.size()) {
      // The index moves on before the item is examined, so an error or an unparsable chunk is used
      // up as well. A caller that keeps reading after an error gets the item that follows it.
      ScriptedStreamItem& item = script_.items[index_++];
      if (item.error) co_return llm::CompletionStreamItem(std::unexpected(*item.error));
      // `value_or` copies the chunk out of the script, and an item without one is parsed as `{}`.
      // A parse failure becomes an invalid-input error in the stream rather than ending it.
      auto chunk = llm::StreamChunk::deserialize(item.chunk.value_or(JsonValue::object()));
      if (!chunk)
        co_return llm::CompletionStreamItem(std::unexpected(LlmError::invalid_input("bad chunk")));
      co_return llm::CompletionStreamItem(std::move(*chunk));
    }
    // Reached only once the listed items are used up. With `count` 3 the deltas are "0", "1" and
    // "2", and the call after that returns `nullopt`, the end of the stream; further calls return
    // it too.
    if (generated_ < script_.count) {
      llm::StreamChunk chunk;
      chunk.delta = std::to_string(generated_++);
      co_return llm::CompletionStreamItem(std::move(chunk));
    }
    co_return std::nullopt;
  }

 private:
  ScriptedStreamScript script_;
  std::size_t index_ = 0;
  std::size_t generated_ = 0;
};

// Provider behind the scripted models. The scripts do not change after construction; `lock_`
// guards the request log and the two cursors, which count replies and streams separately.
class ScriptedCompletionModel final : public llm::CompletionModel {
 public:
  ScriptedCompletionModel(std::string id, std::vector<ScriptedReply> replies,
                          std::vector<ScriptedStreamScript> streams)
      : id_(std::move(id)), replies_(std::move(replies)), streams_(std::move(streams)) {}

  std::string model_id() const override { return id_; }

  runtime::Awaitable<std::expected<llm::ModelResponse, LlmError>> complete(
      llm::ModelRequest request) override {
    // Filled with a copy inside the locked block, so the mutex is released before the reply is
    // parsed and the stored entry stays intact for later calls that reuse it.
    std::optional<ScriptedReply> reply;
    {
      std::lock_guard guard(lock_);
      // Logged before an entry is chosen, so calls that end in an error, even for want of any
      // entry, still show up in `requests()`.
      record(request);
      // The minimum keeps the index on the last entry: with two replies, successive calls use 0,
      // 1, 1, 1. The empty check must come first, since `size() - 1` on an empty vector wraps to
      // the largest `size_t` and the index would be out of range.
      if (!replies_.empty()) reply = replies_[std::min(next_reply_++, replies_.size() - 1)];
    }
    if (!reply) co_return std::unexpected(LlmError::invalid_input("no scripted reply"));
    // An error wins over a response when an entry has both.
    if (reply->error) co_return std::unexpected(*reply->error);
    auto response = llm::ModelResponse::deserialize(reply->response.value_or(JsonValue::object()));
    if (!response) co_return std::unexpected(LlmError::invalid_input("bad scripted response"));
    co_return std::move(*response);
  }

  // Works like `complete`, with its own cursor and in the same request log. The chosen script is
  // copied, so when the last entry is reused, the new stream replays it from its first item.
  runtime::Awaitable<std::expected<std::unique_ptr<llm::CompletionStream>, LlmError>> stream(
      llm::ModelRequest request) override {
    std::optional<ScriptedStreamScript> script;
    {
      std::lock_guard guard(lock_);
      record(request);
      if (!streams_.empty()) script = streams_[std::min(next_stream_++, streams_.size() - 1)];
    }
    if (!script) co_return std::unexpected(LlmError::invalid_input("no scripted stream"));
    if (script->open_error) co_return std::unexpected(*script->open_error);
    co_return std::make_unique<ScriptedItems>(std::move(*script));
  }

  // Returns a copy made under the lock, so the caller can go through it while other calls add
  // requests.
  std::vector<JsonValue> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  // The caller must already hold `lock_`. Taking it here as well would lock a non-recursive mutex
  // twice on one thread.
  void record(const llm::ModelRequest& request) {
    auto json = request.to_json_value();
    // A request that cannot be written as JSON still leaves a placeholder, so the log keeps one
    // entry per call, in order.
    requests_.push_back(json ? std::move(*json) : JsonValue("unwritable request"));
  }

  std::string id_;
  std::vector<ScriptedReply> replies_;
  std::vector<ScriptedStreamScript> streams_;
  // Mutable so that the const `requests()` can lock it.
  mutable std::mutex lock_;
  std::vector<JsonValue> requests_;
  std::size_t next_reply_ = 0;
  std::size_t next_stream_ = 0;
};

// In-process model handle that keeps only a loaded flag and fixed answers; no weights are
// involved.
class ScriptedLocalModel final : public llm::LocalModel {
 public:
  ScriptedLocalModel(std::optional<LlmError> load_error, std::optional<std::uint64_t> memory,
                     llm::Device device)
      : load_error_(std::move(load_error)), memory_(memory), device_(std::move(device)) {}

  llm::Device device() const override { return device_; }

  runtime::Awaitable<std::expected<void, LlmError>> load() override {
    // The stored error is copied, not consumed, so every load fails the same way and the flag
    // stays as it was.
    if (load_error_) co_return std::unexpected(*load_error_);
    loaded_ = true;
    co_return std::expected<void, LlmError>();
  }
  runtime::Awaitable<std::expected<void, LlmError>> unload() override {
    loaded_ = false;
    co_return std::expected<void, LlmError>();
  }
  runtime::Awaitable<bool> is_loaded() override { co_return loaded_.load(); }
  // An ordinary function, not a coroutine: it hands back the awaitable of either the base class or
  // `answer_memory`. A `co_return` in this body would turn it into a coroutine, where the plain
  // `return` statements no longer compile. Without a scripted size, the base class's default
  // answer is what the test sees.
  runtime::Awaitable<std::optional<std::uint64_t>> memory_bytes() override {
    if (!memory_) return llm::LocalModel::memory_bytes();
    return answer_memory(*memory_);
  }

 private:
  // Static and by value, so the number is kept in the coroutine's own frame and the awaitable does
  // not depend on the model object.
  static runtime::Awaitable<std::optional<std::uint64_t>> answer_memory(std::uint64_t bytes) {
    co_return bytes;
  }

  std::optional<LlmError> load_error_;
  std::optional<std::uint64_t> memory_;
  llm::Device device_;
  // Atomic so that `load`, `unload` and `is_loaded` may run on different threads without a lock.
  std::atomic<bool> loaded_{false};
};

// Has three outcomes: an outer error when the field cannot be read or its spec is not a valid
// error, an empty optional when the field is absent, and otherwise the error the spec describes.
// Callers must check the outer result before looking at the optional.
Result<std::optional<LlmError>> scripted_error_field(napi::Object& entry, const char* key) {
  auto raw = entry.get_field(key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!raw->first) return std::optional<LlmError>();
  auto error = llm_error_from_spec(entry.env(), raw->second);
  if (!error) return std::unexpected(std::move(error.error()));
  return std::optional<LlmError>(std::move(*error));
}

// An absent field gives an empty vector, the same as an empty array. The returned values are
// Node-API handles, valid only within the current handle scope, so callers must convert them
// before the callback returns and must not store them.
Result<std::vector<napi_value>> scripted_entries(napi::Object& spec, const char* key) {
  auto raw = spec.get_field(key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<napi_value> out;
  if (!raw->first) return out;
  auto array = napi::Array::from_value(spec.env(), raw->second);
  if (!array) return std::unexpected(std::move(array.error()));
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(*element);
  }
  return out;
}

// Reads the whole spec up front and stops at the first field that fails, so no half-built model is
// returned. The concrete type is returned so that callers can decide whether to use it as the
// provider.
Result<std::shared_ptr<ScriptedCompletionModel>> scripted_model_from_spec(napi_env env,
                                                                          napi_value value) {
  napi::Object spec(env, value);
  auto id = spec.get<std::string>("modelId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto reply_values = scripted_entries(spec, "replies");
  if (!reply_values) return std::unexpected(std::move(reply_values.error()));
  std::vector<ScriptedReply> replies;
  for (napi_value raw : *reply_values) {
    napi::Object entry(env, raw);
    auto response = entry.get<JsonValue>("response");
    if (!response) return std::unexpected(std::move(response.error()));
    auto error = scripted_error_field(entry, "error");
    if (!error) return std::unexpected(std::move(error.error()));
    // Both fields may be set, or neither; nothing is rejected here, and `complete` settles which
    // one counts when the entry is used.
    replies.push_back(ScriptedReply{std::move(*response), std::move(*error)});
  }
  auto stream_values = scripted_entries(spec, "streams");
  if (!stream_values) return std::unexpected(std::move(stream_values.error()));
  std::vector<ScriptedStreamScript> streams;
  for (napi_value raw : *stream_values) {
    napi::Object entry(env, raw);
    ScriptedStreamScript script;
    auto open_error = scripted_error_field(entry, "openError");
    if (!open_error) return std::unexpected(std::move(open_error.error()));
    script.open_error = std::move(*open_error);
    auto count = entry.get<std::uint32_t>("count");
    if (!count) return std::unexpected(std::move(count.error()));
    // Without `count` no chunks are generated. An entry may have both `items` and `count`, in
    // which case the generated chunks follow the listed ones.
    script.count = count->value_or(0);
    auto items = scripted_entries(entry, "items");
    if (!items) return std::unexpected(std::move(items.error()));
    for (napi_value item_value : *items) {
      napi::Object item(env, item_value);
      auto chunk = item.get<JsonValue>("chunk");
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      auto error = scripted_error_field(item, "error");
      if (!error) return std::unexpected(std::move(error.error()));
      script.items.push_back(ScriptedStreamItem{std::move(*chunk), std::move(*error)});
    }
    streams.push_back(std::move(script));
  }
  return std::make_shared<ScriptedCompletionModel>(id->value_or("scripted"), std::move(replies),
                                                   std::move(streams));
}

Result<napi_value> js_scripted_model(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = scripted_model_from_spec(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  return napi::instance_from_native(
      env, node::providers::JsModel{std::nullopt, std::move(*model), nullptr});
}

// Reads the same object twice, first for the chat script and then for the local handle's fields. A
// malformed `replies` or `streams` therefore fails the call even with `chat: false`.
Result<napi_value> js_scripted_local_model(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = scripted_model_from_spec(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  napi::Object spec(env, call->args[0]);
  auto load_error = scripted_error_field(spec, "loadError");
  if (!load_error) return std::unexpected(std::move(load_error.error()));
  auto memory = spec.get<JsonValue>("memoryBytes");
  if (!memory) return std::unexpected(std::move(memory.error()));
  std::optional<std::uint64_t> bytes;
  // Text stands for the largest 64-bit value because a JavaScript number cannot hold it: 2^64 - 1
  // would round to 2^64. Numbers are converted directly, and when the field is absent `bytes`
  // stays empty, which leaves the answer to the base class.
  if (*memory && (*memory)->is_string()) bytes = std::numeric_limits<std::uint64_t>::max();
  if (*memory && (*memory)->is_number()) bytes = (*memory)->get<std::uint64_t>();
  auto device_text = spec.get<std::string>("device");
  if (!device_text) return std::unexpected(std::move(device_text.error()));
  llm::Device device = llm::Device::Cpu{};
  if (*device_text) {
    auto parsed = llm::Device::parse(**device_text);
    if (!parsed) return std::unexpected(napi::Error(napi::Status::InvalidArg, "bad device"));
    device = std::move(*parsed);
  }
  auto chat = spec.get<bool>("chat");
  if (!chat) return std::unexpected(std::move(chat.error()));
  auto local =
      std::make_shared<ScriptedLocalModel>(std::move(*load_error), bytes, std::move(device));
  // Stays null for `chat: false`, and the scripted provider built above is then dropped.
  // `scriptedRequests` on such a model reports "not a scripted model", because a cast of a null
  // pointer gives null.
  std::shared_ptr<llm::CompletionModel> provider;
  if (chat->value_or(true)) provider = std::move(*model);
  return napi::instance_from_native(
      env, node::providers::JsModel{std::nullopt, std::move(provider), std::move(local)});
}

Result<napi_value> js_scripted_requests(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::unwrap<node::providers::JsModel>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  // Matches only when the scripted model is the direct provider. For a model wrapped in a
  // decorator, pass the inner `Model` that `scriptedModel` returned.
  auto* scripted = dynamic_cast<ScriptedCompletionModel*>((*model)->provider.get());
  if (scripted == nullptr) {
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "not a scripted model"));
  }
  return napi::to_napi(env, JsonValue(scripted->requests()));
}

Result<napi_value> js_decorator_settings(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::unwrap<node::providers::JsModel>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  const llm::CompletionModel* provider = (*model)->provider.get();
  // Stays JSON null when no cast below matches, which includes a `Model` with no provider, since
  // `dynamic_cast` accepts a null pointer.
  JsonValue out = nullptr;
  if (const auto* cached = dynamic_cast<const llm::CachedModel*>(provider)) {
    // Each inner pair starts with a string, which makes the JSON library build an object rather
    // than an array of arrays. The counts go out as text because JavaScript numbers are exact only
    // up to 2^53: 9007199254740993 would arrive as 9007199254740992.
    out = {{"kind", "cache"},
           {"ttlSeconds", std::to_string(cached->ttl_seconds())},
           {"maxEntries", std::to_string(cached->max_entries())},
           {"strategy", std::string(napi::string_enum_text(cached->strategy()))}};
  } else if (const auto* retrying = dynamic_cast<const llm::RetryModel*>(provider)) {
    const llm::RetryConfig& config = retrying->config();
    out = {{"kind", "retry"},
           {"maxRetries", config.max_retries},
           {"initialDelayMs", std::to_string(config.initial_delay_ms)},
           {"maxDelayMs", std::to_string(config.max_delay_ms)},
           {"honorRetryAfter", config.honor_retry_after},
           {"jitter", config.jitter}};
  } else if (const auto* fallback = dynamic_cast<const llm::FallbackModel*>(provider)) {
    out = {{"kind", "fallback"}, {"models", fallback->models().size()}};
  }
  return napi::to_napi(env, std::move(out));
}

// Answers for exactly one provider name, compared case by case as written; the second argument of
// `resolve` plays no part in the answer.
class FixedKeyResolver final : public llm::KeyResolver {
 public:
  FixedKeyResolver(std::string provider, std::string key)
      : provider_(std::move(provider)), key_(std::move(key)) {}
  std::optional<std::string> resolve(std::string_view provider,
                                     const std::optional<std::string>&) override {
    if (provider != provider_) return std::nullopt;
    return key_;
  }

 private:
  std::string provider_;
  std::string key_;
};

// Both arguments are converted before anything is registered, so a call with a bad argument leaves
// the registry unchanged. Each successful call registers a further resolver, and nothing here
// removes one, so tests sharing a process should use distinct provider names.
Result<napi_value> js_register_key_resolver(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto provider = napi::from_napi<std::string>(env, call->args[0]);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto key = napi::from_napi<std::string>(env, call->args[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  llm::register_key_resolver(
      std::make_shared<FixedKeyResolver>(std::move(*provider), std::move(*key)));
  return napi::to_napi(env, napi::Undefined{});
}

}  // namespace

// Sits outside the unnamed namespace so that other source files can call it, while the callbacks
// it exports stay private to this one. The strings are the names JavaScript sees, so renaming one
// breaks the tests that use it.
void register_model_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("scriptedModel", js_callback<js_scripted_model>);
  register_function_export("scriptedLocalModel", js_callback<js_scripted_local_model>);
  register_function_export("scriptedRequests", js_callback<js_scripted_requests>);
  register_function_export("decoratorSettings", js_callback<js_decorator_settings>);
  register_function_export("registerKeyResolver", js_callback<js_register_key_resolver>);
}

}  // namespace vornek::test
