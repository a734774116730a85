/*
 * Gives JavaScript a `ChatWindow` that collects chat messages against a token budget. Each
 * instance wraps one `llm::tokens::ChatWindow`, which does the storing and counting; the functions
 * here unwrap it, forward the call and convert the result. Messages enter as `ChatMessage`
 * instances through `add` and leave through `messages` as newly made ones.
 */
#include "node/types/chat_window.hpp"

#include <cstdint>
#include <string_view>

#include "llm/tokens/chat_window.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/object.hpp"
#include "node/types/chat_message.hpp"
#include "node/types/members.hpp"
#include "node/types/message_lists.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// Unlike `JsChatMessage`, this value changes during its life: `add` and `clear` modify the window
// in place.
struct JsChatWindow {
  static constexpr std::string_view kJsName = "ChatWindow";
  static constexpr std::string_view kNativePath = "vornek_node::types::chat_window::JsChatWindow";
  llm::tokens::ChatWindow window;
};

Result<napi_value> chat_window_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsChatWindow>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The budget is read as an unsigned 32-bit number and handed on without a range check of its
  // own, zero included.
  auto max_tokens = napi::from_napi<std::uint32_t>(env, call->args[0]);
  if (!max_tokens) return std::unexpected(std::move(max_tokens.error()));
  auto wrapped = napi::wrap_constructed(env, call->this_value,
                                        JsChatWindow{llm::tokens::ChatWindow(*max_tokens)});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// Takes the raw callback info because it needs an argument besides `this`. The receiver is
// unwrapped first, so a wrong `this` is reported before a wrong message, and the window is touched
// only after both succeed.
Result<napi_value> chat_window_add(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsChatWindow>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto message = unwrap_chat_message(env, call->args[0]);
  if (!message) return std::unexpected(std::move(message.error()));
  (*self)->window.push((*message)->message);
  return napi::get_undefined(env);
}

Result<napi_value> chat_window_clear(napi_env env, JsChatWindow& self) {
  self.window.clear();
  return napi::get_undefined(env);
}

Result<napi_value> chat_window_length(napi_env env, JsChatWindow& self) {
  return napi::to_napi(env, static_cast<std::uint32_t>(self.window.messages().size()));
}

// Builds a new array and new instances on each call, so changing the returned array does not alter
// the window.
Result<napi_value> chat_window_messages(napi_env env, JsChatWindow& self) {
  const auto& kept = self.window.messages();
  auto array = napi::Array::create(env, static_cast<std::uint32_t>(kept.size()));
  if (!array) return std::unexpected(std::move(array.error()));
  for (std::uint32_t i = 0; i < kept.size(); ++i) {
    // `kept` is a const reference into the window and the parameter is taken by value, so each
    // instance owns a copy that outlives a later `clear`.
    auto instance = chat_message_instance(env, kept[i]);
    if (!instance) return std::unexpected(std::move(instance.error()));
    if (auto set = array->set_element(i, *instance); !set)
      return std::unexpected(std::move(set.error()));
  }
  return array->value();
}

// Counts reach JavaScript as their low 32 bits.
Result<napi_value> chat_window_token_count(napi_env env, JsChatWindow& self) {
  return napi::to_napi(env, static_cast<std::uint32_t>(self.window.token_count()));
}

Result<napi_value> chat_window_remaining_tokens(napi_env env, JsChatWindow& self) {
  const std::uint64_t used = self.window.token_count();
  const std::uint64_t budget = self.window.max_tokens();
  // The comparison guards an unsigned subtraction. Budget 100 with 30 used gives 70; with 120 used
  // it gives 0, where a bare subtraction would wrap and reach JavaScript as 4294967276.
  return napi::to_napi(env, static_cast<std::uint32_t>(used < budget ? budget - used : 0));
}

}  // namespace

// Declares the class and commits its members in one go, whereas `ChatMessage` splits these steps.
void register_chat_window() {
  constexpr auto id = napi::class_id_of<JsChatWindow>();
  napi::declare_class(id, JsChatWindow::kJsName);
  // `length` is a getter and read as a property, while `tokenCount`, `remainingTokens` and
  // `messages` must be called. Members that need only the unwrapped instance go through
  // `member_callback`; `add` and the constructor read their own arguments.
  napi::ClassBlock(id, JsChatWindow::kJsName)
      .method("add", napi::js_callback<chat_window_add>)
      .method("clear", member_callback<JsChatWindow, chat_window_clear>)
      .constructor(napi::js_callback<chat_window_constructor>)
      .getter("length", member_callback<JsChatWindow, chat_window_length>)
      .method("messages", member_callback<JsChatWindow, chat_window_messages>)
      .method("remainingTokens", member_callback<JsChatWindow, chat_window_remaining_tokens>)
      .method("tokenCount", member_callback<JsChatWindow, chat_window_token_count>)
      .commit();
}

}  // namespace vornek::node::types
