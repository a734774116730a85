/*
 * Lets JavaScript describe layers of behaviour around a completion model and put them all on in
 * one step. Cache and retry settings are held by small classes that copy them into a general
 * layer, and a stack collects layers, either from such objects or straight from settings. Applying
 * the stack wraps the model's provider in native caching and retrying models and answers a new
 * model object. The stack and the given model are left as they were, so one stack can serve
 * several models.
 */
#include "node/providers/middleware.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/try.hpp"
#include "llm/cached_model.hpp"
#include "llm/retry.hpp"
#include "llm/retry_model.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/cache_settings.hpp"
#include "node/providers/model.hpp"
#include "node/types/members.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;
using types::member_callback;

// Used when the constructor gets no config, or a config without a label.
constexpr std::string_view kMiddlewareDefaultLabel = "middleware";
constexpr std::string_view kApplyWithoutProvider =
    "MiddlewareStack.apply() cannot wrap a subclassed Model that has no concrete provider";

//! One layer: a retry policy, cache settings, or a label that changes nothing.
using MiddlewareKind = std::variant<llm::RetryConfig, CacheSettings, std::string>;

// The alternative held in `kind` decides both the label that JavaScript reads and what
// `middleware_wrap_layer` does with the layer.
struct JsMiddleware {
  static constexpr std::string_view kJsName = "Middleware";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::middleware::JsMiddleware";
  MiddlewareKind kind;
};

// Holds cache settings by value until `toMiddleware` copies them into a general layer; it cannot
// be passed to `layer` directly.
struct JsCacheMiddleware {
  static constexpr std::string_view kJsName = "CacheMiddleware";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::middleware::JsCacheMiddleware";
  CacheSettings config;
};

// The retry counterpart of the cache class, with the same way into a stack.
struct JsRetryMiddleware {
  static constexpr std::string_view kJsName = "RetryMiddleware";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::middleware::JsRetryMiddleware";
  llm::RetryConfig config;
};

// Only grows; every member runs on the JavaScript thread, so no lock is needed.
struct JsMiddlewareStack {
  static constexpr std::string_view kJsName = "MiddlewareStack";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::middleware::JsMiddlewareStack";
  // Kept in the order of the calls that added them. Repeats are not merged: two `withRetry` calls
  // leave two entries, and applying them nests one retry model in the other.
  std::vector<MiddlewareKind> entries;
};

// Clamps where a plain cast would wrap: 4294967296 becomes 4294967295 and not 0.
std::uint32_t middleware_saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The inner model wrapped by one layer. A labelled layer hands back the very same model.
std::shared_ptr<llm::CompletionModel> middleware_wrap_layer(const MiddlewareKind& kind,
                                                 std::shared_ptr<llm::CompletionModel> inner) {
  // Each wrapping branch gives up `inner` to the new model, so the caller must go on with the
  // returned pointer.
  if (const auto* retry = std::get_if<llm::RetryConfig>(&kind))
    return llm::RetryModel::create(std::move(inner), *retry);
  if (const auto* cache = std::get_if<CacheSettings>(&kind)) {
    return llm::CachedModel::create(std::move(inner), cache->ttl_seconds,
                                    static_cast<std::size_t>(cache->max_entries), cache->strategy);
  }
  return inner;
}

// Middleware

Result<napi_value> middleware_constructor(napi_env env, napi_callback_info info) {
  // `toMiddleware` creates instances through `instance_from_native`, which brings a finished
  // value; this early return keeps the label path from running for them.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsMiddleware, 1>(env, info)));
  std::string label(kMiddlewareDefaultLabel);
  // Starts from the default and replaces it only if a label was given: no config, null and `{}`
  // all leave "middleware", while `{label: "audit"}` gives "audit".
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, call->args[0]));
  if (!*absent) {
    napi::FieldReader read(env, call->args[0], "JsMiddlewareConfig");
    VORNEK_TRY_VALUE(given, read.optional<std::string>("label"));
    if (*given) label = std::move(**given);
  }
  // A layer built with `new` always holds the label alternative, so it never wraps anything; retry
  // and cache layers arise from `toMiddleware`.
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsMiddleware{MiddlewareKind(std::move(label))}));
  return nullptr;
}

// The text does not prove the kind: `new Middleware({label: "retry"})` also reads "retry", yet
// applying it changes nothing.
Result<napi_value> middleware_label(napi_env env, const JsMiddleware& self) {
  if (std::holds_alternative<llm::RetryConfig>(self.kind)) return napi::to_napi(env, std::string("retry"));
  if (std::holds_alternative<CacheSettings>(self.kind)) return napi::to_napi(env, std::string("cache"));
  // The other two alternatives are ruled out above, so this access cannot throw.
  return napi::to_napi(env, std::get<std::string>(self.kind));
}

// CacheMiddleware and RetryMiddleware

Result<napi_value> cache_middleware_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsCacheMiddleware, 1>(env, info)));
  // The same reader serves `withCache`, so both ways accept the same settings object.
  VORNEK_TRY_VALUE(config, read_cache_settings(env, call->args[0]));
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value, JsCacheMiddleware{*config}));
  return nullptr;
}

Result<napi_value> cache_middleware_ttl_seconds(napi_env env, const JsCacheMiddleware& self) {
  // Only the number shown to JavaScript is limited to 32 bits; the stored settings keep the full
  // value, and that is what reaches the cached model.
  return napi::to_napi(env, middleware_saturate_u32(self.config.ttl_seconds));
}

Result<napi_value> cache_middleware_to_middleware(napi_env env, const JsCacheMiddleware& self) {
  // Copies the settings, so each call answers a separate layer and this object can be converted
  // again.
  return napi::instance_from_native(env, JsMiddleware{MiddlewareKind(self.config)});
}

Result<napi_value> retry_middleware_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsRetryMiddleware, 1>(env, info)));
  // Shares its reader with `withRetry`, which keeps the two in step on how a missing or partial
  // config is treated.
  VORNEK_TRY_VALUE(config, types::read_retry_config_or_default(env, call->args[0]));
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value, JsRetryMiddleware{*config}));
  return nullptr;
}

Result<napi_value> retry_middleware_max_retries(napi_env env, const JsRetryMiddleware& self) {
  return napi::to_napi(env, self.config.max_retries);
}

Result<napi_value> retry_middleware_to_middleware(napi_env env, const JsRetryMiddleware& self) {
  // Copies the policy, just as the cache class does with its settings.
  return napi::instance_from_native(env, JsMiddleware{MiddlewareKind(self.config)});
}

// MiddlewareStack

// A stack member taking one argument: unwraps `this`, then Step(env, stack, argument).
template <auto Step>
Result<napi_value> stack_member(napi_env env, napi_callback_info info) {
  // `Step` is a template argument because a callback is a plain function pointer and can carry no
  // captured state. The receiver is unwrapped before the step runs, so a call on a wrong `this`
  // fails without looking at the argument.
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsMiddlewareStack>(env, call->this_value));
  return Step(env, **self, call->args[0]);
}

// The appending members answer this and not the stack, so calls cannot be chained:
// `stack.withRetry().withCache()` fails at the second call.
Result<napi_value> middleware_undefined(napi_env env) {
  napi_value out = nullptr;
  napi_status status = napi::sys::napi_get_undefined(env, &out);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Failed to get undefined"));
  return out;
}

// Each append converts first, so a failure leaves the stack as it was.
Result<napi_value> stack_layer(napi_env env, JsMiddlewareStack& self, napi_value value) {
  // Accepts a `Middleware` only; a cache or retry object must go through `toMiddleware` first.
  VORNEK_TRY_VALUE(layer, napi::unwrap<JsMiddleware>(env, value));
  // The layer is copied, so one middleware may be added twice or to several stacks, and the stack
  // does not need the JavaScript object to stay alive.
  self.entries.push_back((*layer)->kind);
  return middleware_undefined(env);
}

Result<napi_value> stack_with_cache(napi_env env, JsMiddlewareStack& self, napi_value value) {
  VORNEK_TRY_VALUE(config, read_cache_settings(env, value));
  // The type of the settings picks the variant alternative, so this entry becomes a cache layer.
  self.entries.emplace_back(*config);
  return middleware_undefined(env);
}

Result<napi_value> stack_with_retry(napi_env env, JsMiddlewareStack& self, napi_value value) {
  VORNEK_TRY_VALUE(config, types::read_retry_config_or_default(env, value));
  self.entries.emplace_back(*config);
  return middleware_undefined(env);
}

Result<napi_value> stack_apply(napi_env env, JsMiddlewareStack& self, napi_value value) {
  VORNEK_TRY_VALUE(model, napi::unwrap<JsModel>(env, value));
  // Checked before any layer is built, so such a model is refused even when the stack is empty.
  if (!(*model)->provider) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure, std::string(kApplyWithoutProvider)));
  }
  // Takes a share, so the given model keeps its own unwrapped provider. With the entries retry
  // then cache, the loop wraps the provider in the cache first and the retry around that, so a
  // call meets retry, then cache, then the provider. An empty stack yields a new model object over
  // the same provider.
  std::shared_ptr<llm::CompletionModel> current = (*model)->provider;
  // Wrapping from the last entry to the first leaves the first entry outermost.
  for (auto it = self.entries.rbegin(); it != self.entries.rend(); ++it)
    current = middleware_wrap_layer(*it, std::move(current));
  // A new model over the layers only: no subclass settings, no in-process model handle.
  return napi::instance_from_native(env, JsModel{std::nullopt, std::move(current), nullptr});
}

// Labelled layers count too, so the length can exceed the number of wrappers that `apply` creates.
Result<napi_value> stack_length(napi_env env, const JsMiddlewareStack& self) {
  return napi::to_napi(env, middleware_saturate_u32(self.entries.size()));
}

}  // namespace

// All four classes are declared before the first member block is committed, and each id is used
// for both steps so that the block lands on its own class.
void register_middleware_classes() {
  constexpr auto middleware = napi::class_id_of<JsMiddleware>();
  constexpr auto cache = napi::class_id_of<JsCacheMiddleware>();
  constexpr auto stack = napi::class_id_of<JsMiddlewareStack>();
  constexpr auto retry = napi::class_id_of<JsRetryMiddleware>();
  napi::declare_class(middleware, JsMiddleware::kJsName);
  napi::declare_class(cache, JsCacheMiddleware::kJsName);
  napi::declare_class(stack, JsMiddlewareStack::kJsName);
  napi::declare_class(retry, JsRetryMiddleware::kJsName);
  // Members in ascending byte order of their names.
  napi::ClassBlock(middleware, JsMiddleware::kJsName)
      .constructor(napi::js_callback<middleware_constructor>)
      .getter("label", member_callback<JsMiddleware, middleware_label>)
      .commit();
  napi::ClassBlock(cache, JsCacheMiddleware::kJsName)
      .constructor(napi::js_callback<cache_middleware_constructor>)
      .method("toMiddleware", member_callback<JsCacheMiddleware, cache_middleware_to_middleware>)
      .getter("ttlSeconds", member_callback<JsCacheMiddleware, cache_middleware_ttl_seconds>)
      .commit();
  // The constructor is sorted under its own name, hence after `apply`. Members with an argument go
  // through `stack_member`, while `length` takes none and uses the ordinary getter wrapper.
  napi::ClassBlock(stack, JsMiddlewareStack::kJsName)
      .method("apply", napi::js_callback<stack_member<stack_apply>>)
      .constructor(napi::js_callback<types::empty_constructor<JsMiddlewareStack>>)
      .method("layer", napi::js_callback<stack_member<stack_layer>>)
      .getter("length", member_callback<JsMiddlewareStack, stack_length>)
      .method("withCache", napi::js_callback<stack_member<stack_with_cache>>)
      .method("withRetry", napi::js_callback<stack_member<stack_with_retry>>)
      .commit();
  // `maxRetries` is answered unclamped, unlike `ttlSeconds` above, whose stored value may exceed
  // 32 bits.
  napi::ClassBlock(retry, JsRetryMiddleware::kJsName)
      .constructor(napi::js_callback<retry_middleware_constructor>)
      .getter("maxRetries", member_callback<JsRetryMiddleware, retry_middleware_max_retries>)
      .method("toMiddleware", member_callback<JsRetryMiddleware, retry_middleware_to_middleware>)
      .commit();
}

}  // namespace vornek::node::providers
