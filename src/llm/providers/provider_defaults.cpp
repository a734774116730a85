/*
 * Edits one ModelRequest in place, stage by stage, so that a later stage works on what the earlier
 * ones left. The JSON hook comes first and sees the request before the provider has filled
 * anything in, while the typed hook comes last and sees it completed. Errors travel as values, and
 * the first one ends the chain with the edits of finished stages still in the request.
 */
#include "llm/providers/provider_defaults.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace vornek::llm {

namespace {

// The hook is held by the frame, so a defaults record replaced while the call waits does not
// free the closure the hook's own frame runs in.
HookOutcome call_before_request(std::shared_ptr<const BeforeRequestHook> hook,
                                std::string_view operation, codec::JsonValue& request) {
  auto calling = (*hook)(operation, request);
  std::expected<void, LlmError> outcome = co_await std::move(calling);
  co_return outcome;
}

// The hook is taken by value for the same reason as in call_before_request; the request stays a
// reference so that the hook's edits land in the caller's object.
HookOutcome call_before_completion(std::shared_ptr<const BeforeHook<ModelRequest>> hook,
                                   ModelRequest& request) {
  auto calling = (*hook)(request);
  std::expected<void, LlmError> outcome = co_await std::move(calling);
  co_return outcome;
}

// apply_before_request is a plain function that must hand back an awaitable, so the case without a
// hook needs a coroutine that ends at once with success.
HookOutcome no_before_request_hook() {
  co_return std::expected<void, LlmError>();
}

ChatMessage default_system_message(const std::string& prompt) {
  ChatMessage message;
  message.role = ChatRole::System;
  message.content = prompt;
  return message;
}

// The name test runs against the growing list, so a default just added also blocks a later one of
// the same name: a request with tool a and defaults a, b, b ends with a, b.
void add_default_tools(const std::vector<ToolDefinition>& tools, ModelRequest& request) {
  for (const ToolDefinition& tool : tools) {
    const bool named = std::any_of(request.tools.begin(), request.tools.end(),
                                   [&](const ToolDefinition& t) { return t.name == tool.name; });
    if (!named) request.tools.push_back(tool);
  }
}

// The request as the hook left its JSON form, read whole; the request is replaced only when the
// read succeeds.
HookOutcome through_before_request(const BaseProviderDefaults& base, ModelRequest& request) {
  auto encoded = request.to_json_value();
  if (!encoded)
    co_return std::unexpected(LlmError::serialization(std::string(encoded.error().message())));
  codec::JsonValue object = std::move(*encoded);
  // Both arguments outlive the await, as apply_before_request requires: the literal is static and
  // the object lives in this coroutine's frame.
  auto hooking = base.apply_before_request("complete", object);
  std::expected<void, LlmError> hooked = co_await std::move(hooking);
  if (!hooked) co_return hooked;
  // A JSON value carries no text positions, so the message is the reader's alone.
  auto read = ModelRequest::deserialize(std::move(object));
  if (!read) co_return std::unexpected(LlmError::serialization(read.error().message()));
  request = std::move(*read);
  co_return std::expected<void, LlmError>();
}

}  // namespace

HookOutcome BaseProviderDefaults::apply_before_request(std::string_view operation,
                                                       codec::JsonValue& request) const {
  if (!before_request) return no_before_request_hook();
  return call_before_request(before_request, operation, request);
}

namespace defaults {

HookOutcome apply_completion_defaults(const ProviderDefaults& defaults, ModelRequest& request) {
  // Tested here although apply_before_request accepts a null hook: without one the request skips
  // the round trip through JSON.
  if (defaults.base.before_request) {
    auto hooking = through_before_request(defaults.base, request);
    std::expected<void, LlmError> hooked = co_await std::move(hooking);
    if (!hooked) co_return hooked;
  }

  // A system message that the JSON hook added counts too and keeps the default prompt out.
  if (defaults.system_prompt) {
    const bool has_system =
        std::any_of(request.messages.begin(), request.messages.end(),
                    [](const ChatMessage& m) { return m.role == ChatRole::System; });
    if (!has_system)
      request.messages.insert(request.messages.begin(),
                              default_system_message(*defaults.system_prompt));
  }

  add_default_tools(defaults.tools, request);

  if (defaults.response_format && !request.response_format)
    request.response_format = defaults.response_format;

  if (defaults.before_completion) {
    auto hooking = call_before_completion(defaults.before_completion, request);
    std::expected<void, LlmError> hooked = co_await std::move(hooking);
    if (!hooked) co_return hooked;
  }
  co_return std::expected<void, LlmError>();
}

}  // namespace defaults

}  // namespace vornek::llm
