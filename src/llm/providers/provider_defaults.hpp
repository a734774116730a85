#pragma once
// Provider defaults of chat completions: what a provider adds to every request before its model
// sees it (a system prompt, default tools, a response format) and the two asynchronous hooks an
// application may supply. Nothing here runs after the model: responses and stream chunks are
// never touched.
//
// Hooks are shared, thread-safe asynchronous callables. One hook object serves every request of
// every provider that holds it, possibly several at once and from different runtime threads;
// copying a defaults record shares its hooks. A hook works by editing what it is handed, which
// stays alive and is its alone until the awaitable it returned has ended; it ends with success or
// with the LlmError that stops the request.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/content/tool_definition.hpp"
#include "llm/llm_error.hpp"
#include "llm/model_request.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

//! What a hook's work ends with.
using HookOutcome = runtime::Awaitable<std::expected<void, LlmError>>;

//! Called with the operation's name ("complete" for chat completions and streams alike) and the
//! request in its JSON form, which the hook may rewrite in place.
using BeforeRequestHook =
    std::function<HookOutcome(std::string_view operation, codec::JsonValue& request)>;

//! Called with the typed request, which the hook may change in place.
template <class Request>
using BeforeHook = std::function<HookOutcome(Request& request)>;

//! The part common to the defaults of every kind of request.
struct BaseProviderDefaults {
  std::shared_ptr<const BeforeRequestHook> before_request = {};  //!< null: no hook

  //! Awaits the before-request hook with `operation` and `request`, and ends with its result
  //! unchanged; without a hook it succeeds at once and leaves `request` alone. The name and the
  //! JSON must outlive the awaitable; the hook itself is kept alive by it.
  HookOutcome apply_before_request(std::string_view operation, codec::JsonValue& request) const;
};

//! The defaults of chat completions. Read only while requests run.
struct ProviderDefaults {
  BaseProviderDefaults base = {};
  std::optional<std::string> system_prompt = {};  //!< added as a system message when none is
  std::vector<ToolDefinition> tools = {};         //!< each added when no request tool has its name
  std::optional<events::OwnedJson> response_format = {};  //!< used when the request sets none
  std::shared_ptr<const BeforeHook<ModelRequest>> before_completion = {};  //!< called last
};

namespace defaults {

//! Applies `defaults` to `request`, in this order: the before-request hook (the request goes to
//! JSON, through the hook and is read back whole: a key the hook removed or set to null leaves
//! its field unset), the system prompt (inserted first unless some message already has the
//! system role), the default tools (by name, the request's own and earlier ones winning), the
//! response format (unless the request has one) and the before-completion hook.
//!
//! Fails with a hook's own error; with a Serialization error carrying the reader's message when
//! the hook left JSON that does not read as a request (the request is then untouched); with a
//! Serialization error carrying the writer's message when the request cannot be written as JSON
//! (a file path that is not UTF-8; the hook is not called). On failure the caller drops the
//! request. Both arguments must outlive the awaitable.
HookOutcome apply_completion_defaults(const ProviderDefaults& defaults, ModelRequest& request);

}  // namespace defaults

}  // namespace vornek::llm
