// Exports that drive the OpenAI-family chat providers from JavaScript tests against fake vendor
// servers on 127.0.0.1. A provider is described by a plain object, built on each call, and
// called with a model request in its JSON form.
//
//   providerModelId(spec)          -> the provider's model_id(); throws the construction error
//   providerComplete(spec, request) -> ModelResponse JSON; rejects with the model error
//   providerStream(spec, request)   -> async iterator of {chunk: StreamChunk JSON} or
//                                      {error: message}; rejects with the model error
//   providerStreamEach(spec, request, onItem) -> the number of items; each item goes to
//                                      onItem({chunk} or {error}) in order. The promise may
//                                      settle before the last calls have run: a caller counts.
//
// spec: {kind: "openai" | "anthropic", apiKey?, model?, baseUrl?}
//     | {kind: "compat", providerName, baseUrl, apiKey, defaultModel, extraHeaders?: [[n, v]],
//        queryParams?: [[k, v]], auth?: "bearer" | "azure-api-key" | "key-prefix",
//        customHeader?: name}
//     | {kind: "gemini", apiKey?, model?, baseUrl?}
//     | {kind: "jsCompat", config: a JsOpenAiCompatConfig object, read as the provider classes
//        read it; its read error is thrown}
//
//   openAiCompatConfig(config) -> the JsOpenAiCompatConfig reader's record after into_config:
//       {debug: the record's debug text, providerName, baseUrl, apiKey, defaultModel,
//        auth: "bearer" | "azure-api-key" | "key-prefix" | {header: name}, extraHeaders,
//        queryParams, supportsModelListing}; throws the read error
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include "common/overloaded.hpp"
#include "llm/model_records_codec.hpp"
#include "llm/providers/anthropic.hpp"
#include "llm/providers/gemini.hpp"
#include "llm/providers/openai.hpp"
#include "llm/providers/openai_compat.hpp"
#include "napi/async_iterator.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/llm_error.hpp"
#include "node/types/openai_compat_config.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using llm::LlmError;
using napi::Error;
using napi::JsonValue;

// A bad spec and a request that does not deserialize both end here, so JavaScript sees either one
// with the InvalidArg status.
Error spec_failure(std::string text) { return Error(napi::Status::InvalidArg, std::move(text)); }

// An absent key and a value that is not text give the same nullopt: {model: 5} reads as if no
// model had been named.
std::optional<std::string> optional_text(const JsonValue& spec, const char* key) {
  auto found = spec.find(key);
  if (found == spec.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An absent key gives an empty list. Pairs are appended in the order given and repeats are kept,
// so [["a","1"],["a","2"]] yields two entries. Each pair must hold two strings, because at() and
// get() throw on anything else.
llm::HttpHeaders text_pairs(const JsonValue& spec, const char* key) {
  llm::HttpHeaders pairs;
  auto found = spec.find(key);
  if (found == spec.end()) return pairs;
  for (const JsonValue& pair : *found)
    pairs.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return pairs;
}

// A provider built from the options every cloud provider shares.
template <class Provider>
Result<std::shared_ptr<llm::CompletionModel>> options_provider(const JsonValue& spec) {
  // Absent options go on as nullopt, not as empty text, which leaves it to the provider to decide
  // what a missing key, model or address means.
  auto provider = Provider::create(llm::ProviderOptions{
      .api_key = optional_text(spec, "apiKey"),
      .model = optional_text(spec, "model"),
      .base_url = optional_text(spec, "baseUrl"),
  });
  if (!provider) return std::unexpected(node::errors::llm_error_to_napi(provider.error()));
  // Widening to the base pointer here lets the callers treat every kind of provider alike.
  return std::shared_ptr<llm::CompletionModel>(std::move(*provider));
}

// The configuration as the provider classes read it, before the spec becomes JSON: its key may be
// a value of any type.
Result<std::optional<std::shared_ptr<llm::CompletionModel>>> js_compat_provider(napi_env env,
                                                                                napi_value value) {
  napi::Object spec(env, value);
  // This runs for every spec, whatever its kind, so a kind that cannot be read fails here and the
  // JSON path is not reached.
  auto kind = spec.get<std::string>("kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // An empty optional is no failure. It tells build_provider that the spec is of another kind and
  // should be read as JSON.
  if (*kind != "jsCompat") return std::nullopt;
  auto raw = spec.get_raw("config");
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Two layers are checked: the Result fails when the property cannot be read, and the optional
  // inside it is empty when there is no such property.
  if (!*raw) return std::unexpected(spec_failure("spec.config is required"));
  auto config = node::types::JsOpenAiCompatConfig::from_napi_value(env, **raw);
  if (!config) return std::unexpected(std::move(config.error()));
  // The record passes through the same reader and the same into_config as in openAiCompatConfig,
  // so that export can show what a provider built here was configured with.
  return std::shared_ptr<llm::CompletionModel>(
      llm::OpenAiCompatProvider::create(std::move(*config).into_config()));
}

// Each call from JavaScript builds its provider anew through this function. The jsCompat form gets
// the raw value first, and only when it reports another kind is the whole spec converted to JSON
// and matched by kind.
Result<std::shared_ptr<llm::CompletionModel>> build_provider(napi_env env, napi_value value) {
  auto js_compat = js_compat_provider(env, value);
  if (!js_compat) return std::unexpected(std::move(js_compat.error()));
  if (*js_compat) return std::move(**js_compat);
  auto spec = napi::from_napi<JsonValue>(env, value);
  if (!spec) return std::unexpected(std::move(spec.error()));
  const std::string kind = spec->value("kind", "");
  if (kind == "openai") {
    return options_provider<llm::OpenAiProvider>(*spec);
  }
  if (kind == "anthropic") {
    return options_provider<llm::AnthropicProvider>(*spec);
  }
  if (kind == "compat") {
    // Absent texts become empty strings here, where options_provider passes nullopt. This create
    // also returns no error to check, so the branch cannot fail the way the cloud kinds do.
    llm::OpenAiCompatConfig config;
    config.provider_name = spec->value("providerName", "");
    config.base_url = spec->value("baseUrl", "");
    config.api_key = spec->value("apiKey", "");
    config.default_model = spec->value("defaultModel", "");
    config.extra_headers = text_pairs(*spec, "extraHeaders");
    config.query_params = text_pairs(*spec, "queryParams");
    // The value "bearer", an absent auth and a name not listed below all match neither test, and
    // leave auth_method as the configuration was constructed.
    const std::string auth = spec->value("auth", "bearer");
    if (auth == "azure-api-key") config.auth_method.value = llm::AuthMethod::AzureApiKey{};
    if (auth == "key-prefix") config.auth_method.value = llm::AuthMethod::KeyPrefix{};
    // A custom header name wins over the method, as the JavaScript configuration has it.
    if (auto custom = optional_text(*spec, "customHeader"))
      config.auth_method.value = llm::AuthMethod::CustomHeader{*custom};
    return std::shared_ptr<llm::CompletionModel>(llm::OpenAiCompatProvider::create(config));
  }
  if (kind == "gemini") {
    return options_provider<llm::GeminiProvider>(*spec);
  }
  return std::unexpected(spec_failure(
      "spec.kind is \"openai\", \"anthropic\", \"compat\", \"jsCompat\" or \"gemini\""));
}

// Both conversions run inside the JavaScript call, before execute_future, so a bad request fails
// the call itself and does not become a rejected promise.
Result<llm::ModelRequest> read_model_request(napi_env env, napi_value value) {
  auto json = napi::from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  auto request = llm::ModelRequest::deserialize(std::move(*json));
  if (!request) return std::unexpected(spec_failure(request.error().message()));
  return std::move(*request);
}

// A type of its own, so that ToNapiValue can be specialised with the {chunk} or {error} shape
// without deciding how a CompletionStreamItem converts elsewhere.
struct StreamItem {
  llm::CompletionStreamItem item;
};

// Carries the opened stream out of stream_body. That coroutine has no env to make JavaScript
// values with, so the iterator is created later, when this type is converted.
struct StreamStart {
  std::unique_ptr<llm::CompletionStream> stream;
};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {

// A specialisation has to stand in an enclosing namespace and come before the first use that would
// instantiate the template. That is why the namespaces close and reopen around it, ahead of
// ChunkReader and item_arguments.
template <>
struct ToNapiValue<test::StreamItem> {
  static Result<napi_value> to_napi_value(napi_env env, test::StreamItem piece) {
    // A stream error becomes an ordinary item, so it neither rejects the promise nor ends the
    // iteration by itself.
    if (!piece.item) return to_napi(env, JsonValue{{"error", piece.item.error().message()}});
    llm::StreamChunk& chunk = *piece.item;
    // The shortcut writes delta and finish_reason and nothing else, so a chunk may take it only
    // when the other members are empty. A chunk with delta "Hi" gives {chunk: {delta: "Hi"}},
    // while one with a citation goes through the codec. A member added to StreamChunk needs a test
    // here too, or the shortcut would drop it.
    if (chunk.tool_calls.empty() && chunk.citations.empty() && chunk.artifacts.empty() &&
        !chunk.reasoning_delta) {
      // The common chunk, built directly: only the members it has. Streams of many small
      // chunks (the benchmark) spend their time here otherwise.
      ResultObject inner(env);
      inner.optional("delta", std::move(chunk.delta))
          .optional("finish_reason", std::move(chunk.finish_reason));
      auto value = inner.finish();
      if (!value) return value;
      auto out = Object::create(env);
      if (!out) return std::unexpected(std::move(out.error()));
      if (auto set = out->set_field("chunk", *value); !set)
        return std::unexpected(std::move(set.error()));
      return out->value();
    }
    return to_napi(env, JsonValue{{"chunk", codec::to_value(chunk)}});
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace {

// Adapts the native stream to the iterator source and is its sole owner. Each advance pulls one
// item, and nothing is read ahead here.
class ChunkReader : public napi::AsyncIteratorSource<StreamItem> {
 public:
  explicit ChunkReader(std::unique_ptr<llm::CompletionStream> stream)
      : stream_(std::move(stream)) {}

  // The outer Result is never an error here. An empty optional ends the iteration, and a stream
  // error travels inside the StreamItem as a value.
  runtime::Awaitable<Result<std::optional<StreamItem>>> advance() override {
    std::optional<llm::CompletionStreamItem> item = co_await stream_->next();
    if (!item) co_return std::optional<StreamItem>();
    co_return std::optional<StreamItem>(StreamItem{std::move(*item)});
  }

 private:
  std::unique_ptr<llm::CompletionStream> stream_;
};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {

// The stream moves into the reader, so a StreamStart can be converted only once, and from then on
// the stream lives as long as the reader.
template <>
struct ToNapiValue<test::StreamStart> {
  static Result<napi_value> to_napi_value(napi_env env, test::StreamStart start) {
    return create_js_async_iterator<test::StreamItem>(
        env, std::make_shared<test::ChunkReader>(std::move(start.stream)));
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace {

// The parameters are taken by value because the coroutine frame must own them: the JavaScript call
// that started it returns before the work is done.
asio::awaitable<Result<JsonValue>> complete_body(std::shared_ptr<llm::CompletionModel> model,
                                                 llm::ModelRequest request) {
  auto call = model->complete(std::move(request));
  model.reset();  // the call keeps the provider alive by itself
  // An asio::awaitable can only be moved and is awaited once, hence the std::move on a named
  // variable.
  std::expected<llm::ModelResponse, LlmError> response = co_await std::move(call);
  if (!response) co_return std::unexpected(node::errors::llm_error_to_napi(response.error()));
  co_return codec::to_value(*response);
}

// Only a failure to open the stream rejects the promise. Once it is open, errors arrive as items
// through ChunkReader.
asio::awaitable<Result<StreamStart>> stream_body(std::shared_ptr<llm::CompletionModel> model,
                                                 llm::ModelRequest request) {
  auto call = model->stream(std::move(request));
  // As in complete_body, this coroutine holds no reference to the provider while it waits.
  model.reset();
  std::expected<std::unique_ptr<llm::CompletionStream>, LlmError> stream =
      co_await std::move(call);
  if (!stream) co_return std::unexpected(node::errors::llm_error_to_napi(stream.error()));
  co_return StreamStart{std::move(*stream)};
}

// Turns one queued item into the argument list of onItem, which is always a single {chunk} or
// {error} object. It works with an env, which stream_each_body does not have.
Result<std::vector<napi_value>> item_arguments(napi_env env, StreamItem& item) {
  auto value = napi::to_napi(env, std::move(item));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::vector<napi_value>{*value};
}

asio::awaitable<Result<std::uint32_t>> stream_each_body(
    std::shared_ptr<llm::CompletionModel> model, llm::ModelRequest request,
    napi::ThreadsafeFunction<StreamItem> on_item) {
  auto call = model->stream(std::move(request));
  model.reset();
  std::expected<std::unique_ptr<llm::CompletionStream>, LlmError> stream =
      co_await std::move(call);
  if (!stream) co_return std::unexpected(node::errors::llm_error_to_napi(stream.error()));
  // Counts the items handed over, error items included: three chunks and one error give 4. It says
  // nothing about how many onItem calls have finished.
  std::uint32_t count = 0;
  // Only an empty optional stops the loop. An error item still has a value, so it is passed on and
  // the stream is asked again.
  while (auto item = co_await (*stream)->next()) {
    // The nonblocking mode returns at once instead of waiting for room in the queue, so a slow
    // onItem does not hold up reading the stream.
    on_item.call(StreamItem{std::move(*item)}, napi_tsfn_nonblocking);
    ++count;
  }
  co_return count;
}

Result<napi_value> js_provider_stream_each(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = build_provider(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  auto request = read_model_request(env, call->args[1]);
  if (!request) return std::unexpected(std::move(request.error()));
  // Everything that needs env is made before the coroutine starts. Node-API lets other threads
  // call a threadsafe function, but it must be created on the JavaScript thread.
  auto on_item = napi::ThreadsafeFunction<StreamItem>::create(env, call->args[2], item_arguments);
  if (!on_item) return std::unexpected(std::move(on_item.error()));
  return napi::execute_future<std::uint32_t>(
      env, stream_each_body(std::move(*model), std::move(*request), std::move(*on_item)));
}

// No future is involved, so a construction error is thrown by the call itself.
Result<napi_value> js_provider_model_id(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = build_provider(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  return napi::to_napi(env, (*model)->model_id());
}

// The common frame of providerComplete and providerStream. T must be the value type of the Result
// that body yields, since it selects the conversion for the resolved promise. Failures up to
// execute_future fail the call, and later ones reject the promise.
template <class T, class Body>
Result<napi_value> js_provider_call(napi_env env, napi_callback_info info, Body body) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = build_provider(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  auto request = read_model_request(env, call->args[1]);
  if (!request) return std::unexpected(std::move(request.error()));
  // Calling body only creates a suspended coroutine, as an asio::awaitable does not run until it
  // is awaited or spawned.
  return napi::execute_future<T>(env, body(std::move(*model), std::move(*request)));
}

Result<napi_value> js_provider_complete(napi_env env, napi_callback_info info) {
  return js_provider_call<JsonValue>(env, info, complete_body);
}

// The promise resolves to the iterator, so JavaScript waits once for the stream to open and then
// pulls the items one by one.
Result<napi_value> js_provider_stream(napi_env env, napi_callback_info info) {
  return js_provider_call<StreamStart>(env, info, stream_body);
}

// The explicit array() calls fix the shape. nlohmann can read a brace list of pairs that start
// with a string as an object, where a repeated name could not appear twice.
JsonValue pairs_json(const llm::HttpHeaders& pairs) {
  JsonValue out = JsonValue::array();
  for (const auto& [name, value] : pairs) out.push_back(JsonValue::array({name, value}));
  return out;
}

// There is no catch-all case, so a new alternative in AuthMethod does not compile until it is
// given a form here.
JsonValue auth_json(const llm::AuthMethod& method) {
  return std::visit(
      common::Overloaded{
          [](const llm::AuthMethod::Bearer&) { return JsonValue("bearer"); },
          [](const llm::AuthMethod::AzureApiKey&) { return JsonValue("azure-api-key"); },
          [](const llm::AuthMethod::KeyPrefix&) { return JsonValue("key-prefix"); },
          [](const llm::AuthMethod::CustomHeader& h) {
            // The doubled braces make an object of one member: the name "x-key" gives {"header":
            // "x-key"}.
            return JsonValue{{"header", h.name}};
          },
      },
      method.value);
}

Result<napi_value> js_open_ai_compat_config(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto record = node::types::JsOpenAiCompatConfig::from_napi_value(env, call->args[0]);
  if (!record) return std::unexpected(std::move(record.error()));
  // The debug text has to be taken first, because into_config consumes the record.
  std::string debug = record->debug_string();
  llm::OpenAiCompatConfig config = std::move(*record).into_config();
  return napi::to_napi(env, JsonValue{{"debug", std::move(debug)},
                                      {"providerName", config.provider_name},
                                      {"baseUrl", config.base_url},
                                      {"apiKey", config.api_key},
                                      {"defaultModel", config.default_model},
                                      {"auth", auth_json(config.auth_method)},
                                      {"extraHeaders", pairs_json(config.extra_headers)},
                                      {"queryParams", pairs_json(config.query_params)},
                                      {"supportsModelListing", config.supports_model_listing}});
}

}  // namespace

// Each function is a template argument of js_callback, so it has to be known at compile time and
// cannot carry captured state.
void register_provider_exports() {
  napi::register_function_export("openAiCompatConfig",
                                 napi::js_callback<js_open_ai_compat_config>);
  napi::register_function_export("providerModelId", napi::js_callback<js_provider_model_id>);
  napi::register_function_export("providerComplete", napi::js_callback<js_provider_complete>);
  napi::register_function_export("providerStream", napi::js_callback<js_provider_stream>);
  napi::register_function_export("providerStreamEach",
                                 napi::js_callback<js_provider_stream_each>);
}

}  // namespace vornek::test
