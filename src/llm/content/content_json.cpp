// The JSON readers and writers of the content records, all by the tables of content_codec.hpp.
// The writers look for a file path that is not UTF-8 before they write anything: the tables'
// writers cannot fail, and a writer that fails halfway would leave half a text behind.

#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <variant>

#include "codec/msgpack_reader.hpp"
#include "llm/content/content_codec.hpp"

namespace vornek::llm {

namespace {

// Only a FileSource can fail this test; a source of another form passes unread. A file path is raw
// bytes that need not be UTF-8, while JSON text has to be.
bool path_writable(const ImageSource& source) {
  const auto* file = std::get_if<FileSource>(&source);
  if (!file) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file->path.data());
  return !codec::utf8_fault(std::span(bytes, file->path.size()));
}

// Visits the part's alternative and tests the source it holds. A new media alternative is covered
// without a change here as long as it keeps its ImageSource in a member called source.
bool part_writable(const ContentPart& part) {
  return std::visit(
      [](const auto& data) {
        // TextPart has no source member, so the choice must be made at compile time: with a plain
        // if, the other branch would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(data)>, TextPart>)
          return true;
        else
          return path_writable(data.source);
      },
      static_cast<const ContentPart::variant&>(part));
}

bool parts_writable(std::span<const ContentPart> parts) {
  for (const auto& part : parts)
    if (!part_writable(part)) return false;
  return true;
}

// Looks for a path in three places: an image that is the whole content, a list of parts, and a
// tool result's override when that holds a PartsPayload. If ChatMessage gains another place for an
// ImageSource, it needs a test here too, or the writers below would start on a message they cannot
// finish.
bool message_writable(const ChatMessage& message) {
  if (const auto* image = std::get_if<ImageContent>(&message.content))
    if (!path_writable(image->source)) return false;
  if (const auto* parts = std::get_if<MessageContent::Parts>(&message.content))
    if (!parts_writable(*parts)) return false;
  // Both presence tests must come before the dereference in the next line. An override of another
  // form than PartsPayload passes unread.
  if (message.tool_result && message.tool_result->llm_override)
    if (const auto* payload = std::get_if<PartsPayload>(&*message.tool_result->llm_override))
      if (!parts_writable(payload->parts)) return false;
  return true;
}

}  // namespace

std::string_view content_kind_name(ContentKind kind) noexcept {
  static constexpr auto table = codec_enum(std::type_identity<ContentKind>{});
  for (const auto& [name, value] : table.variants)
    if (value == kind) return name;
  // Reached for a value the table does not list, such as a number cast to ContentKind. The caller
  // gets an empty name and no error.
  return {};
}

std::expected<ContentHandle, codec::CodecError> ContentHandle::deserialize(codec::JsonValue value) {
  return codec::from_value<ContentHandle>(std::move(value));
}

codec::JsonValue ContentHandle::to_json_value() const {
  return codec::to_value(*this);
}

std::expected<std::optional<ImageSource>, codec::CodecError> ImageSource::deserialize_value(
    codec::JsonValue value) {
  // Null counts as a successful read of no source, so a caller has three outcomes to tell apart:
  // an error, an empty optional and a source.
  if (value.is_null()) return std::nullopt;
  auto source = codec::from_value<ImageSource>(std::move(value));
  if (!source) return std::unexpected(std::move(source.error()));
  return std::optional<ImageSource>(std::move(*source));
}

std::expected<codec::JsonValue, ContentWriteError> ImageSource::to_json_value() const {
  if (!path_writable(*this)) return std::unexpected(ContentWriteError::path_not_utf8());
  return codec::to_value(*this);
}

std::expected<codec::JsonValue, ContentWriteError> ImageContent::to_json_value() const {
  if (!path_writable(source)) return std::unexpected(ContentWriteError::path_not_utf8());
  return codec::to_value(*this);
}

std::expected<ContentPart, codec::CodecError> ContentPart::deserialize(codec::JsonValue value) {
  return codec::from_value<ContentPart>(std::move(value));
}

std::expected<codec::JsonValue, ContentWriteError> ContentPart::to_json_value() const {
  if (!part_writable(*this)) return std::unexpected(ContentWriteError::path_not_utf8());
  return codec::to_value(*this);
}

std::expected<codec::JsonValue, ContentWriteError> ContentPart::serialize_value(
    std::span<const ContentPart> parts) {
  if (!parts_writable(parts)) return std::unexpected(ContentWriteError::path_not_utf8());
  codec::JsonValue out = codec::JsonValue::array();
  // get_ref throws when the value is not an array, so this relies on the line above having made
  // one. Room for the parts is taken once, before the loop.
  out.get_ref<codec::JsonValue::array_t&>().reserve(parts.size());
  for (const auto& part : parts) out.push_back(codec::to_value(part));
  return out;
}

std::expected<void, ContentWriteError> ContentPart::serialize_json_list(
    std::string& out, std::span<const ContentPart> parts) {
  if (!parts_writable(parts)) return std::unexpected(ContentWriteError::path_not_utf8());
  // The text goes after whatever out already holds. Two parts a and b add [a,b], and an empty list
  // adds [].
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    codec::write_text(out, parts[i]);
  }
  out += ']';
  return {};
}

std::expected<LlmPayload, codec::CodecError> LlmPayload::deserialize(codec::JsonValue value) {
  return codec::from_value<LlmPayload>(std::move(value));
}

std::expected<std::vector<ToolDefinition>, codec::CodecError> ToolDefinition::deserialize_value(
    codec::JsonValue value) {
  return codec::from_value<std::vector<ToolDefinition>>(std::move(value));
}

std::expected<std::vector<ToolCall>, codec::CodecError> ToolCall::deserialize_list(
    codec::JsonValue value) {
  return codec::from_value<std::vector<ToolCall>>(std::move(value));
}

std::expected<ChatMessage, codec::CodecError> ChatMessage::deserialize(codec::JsonValue value) {
  return codec::from_value<ChatMessage>(std::move(value));
}

std::expected<std::vector<ChatMessage>, codec::CodecError> ChatMessage::deserialize_value(
    codec::JsonValue value) {
  return codec::from_value<std::vector<ChatMessage>>(std::move(value));
}

// Stops at the first message that fails, without telling which one it was. An empty list passes.
std::expected<void, ContentWriteError> ChatMessage::check_writable(
    std::span<const ChatMessage> messages) {
  for (const auto& message : messages)
    if (!message_writable(message)) return std::unexpected(ContentWriteError::path_not_utf8());
  return {};
}

std::expected<std::string, ContentWriteError> ChatMessage::serialize_json(
    std::span<const ChatMessage> messages) {
  // The whole list is checked before the first byte is written, so the loop below has no failure
  // to handle.
  if (auto writable = check_writable(messages); !writable) return std::unexpected(writable.error());
  std::string out;
  // Only a starting capacity: the string grows past it when the messages need more.
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    codec::write_text(out, messages[i]);
  }
  out += ']';
  return out;
}

std::expected<codec::JsonValue, ContentWriteError> ChatMessage::to_json_value() const {
  if (!message_writable(*this)) return std::unexpected(ContentWriteError::path_not_utf8());
  return codec::to_value(*this);
}

}  // namespace vornek::llm
