#include "node/providers/capability_providers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/string_enum.hpp"
#include "node/providers/capability_config.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

//! One asynchronous method of a capability class. Its base form rejects: a subclass overrides it.
struct CapabilityMethod {
  std::string_view name;
  bool takes_request = true;  //!< `listVoices` takes nothing
};

//! A class of the family: the classes differ in nothing but these names.
struct CapabilityClass {
  std::string_view js_name;
  std::string_view native_path;
  std::array<CapabilityMethod, 4> methods;  //!< the first ones; unnamed entries fill the rest

  constexpr std::size_t method_count() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(methods, [](const CapabilityMethod& m) { return !m.name.empty(); }));
  }
};

constexpr CapabilityMethod kCloneVoice{"cloneVoice"};
constexpr CapabilityMethod kListVoices{"listVoices", false};
constexpr CapabilityMethod kDeleteVoice{"deleteVoice"};
constexpr CapabilityMethod kGenerateImage{"generateImage"};
constexpr CapabilityMethod kUpscaleImage{"upscaleImage"};

// In declaration order; the registration below refers to the rows by position.
constexpr std::array<CapabilityClass, 11> kCapabilityClasses{{
    {"VcProvider",
     "vornek_node::providers::capability_providers::JsVcProvider",
     {kCloneVoice, kListVoices, kDeleteVoice, {"convertVoice"}}},
    {"LLMProvider",
     "vornek_node::providers::capability_providers::JsLLMProvider",
     {{{"complete"}, {"stream"}}}},
    {"TTSProvider",
     "vornek_node::providers::capability_providers::JsTTSProvider",
     {{{"textToSpeech"}}}},
    {"ImageProvider",
     "vornek_node::providers::capability_providers::JsImageProvider",
     {kGenerateImage, kUpscaleImage}},
    {"MusicProvider",
     "vornek_node::providers::capability_providers::JsMusicProvider",
     {{{"generateMusic"}, {"generateSfx"}}}},
    {"VideoProvider",
     "vornek_node::providers::capability_providers::JsVideoProvider",
     {{{"textToVideo"}, {"imageToVideo"}}}},
    {"VoiceProvider",
     "vornek_node::providers::capability_providers::JsVoiceProvider",
     {kCloneVoice, kListVoices, kDeleteVoice}},
    {"ThreeDProvider",
     "vornek_node::providers::capability_providers::JsThreeDProvider",
     {{{"generate3d"}}}},
    {"ImageGenProvider",
     "vornek_node::providers::capability_providers::JsImageGenProvider",
     {kGenerateImage, kUpscaleImage}},
    {"EmbeddingProvider",
     "vornek_node::providers::capability_providers::JsEmbeddingProvider",
     {{{"embed"}}}},
    {"BackgroundRemovalProvider",
     "vornek_node::providers::capability_providers::JsBackgroundRemovalProvider",
     {{{"removeBackground"}}}},
}};

constexpr std::size_t kVcProvider = 0;
constexpr std::size_t kVoiceProvider = 6;
constexpr std::size_t kThreeDProvider = 7;
constexpr std::size_t kEmbeddingProvider = 9;
constexpr std::size_t kBackgroundRemovalProvider = 10;

// Keys and values at once; NUL-terminated, as the export's property names must be.
constexpr std::array<std::string_view, 11> kCapabilityKinds{
    "Llm",    "Tts",      "Stt",       "Music", "Vc",
    "ThreeD", "ImageGen", "Embedding", "Codec", "BackgroundRemoval",
    "Video"};

//! Who the provider is; set once by the constructor and only read afterwards, so it needs no
//! lock.
struct CapabilityProviderInfo {
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> memory_estimate_bytes;
};

//! The native value of every class of the family; one type per class, so each instance is
//! tagged with its own class and a method borrowed by another class is refused.
template <std::size_t C>
struct JsCapabilityProvider {
  static constexpr std::string_view kJsName = kCapabilityClasses[C].js_name;
  static constexpr std::string_view kNativePath = kCapabilityClasses[C].native_path;
  CapabilityProviderInfo info;
};

template <std::size_t C>
Result<napi_value> capability_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  using T = JsCapabilityProvider<C>;
  VORNEK_TRY_VALUE(call, types::read_constructor_call<T>(env, info));
  VORNEK_TRY_VALUE(config, CapabilityProviderConfig::from_napi_value(env, call->args[0]));
  CapabilityProviderInfo provider{std::move(config->provider_id), std::move(config->base_url),
                                  config->memory_estimate_bytes};
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, T{std::move(provider)}));
  return nullptr;
}

template <std::size_t C>
Result<napi_value> capability_provider_id(napi_env env, JsCapabilityProvider<C>& self) {
  return napi::to_napi(env, self.info.provider_id);
}

template <std::size_t C>
Result<napi_value> capability_base_url(napi_env env, JsCapabilityProvider<C>& self) {
  return napi::to_napi(env, self.info.base_url);
}

// The estimate is kept in 64 bits but answered as an unsigned 32-bit number, capped.
template <std::size_t C>
Result<napi_value> capability_memory_estimate(napi_env env, JsCapabilityProvider<C>& self) {
  std::optional<std::uint32_t> capped;
  if (auto bytes = self.info.memory_estimate_bytes) {
    capped = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*bytes, std::numeric_limits<std::uint32_t>::max()));
  }
  return napi::to_napi(env, capped);
}

runtime::Awaitable<Result<napi::JsonValue>> reject_not_overridden(std::string_view method) {
  co_return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                        fmt::format("subclass must override {}()", method)));
}

// The request is converted only to refuse what a subclass could not receive either (undefined,
// functions, symbols); the base rejects without reading it. The rejection comes from a task on
// the runtime, as a real provider's would.
template <std::size_t C, std::size_t M>
Result<napi_value> capability_method(napi_env env, napi_callback_info info) {
  constexpr CapabilityMethod method = kCapabilityClasses[C].methods[M];
  using T = JsCapabilityProvider<C>;
  constexpr std::size_t argument_count = method.takes_request ? 1 : 0;
  VORNEK_TRY_VALUE(call, (napi::begin_async_member<T, argument_count>(env, info)));
  if constexpr (method.takes_request) {
    VORNEK_TRY_VALUE(request, napi::from_napi<napi::JsonValue>(env, call->call.args[0]));
  }
  return napi::execute_future<napi::JsonValue>(env, reject_not_overridden(method.name),
                                               std::move(call->keep));
}

template <std::size_t C>
void declare_capability_class() {
  napi::declare_class(napi::class_id_of<JsCapabilityProvider<C>>(), kCapabilityClasses[C].js_name);
}

// The shared members and the class's methods, registered in ascending byte order of their names,
// so the methods fall among the shared members by name.
template <std::size_t C>
void commit_capability_block() {
  using T = JsCapabilityProvider<C>;
  napi::ClassBlock block(napi::class_id_of<T>(), kCapabilityClasses[C].js_name);
  block.sorted_at_commit()
      .constructor(napi::js_callback<capability_constructor<C>>)
      .getter("baseUrl", types::member_callback<T, capability_base_url<C>>)
      .getter("memoryEstimateBytes", types::member_callback<T, capability_memory_estimate<C>>)
      .getter("providerId", types::member_callback<T, capability_provider_id<C>>);
  [&]<std::size_t... M>(std::index_sequence<M...>) {
    ((M < kCapabilityClasses[C].method_count()
          ? void(block.method(kCapabilityClasses[C].methods[M].name,
                              napi::js_callback<capability_method<C, M>>))
          : void()),
     ...);
  }
  (std::make_index_sequence<kCapabilityClasses[C].methods.size()>{});
  block.commit();
}

template <std::size_t... C>
void declare_capability_classes(std::index_sequence<C...>) {
  (declare_capability_class<C>(), ...);
}

template <std::size_t First, std::size_t... C>
void commit_capability_blocks(std::index_sequence<C...>) {
  (commit_capability_block<First + C>(), ...);
}

Result<napi_value> capability_kind_enumeration(napi_env env) {
  return napi::enumeration_object(env, kCapabilityKinds);
}

}  // namespace

void register_capability_provider_classes() {
  declare_capability_classes(std::make_index_sequence<kEmbeddingProvider + 1>{});
  commit_capability_blocks<kVcProvider>(std::make_index_sequence<kVoiceProvider + 1>{});
  napi::register_module_export(std::nullopt, "CapabilityKind", capability_kind_enumeration);
  commit_capability_blocks<kThreeDProvider>(
      std::make_index_sequence<kEmbeddingProvider - kThreeDProvider + 1>{});
  declare_capability_class<kBackgroundRemovalProvider>();
  commit_capability_block<kBackgroundRemovalProvider>();
}

}  // namespace vornek::node::providers
