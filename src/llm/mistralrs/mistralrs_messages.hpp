#pragma once
// A request's chat messages as the mistral.rs engine takes them: a role, one text and the
// images. Purely in memory: no file is opened, nothing is fetched.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "llm/content/chat_message.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm::mistralrs {

//! An image file, passed on by its path; nothing here opens it or tests that it exists.
struct MistralImagePath {
  std::string path;
  bool operator==(const MistralImagePath&) const = default;
};

//! An image's decoded bytes. No media type is carried: the engine reads the format itself.
struct MistralImageBytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const MistralImageBytes&) const = default;
};

using MistralImage = std::variant<MistralImagePath, MistralImageBytes>;

struct MistralMessage {
  ChatRole role = ChatRole::User;
  std::string text;  //!< the texts of the text parts, joined with "\n"; may be empty
  std::vector<MistralImage> images;
  bool operator==(const MistralMessage&) const = default;
};

//! One message per input message, in order. Audio, video and file parts are skipped; tool calls,
//! names and results are not carried. An image given by URL, content handle or provider file,
//! or base64 data that is not canonical, refuses the whole list with an Unsupported error (the
//! handle and the provider file after a warning on "vornek::content").
std::expected<std::vector<MistralMessage>, LlmError> convert_messages(
    const std::vector<ChatMessage>& messages);

}  // namespace vornek::llm::mistralrs
