#include "node/content/content_store.hpp"

#include "common/try.hpp"
#include "llm/stores/content_store.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "node/content/custom_store.hpp"

namespace vornek::node::content_area {
namespace {

using napi::Result;

Result<napi_value> not_built(napi_env, napi_callback_info) {
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "not built yet"));
}

// A constructed object has no store: the methods a subclass does not override reject.
Result<napi_value> content_store_js_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  auto wrapped = napi::wrap_constructed(env, call->this_value, JsContentStore{});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

}  // namespace

Result<napi_value> wrap_content_store(napi_env env, std::shared_ptr<llm::ContentStore> store) {
  return napi::instance_from_native(env, JsContentStore{std::move(store)});
}

void register_content_store_class() {
  using napi::js_callback;
  napi::declare_class(napi::class_id_of<JsContentStore>(), JsContentStore::kJsName);
  napi::ClassBlock(napi::class_id_of<JsContentStore>(), JsContentStore::kJsName)
      .static_method("anthropicFiles", js_callback<not_built>)
      .constructor(js_callback<content_store_js_constructor>)
      .static_method("custom", js_callback<content_store_custom>)
      .method("delete", js_callback<not_built>)
      .static_method("falStorage", js_callback<not_built>)
      .method("fetchBytes", js_callback<not_built>)
      .method("fetchStream", js_callback<not_built>)
      .static_method("geminiFiles", js_callback<not_built>)
      .static_method("inMemory", js_callback<not_built>)
      .method("metadata", js_callback<not_built>)
      .static_method("openaiFiles", js_callback<not_built>)
      .method("put", js_callback<not_built>)
      .method("resolve", js_callback<not_built>)
      .commit();
  // The second block adds what came later.
  napi::ClassBlock(napi::class_id_of<JsContentStore>(), JsContentStore::kJsName)
      .static_method("localFile", js_callback<not_built>)
      .commit();
}

}  // namespace vornek::node::content_area
