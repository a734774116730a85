/*
 * Runs the full list reader and drops the messages it returns, so acceptance and errors match that
 * reader's.
 */
#include "node/types/chat_message_check.hpp"

#include "node/types/message_lists.hpp"

namespace vornek::node::types {

napi::Result<void> check_chat_message_array(napi_env env, napi_value value) {
  auto messages = read_chat_message_list(env, value);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return {};
}

}  // namespace vornek::node::types
