#pragma once
// ChatMessage: one message of a conversation, and its role.
//
// JSON forms: the value form (a JsonValue object, keys sorted) and the compact text form
// (members in declaration order); both leave out tool_call_id, name and tool_result when
// absent and tool_calls when empty. content_codec.hpp holds the tables.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "llm/content/content_write_error.hpp"
#include "llm/content/message_content.hpp"
#include "llm/content/tool_call.hpp"
#include "llm/content/tool_output.hpp"

namespace vornek::llm {

enum class ChatRole : std::uint8_t { System, User, Assistant, Tool };

//! What a tool message shows as its result: the data, and what the model is shown instead when
//! the tool set that (a reference into the message, valid while it lives).
struct ToolResultView {
  events::OwnedJson data;
  const LlmPayload* llm_override = nullptr;
};

struct ChatMessage {
  ChatRole role = ChatRole::User;
  MessageContent content;
  std::optional<std::string> tool_call_id = {};  //!< the call a tool message answers
  std::optional<std::string> name = {};          //!< the tool's name on a tool message
  std::vector<ToolCall> tool_calls = {};         //!< the calls an assistant message asks for
  std::optional<ToolOutput> tool_result = {};    //!< the structured result on a tool message
  bool operator==(const ChatMessage&) const = default;

  //! The tool message that answers call `tool_call_id` of tool `tool_name` with `output`
  //! (role tool, no tool calls). Data that is a JSON string becomes the text content, null
  //! the empty text, and neither keeps a tool_result; any other data, or an override, leaves
  //! the content empty and keeps the whole output as tool_result, so that nothing the model
  //! must see is lost. (The field takes the name `tool_result`, hence this one's.)
  static ChatMessage tool_result_message(std::string tool_call_id, std::string tool_name,
                                         ToolOutput output);

  //! Reads one message, by the rules of the array reader below.
  static std::expected<ChatMessage, codec::CodecError> deserialize(codec::JsonValue value);
  //! Reads an array of messages, in order. A message array may end after content.
  static std::expected<std::vector<ChatMessage>, codec::CodecError> deserialize_value(
      codec::JsonValue value);
  //! The messages as one compact JSON array text. Fails only for a file source whose path is
  //! not UTF-8, wherever it stands; no text is returned then.
  static std::expected<std::string, ContentWriteError> serialize_json(
      std::span<const ChatMessage> messages);
  //! Whether the messages can be written as JSON: fails for the first file source whose path is
  //! not UTF-8. For writers of records that hold messages.
  static std::expected<void, ContentWriteError> check_writable(
      std::span<const ChatMessage> messages);
  //! Absent unless the role is Tool. Without a tool_result: the content's text as a JSON
  //! string (empty when it has none), no override; with one: a copy of its data and its override.
  std::optional<ToolResultView> tool_result_value() const;
  //! The message as a JsonValue object; fails as serialize_json does.
  std::expected<codec::JsonValue, ContentWriteError> to_json_value() const;
};

}  // namespace vornek::llm
