/*
 * Turns a JavaScript options object into a fixed set of image-generation settings and serves four
 * of them back. `create` runs in order: convert the fields, validate them, check the receiver,
 * wrap the result; a failure ends the call there, so an instance only ever holds settings that
 * passed. The instance shares constant options, which is why the getters take no lock and put in a
 * default at read time instead of storing it. Registration then binds these functions to the class
 * and exports the scheduler names as an object of their own.
 */
#include "node/providers/diffusion.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
// Helpers whose names the llama.cpp classes also use carry the prefix "diffusion_": the unity
// build compiles these files into one translation unit with theirs.
namespace {

using llm::diffusion::DiffusionOptions;
using llm::diffusion::DiffusionScheduler;
using napi::Result;
using types::member_callback;

// Fields in their fixed order; a missing or undefined field is absent, while null goes to the
// field's conversion and fails it (null is no number and no scheduler).
Result<DiffusionOptions> read_diffusion_options(napi_env env, napi_value value) {
  // Undefined and null both mean "no options": the result then has every field as constructed, and
  // the field reader is never built.
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  DiffusionOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, "JsDiffusionOptions");
  VORNEK_TRY_ASSIGN(options.model_id, read.optional<std::string>("modelId"));
  VORNEK_TRY_ASSIGN(options.device, read.optional<std::string>("device"));
  VORNEK_TRY_ASSIGN(options.width, read.optional<std::uint32_t>("width"));
  VORNEK_TRY_ASSIGN(options.height, read.optional<std::uint32_t>("height"));
  VORNEK_TRY_ASSIGN(options.num_inference_steps, read.optional<std::uint32_t>("numInferenceSteps"));
  // JavaScript numbers are doubles while the option is a 32-bit float, so this field is narrowed
  // by hand. The first `*` opens the result, the second the optional; an absent field leaves the
  // option unset.
  VORNEK_TRY_VALUE(guidance_scale, read.optional<double>("guidanceScale"));
  if (*guidance_scale) options.guidance_scale = static_cast<float>(**guidance_scale);
  // The text is converted through the `StringEnum` table in the header, so "eulerA" becomes
  // `Scheduler::EulerA`.
  VORNEK_TRY_VALUE(scheduler, read.optional<DiffusionScheduler>("scheduler"));
  if (*scheduler) options.scheduler = **scheduler;
  VORNEK_TRY_ASSIGN(options.cache_dir, read.optional<std::string>("cacheDir"));
  return options;
}

// Invalid options are thrown as a plain error with the diffusion error's text.
Result<napi_value> diffusion_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_diffusion_options(env, call->args[0]));
  // Validation comes before the receiver check: when both would fail, the caller sees the options
  // error.
  if (auto valid = llm::diffusion::validate(*options); !valid)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, valid.error().message()));
  VORNEK_TRY_VALUE(
      receiver, napi::check_factory_receiver(env, call->this_value, JsDiffusionProvider::kJsName));
  // The last use of the options: they move into a shared constant object, and no member can change
  // them afterwards.
  return napi::factory_instance(
      *call, JsDiffusionProvider{std::make_shared<const DiffusionOptions>(std::move(*options))},
      "create");
}

// An unset width reads as `kDefaultSize`, so a caller cannot tell it from a width set to that same
// number. Height falls back to the same constant.
Result<napi_value> diffusion_js_width(napi_env env, const JsDiffusionProvider& self) {
  return napi::to_napi(env, self.options->width.value_or(DiffusionOptions::kDefaultSize));
}
Result<napi_value> diffusion_js_height(napi_env env, const JsDiffusionProvider& self) {
  return napi::to_napi(env, self.options->height.value_or(DiffusionOptions::kDefaultSize));
}
Result<napi_value> diffusion_js_num_inference_steps(napi_env env, const JsDiffusionProvider& self) {
  return napi::to_napi(env,
                       self.options->num_inference_steps.value_or(DiffusionOptions::kDefaultSteps));
}
// The stored 32-bit float widened: 7.3 reads 7.300000190734863.
Result<napi_value> diffusion_js_guidance_scale(napi_env env, const JsDiffusionProvider& self) {
  return napi::to_napi(env, static_cast<double>(self.options->guidance_scale.value_or(
                                DiffusionOptions::kDefaultGuidanceScale)));
}

// Keys differ from their values: `EulerA` holds "eulerA".
constexpr std::array<napi::EnumerationEntry, 4> kSchedulers{{
    {"Euler", "euler"},
    {"EulerA", "eulerA"},
    {"Dpm", "dpm"},
    {"Ddim", "ddim"},
}};

// The values in `kSchedulers` must stay in step with `kVariants` in the header, which decides what
// `create` accepts. A scheduler added to one table alone would be either accepted but not listed,
// or listed but refused.
Result<napi_value> diffusion_scheduler_enumeration(napi_env env) {
  return napi::enumeration_object(env, kSchedulers);
}

}  // namespace

void register_diffusion_classes() {
  using T = JsDiffusionProvider;
  // The declaration and the member block must use the same class id and name, since that is what
  // ties the members to the class.
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("create", napi::js_callback<diffusion_js_create>)
      .getter("guidanceScale", member_callback<T, diffusion_js_guidance_scale>)
      .getter("height", member_callback<T, diffusion_js_height>)
      .getter("numInferenceSteps", member_callback<T, diffusion_js_num_inference_steps>)
      .getter("width", member_callback<T, diffusion_js_width>)
      .commit();
  napi::register_module_export(std::nullopt, "JsDiffusionScheduler",
                               diffusion_scheduler_enumeration);
}

}  // namespace vornek::node::providers
