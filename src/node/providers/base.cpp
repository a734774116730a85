#include "node/providers/base.hpp"

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/record.hpp"
#include "common/try.hpp"
#include "common/white_space.hpp"
#include "llm/completion_model.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/providers/base_provider.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/defaults.hpp"
#include "node/providers/model.hpp"
#include "node/types/members.hpp"
#include "node/types/message_lists.hpp"
#include "node/types/tool_definition_lists.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

constexpr std::string_view kNoInnerModel =
    "LlmProviderDefaults.extract requires a concrete inner Model; subclass-only providers should "
    "override `complete` and call `extract` from there";
constexpr std::string_view kEmptyContent =
    "LlmProviderDefaults.extract: model returned empty content; unable to parse JSON";

//! The native value of an `LlmProviderDefaults` instance. Every handle of one family (the
//! constructor's object and everything its with... methods returned) refers to one cell, so a
//! with... call on any of them changes what all of them use.
struct JsBaseProvider {
  static constexpr std::string_view kJsName = "LlmProviderDefaults";
  static constexpr std::string_view kNativePath = "vornek_node::providers::base::JsBaseProvider";
  SharedSlot<CompletionDefaults> defaults;         //!< the family's cell
  std::shared_ptr<const std::string> provider_id;  //!< fixed at construction
  std::shared_ptr<llm::CompletionModel> inner;     //!< null without a concrete model
};

Result<napi_value> llm_provider_defaults_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsBaseProvider, 2>(env, info)));
  std::shared_ptr<llm::CompletionModel> inner;
  VORNEK_TRY_VALUE(no_model, napi::is_nullish(env, call->args[0]));
  if (!*no_model) {
    VORNEK_TRY_VALUE(model, napi::unwrap<JsModel>(env, call->args[0]));
    inner = (*model)->provider;
  }
  // The model's identifier as it is now; a JavaScript subclass of Model has no provider.
  auto provider_id = std::make_shared<const std::string>(inner ? inner->model_id() : "base");
  VORNEK_TRY_VALUE(given, read_optional_provider_defaults(env, call->args[1]));
  CompletionDefaults defaults = *given ? std::move(**given) : CompletionDefaults::create();
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(
                                env, call->this_value,
                                JsBaseProvider{SharedSlot<CompletionDefaults>(std::move(defaults)),
                                               std::move(provider_id), std::move(inner)}));
  return nullptr;
}

// A new object of the family: the same cell, identifier and model.
Result<napi_value> family_handle(napi_env env, const JsBaseProvider& self) {
  return napi::instance_from_native(env, JsBaseProvider(self));
}

Result<napi_value> get_defaults(napi_env env, JsBaseProvider& self) {
  return JsProviderDefaults::to_napi_value(env, self.defaults.load());
}

Result<napi_value> get_model_id(napi_env env, JsBaseProvider& self) {
  return napi::to_napi(env, self.inner ? self.inner->model_id() : std::string());
}

Result<napi_value> get_provider_id(napi_env env, JsBaseProvider& self) {
  return napi::to_napi(env, *self.provider_id);
}

// A with... method: `this`, then the argument converted by Read; nothing is written unless both
// succeed. Write runs with the cell locked and changes one of its slots (or the cell itself).
template <auto Read, auto Write>
Result<napi_value> with_member(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsBaseProvider>(env, call->this_value));
  VORNEK_TRY_VALUE(value, Read(env, call->args[0]));
  Write((*self)->defaults, std::move(*value));
  return family_handle(env, **self);
}

Result<CompletionDefaults> read_defaults_argument(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(defaults, napi::unwrap<JsProviderDefaults>(env, value));
  return (*defaults)->defaults;
}

// The family shares the argument's slots from now on; an object an earlier `defaults` read
// returned keeps the old ones.
void write_defaults(const SharedSlot<CompletionDefaults>& cell, CompletionDefaults defaults) {
  cell.store(std::move(defaults));
}

Result<std::string> read_text(napi_env env, napi_value value) {
  return napi::from_napi<std::string>(env, value);
}

void write_system_prompt(const SharedSlot<CompletionDefaults>& cell, std::string prompt) {
  cell.locked([&](const CompletionDefaults& held) { held.system_prompt.store(std::move(prompt)); });
}

void write_tools(const SharedSlot<CompletionDefaults>& cell,
                 std::vector<llm::ToolDefinition> tools) {
  cell.locked([&](const CompletionDefaults& held) { held.tools.store(std::move(tools)); });
}

Result<napi::JsonValue> read_json(napi_env env, napi_value value) {
  return napi::from_napi<napi::JsonValue>(env, value);
}

// The slot holds no JSON null: null means no response format.
void write_response_format(const SharedSlot<CompletionDefaults>& cell, napi::JsonValue format) {
  std::optional<events::OwnedJson> stored;
  if (!format.is_null()) stored.emplace(std::move(format));
  cell.locked(
      [&](const CompletionDefaults& held) { held.response_format.store(std::move(stored)); });
}

void write_before_model(const SharedSlot<CompletionDefaults>& cell, JsJsonHook hook) {
  cell.locked([&](const CompletionDefaults& held) { held.before_model.store(std::move(hook)); });
}

// Cell, then base, then the hook slot: the order every reader of several slots keeps.
void write_before_request(const SharedSlot<CompletionDefaults>& cell, JsBeforeRequestHook hook) {
  cell.locked([&](const CompletionDefaults& held) {
    held.base.locked([&](const BaseDefaults& base) { base.before_request.store(std::move(hook)); });
  });
}

//! The response format that asks for JSON following `schema`.
napi::JsonValue json_schema_format(napi::JsonValue schema) {
  return napi::JsonValue{
      {"type", "json_schema"},
      {"json_schema", {{"name", "Extract"}, {"schema", std::move(schema)}, {"strict", true}}}};
}

// The content as one JSON document; white space around it is allowed, nothing else is cleaned
// up (a code fence or prose around the JSON fails).
Result<napi::JsonValue> parse_extracted(const std::string& content) {
  if (common::trim_unicode_white_space(content).empty())
    return std::unexpected(napi::Error(napi::Status::GenericFailure, std::string(kEmptyContent)));
  auto parsed = codec::from_text<codec::JsonValue>(content);
  if (!parsed) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    "LlmProviderDefaults.extract: failed to parse model response as JSON (" +
                        parsed.error().message() + "); raw content: " + content));
  }
  return std::move(*parsed);
}

// The defaults are copied once, when the call starts on the runtime: later changes do not reach
// a call in flight. Only native hooks run; the JavaScript ones are not part of the copy.
runtime::Awaitable<Result<napi::JsonValue>> extract_body(
    SharedSlot<CompletionDefaults> cell, std::shared_ptr<llm::CompletionModel> inner,
    napi::JsonValue schema, std::vector<llm::ChatMessage> messages) {
  if (!inner)
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure, std::string(kNoInnerModel)));
  llm::ProviderDefaults snapshot =
      cell.locked([](const CompletionDefaults& held) { return held.snapshot(); });
  llm::ModelRequest request;
  request.messages = std::move(messages);
  request.response_format = events::OwnedJson(json_schema_format(std::move(schema)));
  auto provider = llm::BaseProvider::create(std::move(snapshot), std::move(inner));
  auto response = co_await provider->complete(std::move(request));
  if (!response) co_return std::unexpected(errors::llm_error_to_napi(response.error()));
  co_return parse_extracted(response->content.value_or(std::string()));
}

Result<napi_value> extract(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, (napi::begin_async_member<JsBaseProvider, 2>(env, info)));
  VORNEK_TRY_VALUE(schema, napi::from_napi<napi::JsonValue>(env, call->call.args[0]));
  VORNEK_TRY_VALUE(messages, types::chat_messages_from_js(env, call->call.args[1]));
  return napi::execute_future<napi::JsonValue>(
      env,
      extract_body(call->self->defaults, call->self->inner, std::move(*schema),
                   std::move(*messages)),
      std::move(call->keep));
}

}  // namespace

void register_llm_provider_defaults_class() {
  using T = JsBaseProvider;
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .constructor(napi::js_callback<llm_provider_defaults_constructor>)
      .getter("defaults", types::member_callback<T, get_defaults>)
      .method("extract", napi::js_callback<extract>)
      .getter("modelId", types::member_callback<T, get_model_id>)
      .getter("providerId", types::member_callback<T, get_provider_id>)
      .method("withBeforeModel", napi::js_callback<with_member<make_json_hook, write_before_model>>)
      .method("withBeforeRequest",
              napi::js_callback<with_member<make_before_request_hook, write_before_request>>)
      .method("withDefaults",
              napi::js_callback<with_member<read_defaults_argument, write_defaults>>)
      .method("withResponseFormat",
              napi::js_callback<with_member<read_json, write_response_format>>)
      .method("withSystemPrompt", napi::js_callback<with_member<read_text, write_system_prompt>>)
      .method("withTools",
              napi::js_callback<with_member<types::read_tool_definition_list, write_tools>>)
      .commit();
}

}  // namespace vornek::node::providers
