/*
 * Builds the JavaScript chat provider classes from one compile-time table, a row for each class. A
 * row's index is the template argument of everything made for it, so each class gets its own
 * native type and its own callbacks. At load time, each register function picks a group, and that
 * group's rows are declared and committed one after another. At run time, `create` reads the
 * options by the row's kind, builds the provider and wraps it in an instance. Later calls on that
 * instance take the provider out of `this` and forward to it. Errors travel as `Result` values up
 * to the callback wrapper.
 */
#include "node/providers/chat_provider_classes.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "llm/completion_model.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/openai.hpp"
#include "llm/providers/openai_compat.hpp"
#include "llm/providers/openai_presets.hpp"
#include "llm/providers/openai_tts.hpp"
#include "llm/providers/provider_options.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/audio_result.hpp"
#include "node/providers/embedding_model_classes.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/provider_options.hpp"
#include "node/providers/vendor_providers.hpp"
#include "node/types/media_values.hpp"
#include "node/types/openai_compat_config.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;
using ChatProvider = std::shared_ptr<llm::CompletionModel>;

// How `create` reads its argument and which constructor builds the provider from it.
enum class ChatOptionsKind : std::uint8_t { Provider, Azure, Bedrock, OpenAiCompat };

// The members a class has beyond `create`, the four calls and `modelId`.
enum class ChatExtra : std::uint8_t { None, TextToSpeech, EmbeddingModel };

// Where the class falls in the providers area's load order.
enum class ChatGroup : std::uint8_t {
  // The order of these enumerators decides nothing: the order between groups is that of the calls
  // to the register functions, and inside a group it is that of the table rows. A new enumerator
  // needs a register function of its own, or its rows never become classes.
  OpenRouterPerplexity,
  OpenAiCompat,
  Xai,
  GroqAzure,
  Cohere,
  Vendors,
  Together,
  Anthropic,
  Fireworks,
};

// Everything about a class that differs from its siblings and is known at compile time. The row's
// position is the class's identity in the templates below, so code must refer to a row by index
// and not by a copy of it.
struct ChatRow {
  std::string_view js_name;
  std::string_view native_path;  // its last segment names the class in unwrap failures
  ChatOptionsKind options;
  // Rows of the other kinds still have to name some vendor here, and the table gives them
  // `OpenAi`; that value has no effect on what `create` builds.
  OptionsVendorId vendor;  // read for ChatOptionsKind::Provider only
  ChatExtra extra;
  // Null in rows without that extra. The block builder tests `extra`, not this pointer, so the two
  // must be set together.
  napi_callback embedding_model;  // for ChatExtra::EmbeddingModel
  ChatGroup group;
};

// Makes the plain callback pointer a constant expression, which is what allows a row of the
// constexpr table to store it.
template <napi::Result<napi_value> (*Fn)(napi_env, napi_callback_info)>
constexpr napi_callback kCallback = napi::js_callback<Fn>;

// One row per class, in load order. The keys, default models and base URLs are the native
// constructors' own.
constexpr std::array<ChatRow, 15> kChatRows{{
    {"OpenRouterProvider", "vornek_node::providers::openrouter::JsOpenRouterProvider",
     ChatOptionsKind::Provider, OptionsVendorId::OpenRouter, ChatExtra::None, nullptr,
     ChatGroup::OpenRouterPerplexity},
    {"PerplexityProvider", "vornek_node::providers::perplexity::JsPerplexityProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Perplexity, ChatExtra::None, nullptr,
     ChatGroup::OpenRouterPerplexity},
    {"OpenAiCompatProvider", "vornek_node::providers::openai_compat::JsOpenAiCompatProvider",
     ChatOptionsKind::OpenAiCompat, OptionsVendorId::OpenAi, ChatExtra::None, nullptr,
     ChatGroup::OpenAiCompat},
    {"XaiProvider", "vornek_node::providers::xai::JsXaiProvider", ChatOptionsKind::Provider,
     OptionsVendorId::Xai, ChatExtra::None, nullptr, ChatGroup::Xai},
    {"GroqProvider", "vornek_node::providers::groq::JsGroqProvider", ChatOptionsKind::Provider,
     OptionsVendorId::Groq, ChatExtra::None, nullptr, ChatGroup::GroqAzure},
    {"AzureOpenAiProvider", "vornek_node::providers::azure::JsAzureOpenAiProvider",
     ChatOptionsKind::Azure, OptionsVendorId::OpenAi, ChatExtra::None, nullptr,
     ChatGroup::GroqAzure},
    {"CohereProvider", "vornek_node::providers::cohere::JsCohereProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Cohere, ChatExtra::EmbeddingModel,
     kCallback<provider_embedding_model_cohere>, ChatGroup::Cohere},
    {"GeminiProvider", "vornek_node::providers::gemini::JsGeminiProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Gemini, ChatExtra::None, nullptr,
     ChatGroup::Vendors},
    {"OpenAiProvider", "vornek_node::providers::openai::JsOpenAiProvider",
     ChatOptionsKind::Provider, OptionsVendorId::OpenAi, ChatExtra::TextToSpeech, nullptr,
     ChatGroup::Vendors},
    {"BedrockProvider", "vornek_node::providers::bedrock::JsBedrockProvider",
     ChatOptionsKind::Bedrock, OptionsVendorId::OpenAi, ChatExtra::None, nullptr,
     ChatGroup::Vendors},
    {"MistralProvider", "vornek_node::providers::mistral::JsMistralProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Mistral, ChatExtra::None, nullptr,
     ChatGroup::Vendors},
    {"DeepSeekProvider", "vornek_node::providers::deepseek::JsDeepSeekProvider",
     ChatOptionsKind::Provider, OptionsVendorId::DeepSeek, ChatExtra::None, nullptr,
     ChatGroup::Vendors},
    {"TogetherProvider", "vornek_node::providers::together::JsTogetherProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Together, ChatExtra::EmbeddingModel,
     kCallback<provider_embedding_model_together>, ChatGroup::Together},
    {"AnthropicProvider", "vornek_node::providers::anthropic::JsAnthropicProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Anthropic, ChatExtra::None, nullptr,
     ChatGroup::Anthropic},
    {"FireworksProvider", "vornek_node::providers::fireworks::JsFireworksProvider",
     ChatOptionsKind::Provider, OptionsVendorId::Fireworks, ChatExtra::EmbeddingModel,
     kCallback<provider_embedding_model_fireworks>, ChatGroup::Fireworks},
}};

// The native value of an instance of row I's class: the provider `create` built.
template <std::size_t I>
struct JsChatProviderClass {
  static constexpr std::string_view kJsName = kChatRows[I].js_name;
  static constexpr std::string_view kNativePath = kChatRows[I].native_path;
  // Shared rather than owned alone, so a call still running can hold the provider by its own
  // reference.
  ChatProvider provider;
};

// Options read, then the provider built; the first failure is thrown by `create`.
Result<ChatProvider> build_chat_provider(napi_env env, const ChatRow& row, napi_value options) {
  // Only the `Provider` kind goes through the optional reader; the other three kinds have settings
  // of their own and use readers that take the argument as given.
  switch (row.options) {
    case ChatOptionsKind::Provider: {
      // The vendor id picks the constructor, so every row of this kind shares one options type and
      // one branch.
      VORNEK_TRY_VALUE(read, JsProviderOptions::from_optional_napi_value(env, options));
      return build_options_vendor(row.vendor, std::move(*read).into_options());
    }
    case ChatOptionsKind::Azure: {
      VORNEK_TRY_VALUE(read, JsAzureOptions::from_napi_value(env, options));
      return build_azure_vendor(std::move(*read).into_options());
    }
    case ChatOptionsKind::Bedrock: {
      VORNEK_TRY_VALUE(read, JsBedrockOptions::from_napi_value(env, options));
      return build_bedrock_vendor(std::move(*read).into_options());
    }
    case ChatOptionsKind::OpenAiCompat: {
      VORNEK_TRY_VALUE(read, types::JsOpenAiCompatConfig::from_napi_value(env, options));
      // Creation yields the provider directly and not a `Result`, so in this branch a returned
      // error can come only from reading the config.
      return ChatProvider(llm::OpenAiCompatProvider::create(std::move(*read).into_config()));
    }
  }
  // Reached only if `options` holds a value outside the enumeration, since each enumerator returns
  // above.
  return std::unexpected(napi::Error(napi::Status::GenericFailure, "unknown options kind"));
}

// Made through `this`, so a subclass gets an instance of itself. A constructor of any other
// class is refused where the instance would be wrapped.
template <std::size_t I>
Result<napi_value> chat_provider_create(napi_env env, napi_callback_info info) {
  using Native = JsChatProviderClass<I>;
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  // The options are read before the receiver is checked, so when both are wrong the caller hears
  // about the options.
  VORNEK_TRY_VALUE(provider, build_chat_provider(env, kChatRows[I], call->args[0]));
  VORNEK_TRY_VALUE(receiver, napi::check_factory_receiver(env, call->this_value, Native::kJsName));
  return napi::factory_instance(*call, Native{std::move(*provider)}, Native::kJsName);
}

template <std::size_t I>
Result<napi_value> chat_provider_model_id(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  // Unwrapping names row I's native type, so the getter is tied to its own class and reports a
  // failure when `this` cannot be unwrapped as that class.
  VORNEK_TRY_VALUE(native, napi::unwrap_this<JsChatProviderClass<I>>(env, call->this_value));
  return napi::to_napi(env, (*native)->provider->model_id());
}

// Both parameters are taken by value because a coroutine keeps its parameters in its frame: the
// provider and the request then outlive the callback that started the work.
runtime::Awaitable<Result<AudioResultValue>> openai_speech_body(
    std::shared_ptr<const llm::OpenAiProvider> provider, llm::SpeechRequest request) {
  auto spoken = co_await llm::OpenAiTts::text_to_speech(std::move(provider), std::move(request));
  // The model layer's error is turned into a napi error here, since the future's result type
  // carries only that kind.
  if (!spoken) co_return std::unexpected(errors::llm_error_to_napi(spoken.error()));
  co_return AudioResultValue{std::move(*spoken)};
}

template <std::size_t I>
Result<napi_value> chat_provider_text_to_speech(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(frame, napi::read_call_info<1>(env, info));
  // Holds the JavaScript instance until the promise settles. The hold is taken first and handed to
  // the future at the end; if a step between them fails, it is released on return.
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {frame->this_value}));
  VORNEK_TRY_VALUE(provider,
                   held_model_of_this<&JsChatProviderClass<I>::provider>(env, frame->this_value));
  // The argument is converted before the coroutine starts, because a `napi_value` is valid only
  // while the callback's handle scope is open.
  VORNEK_TRY_VALUE(request, types::speech_request_from_js(env, frame->args[0]));
  // Only the OpenAI row has this member, so the provider is always the OpenAI one.
  auto speaker = std::dynamic_pointer_cast<const llm::OpenAiProvider>(std::move(*provider));
  // The cast gives null for another provider type. The compiler does not tie the `TextToSpeech`
  // extra to the OpenAI type, so giving it to another row would end here, with an error instead of
  // a null dereference.
  if (!speaker) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure, "textToSpeech needs the OpenAI provider"));
  }
  return napi::execute_future<AudioResultValue>(
      env, openai_speech_body(std::move(speaker), std::move(*request)), std::move(*keep));
}

template <std::size_t I>
void declare_chat_provider_class() {
  using Native = JsChatProviderClass<I>;
  // The id comes from the native type, which differs for each I. The commit step must use the same
  // type, or its members would go to a different class.
  napi::declare_class(napi::class_id_of<Native>(), Native::kJsName);
}

template <std::size_t I>
void commit_chat_provider_block() {
  using Native = JsChatProviderClass<I>;
  // A constexpr reference into the table lets the `if constexpr` tests below read the row, so
  // members a class lacks are left out at compile time.
  constexpr const ChatRow& row = kChatRows[I];
  // The pointer to member is a template argument of the shared call code, telling it where this
  // class keeps its provider.
  constexpr auto kHeld = &Native::provider;
  napi::ClassBlock block(napi::class_id_of<Native>(), Native::kJsName);
  // Members in ascending byte order of their names.
  block.method("complete", napi::js_callback<held_model_call<kHeld, ModelCall::Complete>>)
      .method("completeWithOptions",
              napi::js_callback<held_model_call<kHeld, ModelCall::CompleteWithOptions>>)
      .static_method("create", napi::js_callback<chat_provider_create<I>>);
  // This optional member has to be added exactly here to keep the order: "create" <
  // "embeddingModel" < "modelId", as c < e < m.
  if constexpr (row.extra == ChatExtra::EmbeddingModel) {
    block.static_method("embeddingModel", row.embedding_model);
  }
  block.getter("modelId", napi::js_callback<chat_provider_model_id<I>>)
      .method("stream", napi::js_callback<held_model_call<kHeld, ModelCall::Stream>>)
      .method("streamWithOptions",
              napi::js_callback<held_model_call<kHeld, ModelCall::StreamWithOptions>>);
  // Sorts last, since t follows the s of "streamWithOptions". A class without extras ends up with
  // six members, and one with an extra has seven.
  if constexpr (row.extra == ChatExtra::TextToSpeech) {
    block.method("textToSpeech", napi::js_callback<chat_provider_text_to_speech<I>>);
  }
  block.commit();
}

template <std::size_t I>
void register_chat_provider_class() {
  // Declaring comes before committing for each class, and both finish before the next class
  // starts.
  declare_chat_provider_class<I>();
  commit_chat_provider_block<I>();
}

// Every class of `Group`, in table order.
template <ChatGroup Group, std::size_t... I>
void register_chat_group_rows(std::index_sequence<I...>) {
  ((kChatRows[I].group == Group ? register_chat_provider_class<I>() : void()), ...);
}

template <ChatGroup Group>
void register_chat_group() {
  // Walks all indices, 0 to 14, for every group and registers those whose row matches: `GroqAzure`
  // matches 4 and 5, `Cohere` only 6. The comma fold runs left to right, which is what keeps the
  // table order.
  register_chat_group_rows<Group>(std::make_index_sequence<kChatRows.size()>());
}

// Read-only and not enumerable, as every exported enumeration.
constexpr std::array<napi::EnumerationEntry, 3> kAuthMethods{{
    {"Bearer", "bearer"},
    {"AzureApiKey", "azure-api-key"},
    {"KeyPrefix", "key-prefix"},
}};

// Has the signature of an export builder, so it can be passed by name and makes the object when
// called with an environment.
Result<napi_value> auth_method_enumeration(napi_env env) {
  return napi::enumeration_object(env, kAuthMethods);
}

}  // namespace

void register_openrouter_perplexity_classes() {
  register_chat_group<ChatGroup::OpenRouterPerplexity>();
}

void register_openai_compat_provider_class() {
  // Registered ahead of the class so that the export keeps its earlier place in the load order.
  napi::register_module_export(std::nullopt, "JsAuthMethod", auth_method_enumeration);
  register_chat_group<ChatGroup::OpenAiCompat>();
}

void register_xai_provider_class() {
  register_chat_group<ChatGroup::Xai>();
}

void register_groq_azure_classes() {
  register_chat_group<ChatGroup::GroqAzure>();
}

void register_cohere_provider_class() {
  register_chat_group<ChatGroup::Cohere>();
}

void register_vendor_provider_classes() {
  // Covers rows 7 to 11, from Gemini to DeepSeek; moving a row within that run changes the load
  // order.
  register_chat_group<ChatGroup::Vendors>();
}

void register_together_provider_class() {
  register_chat_group<ChatGroup::Together>();
}

void register_anthropic_provider_class() {
  register_chat_group<ChatGroup::Anthropic>();
}

void register_fireworks_provider_class() {
  register_chat_group<ChatGroup::Fireworks>();
}

}  // namespace vornek::node::providers
