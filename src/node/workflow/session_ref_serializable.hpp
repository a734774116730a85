#pragma once
// Tagged byte values in a run's session-reference registry: what `Context` stores with
// `insertSessionRefSerializable` and reads back with `getSessionRefSerializable`. Each is kept
// as a core::TypeTaggedValue, one entry serving as both its live value and its serializer, so a
// snapshot writes it as its tagged frame and a resume with serializable refs rebuilds it. Tags
// are owned by each value, never pooled.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "napi/error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::node::workflow {

//! A serializable entry as JavaScript reads it: {typeName, bytes}.
struct SerializedSessionRef {
  std::string type_name;
  std::vector<std::uint8_t> bytes;  //!< the value's own bytes, not its frame
};

//! The entry under the key written in `key_text` (any UUID text form): null for no entry or one
//! without a serializer. Rejects "invalid registry key `{key}`: {reason}" for text that is no
//! key, and with the serializer's error text when it fails.
runtime::Awaitable<napi::Result<std::optional<SerializedSessionRef>>> get_session_ref_serializable(
    core::Context context, std::string key_text);

//! Stores `bytes` under `type_tag` in a new entry; answers its key as 36 lowercase characters.
//! Rejects with the registry's capacity text when it is full.
runtime::Awaitable<napi::Result<std::string>> insert_session_ref_serializable(
    core::Context context, std::string type_tag, std::vector<std::uint8_t> bytes);

}  // namespace vornek::node::workflow

namespace vornek::napi {

template <class T>
struct ToNapiValue;

template <>
struct ToNapiValue<node::workflow::SerializedSessionRef> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow::SerializedSessionRef ref);
};

}  // namespace vornek::napi
