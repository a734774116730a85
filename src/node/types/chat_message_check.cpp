#include "node/types/chat_message_check.hpp"

#include "common/try.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::types {

// TODO(issue 23): the lead wires this to the chat-message list reader when `ChatMessage` lands;
// until then it checks only that the value is an array of objects, so a plain object passes.
napi::Result<void> check_chat_message_array(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(array, napi::Array::from_value(env, value));
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    VORNEK_TRY_VALUE(element, array->get_element(i));
    VORNEK_TRY_VALUE(checked, napi::validate_type(env, *element, napi::ValueType::Object));
  }
  return {};
}

}  // namespace vornek::node::types
