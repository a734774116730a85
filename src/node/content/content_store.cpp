#include "node/content/content_store.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "common/secret_string.hpp"
#include "common/try.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/http/http_client_config.hpp"
#include "llm/stores/anthropic_files_store.hpp"
#include "llm/stores/content_store.hpp"
#include "llm/stores/fal_storage_store.hpp"
#include "llm/stores/gemini_files_store.hpp"
#include "llm/stores/in_memory_content_store.hpp"
#include "llm/stores/local_file_content_store.hpp"
#include "llm/stores/openai_files_store.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/secret_text.hpp"
#include "node/content/content_values.hpp"
#include "node/content/custom_store.hpp"
#include "node/content/js_byte_stream.hpp"
#include "node/errors/llm_error.hpp"

namespace vornek::node::content_area {
namespace {

using napi::Result;
using ContentStorePtr = std::shared_ptr<llm::ContentStore>;

// ---- Factories ----

// A constructed object has no store: the methods a subclass does not override reject.
Result<napi_value> content_store_js_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  auto wrapped = napi::wrap_constructed(env, call->this_value, JsContentStore{});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// The object the factory was called on (ContentStore or a subclass) over `store`.
template <std::size_t N>
Result<napi_value> store_instance(napi::CallInfo<N>& call, ContentStorePtr store,
                                  std::string_view factory) {
  return napi::factory_instance(call, JsContentStore{std::move(store)}, factory);
}

Result<napi_value> content_store_in_memory(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  return store_instance(*call, std::make_shared<llm::InMemoryContentStore>(), "inMemory");
}

Result<napi_value> content_store_local_file(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(root, napi::from_napi<std::string>(env, call->args[0]));
  auto store = llm::LocalFileContentStore::create(std::move(*root));
  if (!store) return std::unexpected(errors::llm_error_to_napi(store.error()));
  return store_instance(*call, std::move(*store), "localFile");
}

// The stores behind a provider's file service differ only in their defaults and constructor.
struct FileServiceFactory {
  std::string_view js_name;
  std::string_view default_base_url;
  ContentStorePtr (*build)(std::shared_ptr<llm::HttpClient> client, common::SecretString api_key,
                           std::string base_url);
};

constexpr FileServiceFactory kFalStorage{
    "falStorage", "https://rest.alpha.fal.ai",
    [](std::shared_ptr<llm::HttpClient> client, common::SecretString key,
       std::string base) -> ContentStorePtr {
      return std::make_shared<llm::FalStorageStore>(std::move(client), std::move(key),
                                                    std::move(base));
    }};

constexpr FileServiceFactory kGeminiFiles{
    "geminiFiles", llm::GeminiFilesStore::kDefaultBaseUrl,
    [](std::shared_ptr<llm::HttpClient> client, common::SecretString key,
       std::string base) -> ContentStorePtr {
      return std::make_shared<llm::GeminiFilesStore>(std::move(client), std::move(key),
                                                     std::move(base));
    }};

constexpr FileServiceFactory kOpenAiFiles{
    "openaiFiles", llm::OpenAiFilesStore::kDefaultBaseUrl,
    [](std::shared_ptr<llm::HttpClient> client, common::SecretString key,
       std::string base) -> ContentStorePtr {
      return std::make_shared<llm::OpenAiFilesStore>(std::move(client), std::move(key), "user_data",
                                                     std::move(base));
    }};

constexpr FileServiceFactory kAnthropicFiles{
    "anthropicFiles", llm::AnthropicFilesStore::kDefaultBaseUrl,
    [](std::shared_ptr<llm::HttpClient> client, common::SecretString key,
       std::string base) -> ContentStorePtr {
      return std::make_shared<llm::AnthropicFilesStore>(
          std::move(client), std::move(key), std::move(base),
          std::string(llm::AnthropicFilesStore::kDefaultBetaHeader));
    }};

// (apiKey, baseUrl?): the key is read as a secret, so that a key passed the wrong way (a Buffer
// of it) is named by its type in the error and never shown.
template <const FileServiceFactory& factory>
Result<napi_value> content_store_file_service(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(api_key, napi::from_napi<common::SecretString>(env, call->args[0]));
  VORNEK_TRY_VALUE(base_url, napi::from_napi<std::optional<std::string>>(env, call->args[1]));
  auto client = llm::DefaultHttpClient::from_config(llm::HttpClientConfig::provider_defaults());
  ContentStorePtr store = factory.build(std::move(client), std::move(*api_key),
                                        base_url->value_or(std::string(factory.default_base_url)));
  return store_instance(*call, std::move(store), factory.js_name);
}

// ---- Methods ----

napi::Error base_default_error(std::string_view method) {
  return napi::Error(napi::Status::GenericFailure,
                     fmt::format("ContentStore subclass must override `{}()` (called the "
                                 "base-class default)",
                                 method));
}

template <class T>
Result<T> store_error(const llm::LlmError& error) {
  return std::unexpected(errors::llm_error_to_napi(error));
}

runtime::Awaitable<Result<JsContentHandle>> store_put_task(ContentStorePtr store,
                                                           llm::ContentBody body,
                                                           llm::ContentHint hint) {
  if (!store) co_return std::unexpected(base_default_error("put"));
  auto putting = store->put(std::move(body), std::move(hint));
  auto handle = co_await std::move(putting);
  if (!handle) co_return store_error<JsContentHandle>(handle.error());
  co_return JsContentHandle{std::move(*handle)};
}

runtime::Awaitable<Result<napi::JsonValue>> store_resolve_task(ContentStorePtr store,
                                                               llm::ContentHandle handle) {
  if (!store) co_return std::unexpected(base_default_error("resolve"));
  auto resolving = store->resolve(std::move(handle));
  auto source = co_await std::move(resolving);
  if (!source) co_return store_error<napi::JsonValue>(source.error());
  auto json = source->to_json_value();
  if (!json) {
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    fmt::format("failed to serialize MediaSource: {}", json.error().message())));
  }
  co_return std::move(*json);
}

runtime::Awaitable<Result<napi::Buffer>> store_fetch_bytes_task(ContentStorePtr store,
                                                                llm::ContentHandle handle) {
  if (!store) co_return std::unexpected(base_default_error("fetchBytes"));
  auto fetching = store->fetch_bytes(std::move(handle));
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return store_error<napi::Buffer>(bytes.error());
  co_return napi::Buffer(std::move(*bytes));
}

runtime::Awaitable<Result<JsContentHandle>> store_metadata_task(ContentStorePtr store,
                                                                llm::ContentHandle handle) {
  if (!store) co_return std::unexpected(base_default_error("metadata"));
  std::string id = handle.id;
  auto asking = store->metadata(std::move(handle));
  auto metadata = co_await std::move(asking);
  if (!metadata) co_return store_error<JsContentHandle>(metadata.error());
  co_return JsContentHandle{llm::ContentHandle{.id = std::move(id),
                                               .kind = metadata->kind,
                                               .mime_type = std::move(metadata->mime_type),
                                               .byte_size = metadata->byte_size,
                                               .display_name = std::move(metadata->display_name)}};
}

runtime::Awaitable<Result<napi::Undefined>> store_delete_task(ContentStorePtr store,
                                                              llm::ContentHandle handle) {
  if (!store) co_return std::unexpected(base_default_error("delete"));
  auto removing = store->remove(std::move(handle));
  auto removed = co_await std::move(removing);
  if (!removed) co_return store_error<napi::Undefined>(removed.error());
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<JsContentStream>> store_fetch_stream_task(ContentStorePtr store,
                                                                    llm::ContentHandle handle) {
  auto fetching = store->fetch_stream(std::move(handle));
  auto stream = co_await std::move(fetching);
  if (!stream) co_return store_error<JsContentStream>(stream.error());
  co_return JsContentStream{std::move(*stream)};
}

Result<napi_value> content_store_put(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsContentStore, 2>(env, info)));
  VORNEK_TRY_VALUE(body, read_put_body(env, member->call.args[0]));
  VORNEK_TRY_VALUE(hint, read_put_options(env, member->call.args[1]));
  return napi::execute_future<JsContentHandle>(
      env, store_put_task(member->self->store, std::move(*body), std::move(*hint)),
      std::move(member->keep));
}

// The members taking one handle differ only in their task.
template <class Out>
using HandleTask = runtime::Awaitable<Result<Out>> (*)(ContentStorePtr, llm::ContentHandle);

template <class Out, HandleTask<Out> Task>
Result<napi_value> content_store_handle_member(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsContentStore, 1>(env, info)));
  VORNEK_TRY_VALUE(handle, napi::from_napi<JsContentHandle>(env, member->call.args[0]));
  return napi::execute_future<Out>(env, Task(member->self->store, std::move(handle->handle)),
                                   std::move(member->keep));
}

// No reference on `this`: the task holds its own share of the store, and the stream outlives
// the call anyway.
Result<napi_value> content_store_fetch_stream(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsContentStore>(env, call->this_value));
  VORNEK_TRY_VALUE(handle, napi::from_napi<JsContentHandle>(env, call->args[0]));
  if (!(*self)->store) return std::unexpected(base_default_error("fetchStream"));
  return napi::execute_future<JsContentStream>(
      env, store_fetch_stream_task((*self)->store, std::move(handle->handle)));
}

}  // namespace

Result<napi_value> wrap_content_store(napi_env env, std::shared_ptr<llm::ContentStore> store) {
  return napi::instance_from_native(env, JsContentStore{std::move(store)});
}

void register_content_store_class() {
  using napi::js_callback;
  napi::declare_class(napi::class_id_of<JsContentStore>(), JsContentStore::kJsName);
  napi::ClassBlock(napi::class_id_of<JsContentStore>(), JsContentStore::kJsName)
      .static_method("anthropicFiles", js_callback<content_store_file_service<kAnthropicFiles>>)
      .constructor(js_callback<content_store_js_constructor>)
      .static_method("custom", js_callback<content_store_custom>)
      .method("delete",
              js_callback<content_store_handle_member<napi::Undefined, store_delete_task>>)
      .static_method("falStorage", js_callback<content_store_file_service<kFalStorage>>)
      .method("fetchBytes",
              js_callback<content_store_handle_member<napi::Buffer, store_fetch_bytes_task>>)
      .method("fetchStream", js_callback<content_store_fetch_stream>)
      .static_method("geminiFiles", js_callback<content_store_file_service<kGeminiFiles>>)
      .static_method("inMemory", js_callback<content_store_in_memory>)
      .method("metadata",
              js_callback<content_store_handle_member<JsContentHandle, store_metadata_task>>)
      .static_method("openaiFiles", js_callback<content_store_file_service<kOpenAiFiles>>)
      .method("put", js_callback<content_store_put>)
      .method("resolve",
              js_callback<content_store_handle_member<napi::JsonValue, store_resolve_task>>)
      .commit();
  // The second block adds what came later.
  napi::ClassBlock(napi::class_id_of<JsContentStore>(), JsContentStore::kJsName)
      .static_method("localFile", js_callback<content_store_local_file>)
      .commit();
}

}  // namespace vornek::node::content_area
