/*
 * Gives JavaScript three classes that wrap the providers behind `Model` objects in a native
 * decorator which retries, caches or falls back. A constructor runs the class's own build
 * function, which checks the arguments and creates the decorator, and stores the result as the
 * instance's native value. Completions and streams then share one call path that fetches the
 * decorator from `this`, and `toModel` wraps that decorator again. These members are templates
 * over the class type, so a class brings only a struct with its names and a build function.
 * Registration declares the classes before it commits their members.
 */
#include "node/providers/decorator_classes.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/cached_model.hpp"
#include "llm/fallback_model.hpp"
#include "llm/retry_model.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/cache_settings.hpp"
#include "node/providers/model.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/model_list.hpp"
#include "node/types/members.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;
using Provider = std::shared_ptr<llm::CompletionModel>;

// Each class differs from the others only in its names and in how its constructor builds the
// decorator from its arguments.

struct JsRetryModel {
  static constexpr std::string_view kJsName = "RetryModel";
  static constexpr std::string_view kNativePath = "vornek_node::providers::wrappers::JsRetryModel";
  // Set once by the constructor and not replaced afterwards by any member here. Calls and the
  // models made by `toModel` take shares of it, so it can outlive this object.
  Provider decorator;
};

struct JsCachedModel {
  static constexpr std::string_view kJsName = "CachedModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::wrappers::JsCachedModel";
  Provider decorator;
};

struct JsFallbackModel {
  static constexpr std::string_view kJsName = "FallbackModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::wrappers::JsFallbackModel";
  Provider decorator;
};

// The message starts with the JavaScript name of the class being built, so `new RetryModel(m)` on
// a model without a provider fails with "RetryModel cannot wrap a subclassed Model ...".
template <class T>
napi::Error wrapper_without_provider() {
  return napi::Error(
      napi::Status::GenericFailure,
      fmt::format("{} cannot wrap a subclassed Model that has no concrete provider", T::kJsName));
}

// The provider of a single `Model` argument, refused when it has none.
template <class T>
Result<Provider> wrapper_provider_of(const JsModel& model) {
  if (!model.provider) return std::unexpected(wrapper_without_provider<T>());
  // Returns another share of the provider: the original `Model` stays usable, and the decorator
  // keeps the provider alive once that model is collected.
  return model.provider;
}

// The argument is checked to be a `Model` first, then the settings are read, then the provider.
Result<Provider> build_retry_decorator(napi_env env, const napi::CallInfo<2>& call) {
  VORNEK_TRY_VALUE(model, napi::unwrap<JsModel>(env, call.args[0]));
  VORNEK_TRY_VALUE(config, types::read_retry_config_or_default(env, call.args[1]));
  VORNEK_TRY_VALUE(inner, wrapper_provider_of<JsRetryModel>(**model));
  return llm::RetryModel::create(std::move(*inner), *config);
}

// Follows the same order as the retry builder, so when both the settings and the provider are bad,
// the caller sees the settings error.
Result<Provider> build_cache_decorator(napi_env env, const napi::CallInfo<2>& call) {
  VORNEK_TRY_VALUE(model, napi::unwrap<JsModel>(env, call.args[0]));
  VORNEK_TRY_VALUE(settings, read_cache_settings(env, call.args[1]));
  VORNEK_TRY_VALUE(inner, wrapper_provider_of<JsCachedModel>(**model));
  // Each object gets a store of its own.
  return llm::CachedModel::create(std::move(*inner), settings->ttl_seconds,
                                  static_cast<std::size_t>(settings->max_entries),
                                  settings->strategy);
}

Result<Provider> build_fallback_decorator(napi_env env, const napi::CallInfo<2>& call) {
  VORNEK_TRY_VALUE(models, read_model_list(env, call.args[0]));
  // Checked before any provider is looked at, so an empty list gets its own InvalidArg error and a
  // decorator over no providers is never created.
  if (models->empty()) {
    return std::unexpected(
        napi::Error(napi::Status::InvalidArg, "FallbackModel requires at least one model"));
  }
  std::vector<Provider> providers;
  providers.reserve(models->size());
  // List order is kept in `providers`. One model without a provider fails the whole construction:
  // with three models and the second lacking one, the first share is dropped and no decorator is
  // made.
  for (const JsModel* model : *models) {
    VORNEK_TRY_VALUE(provider, wrapper_provider_of<JsFallbackModel>(*model));
    providers.push_back(std::move(*provider));
  }
  return llm::FallbackModel::create(std::move(providers));
}

// One constructor body serves the three classes; `Build` is the only step that differs. Nothing is
// attached to `this` until `Build` has succeeded, so a refused argument leaves no native value
// behind.
template <class T, auto Build>
Result<napi_value> wrapper_constructor(napi_env env, napi_callback_info info) {
  // When native code is creating the instance, that code supplies the native value itself, so the
  // arguments must not be read or checked here.
  if (napi::constructing_from_native()) return nullptr;
  // Two arguments are read for each class, although the fallback builder uses only the first.
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<T, 2>(env, info)));
  VORNEK_TRY_VALUE(decorator, Build(env, *call));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, T{std::move(*decorator)}));
  return nullptr;
}

// Handed to the call path as a function pointer. It returns a share of the decorator and not a
// reference into the instance, so the caller's use of it doesn't depend on the object surviving.
template <class T>
Result<Provider> wrapper_provider_of_this(napi_env env, napi_value self) {
  VORNEK_TRY_VALUE(native, napi::unwrap_this<T>(env, self));
  return (*native)->decorator;
}

// `Call` is fixed at compile time, so each of the four call members is its own callback with no
// dispatch on a name at run time.
template <class T, ModelCall Call>
Result<napi_value> wrapper_call(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, Call, &wrapper_provider_of_this<T>);
}

// Asks the decorator itself for the id, so what is reported is whatever the decorator answers for
// the providers it wraps.
template <class T>
Result<napi_value> wrapper_model_id(napi_env env, const T& self) {
  return napi::to_napi(env, self.decorator->model_id());
}

// A new `Model` on every call, all over this object's one decorator (and so one cache store).
template <class T>
Result<napi_value> wrapper_to_model(napi_env env, const T& self) {
  return napi::instance_from_native(env, JsModel{std::nullopt, self.decorator, nullptr});
}

// Commits the same member names for each class. A new member has to be inserted at its sorted
// place: "complete", for example, comes before "constructor" because 'm' sorts before 'n'.
template <class T, auto Build>
void commit_wrapper_block() {
  using types::member_callback;
  // Members in ascending byte order of their names.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .method("complete", napi::js_callback<wrapper_call<T, ModelCall::Complete>>)
      .method("completeWithOptions",
              napi::js_callback<wrapper_call<T, ModelCall::CompleteWithOptions>>)
      .constructor(napi::js_callback<wrapper_constructor<T, Build>>)
      .getter("modelId", member_callback<T, wrapper_model_id<T>>)
      .method("stream", napi::js_callback<wrapper_call<T, ModelCall::Stream>>)
      .method("streamWithOptions", napi::js_callback<wrapper_call<T, ModelCall::StreamWithOptions>>)
      .method("toModel", member_callback<T, wrapper_to_model<T>>)
      .commit();
}

}  // namespace

// A class has to appear in both halves, once to be declared and once to have its members and
// constructor committed.
void register_wrapper_model_classes() {
  napi::declare_class(napi::class_id_of<JsRetryModel>(), JsRetryModel::kJsName);
  napi::declare_class(napi::class_id_of<JsCachedModel>(), JsCachedModel::kJsName);
  napi::declare_class(napi::class_id_of<JsFallbackModel>(), JsFallbackModel::kJsName);
  commit_wrapper_block<JsRetryModel, build_retry_decorator>();
  commit_wrapper_block<JsCachedModel, build_cache_decorator>();
  commit_wrapper_block<JsFallbackModel, build_fallback_decorator>();
}

}  // namespace vornek::node::providers
