// New models around the providers of existing ones. The models decorated are left as they were;
// their providers are shared, never copied, and each call builds a decorator of its own (two
// `withCache` calls never share a store).
#include <memory>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/cached_model.hpp"
#include "llm/completion_model.hpp"
#include "llm/fallback_model.hpp"
#include "llm/retry_model.hpp"
#include "napi/object_wrap.hpp"
#include "node/providers/cache_settings.hpp"
#include "node/providers/model.hpp"
#include "node/providers/model_list.hpp"
#include "node/providers/model_members.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::providers {
namespace {

napi::Error model_decorator_unsupported(std::string_view member) {
  return napi::Error(napi::Status::GenericFailure,
                     std::string(member) + "() is not supported on subclassed Model instances");
}

}  // namespace

napi::Result<napi_value> model_with_cache(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModel>(env, call->this_value));
  VORNEK_TRY_VALUE(settings, read_cache_settings(env, call->args[0]));
  const JsModel& model = **self;
  if (!model.provider) return std::unexpected(model_decorator_unsupported("withCache"));
  auto cached = llm::CachedModel::create(model.provider, settings->ttl_seconds,
                                         static_cast<std::size_t>(settings->max_entries),
                                         settings->strategy);
  return napi::instance_from_native(env, JsModel{std::nullopt, std::move(cached),
                                                 model.local_model});
}

napi::Result<napi_value> model_with_retry(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModel>(env, call->this_value));
  VORNEK_TRY_VALUE(config, types::read_retry_config_or_default(env, call->args[0]));
  const JsModel& model = **self;
  if (!model.provider) return std::unexpected(model_decorator_unsupported("withRetry"));
  auto retrying = llm::RetryModel::create(model.provider, *config);
  return napi::instance_from_native(env, JsModel{std::nullopt, std::move(retrying),
                                                 model.local_model});
}

napi::Result<napi_value> model_with_fallback(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(list, read_model_list(env, call->args[0]));
  if (list->empty()) {
    return std::unexpected(
        napi::Error(napi::Status::InvalidArg, "withFallback requires at least one model"));
  }
  std::vector<std::shared_ptr<llm::CompletionModel>> providers;
  providers.reserve(list->size());
  for (const JsModel* model : *list) {
    if (!model->provider) return std::unexpected(model_decorator_unsupported("withFallback"));
    providers.push_back(model->provider);
  }
  // Made from the class the static call was made on, so a subclass gets its own instance; an
  // in-process model's handle never passes through a fallback.
  // A static member called detached has no class to make: the failure names the member.
  return napi::factory_instance(
      *call, JsModel{std::nullopt, llm::FallbackModel::create(std::move(providers)), nullptr},
      "withFallback");
}

}  // namespace vornek::node::providers
