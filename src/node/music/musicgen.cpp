/*
 * Builds the JavaScript MusicGen class and its variant enumeration. Options are read into
 * `MusicGenOptions`, whose variant then selects the model id, and the same options make the
 * back-end held in a shared slot. The tables for parsing variants, exporting them and naming
 * models are separate, so a change to the variants must touch all three.
 */
#include "node/music/musicgen.hpp"

#include <array>
#include <optional>
#include <utility>

#include "audio/music/musicgen_backend.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::napi {

// Lets the field reader turn a string such as "medium" into the native variant. It must be visible
// before `read.optional<MusicGenVariant>` is used below.
template <>
struct StringEnum<audio::music::MusicGenVariant> {
  static constexpr std::string_view kName = "JsMusicgenVariant";
  static constexpr std::array<std::pair<std::string_view, audio::music::MusicGenVariant>, 3>
      kVariants{{{"small", audio::music::MusicGenVariant::Small},
                 {"medium", audio::music::MusicGenVariant::Medium},
                 {"large", audio::music::MusicGenVariant::Large}}};
};

}  // namespace vornek::napi

namespace vornek::node::music {

namespace {

using audio::music::MusicGenOptions;
using audio::music::MusicGenVariant;
using napi::Result;

// Pairs each exported member name with its string value. The values must equal the strings in
// `kVariants`, or a member of the exported object would not be accepted back as a `variant`
// option.
constexpr std::array<napi::EnumerationEntry, 3> kMusicgenVariantEntries = {{
    {"Small", "small"},
    {"Medium", "medium"},
    {"Large", "large"},
}};

// By the variant byte.
constexpr std::array<std::string_view, 3> kMusicgenModelIds = {"musicgen-small", "musicgen-medium",
                                                               "musicgen-large"};

Result<napi_value> js_musicgen_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_musicgen_options(env, call->args[0]));
  // Computed before the options are moved into the slot on the next line.
  std::string model_id = musicgen_model_id(*options);
  JsMusicgenBackend native{std::move(model_id), musicgen_slot(std::move(*options))};
  return napi::checked_factory_instance(*call, std::move(native), "create");
}

}  // namespace

Result<MusicGenOptions> read_musicgen_options(napi_env env, napi_value options) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, options));
  MusicGenOptions out;
  if (*none) return out;
  napi::FieldReader read(env, options, "JsMusicgenOptions");
  VORNEK_TRY_VALUE(variant, read.optional<MusicGenVariant>("variant"));
  VORNEK_TRY_VALUE(cache_dir, read.optional<std::string>("cacheDir"));
  VORNEK_TRY_VALUE(max_duration, read.optional<double>("maxDurationSeconds"));
  // An absent variant becomes `Small`, so `{}` gives the id "musicgen-small", while `{variant:
  // "large"}` gives "musicgen-large".
  out.variant = variant->value_or(MusicGenVariant::Small);
  out.cache_dir = std::move(*cache_dir);
  // Narrowed to a 32-bit float without a range check; an absent key leaves the struct's default.
  if (*max_duration) out.max_duration_seconds = static_cast<float>(**max_duration);
  return out;
}

std::string musicgen_model_id(const MusicGenOptions& options) {
  // The variant's numeric value is the index and is not bounds-checked, so the table must follow
  // the enumerators' values: value 2 picks "musicgen-large".
  return std::string(kMusicgenModelIds[static_cast<std::size_t>(options.variant)]);
}

MusicBackendSlot musicgen_slot(MusicGenOptions options) {
  return MusicBackendSlot::shared(audio::music::make_musicgen_backend(std::move(options)));
}

void declare_musicgen_class() {
  napi::declare_class<JsMusicgenBackend>();
}

void register_musicgen_variant_export() {
  // Only a callback is registered here; the enumeration object is built when that callback runs,
  // because making it needs an `env`.
  napi::register_module_export(std::nullopt, "JsMusicgenVariant", [](napi_env env) {
    return napi::enumeration_object(env, kMusicgenVariantEntries);
  });
}

void register_musicgen_members() {
  register_backend_members<JsMusicgenBackend>(napi::js_callback<js_musicgen_create>);
}

}  // namespace vornek::node::music
