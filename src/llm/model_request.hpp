#pragma once
// ModelRequest: what every language model, local or cloud, and every wrapper around one takes:
// the conversation, the tools, the sampling settings and the further options. Passed by value;
// a wrapper that retries or falls back copies it before each attempt.
//
// JSON form (model_records_codec.hpp): an object with the members below under their own names,
// in this order; "messages" and "tools" are required, the rest optional (absent or null: none)
// and left out when absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/content/content_write_error.hpp"
#include "llm/content/tool_definition.hpp"

namespace vornek::llm {

struct ModelRequest {
  std::vector<ChatMessage> messages;  //!< oldest first
  std::vector<ToolDefinition> tools;  //!< the tools the model may call
  std::optional<float> temperature = {};
  std::optional<std::uint32_t> max_tokens = {};  //!< limit on generated tokens
  std::optional<float> top_p = {};
  std::optional<events::OwnedJson> response_format = {};  //!< passed to the provider as given
  std::optional<std::string> model = {};  //!< replaces the provider's own model for this request
  std::optional<std::vector<std::string>> modalities = {};  //!< requested output modalities
  std::optional<events::OwnedJson> image_config = {};
  std::optional<events::OwnedJson> audio_config = {};
  std::optional<events::OwnedJson> tool_choice = {};
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;

  //! Reads a request; unknown members are skipped.
  static std::expected<ModelRequest, codec::CodecError> deserialize(codec::JsonValue value);
  //! The request as compact JSON text, members in the order above. Fails only for a file
  //! source whose path is not UTF-8, wherever it stands in the messages; nothing is returned then.
  std::expected<std::string, ContentWriteError> to_json_text() const;
  //! The same as a JsonValue object (keys sorted); fails as to_json_text does.
  std::expected<codec::JsonValue, ContentWriteError> to_json_value() const;
};

}  // namespace vornek::llm
