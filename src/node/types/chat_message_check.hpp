#pragma once
// The check that a JavaScript value is an array of `ChatMessage` instances, for members that take
// such an array but read none of its messages.

#include "napi/error.hpp"

namespace vornek::node::types {

//! Succeeds when `value` is an array whose every element is a `ChatMessage` instance; otherwise
//! the chat-message list reader's error ("Failed to get Array length" for a non-array, the first
//! failing element's error). Nothing of the array is kept.
napi::Result<void> check_chat_message_array(napi_env env, napi_value value);

}  // namespace vornek::node::types
