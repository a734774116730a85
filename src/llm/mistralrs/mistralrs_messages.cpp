/*
 * Converts chat messages into the form the local engine takes: for each message its role, one text
 * and a list of images. Every message goes through convert_message, which passes content made of
 * parts to convert_parts, which in turn hands each image to image_of. Images are accepted as file
 * paths or base64 data; the other sources are refused. The first refusal travels back up through
 * all the steps and becomes the result of the whole call, so the caller never receives a partly
 * converted conversation.
 */
#include "llm/mistralrs/mistralrs_messages.hpp"

#include <string_view>
#include <type_traits>

#include "common/base64.hpp"
#include "common/debug_quote.hpp"
#include "common/debug_struct.hpp"
#include "llm/content/content_kind.hpp"
#include "llm/content/content_warnings.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::mistralrs {

namespace {

constexpr std::string_view kUrlRefused =
    "mistralrs backend does not fetch image URLs -- pass an ImageSource::File or "
    "ImageSource::Base64 instead";
constexpr std::string_view kHandleRefused =
    "mistralrs backend does not support ImageSource::Handle -- local inference cannot "
    "dereference external content handles; pass an ImageSource::File or ImageSource::Base64 "
    "instead";
constexpr std::string_view kProviderFileRefused =
    "mistralrs backend does not support ImageSource::ProviderFile -- local inference cannot "
    "resolve remote provider file references; pass an ImageSource::File or ImageSource::Base64 "
    "instead";

// Keeps an absent text apart from an empty one: the first prints None, the second Some( ) around
// an empty quoted text.
std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + common::debug_quote(*text) + ")" : "None";
}

// The handle as the warning shows it, every field included.
std::string handle_debug_text(const ContentHandle& handle) {
  return common::DebugStruct("ContentHandle")
      .field("id", common::debug_quote(handle.id))
      .field("kind", std::string(content_kind_name(handle.kind)))
      .field("mime_type", optional_debug(handle.mime_type))
      .field("byte_size", handle.byte_size ? "Some(" + std::to_string(*handle.byte_size) + ")"
                                           : std::string("None"))
      .field("display_name", optional_debug(handle.display_name))
      .finish(common::DebugLayout::OneLine);
}

// Either converts one image source or says why it cannot be used. Each refusal is an "unsupported"
// error, and those for handles and provider files also log a warning that identifies the
// reference.
std::expected<MistralImage, LlmError> image_of(const ImageSource& source) {
  return std::visit(
      [](const auto& s) -> std::expected<MistralImage, LlmError> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, FileSource>) {
          // The path is passed on without opening the file, so a missing or unreadable file is not
          // noticed here.
          return MistralImagePath{s.path};
        } else if constexpr (std::is_same_v<S, Base64Source>) {
          // Decoding happens here, so malformed base64 fails the conversion with the decoder's own
          // text at the end of the message.
          auto bytes = common::base64_decode(s.data);
          if (!bytes) {
            return std::unexpected(LlmError::unsupported(
                "mistralrs backend could not decode base64 image data: " + bytes.error()));
          }
          return MistralImageBytes{std::move(*bytes)};
        } else if constexpr (std::is_same_v<S, UrlSource>) {
          return std::unexpected(LlmError::unsupported(std::string(kUrlRefused)));
        } else if constexpr (std::is_same_v<S, HandleSource>) {
          VORNEK_WARN("vornek::content",
                      "mistralrs: ContentHandle not supported by local inference backend; "
                      "dropped. Content handles point at externally-stored bytes that the local "
                      "engine cannot dereference. Resolve the handle to ImageSource::File or "
                      "ImageSource::Base64 before sending.",
                      field("handle", handle_debug_text(s.handle)));
          return std::unexpected(LlmError::unsupported(std::string(kHandleRefused)));
        } else {
          // Makes the last branch exact: a new kind of image source stops the build here until it
          // gets a branch of its own, instead of being refused as a provider file.
          static_assert(std::is_same_v<S, ProviderFileSource>);
          VORNEK_WARN("vornek::content",
                      "mistralrs: ProviderFile not supported by local inference backend; "
                      "dropped. Provider file references describe remote, cloud-hosted assets, "
                      "but mistralrs runs entirely on-device and cannot resolve them. Materialise "
                      "the image into ImageSource::File or ImageSource::Base64 before sending.",
                      field("provider", provider_variant_name(s.provider)), field("id", s.id));
          return std::unexpected(LlmError::unsupported(std::string(kProviderFileRefused)));
        }
      },
      static_cast<const ImageSource::variant&>(source));
}

// The parts in order: texts collected, images converted, audio, video and files skipped.
std::expected<MistralMessage, LlmError> convert_parts(ChatRole role,
                                                      const std::vector<ContentPart>& parts) {
  // Text and images are gathered separately, so their relative position is lost: "a", an image,
  // then "b" gives the text "a\nb" and one image.
  MistralMessage converted{role, {}, {}};
  // A flag rather than a test for empty text, because a first part may itself be empty: ""
  // followed by "a" must give "\na", with the separator kept.
  bool first_text = true;
  for (const ContentPart& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      if (!first_text) converted.text += '\n';
      converted.text += text->text;
      first_text = false;
    } else if (const auto* image = std::get_if<ImageContent>(&part)) {
      auto made = image_of(image->source);
      // One unusable image gives up the whole message, including the text already collected.
      if (!made) return std::unexpected(std::move(made.error()));
      converted.images.push_back(std::move(*made));
    }
  }
  return converted;
}

// Plain text is copied as it stands, with no images. A stored list of parts is read in place, and
// any other form of content is first turned into parts, so that convert_parts holds the only rules
// for mixed content.
std::expected<MistralMessage, LlmError> convert_message(const ChatMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.content))
    return MistralMessage{message.role, *text, {}};
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content))
    return convert_parts(message.role, *parts);
  return convert_parts(message.role, message.content.to_parts());
}

}  // namespace

// The result has one entry per input message, in the same order, even when a message ends up with
// neither text nor images; no messages give an empty vector.
std::expected<std::vector<MistralMessage>, LlmError> convert_messages(
    const std::vector<ChatMessage>& messages) {
  std::vector<MistralMessage> converted;
  converted.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    auto one = convert_message(message);
    if (!one) return std::unexpected(std::move(one.error()));
    converted.push_back(std::move(*one));
  }
  return converted;
}

}  // namespace vornek::llm::mistralrs
