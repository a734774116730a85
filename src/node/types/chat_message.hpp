#pragma once
// `ChatMessage`: an immutable chat message built in JavaScript (constructor and static
// factories) or handed out by native code (chat windows, rendered prompts), and the role
// enumeration that JavaScript writes as "system", "user", "assistant", "tool".

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "llm/content/chat_message.hpp"
#include "napi/error.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::node::types {

//! The native value of a `ChatMessage` instance: one message, never changed after it is built.
struct JsChatMessage {
  static constexpr std::string_view kJsName = "ChatMessage";
  static constexpr std::string_view kNativePath = "vornek_node::types::message::JsChatMessage";
  llm::ChatMessage message;
};

//! A new `ChatMessage` instance owning `message` (the JavaScript constructor does not run).
napi::Result<napi_value> chat_message_instance(napi_env env, llm::ChatMessage message);

//! Declares `ChatMessage`; its member block and `JsRole` come separately, in load order.
void declare_chat_message_class();
//! The member block of `ChatMessage`.
void commit_chat_message_members();
//! The export `JsRole`: System, User, Assistant, Tool, read-only and not enumerable.
void register_js_role_export();
//! The object of `JsRole` (also the role object that other exports may reuse).
napi::Result<napi_value> chat_role_object(napi_env env);

}  // namespace vornek::node::types

namespace vornek::napi {

//! The role read from JavaScript as an enumeration value: the exact lower-case words.
template <>
struct StringEnum<llm::ChatRole> {
  static constexpr std::string_view kName = "JsChatRole";
  static constexpr std::array<std::pair<std::string_view, llm::ChatRole>, 4> kVariants{{
      {"system", llm::ChatRole::System},
      {"user", llm::ChatRole::User},
      {"assistant", llm::ChatRole::Assistant},
      {"tool", llm::ChatRole::Tool},
  }};
};

}  // namespace vornek::napi
