/*
 * Turns JavaScript arrays of wrapped messages into native lists, each reader building on the one
 * below it: a single value is unwrapped, the flat reader unwraps element by element, and the
 * copying and nested readers call the flat one. The first failure ends a read and is passed up, so
 * a caller gets a complete list or an error, not a partial list.
 */
#include "node/types/message_lists.hpp"

#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "node/types/chat_message.hpp"

namespace vornek::node::types {

napi::Result<const JsChatMessage*> unwrap_chat_message(napi_env env, napi_value value) {
  auto wrapped = napi::unwrap<JsChatMessage>(env, value);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return *wrapped;
}

napi::Result<ChatMessageRefs> read_chat_message_list(napi_env env, napi_value value) {
  auto array = napi::Array::from_value(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  ChatMessageRefs out;
  out.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto wrapped = unwrap_chat_message(env, *element);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    out.emplace_back((*wrapped)->message);
  }
  return out;
}

napi::Result<std::vector<llm::ChatMessage>> chat_messages_from_js(napi_env env, napi_value value) {
  auto refs = read_chat_message_list(env, value);
  if (!refs) return std::unexpected(std::move(refs.error()));
  // The range constructor copies each message through the reference wrapper's implicit conversion,
  // so the result no longer depends on the JavaScript objects.
  return std::vector<llm::ChatMessage>(refs->begin(), refs->end());
}

napi::Result<std::vector<ChatMessageRefs>> read_chat_message_list_list(napi_env env,
                                                                       napi_value value) {
  auto array = napi::Array::from_value(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<ChatMessageRefs> out;
  out.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto list = read_chat_message_list(env, *element);
    if (!list) return std::unexpected(std::move(list.error()));
    // An empty inner array still adds an empty conversation, which keeps positions equal to those
    // in the outer array.
    out.push_back(std::move(*list));
  }
  return out;
}

}  // namespace vornek::node::types
