#include "node/model_cache/cache.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "model_cache/model_cache.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/object_wrap.hpp"
#include "node/controlplane/cache_error.hpp"
#include "node/model_cache/js_progress.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::model_cache_area {
namespace {

using napi::Result;
using vornek::model_cache::ModelCache;

// An instance made from `this` of the static call, so that a subclass's factory call gives an
// instance of the subclass; `factory` names the call in the failures.
template <std::size_t N>
Result<napi_value> model_cache_instance(napi::CallInfo<N>& call, ModelCache cache,
                                        std::string_view factory) {
  VORNEK_TRY_VALUE(fits,
                   napi::check_factory_receiver(call.env, call.this_value, JsModelCache::kJsName));
  return napi::factory_instance(
      call, JsModelCache{std::make_shared<const ModelCache>(std::move(cache))}, factory);
}

Result<napi_value> model_cache_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  auto cache = ModelCache::create();
  if (!cache) return std::unexpected(controlplane::cache_error_to_napi(cache.error()));
  return model_cache_instance(*call, std::move(*cache), "create");
}

// The root as given: nothing is appended, checked or created.
Result<napi_value> model_cache_with_dir(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(root, napi::from_napi<std::string>(env, call->args[0]));
  return model_cache_instance(*call, ModelCache::with_dir(std::move(*root)), "withDir");
}

Result<napi_value> model_cache_cache_dir(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelCache>(env, call->this_value));
  return napi::to_napi(env, (*self)->cache->cache_dir());
}

// One file-status query on the JavaScript thread: cheap enough not to be worth a promise.
Result<napi_value> model_cache_is_cached(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelCache>(env, call->this_value));
  VORNEK_TRY_VALUE(repo, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(file, napi::from_napi<std::string>(env, call->args[1]));
  return napi::to_napi(env, (*self)->cache->is_cached(*repo, *file));
}

// The progress goes with the native download's frame, so the threadsafe function is released
// when the download returns, before the promise settles.
runtime::Awaitable<Result<std::string>> model_cache_download_body(
    std::shared_ptr<const ModelCache> cache, std::string repo, std::string file,
    std::shared_ptr<vornek::model_cache::DownloadProgress> progress) {
  auto downloading = cache->download(std::move(repo), std::move(file), std::move(progress));
  auto path = co_await std::move(downloading);
  if (!path) co_return std::unexpected(controlplane::cache_error_to_napi(path.error()));
  co_return std::move(*path);
}

Result<napi_value> model_cache_download(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelCache>(env, call->this_value));
  std::shared_ptr<const ModelCache> cache = (*self)->cache;
  VORNEK_TRY_VALUE(repo, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(file, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(progress, download_progress_from_js(env, call->args[2]));
  return napi::execute_future<std::string>(
      env, model_cache_download_body(std::move(cache), std::move(*repo), std::move(*file),
                                     std::move(*progress)));
}

}  // namespace

void declare_model_cache_class() {
  napi::declare_class<JsModelCache>();
}

void register_model_cache_members() {
  using napi::js_callback;
  napi::class_block<JsModelCache>()
      .getter("cacheDir", js_callback<model_cache_cache_dir>)
      .static_method("create", js_callback<model_cache_create>)
      .method("download", js_callback<model_cache_download>)
      .method("isCached", js_callback<model_cache_is_cached>)
      .static_method("withDir", js_callback<model_cache_with_dir>)
      .commit();
}

}  // namespace vornek::node::model_cache_area
