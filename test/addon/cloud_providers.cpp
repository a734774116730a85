// Exports that run the fixed-host cloud providers (the compatible vendor presets, Bedrock,
// Azure) and the embedding models against fake servers on 127.0.0.1. The providers are built
// exactly as production builds them, except for their transport: a built-in DefaultHttpClient
// behind a wrapper that writes down each request's original URL and sends the request to the
// fake server instead (same path and query, the server's scheme, host and port).
//
//   cloudComplete(spec, request)  -> the ModelResponse as JSON; rejects with the model error
//   cloudStream(spec, request)    -> {items: [{chunk} | {error: message}]}, read to the end;
//                                    rejects with the model error when the stream cannot start
//   cloudEmbed(spec, texts)       -> the EmbeddingResponse as {embeddings, model, usage?}
//   takeOriginalUrls()            -> the URLs the providers asked for since the last call
//
// spec: {provider, redirectTo?, apiKey?, model?, baseUrl?, region?, resourceName?,
//        deploymentName?, apiVersion?, dimensions?}; provider is a preset id, "bedrock", "azure",
//        "anthropic", "openai-embeddings" or an embedding vendor ("together", "cohere",
//        "fireworks", or any other name, which for_provider refuses). Construction failures
//        reject the promise too.
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <mutex>
#include <vector>

#include "codec/record.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/llm_error.hpp"
#include "llm/model_records_codec.hpp"
#include "llm/providers/anthropic.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/embeddings.hpp"
#include "llm/providers/gemini.hpp"
#include "llm/providers/openai_presets.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "node/errors/llm_error.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using llm::LlmError;
using napi::JsonValue;

// Guards g_original_urls. Requests add to the list from the providers' coroutines, while
// takeOriginalUrls empties it from the JavaScript call.
std::mutex g_original_urls_mutex;
// One list for the whole process, shared by each RedirectingHttpClient, in the order in which the
// requests took the lock. It grows until takeOriginalUrls empties it, so URLs that one test leaves
// behind show up in the next test's answer.
std::vector<std::string> g_original_urls;

// Both ways of sending pass through redirect before the inner client sees the request, so a
// provider builds its URL as usual and only the destination changes. Headers and body are left as
// the provider made them.
class RedirectingHttpClient final : public llm::HttpClient {
 public:
  // The target is put directly before a path that starts with a slash, so it should be scheme,
  // host and port with no slash at the end; one there would be doubled.
  explicit RedirectingHttpClient(std::string target)
      : target_(std::move(target)),
        inner_(llm::DefaultHttpClient::from_config(llm::HttpClientConfig::provider_defaults())) {}

  std::string debug_string() const override { return "RedirectingHttpClient"; }

  // This is a plain function that returns the inner client's awaitable, not a coroutine. The URL
  // is therefore recorded and rewritten when send is called, before anyone awaits the result.
  runtime::Awaitable<std::expected<llm::HttpResponse, LlmError>> send(
      llm::HttpRequest request) override {
    redirect(request);
    return inner_->send(std::move(request));
  }
  runtime::Awaitable<std::expected<llm::HttpStreamingResponse, LlmError>> send_streaming(
      llm::HttpRequest request) override {
    redirect(request);
    return inner_->send_streaming(std::move(request));
  }

 private:
  // Keeps the path and query; the scheme and authority become the fake server's.
  void redirect(llm::HttpRequest& request) const {
    {
      // The URL is recorded before it is rewritten below; the other way round, the list would hold
      // the fake server's URLs. The braces end the lock as soon as the entry is added.
      std::lock_guard lock(g_original_urls_mutex);
      g_original_urls.push_back(request.url);
    }
    const std::size_t scheme = request.url.find("://");
    const std::size_t path =
        scheme == std::string::npos ? std::string::npos : request.url.find('/', scheme + 3);
    // A URL with no scheme mark, or with no slash after its host, is sent to the target's root.
    request.url = target_ + (path == std::string::npos ? "/" : request.url.substr(path));
  }

  std::string target_;
  std::shared_ptr<llm::HttpClient> inner_;
};

// A member that is missing and one that is not a string, such as null or a number, both read as
// absent and raise no error. A spec that is not an object has no members to find, so it gives
// nullopt for every key.
std::optional<std::string> text_member(const JsonValue& spec, const char* key) {
  auto found = spec.find(key);
  if (found == spec.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Without redirectTo the result is a null pointer, which goes to the provider as it is. Such a
// provider's requests are not written to g_original_urls, since only redirect adds to it.
std::shared_ptr<llm::HttpClient> transport_of(const JsonValue& spec) {
  auto target = text_member(spec, "redirectTo");
  if (!target) return nullptr;
  return std::make_shared<RedirectingHttpClient>(std::move(*target));
}

// The fields are filled by position: key, model, base URL. All three have the same type, so a
// swapped pair would still compile and put the values in the wrong place.
llm::ProviderOptions options_of(const JsonValue& spec) {
  return {text_member(spec, "apiKey"), text_member(spec, "model"), text_member(spec, "baseUrl")};
}

// Each preset's create answers a pointer to its own class. This turns it into a pointer to the
// common base, so that the branches of chat_model can share one return type; an error passes
// through unchanged.
template <class Preset>
std::expected<std::shared_ptr<llm::CompletionModel>, LlmError> as_completion_model(
    std::expected<std::shared_ptr<Preset>, LlmError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::shared_ptr<llm::CompletionModel>(std::move(*result));
}

std::expected<std::shared_ptr<llm::CompletionModel>, LlmError> chat_model(const JsonValue& spec) {
  const std::string provider = text_member(spec, "provider").value_or("");
  auto transport = transport_of(spec);
  auto options = options_of(spec);
  // An absent resource or deployment name becomes an empty string, leaving it to create to judge,
  // while an absent apiVersion stays absent. Moving the options is fine because the branch
  // returns.
  if (provider == "azure")
    return as_completion_model(
        llm::AzureOpenAiProvider::create({text_member(spec, "resourceName").value_or(""),
                                          text_member(spec, "deploymentName").value_or(""),
                                          std::move(options), text_member(spec, "apiVersion")},
                                         transport));
  if (provider == "anthropic")
    return as_completion_model(llm::AnthropicProvider::create(std::move(options), transport));
  if (provider == "bedrock")
    return as_completion_model(llm::BedrockProvider::create(
        {text_member(spec, "region").value_or(""), std::move(options)}, transport));
  // "gemini": the Gemini provider, which takes a base URL and a model from the options too.
  if (provider == "gemini")
    return as_completion_model(llm::GeminiProvider::create(options, transport));
  if (provider == "openrouter")
    return as_completion_model(llm::OpenRouterProvider::create(options, transport));
  if (provider == "perplexity")
    return as_completion_model(llm::PerplexityProvider::create(options, transport));
  if (provider == "xai") return as_completion_model(llm::XaiProvider::create(options, transport));
  if (provider == "groq") return as_completion_model(llm::GroqProvider::create(options, transport));
  if (provider == "cohere")
    return as_completion_model(llm::CohereProvider::create(options, transport));
  if (provider == "mistral")
    return as_completion_model(llm::MistralProvider::create(options, transport));
  if (provider == "deepseek")
    return as_completion_model(llm::DeepSeekProvider::create(options, transport));
  if (provider == "together")
    return as_completion_model(llm::TogetherProvider::create(options, transport));
  if (provider == "fireworks")
    return as_completion_model(llm::FireworksProvider::create(options, transport));
  // Reached by a name without a branch above and by a spec without a provider, which reads as the
  // empty string. A new preset needs its own branch to be reachable from the tests.
  return std::unexpected(LlmError::invalid_input("no test provider " + provider));
}

std::expected<std::shared_ptr<llm::EmbeddingModel>, LlmError> embedding_model(
    const JsonValue& spec) {
  const std::string provider = text_member(spec, "provider").value_or("");
  auto transport = transport_of(spec);
  if (provider == "openai-embeddings") {
    // An absent member gives 0. The value call throws on JSON that is not an object, but a
    // provider name was already read from this spec, so it is one.
    const std::size_t dimensions = spec.value("dimensions", std::size_t{0});
    return std::make_shared<llm::OpenAiEmbeddingModel>(
        text_member(spec, "apiKey").value_or(""), text_member(spec, "baseUrl").value_or(""),
        text_member(spec, "model").value_or(""), dimensions, transport);
  }
  // Every other name goes to for_provider, the empty string of a missing provider included, and
  // its refusal is returned as it came.
  auto model = llm::OpenAiCompatEmbeddingModel::for_provider(provider, options_of(spec), transport);
  if (!model) return std::unexpected(std::move(model.error()));
  return std::shared_ptr<llm::EmbeddingModel>(std::move(*model));
}

Result<JsonValue> rejected(const LlmError& error) {
  return std::unexpected(node::errors::llm_error_to_napi(error));
}

// The parameters are taken by value so that they live in the coroutine's frame. The callback that
// starts it returns before the work is done, and references to its locals would dangle.
asio::awaitable<Result<JsonValue>> run_complete(JsonValue spec, llm::ModelRequest request) {
  // Building the model inside the coroutine is what turns a construction failure into a rejected
  // promise. The model then stays in the frame until the awaited call has ended.
  auto model = chat_model(spec);
  if (!model) co_return rejected(model.error());
  std::expected<llm::ModelResponse, LlmError> response =
      co_await (*model)->complete(std::move(request));
  if (!response) co_return rejected(response.error());
  co_return codec::to_value(*response);
}

asio::awaitable<Result<JsonValue>> run_stream(JsonValue spec, llm::ModelRequest request) {
  auto model = chat_model(spec);
  if (!model) co_return rejected(model.error());
  auto stream = co_await (*model)->stream(std::move(request));
  if (!stream) co_return rejected(stream.error());
  JsonValue items = JsonValue::array();
  // An item has three outcomes: an empty optional ends the stream, a value is a chunk, and an
  // error is a failure within the stream. An error is listed and reading goes on, so only the
  // empty optional leaves the loop.
  while (true) {
    std::optional<llm::CompletionStreamItem> item = co_await (*stream)->next();
    if (!item) break;
    if (*item)
      items.push_back({{"chunk", codec::to_value(**item)}});
    else
      items.push_back({{"error", item->error().message()}});
  }
  co_return JsonValue{{"items", std::move(items)}};
}

asio::awaitable<Result<JsonValue>> run_embed(JsonValue spec, std::vector<std::string> texts) {
  auto model = embedding_model(spec);
  if (!model) co_return rejected(model.error());
  std::expected<llm::EmbeddingResponse, LlmError> response =
      co_await (*model)->embed(std::move(texts));
  if (!response) co_return rejected(response.error());
  JsonValue out = {{"embeddings", response->embeddings}, {"model", response->model}};
  // Without usage the key is left out rather than set to null.
  if (response->usage) out["usage"] = codec::to_value(*response->usage);
  co_return out;
}

Result<llm::ModelRequest> cloud_model_request(napi_env env, napi_value value) {
  auto json = napi::from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  // JSON that does not describe a request is refused here as an invalid argument, before a future
  // exists, unlike the model errors, which reject the promise.
  auto request = llm::ModelRequest::deserialize(std::move(*json));
  if (!request)
    return std::unexpected(napi::Error(napi::Status::InvalidArg, request.error().message()));
  return std::move(*request);
}

// Run is a template argument because a Node-API callback is a plain function with no room for
// captured state. It fits coroutines that take a spec and a request and give JSON.
template <auto Run>
Result<napi_value> js_chat_call(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto spec = napi::from_napi<JsonValue>(env, call->args[0]);
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto request = cloud_model_request(env, call->args[1]);
  if (!request) return std::unexpected(std::move(request.error()));
  // Only C++ data goes into the coroutine. The napi_value handles belong to this callback and may
  // not be used once it has returned.
  return napi::execute_future<JsonValue>(env, Run(std::move(*spec), std::move(*request)));
}

Result<napi_value> js_cloud_embed(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto spec = napi::from_napi<JsonValue>(env, call->args[0]);
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto texts = napi::from_napi<JsonValue>(env, call->args[1]);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<std::string> list;
  // A value that is not an array counts as an empty list, so embed is then called with no texts.
  // An array with one member that is not a string fails the whole call before any request is made.
  for (const JsonValue& text : texts->is_array() ? *texts : JsonValue::array()) {
    if (!text.is_string())
      return std::unexpected(napi::Error(napi::Status::InvalidArg, "texts are strings"));
    list.push_back(text.get<std::string>());
  }
  return napi::execute_future<JsonValue>(env, run_embed(std::move(*spec), std::move(list)));
}

Result<napi_value> js_take_original_urls(napi_env env, napi_callback_info) {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(g_original_urls_mutex);
    // The swap takes the list and leaves it empty under one lock, so each URL is handed out once
    // and none added meanwhile is lost. Conversion to JavaScript happens after the lock is
    // released.
    urls.swap(g_original_urls);
  }
  return napi::to_napi(env, JsonValue(urls));
}

}  // namespace

void register_cloud_provider_exports() {
  napi::register_function_export("cloudComplete", napi::js_callback<js_chat_call<run_complete>>);
  napi::register_function_export("cloudStream", napi::js_callback<js_chat_call<run_stream>>);
  napi::register_function_export("cloudEmbed", napi::js_callback<js_cloud_embed>);
  napi::register_function_export("takeOriginalUrls", napi::js_callback<js_take_original_urls>);
}

}  // namespace vornek::test
