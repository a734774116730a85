#include "node/agent/js_agent_tool.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/record.hpp"
#include "common/try.hpp"
#include "llm/content/js_content_codec.hpp"
#include "llm/content/llm_payload.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"
#include "node/types/content_parts.hpp"
#include "runtime/host_loop.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::agent {

namespace {

using llm::LlmError;
using napi::JsonValue;
using napi::Result;

// The override as read, before its kind says which fields it needs. From an object by key, or
// from an array of exactly these five in this order; null counts as absent.
struct OverrideFields {
  std::string kind;
  std::optional<std::string> text;
  std::optional<JsonValue> value;
  std::optional<std::vector<llm::JsContentPart>> parts;
  std::optional<std::string> provider;
};

constexpr auto codec_record(std::type_identity<OverrideFields>) {
  using namespace codec::fields;
  return record("JsLlmOverride", field("kind", &OverrideFields::kind),
                optional("text", &OverrideFields::text), optional("value", &OverrideFields::value),
                optional("parts", &OverrideFields::parts),
                optional("provider", &OverrideFields::provider));
}

// Only the serialized names, exactly: a provider's override is meant for that provider alone.
constexpr std::array<std::pair<std::string_view, llm::ProviderId>, 7> kProviderNames{{
    {"openai", llm::ProviderId::OpenAi},
    {"openai_compat", llm::ProviderId::OpenAiCompat},
    {"azure", llm::ProviderId::Azure},
    {"anthropic", llm::ProviderId::Anthropic},
    {"gemini", llm::ProviderId::Gemini},
    {"responses", llm::ProviderId::Responses},
    {"fal", llm::ProviderId::Fal},
}};

napi::Error override_error(std::string message) {
  return napi::Error(napi::Status::GenericFailure, std::move(message));
}

Result<llm::LlmPayload> payload_of(OverrideFields fields) {
  if (fields.kind == "text") {
    if (!fields.text)
      return std::unexpected(override_error("llmOverride kind=text requires `text`"));
    return llm::TextPayload{std::move(*fields.text)};
  }
  if (fields.kind == "json") {
    if (!fields.value)
      return std::unexpected(override_error("llmOverride kind=json requires `value`"));
    return llm::JsonPayload{std::move(*fields.value)};
  }
  if (fields.kind == "parts") {
    VORNEK_TRY_VALUE(
        parts, types::into_content_parts(fields.parts.value_or(std::vector<llm::JsContentPart>{})));
    return llm::PartsPayload{std::move(*parts)};
  }
  if (fields.kind == "provider_raw") {
    if (!fields.provider)
      return std::unexpected(override_error("llmOverride kind=provider_raw requires `provider`"));
    const auto* named = std::ranges::find_if(
        kProviderNames, [&](const auto& entry) { return entry.first == *fields.provider; });
    if (named == kProviderNames.end())
      return std::unexpected(
          override_error("llmOverride: unknown provider `" + *fields.provider + "`"));
    if (!fields.value)
      return std::unexpected(override_error("llmOverride kind=provider_raw requires `value`"));
    return llm::ProviderRawPayload{named->second, std::move(*fields.value)};
  }
  return std::unexpected(override_error("llmOverride: unknown kind `" + fields.kind + "`"));
}

// The output that a resolved value stands for (see the header); an invalid override fails with
// its message ("invalid llmOverride: ...", "llmOverride kind=text requires `text`", ...).
Result<llm::ToolOutput> tool_output_from_handler_value(events::OwnedJson owned) {
  JsonValue& value = owned.get();
  if (!value.is_object() || !value.contains("data")) return llm::ToolOutput{std::move(owned)};
  llm::ToolOutput output{std::move(value["data"])};
  // "llmOverride" wins over "llm_override"; null is no override.
  JsonValue* override_value = nullptr;
  for (const char* key : {"llmOverride", "llm_override"}) {
    auto found = value.find(key);
    if (found != value.end()) {
      override_value = &*found;
      break;
    }
  }
  if (!override_value || override_value->is_null()) return output;
  auto fields = codec::from_value<OverrideFields>(std::move(*override_value));
  if (!fields)
    return std::unexpected(override_error("invalid llmOverride: " + fields.error().message()));
  VORNEK_TRY_VALUE(payload, payload_of(std::move(*fields)));
  output.llm_override = std::move(*payload);
  return output;
}

// ---- The call into JavaScript ----

Result<std::vector<napi_value>> handler_arguments(napi_env env, ToolHandlerCall& call) {
  VORNEK_TRY_VALUE(name, napi::to_napi(env, call.name));
  VORNEK_TRY_VALUE(arguments, napi::to_napi(env, call.arguments.get()));
  return std::vector<napi_value>{*name, *arguments};
}

// The resolved value, or why it is no JSON (NaN, a function): the call fails with that at
// once, instead of the conversion being thrown into JavaScript where nothing would catch it.
struct ResolvedValue {
  Result<JsonValue> json;
};

Result<ResolvedValue> read_resolved(napi_env env, napi_value value) {
  ResolvedValue resolved{napi::from_napi<JsonValue>(env, value)};
  if (!resolved.json) napi::clear_pending_exception(env);
  return resolved;
}

using ReplyReceiver = napi::PromiseReceiver<ResolvedValue>;

// Follows what the handler returned (JavaScript thread): anything with a callable `then`.
Result<ReplyReceiver> follow_reply(napi_env env, napi_value returned) {
  if (returned == nullptr) return std::unexpected(napi::Error(napi::Status::GenericFailure));
  auto following = napi::PromiseRaw(env, returned).then_catch<ResolvedValue>(read_resolved);
  if (!following) napi::clear_pending_exception(env);
  return following;
}

// What String(value) gives for the value a handler threw, read on its JavaScript thread: the
// error made from a thrown value carries its stack too, which the model has no use for. The
// error's own text when the environment cannot run it.
runtime::Awaitable<std::string> thrown_value_text(const napi::Error& error) {
  const std::shared_ptr<napi::EnvState>& owner = error.js_ref.owner();
  if (!owner || !owner->host_loop) co_return error.reason;
  auto [sender, receiver] = runtime::oneshot<std::string>();
  owner->host_loop->post([sender = std::move(sender), owner, ref = error.js_ref.get()]() mutable {
    if (owner->closing()) return;
    napi_env env = owner->env();
    napi_handle_scope scope = nullptr;
    if (napi::sys::napi_open_handle_scope(env, &scope) != napi_ok) return;
    auto text = napi::guarded_js_call<std::string>(env, [&]() -> Result<std::string> {
      napi_value value = nullptr;
      napi_value string = nullptr;
      if (napi::sys::napi_get_reference_value(env, ref, &value) != napi_ok || value == nullptr ||
          napi::sys::napi_coerce_to_string(env, value, &string) != napi_ok)
        return std::unexpected(napi::Error(napi::Status::GenericFailure));
      return napi::from_napi<std::string>(env, string);
    });
    napi::sys::napi_close_handle_scope(env, scope);
    if (text) sender.send(std::move(*text));
  });
  std::optional<std::string> text = co_await receiver.recv();
  co_return text ? std::move(*text) : error.reason;
}

// A failure that carries what JavaScript threw or rejected with is the caller's error, shown by
// that value's text; any other is the tool's, shown by the binding error's display text. The
// JavaScript value itself is released here: the text is all the run keeps of it.
runtime::Awaitable<LlmError> call_failure(napi::Error error) {
  const bool carries_value = static_cast<bool>(error.js_ref) || error.js_primitive.has_value();
  if (!carries_value) co_return LlmError::tool(error.display_text());
  if (error.status == napi::Status::PendingException && error.js_ref) {
    std::string text = co_await thrown_value_text(error);
    co_return LlmError::caller(std::move(text));
  }
  co_return LlmError::caller(std::move(error.reason));
}

class JsAgentTool final : public llm::Tool {
 public:
  JsAgentTool(llm::ToolDefinition definition, std::shared_ptr<const ToolHandlerFunction> handler)
      : definition_(std::move(definition)), handler_(std::move(handler)) {}

  llm::ToolDefinition definition() const override { return definition_; }

  runtime::Awaitable<std::expected<llm::ToolOutput, LlmError>> execute(
      codec::JsonValue arguments) const override {
    auto calling = handler_->call_async<ReplyReceiver>(
        ToolHandlerCall{definition_.name, std::move(arguments)}, follow_reply);
    Result<ReplyReceiver> dispatched = co_await std::move(calling);
    if (!dispatched) {
      LlmError failure = co_await call_failure(std::move(dispatched.error()));
      co_return std::unexpected(std::move(failure));
    }
    auto settling = dispatched->recv();
    std::optional<Result<ResolvedValue>> settled = co_await std::move(settling);
    if (!settled) {
      // The promise and the callbacks on it were collected unsettled: it can never answer.
      co_return std::unexpected(LlmError::tool(
          napi::Error(napi::Status::GenericFailure, "oneshot canceled").display_text()));
    }
    if (!*settled) {
      LlmError failure = co_await call_failure(std::move(settled->error()));
      co_return std::unexpected(std::move(failure));
    }
    Result<JsonValue> value = std::move((*settled)->json);
    if (!value) co_return std::unexpected(LlmError::tool(value.error().display_text()));
    Result<llm::ToolOutput> output = tool_output_from_handler_value(std::move(*value));
    if (!output) co_return std::unexpected(LlmError::tool(output.error().display_text()));
    co_return std::move(*output);
  }

 private:
  llm::ToolDefinition definition_;
  std::shared_ptr<const ToolHandlerFunction> handler_;
};

}  // namespace

napi::Result<std::shared_ptr<const ToolHandlerFunction>> create_tool_handler(napi_env env,
                                                                             napi_value handler) {
  VORNEK_TRY_VALUE(function, ToolHandlerFunction::create(env, handler, handler_arguments,
                                                         napi::ThreadsafeMode::Weak));
  return std::make_shared<const ToolHandlerFunction>(std::move(*function));
}

std::vector<llm::SharedTool> js_agent_tools(std::vector<llm::ToolDefinition> definitions,
                                            std::shared_ptr<const ToolHandlerFunction> handler) {
  std::vector<llm::SharedTool> tools;
  tools.reserve(definitions.size());
  for (llm::ToolDefinition& definition : definitions)
    tools.push_back(std::make_shared<const JsAgentTool>(std::move(definition), handler));
  return tools;
}

}  // namespace vornek::node::agent
