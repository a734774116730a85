/*
 * Gives JavaScript access to the model price registry and to the fetching of published prices. The
 * synchronous callbacks convert their arguments, consult or change the registry and answer at
 * once; the fetching ones hand a coroutine to the task runtime, which delivers the outcome later.
 * An unknown model or a price it lacks gives an empty result in lookups and cost computations,
 * while a bad argument or a failed fetch is an error. None of this is reachable until
 * register_pricing_exports has run.
 */
#include "node/types/pricing.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/pricing_fetch.hpp"
#include "llm/pricing_registry.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

//! A model's prices as JavaScript sees them: a plain object of the present fields only.
struct JsModelPricing {
  llm::ModelPricing pricing;
};

}  // namespace
}  // namespace vornek::node::types

namespace vornek::napi {

// A specialization must be declared in a namespace that encloses its template, so the node::types
// block is closed before it and reopened after. It also has to stay ahead of the callbacks below,
// whose conversions to JavaScript would otherwise instantiate the primary template first.
template <>
struct ToNapiValue<node::types::JsModelPricing> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsModelPricing& value) {
    ResultObject out(env);
    // The two token prices are always written. A model with input 3, output 15 and no other price
    // becomes { inputPerMillion: 3, outputPerMillion: 15 }.
    out.required("inputPerMillion", value.pricing.input_per_million)
        .required("outputPerMillion", value.pricing.output_per_million);
    out.optional("perImage", value.pricing.per_image);
    out.optional("perSecond", value.pricing.per_second);
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::node::types {
namespace {

// Absence passes through as absence, so JavaScript can tell a model without known prices from one
// whose prices are zero.
std::optional<JsModelPricing> pricing_for_js(std::optional<llm::ModelPricing> pricing) {
  if (!pricing) return std::nullopt;
  return JsModelPricing{*pricing};
}

// A fetch failure is a plain error carrying the model error's text: no typed class, unlike
// model calls.
napi::Error pricing_fetch_error(const llm::LlmError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

// The model name must convert to a string before the registry is consulted; a name the registry
// does not hold is an empty result, not a failure.
Result<napi_value> js_lookup_pricing(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  return napi::to_napi(env, pricing_for_js(llm::lookup_pricing(*model)));
}

// Both token prices are needed: with either one missing nothing is stored and nothing fails.
Result<napi_value> js_register_pricing(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  napi::FieldReader read(env, call->args[1], "JsModelPricing");
  // All four prices are read before anything is stored, so a perSecond of the wrong type fails the
  // call and leaves the registry as it was, even when both token prices are good. The token prices
  // are read as optional because their absence is not an error here.
  auto input = read.optional<double>("inputPerMillion");
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = read.optional<double>("outputPerMillion");
  if (!output) return std::unexpected(std::move(output.error()));
  auto per_image = read.optional<double>("perImage");
  if (!per_image) return std::unexpected(std::move(per_image.error()));
  auto per_second = read.optional<double>("perSecond");
  if (!per_second) return std::unexpected(std::move(per_second.error()));
  // `*input` is the optional inside the result and `**input` the number, so this tests presence,
  // not value. An input of 0 with an output of 2 is stored; an input of 1 alone is not.
  if (*input && *output) {
    llm::register_pricing(*model, llm::ModelPricing{.input_per_million = **input,
                                                    .output_per_million = **output,
                                                    .per_image = *per_image,
                                                    .per_second = *per_second});
  }
  // The answer is the same whether or not prices were stored; a caller that needs to know has to
  // look the model up.
  return napi::to_napi(env, napi::Undefined{});
}

// Audio and video are priced alike: seconds × the per-second price.
Result<napi_value> js_compute_seconds_cost(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  auto seconds = napi::from_napi<double>(env, call->args[1]);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  // Stays empty when the model is unknown or has no per-second price, which keeps "no price" apart
  // from a cost of 0. Seconds may be fractional: 12.5 at 0.02 per second gives 0.25.
  std::optional<double> cost;
  if (auto pricing = llm::lookup_pricing(*model); pricing && pricing->per_second)
    cost = *seconds * *pricing->per_second;
  return napi::to_napi(env, cost);
}

Result<napi_value> js_compute_image_cost(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  // Images are counted in whole numbers, unlike seconds. Every 32-bit count fits a double exactly,
  // so the cast below loses nothing: 4 images at 0.25 give 1.
  auto count = napi::from_napi<std::uint32_t>(env, call->args[1]);
  if (!count) return std::unexpected(std::move(count.error()));
  std::optional<double> cost;
  if (auto pricing = llm::lookup_pricing(*model); pricing && pricing->per_image)
    cost = static_cast<double>(*count) * *pricing->per_image;
  return napi::to_napi(env, cost);
}

// The bodies of the fetching functions, run on the task runtime.

runtime::Awaitable<Result<std::uint32_t>> refresh_body(std::string url) {
  // `url` is a by-value parameter so that the coroutine frame owns it: the callback that started
  // the fetch has returned by the time a suspended fetch resumes. A reference or string view into
  // the callback's locals would dangle.
  auto registered = co_await llm::fetch_pricing_file(std::move(url));
  if (!registered) co_return std::unexpected(pricing_fetch_error(registered.error()));
  // Caps the count instead of letting the cast wrap: where size_t has 64 bits, 4294967296 would
  // turn into 0, but is reported as 4294967295.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  co_return static_cast<std::uint32_t>(*registered < kMax ? *registered : kMax);
}

// Owns both strings for the same reason as refresh_body. The fetched prices go through
// pricing_for_js, so they reach JavaScript in the same shape as those from a lookup.
runtime::Awaitable<Result<std::optional<JsModelPricing>>> fetch_one_body(std::string base,
                                                                         std::string model) {
  auto fetched = co_await llm::fetch_model_pricing(std::move(base), std::move(model));
  if (!fetched) co_return std::unexpected(pricing_fetch_error(fetched.error()));
  co_return pricing_for_js(*fetched);
}

// Common end of the three refresh callbacks, which differ only in where the URL comes from. The
// template argument is the type the coroutine yields on success and must match refresh_body.
Result<napi_value> start_refresh(napi_env env, std::string url) {
  return napi::execute_future<std::uint32_t>(env, refresh_body(std::move(url)));
}

// Common end of both single-model callbacks. Base and model are both strings, so exchanging them
// would compile unnoticed.
Result<napi_value> start_fetch_one(napi_env env, std::string base, std::string model) {
  return napi::execute_future<std::optional<JsModelPricing>>(
      env, fetch_one_body(std::move(base), std::move(model)));
}

Result<napi_value> js_refresh_default(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The constant is copied into a string of its own because the coroutine takes ownership of its
  // argument.
  return start_refresh(env, std::string(llm::kDefaultPricingUrl));
}

// The URL is required here: it is read as a plain string, with no fallback to the default document
// as in js_refresh_pricing.
Result<napi_value> js_refresh_default_with_url(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto url = napi::from_napi<std::string>(env, call->args[0]);
  if (!url) return std::unexpected(std::move(url.error()));
  return start_refresh(env, std::move(*url));
}

// undefined or null select the default document.
Result<napi_value> js_refresh_pricing(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto url = napi::from_napi<std::optional<std::string>>(env, call->args[0]);
  if (!url) return std::unexpected(std::move(url.error()));
  return start_refresh(env, std::move(*url).value_or(std::string(llm::kDefaultPricingUrl)));
}

Result<napi_value> js_fetch_one_default(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto model = napi::from_napi<std::string>(env, call->args[0]);
  if (!model) return std::unexpected(std::move(model.error()));
  // Only the model name comes from JavaScript; the base is fixed to the built-in one.
  return start_fetch_one(env, std::string(llm::kDefaultModelPricingUrlBase), std::move(*model));
}

Result<napi_value> js_fetch_one_default_with_url_base(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The base comes first and the model second. They are converted in that order, so when both are
  // wrong the base's error is the one reported.
  auto base = napi::from_napi<std::string>(env, call->args[0]);
  if (!base) return std::unexpected(std::move(base.error()));
  auto model = napi::from_napi<std::string>(env, call->args[1]);
  if (!model) return std::unexpected(std::move(model.error()));
  return start_fetch_one(env, std::move(*base), std::move(*model));
}

// Takes only the environment because it produces the value of an exported constant; there is no
// call whose arguments could be read.
Result<napi_value> default_pricing_url(napi_env env) {
  return napi::to_napi(env, llm::kDefaultPricingUrl);
}

Result<napi_value> default_model_pricing_url_base(napi_env env) {
  return napi::to_napi(env, llm::kDefaultModelPricingUrlBase);
}

}  // namespace

// Function exports go through js_callback, which adapts a callback returning a Result at compile
// time. The two URL constants register the functions that make their values directly.
void register_pricing_exports() {
  using napi::js_callback;
  napi::register_function_export("lookupPricing", js_callback<js_lookup_pricing>, "lookup_pricing");
  napi::register_function_export("refreshDefault", js_callback<js_refresh_default>,
                                 "refresh_default");
  napi::register_function_export("refreshPricing", js_callback<js_refresh_pricing>,
                                 "refresh_pricing");
  napi::register_function_export("registerPricing", js_callback<js_register_pricing>,
                                 "register_pricing");
  napi::register_function_export("fetchOneDefault", js_callback<js_fetch_one_default>,
                                 "fetch_one_default");
  // Two exports, two callbacks: one and the same computation.
  napi::register_function_export("computeAudioCost", js_callback<js_compute_seconds_cost>,
                                 "compute_audio_cost");
  napi::register_function_export("computeImageCost", js_callback<js_compute_image_cost>,
                                 "compute_image_cost");
  napi::register_function_export("computeVideoCost", js_callback<js_compute_seconds_cost>,
                                 "compute_video_cost");
  napi::register_module_export(std::nullopt, "DEFAULT_PRICING_URL", default_pricing_url);
  napi::register_function_export("refreshDefaultWithUrl", js_callback<js_refresh_default_with_url>,
                                 "refresh_default_with_url");
  napi::register_module_export(std::nullopt, "DEFAULT_MODEL_PRICING_URL_BASE",
                               default_model_pricing_url_base);
  napi::register_function_export("fetchOneDefaultWithUrlBase",
                                 js_callback<js_fetch_one_default_with_url_base>,
                                 "fetch_one_default_with_url_base");
}

}  // namespace vornek::node::types
