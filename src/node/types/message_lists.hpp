#pragma once
// Conversations as JavaScript passes them: arrays of `ChatMessage` instances. Every entry point
// that takes messages reads them here, before anything else of its call happens.

#include <functional>
#include <vector>

#include "llm/content/chat_message.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

struct JsChatMessage;

//! The native value of a `ChatMessage` instance; "Failed to recover `JsChatMessage` type from
//! napi value" (InvalidArg) for anything else.
napi::Result<const JsChatMessage*> unwrap_chat_message(napi_env env, napi_value value);

//! The messages wrapped by the instances of a JavaScript array, in order. The references point
//! into the JavaScript objects and are valid only during the member call that read them: a
//! caller that keeps messages copies them (chat_messages_from_js does).
//! Fails with "Failed to get Array length" for a non-array, "Failed to get element with index
//! `{i}`", or "Failed to recover `JsChatMessage` type from napi value" for an element that is
//! no `ChatMessage` instance; room is reserved for at most Array::kReserveAhead references up
//! front, whatever length the array claims.
using ChatMessageRefs = std::vector<std::reference_wrapper<const llm::ChatMessage>>;
napi::Result<ChatMessageRefs> read_chat_message_list(napi_env env, napi_value value);

//! The same list as owned copies of the messages.
napi::Result<std::vector<llm::ChatMessage>> chat_messages_from_js(napi_env env, napi_value value);

//! An array of such arrays (one conversation per element), each read as above; the outer
//! array's own failures have the same texts.
napi::Result<std::vector<ChatMessageRefs>> read_chat_message_list_list(napi_env env,
                                                                       napi_value value);

}  // namespace vornek::node::types
