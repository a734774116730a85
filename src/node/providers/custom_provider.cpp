#include "node/providers/custom_provider.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/providers/custom_provider.hpp"
#include "llm/providers/openai_compat.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/guarded_call.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/api_protocol.hpp"
#include "node/providers/custom_host.hpp"
#include "node/providers/custom_media.hpp"
#include "node/providers/custom_media_driver.hpp"
#include "node/types/members.hpp"
#include "node/types/openai_compat_config.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// `options.providerId`, which must be a string; any failure says so, with its cause in
// parentheses.
Result<std::string> read_provider_id(napi_env env, napi_value options) {
  auto value = napi::Object(env, options).get_named_property("providerId", napi::ValueType::String);
  Result<std::string> id = value ? napi::from_napi<std::string>(env, *value)
                                 : Result<std::string>(std::unexpected(std::move(value.error())));
  if (id) return id;
  // Reading a key of undefined or null leaves JavaScript's TypeError behind: this error replaces
  // it.
  napi::clear_pending_exception(env);
  return std::unexpected(
      napi::Error(napi::Status::GenericFailure,
                  "CustomProvider: `options.providerId` is required and must be a string (" +
                      id.error().display_text() + ")"));
}

// The configuration of an `ApiProtocol` of kind "openai" given as `options.protocol`, copied.
// Anything else there (nothing, a protocol of kind "custom", another value, a failed read) is
// no protocol at all, and no error.
std::optional<llm::OpenAiCompatConfig> read_protocol(napi_env env, napi_value options) {
  napi_value value = nullptr;
  if (napi::sys::napi_get_named_property(env, options, "protocol", &value) != napi_ok) {
    napi::clear_pending_exception(env);
    return std::nullopt;
  }
  if (!napi::is_instance_of_registered(env, value, JsApiProtocol::kJsName)) return std::nullopt;
  auto protocol = napi::unwrap<JsApiProtocol>(env, value);
  if (!protocol || !(*protocol)->openai) return std::nullopt;
  return *(*protocol)->openai;
}

// The constructor binds the methods a subclass defines (none for a plain instance: the search
// stops below `CustomProvider.prototype`, whose members are the native ones). The instance is
// held weakly by its own methods' host, so that it stays collectable.
Result<napi_value> custom_provider_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsCustomProvider, 2>(env, info)));
  VORNEK_TRY_VALUE(provider_id, read_provider_id(env, call->args[0]));
  std::optional<llm::OpenAiCompatConfig> protocol = read_protocol(env, call->args[0]);
  VORNEK_TRY_VALUE(
      host, bind_js_methods(std::move(*provider_id), env, call->this_value, HostReceiver::Weak));
  auto provider = llm::CustomProvider::create(std::move(*host), {}, std::move(protocol));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsCustomProvider{std::move(provider)}));
  return nullptr;
}

Result<napi_value> custom_provider_id(napi_env env, const JsCustomProvider& self) {
  return napi::to_napi(env, self.inner->provider_id());
}

// A preset's instance, made through the class it was called on (a subclass gets its own kind,
// whose constructor then builds nothing).
template <std::size_t N>
Result<napi_value> preset_instance(napi::CallInfo<N>& call,
                                   std::shared_ptr<llm::CustomProvider> provider,
                                   std::string_view static_name) {
  VORNEK_TRY_VALUE(
      receiver, napi::check_factory_receiver(call.env, call.this_value, JsCustomProvider::kJsName));
  return napi::factory_instance(call, JsCustomProvider{std::move(provider)}, static_name);
}

using LocalServerPreset = std::shared_ptr<llm::CustomProvider> (*)(std::string_view, std::uint16_t,
                                                                   std::string);

// ollama and lmStudio: (model, host, port); host and port default when undefined or null.
template <LocalServerPreset Make, std::uint16_t kDefaultPort>
Result<napi_value> local_server_preset(napi_env env, napi_callback_info info,
                                       std::string_view static_name) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(model, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(host, napi::from_napi<std::optional<std::string>>(env, call->args[1]));
  VORNEK_TRY_VALUE(port, napi::from_napi<std::optional<std::uint16_t>>(env, call->args[2]));
  auto provider =
      Make(host->value_or("localhost"), port->value_or(kDefaultPort), std::move(*model));
  return preset_instance(*call, std::move(provider), static_name);
}

Result<napi_value> custom_provider_ollama(napi_env env, napi_callback_info info) {
  return local_server_preset<&llm::CustomProvider::ollama, 11434>(env, info, "ollama");
}

Result<napi_value> custom_provider_lm_studio(napi_env env, napi_callback_info info) {
  return local_server_preset<&llm::CustomProvider::lm_studio, 1234>(env, info, "lmStudio");
}

Result<napi_value> custom_provider_openai_compat(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(provider_id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(config, types::JsOpenAiCompatConfig::from_napi_value(env, call->args[1]));
  auto provider = llm::CustomProvider::openai_compatible(std::move(*provider_id),
                                                         std::move(*config).into_config());
  return preset_instance(*call, std::move(provider), "openaiCompat");
}

}  // namespace

void register_custom_provider_class() {
  constexpr auto id = napi::class_id_of<JsCustomProvider>();
  constexpr auto kName = JsCustomProvider::kJsName;
  napi::declare_class(id, kName);
  // The media members fall among the class's own by name.
  napi::ClassBlock block(id, kName);
  block.sorted_at_commit()
      .finished_by(&install_custom_media_driver)
      .constructor(napi::js_callback<custom_provider_constructor>)
      .static_method("lmStudio", napi::js_callback<custom_provider_lm_studio>)
      .static_method("ollama", napi::js_callback<custom_provider_ollama>)
      .static_method("openaiCompat", napi::js_callback<custom_provider_openai_compat>)
      .getter("providerId", types::member_callback<JsCustomProvider, custom_provider_id>);
  for (const CustomMediaMember& media : custom_media_members())
    block.method(media.js_name, media.callback);
  block.commit();
}

}  // namespace vornek::node::providers
