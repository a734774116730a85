#pragma once
// The bytes a custom content store's `fetchBytes` or `fetchStream` callback answers with: a
// Buffer or Uint8Array, an array of byte numbers, a Buffer-shaped object ({data: [...]}, as a
// Buffer's toJSON gives), or a base64 string. Anything else is the store's refusal, worded with
// the callback's name.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "llm/llm_error.hpp"
#include "napi/error.hpp"

namespace vornek::node::content_area {

//! Bytes, or why the answer holds none (a provider error of the "custom" provider).
using CallbackBytes = std::expected<std::vector<std::uint8_t>, llm::LlmError>;

//! Which shape held a byte array: it words the refusal of an element.
enum class ByteArrayShape { Returned, BufferShapedData };

//! The bytes of `elements`, each a whole number from 0 to 255; the first other element stops
//! the reading with the refusal of `shape`.
CallbackBytes bytes_from_json_elements(const nlohmann::json& elements, std::string_view method,
                                       ByteArrayShape shape);

//! The bytes of a fulfilment value already in JSON form (null for undefined).
CallbackBytes bytes_from_json_value(const nlohmann::json& value, std::string_view method);

//! The bytes of a Buffer or Uint8Array, copied; none for any other value (JavaScript thread).
napi::Result<std::optional<std::vector<std::uint8_t>>> bytes_of_byte_array(napi_env env,
                                                                           napi_value value);

//! The bytes of a fulfilment value (JavaScript thread): a Buffer or Uint8Array byte for byte,
//! an array (or a Buffer-shaped object's `data`) element by element from JavaScript, anything
//! else through its JSON form. The outer error is a value that cannot be read at all (one with
//! no JSON form); the inner one the store's refusal.
napi::Result<CallbackBytes> bytes_from_callback_value(napi_env env, napi_value value,
                                                      std::string_view method);

}  // namespace vornek::node::content_area
