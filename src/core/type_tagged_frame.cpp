#include "core/type_tagged_frame.hpp"

#include <limits>

#include "codec/msgpack_reader.hpp"

namespace vornek::core {

namespace {

SessionRefError frame_failure(std::string type_tag, std::string text) {
  return SessionRefError::serialization_failed(std::move(type_tag),
                                               AnyError::from_message(std::move(text)));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SessionRefError> encode_type_tagged_frame(
    std::string_view type_tag, std::span<const std::uint8_t> payload) {
  if (type_tag.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        frame_failure(std::string(type_tag), "type tag longer than u32::MAX bytes"));
  const auto length = static_cast<std::uint32_t>(type_tag.size());
  std::vector<std::uint8_t> out;
  out.reserve(4 + type_tag.size() + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), type_tag.begin(), type_tag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::vector<std::uint8_t>, SessionRefError> TypeTaggedValue::serialize() const {
  return encode_type_tagged_frame(type_tag_, payload_);
}

std::expected<std::shared_ptr<TypeTaggedValue>, SessionRefError> decode_type_tagged_frame(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4)
    return std::unexpected(
        frame_failure("<unknown>", "payload too short to contain type tag prefix"));
  const std::uint64_t length = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                               (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
  const auto rest = bytes.subspan(4);
  if (length > rest.size())
    return std::unexpected(
        frame_failure("<unknown>", "payload shorter than declared type tag length"));
  const auto tag = rest.first(length);
  if (auto fault = codec::utf8_fault(tag))
    return std::unexpected(frame_failure("<unknown>", std::move(*fault)));
  const auto payload = rest.subspan(length);
  return std::make_shared<TypeTaggedValue>(
      std::string(tag.begin(), tag.end()),
      std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

}  // namespace vornek::core
