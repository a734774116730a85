// Exports that reach the message readers no public member uses yet (the list of conversations
// that batch completion will take), and messages in their native JSON form, which JavaScript
// cannot build (tool calls, tool results) or read back (the parts a message holds).
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/string_enum.hpp"
#include "node/types/chat_message.hpp"
#include "node/types/message_lists.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

// readConversations(value): per conversation, the roles of its messages in order.
Result<napi_value> js_read_conversations(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto conversations = node::types::read_chat_message_list_list(env, call->args[0]);
  if (!conversations) return std::unexpected(std::move(conversations.error()));
  std::vector<std::vector<std::string>> roles;
  for (const auto& conversation : *conversations) {
    auto& list = roles.emplace_back();
    for (const llm::ChatMessage& message : conversation)
      list.emplace_back(napi::string_enum_text(message.role));
  }
  return napi::to_napi(env, std::move(roles));
}

// chatMessageFromJson(value): a ChatMessage instance of the message's native JSON form.
Result<napi_value> js_chat_message_from_json(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto json = napi::from_napi<napi::JsonValue>(env, call->args[0]);
  if (!json) return std::unexpected(std::move(json.error()));
  auto message = llm::ChatMessage::deserialize(std::move(*json));
  if (!message) {
    return std::unexpected(napi::Error(napi::Status::InvalidArg, message.error().message()));
  }
  return node::types::chat_message_instance(env, std::move(*message));
}

// chatMessageToJson(message): the native JSON form of a ChatMessage instance's message.
Result<napi_value> js_chat_message_to_json(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto messages = node::types::read_chat_message_list(env, call->args[0]);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::vector<napi::JsonValue> out;
  for (const llm::ChatMessage& message : *messages) {
    auto json = message.to_json_value();
    if (!json) return std::unexpected(napi::Error(napi::Status::InvalidArg, "not writable"));
    out.push_back(std::move(*json));
  }
  return napi::to_napi(env, napi::JsonValue(std::move(out)));
}

// readChatRole(value): the role a string names, written back as its text.
Result<napi_value> js_read_chat_role(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto role = napi::from_napi<llm::ChatRole>(env, call->args[0]);
  if (!role) return std::unexpected(std::move(role.error()));
  return napi::to_napi(env, *role);
}

}  // namespace

void register_message_exports() {
  napi::register_function_export("readChatRole", napi::js_callback<js_read_chat_role>);
  napi::register_function_export("readConversations", napi::js_callback<js_read_conversations>);
  napi::register_function_export("chatMessageFromJson",
                                 napi::js_callback<js_chat_message_from_json>);
  napi::register_function_export("chatMessagesToJson", napi::js_callback<js_chat_message_to_json>);
}

}  // namespace vornek::test
