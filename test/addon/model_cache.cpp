// Exports that drive the model cache and the Hub client from JavaScript tests, against a fake
// Hub on 127.0.0.1. Settings come from the process's environment (HF_ENDPOINT, HF_TOKEN, HOME,
// VORNEK_CACHE_DIR, XDG_CACHE_HOME), so a test runs these in a child process it gave its own.
//
//   modelCacheDefaultRoot()              -> {root} or {error: {kind, message}}
//   modelCacheIsCached(root, repo, file) -> boolean
//   modelCacheDownload({root?, repo, file, progress?}) -> {path, progress?: [[downloaded,
//                                           total]]} or {error}; root absent: the default root
//   hubSettings({hfToken?, stagingDir?}) -> {endpoint, stagingDir, token: boolean, debug} or
//                                           {error: text}
//   hubModelInfo({repo, revision, hfToken?}) -> {status, headers, body: text} or {error: text}
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <mutex>

#include "llm/llm_error.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/model_cache.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using model_cache::CacheError;
using napi::Error;
using napi::JsonValue;

// nlohmann reads nested pairs that start with a string as objects, giving {"error": {"kind": ...,
// "message": ...}}. Callers return this as an ordinary value, so a test inspects a cache failure
// instead of catching it.
JsonValue cache_error_json(const CacheError& error) {
  return {{"error", {{"kind", std::string(error.kind_name())}, {"message", error.message()}}}};
}

// Keeps every report for the test to check the whole sequence.
class RecordedProgress final : public model_cache::DownloadProgress {
 public:
  // The lock lets reports arrive on another thread than the one that reads them. An unknown total
  // is written as null: 512 bytes of an unknown size become [512, null].
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(JsonValue::array({downloaded, total ? JsonValue(*total) : JsonValue()}));
  }
  // Returns a copy made while the lock is held, so later reports don't change what the caller got.
  JsonValue reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // Mutable because the const reports() has to lock it too.
  mutable std::mutex mutex_;
  // Set to an array from the start, so that a download without any report gives [] and not null.
  JsonValue reports_ = JsonValue::array();
};

// Lets an export be called without its options: undefined reads as an empty object. Other values,
// null included, go through the JSON conversion.
Result<JsonValue> options_of(napi_env env, napi_value value) {
  napi_valuetype type;
  // The order matters: `type` is only set once napi_typeof has succeeded.
  if (napi::sys::napi_typeof(env, value, &type) != napi_ok || type == napi_undefined) {
    return JsonValue::object();
  }
  return napi::from_napi<JsonValue>(env, value);
}

// More lenient than a typed read: a value that is not a string counts as absent, so {repo: 5}
// behaves like {}.
std::optional<std::string> text_option(const JsonValue& options, const char* key) {
  auto found = options.find(key);
  if (found == options.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<napi_value> js_model_cache_default_root(napi_env env, napi_callback_info) {
  auto cache = model_cache::ModelCache::create();
  // Returned as a value, not thrown, so that tests can compare the kind and message.
  if (!cache) return napi::to_napi(env, cache_error_json(cache.error()));
  return napi::to_napi(env, JsonValue{{"root", cache->cache_dir()}});
}

Result<napi_value> js_model_cache_is_cached(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  std::string texts[3];
  // Converted in argument order (root, repo, file), so the first one that is not a string decides
  // the error.
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = napi::from_napi<std::string>(env, call->args[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    texts[i] = std::move(*text);
  }
  const bool cached = model_cache::ModelCache::with_dir(texts[0]).is_cached(texts[1], texts[2]);
  return napi::to_napi(env, JsonValue(cached));
}

// A coroutine whose parameters are all taken by value: they live in its frame, while the callback
// that started it returns before the download ends. References to the callback's locals would
// dangle.
asio::awaitable<Result<JsonValue>> cache_download(model_cache::ModelCache cache, std::string repo,
                                                  std::string file,
                                                  std::shared_ptr<RecordedProgress> progress) {
  // `progress` is copied here, not moved, because it is read again after the await.
  auto downloading = cache.download(std::move(repo), std::move(file), progress);
  std::expected<std::string, CacheError> path = co_await std::move(downloading);
  // A failed download also completes with a value, {error}, and the reports gathered until then
  // are left out.
  if (!path) co_return cache_error_json(path.error());
  JsonValue out = {{"path", *path}};
  // The key is there only when the caller asked for progress, so a missing key and an empty list
  // mean different things.
  if (progress) out["progress"] = progress->reports();
  co_return out;
}

Result<napi_value> js_model_cache_download(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto options = options_of(env, call->args[0]);
  if (!options) return std::unexpected(std::move(options.error()));
  // Starts empty because the two branches make the cache in different ways; each one either fills
  // it or returns, so it is set when the download starts.
  std::optional<model_cache::ModelCache> cache;
  if (auto root = text_option(*options, "root")) {
    cache = model_cache::ModelCache::with_dir(std::move(*root));
  } else {
    auto made = model_cache::ModelCache::create();
    // Comes back directly from this call, before any asynchronous work is started, in the same
    // shape as a failed download.
    if (!made) return napi::to_napi(env, cache_error_json(made.error()));
    cache = std::move(*made);
  }
  std::shared_ptr<RecordedProgress> progress;
  // Must be a real boolean: value() throws on another type instead of treating it as true. Without
  // it the pointer stays null, which cache_download tests before it reads reports.
  if (options->value("progress", false)) progress = std::make_shared<RecordedProgress>();
  // A missing repo or file is passed on as empty text, so the cache and not this export decides
  // what to do with it.
  return napi::execute_future<JsonValue>(
      env, cache_download(std::move(*cache), text_option(*options, "repo").value_or(""),
                          text_option(*options, "file").value_or(""), std::move(progress)));
}

// Shared by both Hub exports. Reading the settings and creating the client can each fail, and
// either failure comes back as plain text for the {error: text} form. Options that are absent stay
// empty in the overrides.
std::expected<model_cache::HubClient, std::string> client_of(const JsonValue& options) {
  model_cache::HubOverrides overrides{.hf_token = text_option(options, "hfToken"),
                                      .staging_dir = text_option(options, "stagingDir")};
  auto settings = model_cache::hub_settings_from_environment(overrides);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return model_cache::HubClient::create(std::move(*settings));
}

Result<napi_value> js_hub_settings(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto options = options_of(env, call->args[0]);
  if (!options) return std::unexpected(std::move(options.error()));
  auto client = client_of(*options);
  if (!client) return napi::to_napi(env, JsonValue{{"error", client.error()}});
  // Refers into `client`, which must stay alive until the result below is built.
  const model_cache::HubSettings& settings = client->settings();
  // The token is shown only as present or not, so the `token` field never holds its text.
  return napi::to_napi(env, JsonValue{{"endpoint", settings.endpoint},
                                      {"stagingDir", settings.staging_dir},
                                      {"token", settings.token.has_value()},
                                      {"debug", client->debug_string()}});
}

// Takes the client by value, as cache_download does its cache, so that it lives in the coroutine's
// frame while the request is pending.
asio::awaitable<Result<JsonValue>> hub_model_info(model_cache::HubClient client, std::string repo,
                                                  std::string revision) {
  auto asking = client.model_info(std::move(repo), std::move(revision));
  std::expected<llm::HttpResponse, llm::LlmError> response = co_await std::move(asking);
  if (!response) co_return JsonValue{{"error", response.error().message()}};
  // An array of [name, value] pairs, not an object, in which a repeated header name would keep
  // only one value.
  JsonValue headers = JsonValue::array();
  for (const auto& [name, value] : response->headers) {
    headers.push_back(JsonValue::array({name, value}));
  }
  // The body's bytes are copied into a string unparsed, so a test sees the reply as text even when
  // it is JSON.
  co_return JsonValue{{"status", response->status},
                      {"headers", std::move(headers)},
                      {"body", std::string(response->body.begin(), response->body.end())}};
}

Result<napi_value> js_hub_model_info(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto options = options_of(env, call->args[0]);
  if (!options) return std::unexpected(std::move(options.error()));
  auto client = client_of(*options);
  // Bad settings are answered here, before any request is started.
  if (!client) return napi::to_napi(env, JsonValue{{"error", client.error()}});
  // Without a revision the request asks for "main"; a missing repo becomes empty text.
  return napi::execute_future<JsonValue>(
      env, hub_model_info(std::move(*client), text_option(*options, "repo").value_or(""),
                          text_option(*options, "revision").value_or("main")));
}

}  // namespace

void register_model_cache_exports() {
  napi::register_function_export("modelCacheDefaultRoot",
                                 napi::js_callback<js_model_cache_default_root>);
  napi::register_function_export("modelCacheIsCached", napi::js_callback<js_model_cache_is_cached>);
  napi::register_function_export("modelCacheDownload", napi::js_callback<js_model_cache_download>);
  napi::register_function_export("hubSettings", napi::js_callback<js_hub_settings>);
  napi::register_function_export("hubModelInfo", napi::js_callback<js_hub_model_info>);
}

}  // namespace vornek::test
