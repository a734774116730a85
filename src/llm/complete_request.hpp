#pragma once
// CompleteRequest: the completion request of the model-server service (envelope version, model,
// conversation, sampling settings, free-form extras), as JavaScript hands it over. The field
// order is the order of the service's binary encoding. JSON form: complete_request_codec.hpp.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

//! Bytes passed on unread (JSON text the server parses). In JSON: a string, taken as its UTF-8
//! bytes, or an array of integers 0 to 255.
struct ByteString {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteString&, const ByteString&) = default;
};

//! One message of the conversation; nothing checks the role or the content.
struct ChatMessageWire {
  std::string role;
  std::string text;
  ByteString content_json;  //!< the message content as JSON text
  friend bool operator==(const ChatMessageWire&, const ChatMessageWire&) = default;

  //! Reads an array of messages, in order; the first bad element fails the list.
  static std::expected<std::vector<ChatMessageWire>, codec::CodecError> deserialize_list(
      codec::JsonValue value);
};

struct CompleteRequest {
  std::uint32_t envelope_version = 0;
  std::string model_id;
  std::vector<ChatMessageWire> messages;
  std::optional<std::uint32_t> max_tokens = {};
  std::optional<float> temperature = {};
  std::optional<float> top_p = {};
  std::vector<std::string> stop;
  ByteString response_format_json;  //!< JSON text of the response format
  ByteString extra_json;            //!< JSON text of further options
  std::map<std::string, std::string> tags;
  friend bool operator==(const CompleteRequest&, const CompleteRequest&) = default;

  //! Reads the request: an object (every field required but the three optional settings) or an
  //! array of all ten fields (null for an absent setting).
  static std::expected<CompleteRequest, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
