#pragma once
// The type-tagged frame: the bytes of a serializable session value as the JavaScript binding
// stores it. The tag's length in 4 bytes (unsigned, big-endian), the tag in UTF-8, then the
// value's own payload. The engine treats the payload as opaque.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_ref.hpp"
#include "core/session_ref_error.hpp"

namespace vornek::core {

//! The frame of `type_tag` and `payload`. Fails with SerializationFailed (type_tag = the tag,
//! source "type tag longer than u32::MAX bytes") for a tag of 2^32 bytes or more.
std::expected<std::vector<std::uint8_t>, SessionRefError> encode_type_tagged_frame(
    std::string_view type_tag, std::span<const std::uint8_t> payload);

//! A decoded frame: a tag and a payload, itself serializable to the same frame again.
class TypeTaggedValue final : public SessionRefSerializable {
 public:
  TypeTaggedValue(std::string type_tag, std::vector<std::uint8_t> payload)
      : type_tag_(std::move(type_tag)), payload_(std::move(payload)) {}

  const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }

  //! The frame of this tag and payload.
  std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const override;
  std::string type_tag() const override { return type_tag_; }

 private:
  std::string type_tag_;
  std::vector<std::uint8_t> payload_;
};

//! Reads a frame. Fails with SerializationFailed, type_tag "<unknown>", for input shorter than 4
//! bytes, a declared tag length longer than the bytes that follow, or a tag that is not UTF-8.
std::expected<std::shared_ptr<TypeTaggedValue>, SessionRefError> decode_type_tagged_frame(
    std::span<const std::uint8_t> bytes);

}  // namespace vornek::core
